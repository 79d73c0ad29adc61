#include "runtime/transport/kestrum/pqc_frame.hpp"

#include <gtest/gtest.h>

#include "common/core/random.hpp"
#include "common/crypto/crypto.hpp"
#include "common/core/encoding.hpp"
#include "common/core/text.hpp"

namespace quorvel::kestrum {
namespace {

Bytes seq(std::size_t n, unsigned start, unsigned step = 1, unsigned mod = 256) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((start + i * step) % mod);
  return b;
}

struct Receiver {
  Bytes ek;
  SecretBytes dk;
};
Receiver receiver(unsigned seed_start = 0) {
  auto kp = crypto::mlkem_keypair_from_seed(crypto::MlKem::k1024, seq(64, seed_start));
  EXPECT_TRUE(kp.ok());
  return {kp->encapsulation_key, std::move(kp->decapsulation_key)};
}

// Seals with the encapsulation message and nonce base drawn from fixed bytes.
std::vector<Bytes> seal_fixed(ByteView payload, const Receiver& r, std::size_t chunk = 32768,
                              std::string_view kid = "stream", Bytes frame_id = seq(16, 0x10)) {
  Bytes randomness = seq(32, 0x40);
  Bytes nb = seq(8, 0xa0);
  randomness.insert(randomness.end(), nb.begin(), nb.end());
  FixedRandom fixed(randomness);
  ScopedRandom scope(fixed);
  auto sealed = seal_kestrum_frame(payload, kid, frame_id, 1, chunk, r.ek);
  EXPECT_TRUE(sealed.ok()) << (sealed.ok() ? "" : sealed.error().text);
  std::vector<Bytes> out;
  if (sealed.ok())
    for (const auto& m : *sealed) out.emplace_back(m.begin(), m.end());
  return out;
}

// Feeds every message; the opened payload, or the first error's name, or "INCOMPLETE".
std::string open_all(const std::vector<Bytes>& msgs, const Receiver& r, Bytes* payload = nullptr) {
  FrameAssembler a;
  for (const auto& m : msgs) {
    auto got = a.receive_part(m, r.dk.view());
    if (!got) return got.error().text;
    if (*got) {
      if (payload) payload->assign((*got)->payload.begin(), (*got)->payload.end());
      return "OPENED";
    }
  }
  return "INCOMPLETE";
}

TEST(KesFrame, GoldenVectorWithFixedRandomness) {
  Receiver r = receiver();
  EXPECT_EQ(hex_encode(crypto::sha256(r.ek)),
            "c7b8fa0aa471d5ae18922d6ccad5b31e1d84f92ae723abfd13747018740a8530");
  Bytes payload = seq(40000, 0, 7, 251);
  auto msgs = seal_fixed(payload, r);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].size(), 34420u);
  EXPECT_EQ(msgs[1].size(), 7272u);
  Bytes all;
  for (auto& m : msgs) all.insert(all.end(), m.begin(), m.end());
  // Pinned from the independent Node sealer with the same inputs.
  EXPECT_EQ(hex_encode(crypto::sha256(all)),
            "8c3e18eb7c7c8555da064dcdefcfc6e207e41581101d15dd94b24b6f76dd9091");
  Bytes opened;
  EXPECT_EQ(open_all(msgs, r, &opened), "OPENED");
  EXPECT_EQ(opened, payload);
}

TEST(KesFrame, ChunkingAndHeaderLayout) {
  Receiver r = receiver();
  struct Case {
    std::size_t payload;
    std::vector<std::size_t> chunk_lens;
  } cases[] = {{0, {0}}, {1, {1}}, {32768, {32768}}, {32769, {32768, 1}}, {65536, {32768, 32768}}};
  for (const auto& c : cases) {
    Bytes payload = seq(c.payload, 3);
    auto msgs = seal_fixed(payload, r);
    ASSERT_EQ(msgs.size(), c.chunk_lens.size()) << c.payload;
    const Bytes& m0 = msgs[0];
    EXPECT_EQ(as_text(ByteView(m0).subspan(0, 6)), "KESWF1");
    EXPECT_EQ(m0[6], 1);
    EXPECT_EQ(m0[7], 0);
    EXPECT_EQ(m0[8], 6);
    EXPECT_EQ(as_text(ByteView(m0).subspan(9, 6)), "stream");
    std::size_t p = 15 + 1568;
    EXPECT_EQ(Bytes(m0.begin() + p, m0.begin() + p + 8), seq(8, 0xa0));
    std::uint32_t total = (m0[p + 8] << 24) | (m0[p + 9] << 16) | (m0[p + 10] << 8) | m0[p + 11];
    EXPECT_EQ(total, c.chunk_lens.size());
    EXPECT_EQ(Bytes(m0.begin() + p + 12, m0.begin() + p + 28), seq(16, 0x10));
    EXPECT_EQ(m0[p + 28], 1);
    for (std::size_t i = 0; i < msgs.size(); ++i) {
      std::size_t header = i == 0 ? 1612 : 0;
      EXPECT_EQ(msgs[i].size(), header + 40 + c.chunk_lens[i]);
      std::uint32_t index = (msgs[i][header + 16] << 24) | (msgs[i][header + 19]);
      EXPECT_EQ(index, i);
    }
    Bytes opened;
    EXPECT_EQ(open_all(msgs, r, &opened), "OPENED");
    EXPECT_EQ(opened, payload);
  }
}

TEST(KesFrame, SealRefusesBadHeaderValues) {
  Receiver r = receiver();
  Bytes payload = seq(10, 0);
  EXPECT_EQ(seal_kestrum_frame(payload, std::string(256, 'k'), seq(16, 0), 1, 32768, r.ek).error().text,
            "KES_KID_TOO_LONG");
  EXPECT_TRUE(seal_kestrum_frame(payload, std::string(255, 'k'), seq(16, 0), 1, 32768, r.ek).ok());
  EXPECT_EQ(seal_kestrum_frame(payload, "stream", seq(15, 0), 1, 32768, r.ek).error().text, "KES_FRAME_ID_SIZE");
}

TEST(KesFrame, NonceAndAssociatedData) {
  auto nonce = build_chunk_nonce(seq(8, 1), 0x01020304);
  EXPECT_EQ(hex_encode(nonce), "010203040506070801020304");
  auto aad = build_chunk_aad(seq(16, 0xf0), 2, 0x10000, 4);
  EXPECT_EQ(hex_encode(aad), "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff000000020001000004");
}

// Every byte of a two-message frame is changed in turn: nothing but the ignored
// flags byte and the unused kid text may still open.
TEST(KesFrame, EverySingleByteChangeIsRefused) {
  Receiver r = receiver();
  Bytes payload = seq(100, 9);
  auto msgs = seal_fixed(payload, r, 64);
  ASSERT_EQ(msgs.size(), 2u);
  for (std::size_t which = 0; which < msgs.size(); ++which) {
    for (std::size_t pos = 0; pos < msgs[which].size(); ++pos) {
      auto copy = msgs;
      copy[which][pos] ^= 0x01;
      std::string got = open_all(copy, r);
      bool ignored = which == 0 && (pos == 7 || (pos >= 9 && pos < 15));
      if (ignored) {
        EXPECT_EQ(got, "OPENED") << pos;
      } else {
        EXPECT_NE(got, "OPENED") << "message " << which << " byte " << pos;
      }
    }
  }
}

TEST(KesFrame, NamedRefusals) {
  Receiver r = receiver();
  auto msgs = seal_fixed(seq(100, 9), r, 64);
  std::size_t p = 15 + 1568;  // nonce base offset
  struct Case {
    const char* name;
    std::size_t msg, pos;
    std::uint8_t value;
    const char* expect;
  } cases[] = {
      {"version", 0, 6, 2, "KES_VERSION_UNSUPPORTED"},
      {"content type 0", 0, p + 28, 0, "KES_CONTENT_TYPE_UNKNOWN"},
      {"content type 5", 0, p + 28, 5, "KES_CONTENT_TYPE_UNKNOWN"},
      {"content type 2", 0, p + 28, 2, "KES_OPEN_FAILED"},
      {"total 0", 0, p + 11, 0, "KES_TOTAL_CHUNKS_ZERO"},
      {"total 1", 0, p + 11, 1, "KES_OPEN_FAILED"},
      {"header frame id", 0, p + 12, 0xee, "KES_OPEN_FAILED"},
      {"nonce base", 0, p, 0x00, "KES_OPEN_FAILED"},
      {"kem ciphertext", 0, 20, 0x00, "KES_OPEN_FAILED"},
      {"tag", 1, msgs[1].size() - 1, static_cast<std::uint8_t>(msgs[1].back() ^ 0x80), "KES_OPEN_FAILED"},
      {"kid not utf-8", 0, 9, 0xff, "KES_KID_NOT_UTF8"},
  };
  for (const auto& c : cases) {
    auto copy = msgs;
    copy[c.msg][c.pos] = c.value;
    EXPECT_EQ(open_all(copy, r), c.expect) << c.name;
  }
}

TEST(KesFrame, ReceiveEdges) {
  Receiver r = receiver();
  auto two = seal_fixed(seq(100, 9), r, 64);
  FrameAssembler a;
  // Truncations.
  for (std::size_t n : {6u, 7u, 8u}) {
    Bytes m(two[0].begin(), two[0].begin() + static_cast<long>(n));
    EXPECT_EQ(a.receive_part(m, r.dk.view()).error().text, "KES_HEADER_TRUNCATED");
  }
  EXPECT_EQ(a.receive_part(Bytes(two[0].begin(), two[0].begin() + 1611), r.dk.view()).error().text,
            "KES_HEADER_TRUNCATED");
  EXPECT_EQ(a.receive_part(Bytes(23, 0x55), r.dk.view()).error().text, "KES_CHUNK_HEADER_TRUNCATED");
  EXPECT_EQ(a.receive_part(Bytes(two[1].begin(), two[1].end() - 1), r.dk.view()).error().text,
            "KES_CHUNK_BODY_TRUNCATED");

  // Chunk 1 before its header; the frame completes with message 0.
  EXPECT_EQ(open_all({two[1], two[0]}, r), "OPENED");
  // The same chunk twice.
  EXPECT_EQ(open_all({two[1], two[1]}, r), "KES_CHUNK_DUPLICATE");

  // A header repeated with the same total (carrying chunk 0 again is a duplicate, so
  // repeat it in front of a fresh frame id's chunk arrangement): another total is refused.
  auto three = seal_fixed(seq(150, 1), r, 64);  // 3 chunks
  ASSERT_EQ(three.size(), 3u);
  {
    FrameAssembler b;
    ASSERT_TRUE(b.receive_part(three[0], r.dk.view()).ok());
    auto other_total = three[0];
    other_total[15 + 1568 + 11] = 4;
    other_total[1612 + 19] = 5;  // a different chunk index, so only the total differs
    EXPECT_EQ(b.receive_part(other_total, r.dk.view()).error().text, "KES_FRAME_TOTAL_MISMATCH");
  }
  {
    // Refusals change nothing: a second header (whatever it carries), a chunk
    // index past the total, before or after the header; the frame still opens.
    FrameAssembler b;
    auto past_total = three[2];
    past_total[19] = 3;
    ASSERT_TRUE(b.receive_part(three[1], r.dk.view()).ok());
    auto early_past = three[2];
    early_past[19] = 9;
    ASSERT_TRUE(b.receive_part(early_past, r.dk.view()).ok());  // no total known yet
    FrameAssembler c;
    ASSERT_TRUE(c.receive_part(three[0], r.dk.view()).ok());
    auto same_total = three[0];
    same_total[1612 + 19] = 7;  // chunk index 7 behind a repeated header
    EXPECT_EQ(c.receive_part(same_total, r.dk.view()).error().text, "KES_CHUNK_DUPLICATE");
    auto other_key = three[0];
    other_key[20] ^= 0x01;  // another KEM ciphertext: it must not replace the frame's key
    other_key[1612 + 19] = 1;
    EXPECT_EQ(c.receive_part(other_key, r.dk.view()).error().text, "KES_CHUNK_DUPLICATE");
    EXPECT_EQ(c.receive_part(past_total, r.dk.view()).error().text, "KES_FRAME_TOTAL_MISMATCH");
    ASSERT_TRUE(c.receive_part(three[1], r.dk.view()).ok());
    auto opened = c.receive_part(three[2], r.dk.view());
    ASSERT_TRUE(opened.ok()) << opened.error().text;
    ASSERT_TRUE(opened->has_value());
    EXPECT_EQ((*opened)->payload, seq(150, 1));
    // A header whose total leaves out a chunk already held is refused too.
    auto short_header = three[0];
    short_header[15 + 1568 + 11] = 2;
    EXPECT_EQ(b.receive_part(short_header, r.dk.view()).error().text, "KES_FRAME_TOTAL_MISMATCH");
  }

  // Interleaved frames with different ids complete independently.
  auto other = seal_fixed(seq(100, 50), r, 64, "stream", seq(16, 0x80));
  FrameAssembler c;
  std::vector<Bytes> order = {two[0], other[0], other[1], two[1]};
  std::vector<Bytes> payloads;
  for (const auto& m : order) {
    auto got = c.receive_part(m, r.dk.view());
    ASSERT_TRUE(got.ok());
    if (*got) payloads.emplace_back((*got)->payload.begin(), (*got)->payload.end());
  }
  ASSERT_EQ(payloads.size(), 2u);
  EXPECT_EQ(payloads[0], seq(100, 50));
  EXPECT_EQ(payloads[1], seq(100, 9));

  // A foreign decapsulation key opens nothing.
  Receiver stranger = receiver(100);
  EXPECT_EQ(open_all(two, stranger), "KES_OPEN_FAILED");
}

// The assembler keeps a message's own buffer when it is handed over, of either
// kind, and copies the chunk out of a view: all three open the same payload,
// and a damaged chunk handed over is refused the same way.
TEST(KesFrame, HandedOverMessagesOpenAsViewedOnes) {
  Receiver r = receiver();
  const Bytes payload = seq(70000, 3, 5, 241);  // three chunks, the last one short
  const auto msgs = seal_fixed(payload, r);
  ASSERT_EQ(msgs.size(), 3u);
  enum class Way { view, bytes, unfilled };
  for (bool damaged : {false, true}) {
    for (Way way : {Way::view, Way::bytes, Way::unfilled}) {
      FrameAssembler a;
      std::string outcome = "INCOMPLETE";
      for (std::size_t i = 0; i < msgs.size(); ++i) {
        Bytes m = msgs[i];
        if (damaged && i == 1) m[m.size() / 2] ^= 0x20;
        auto got = way == Way::view    ? a.receive_part(ByteView(m), r.dk.view())
                   : way == Way::bytes ? a.receive_part(std::move(m), r.dk.view())
                                       : a.receive_part(UnfilledBytes(m.begin(), m.end()), r.dk.view());
        if (!got) {
          outcome = got.error().text;
          break;
        }
        if (*got) {
          outcome = "OPENED";
          EXPECT_EQ((*got)->payload, payload) << static_cast<int>(way);
        }
      }
      EXPECT_EQ(outcome, damaged ? "KES_OPEN_FAILED" : "OPENED") << static_cast<int>(way);
      EXPECT_EQ(a.open_entries(), 0u);
    }
  }
}

TEST(KesKeySet, ValidatesTheServiceKey) {
  Receiver service = receiver();
  auto keys = make_kes_key_set(service.ek);
  ASSERT_TRUE(keys.ok());
  EXPECT_EQ((*keys)->client_public_key_hex.size(), 3136u);
  EXPECT_EQ((*keys)->decryptor.size(), kDecapsulationKeySize);
  EXPECT_EQ((*keys)->decryptor_seed.size(), 64u);
  for (char ch : (*keys)->client_public_key_hex) EXPECT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'));

  Bytes short_key(service.ek.begin(), service.ek.end() - 1);
  EXPECT_EQ(make_kes_key_set(short_key).error().text, "STREAM_FRAME_INVALID");
  Bytes big_coefficient = service.ek;
  big_coefficient[0] = 0xff;  // 12-bit coefficient 0xfff >= 3329
  big_coefficient[1] |= 0x0f;
  EXPECT_EQ(make_kes_key_set(big_coefficient).error().text, "STREAM_FRAME_INVALID");

  // A frame sealed to the key set's own public key opens with its decryptor.
  auto own_ek = hex_decode((*keys)->client_public_key_hex, HexCase::either);
  ASSERT_TRUE(own_ek.ok());
  auto msgs = seal_kestrum_frame(as_bytes("hello"), "stream", seq(16, 0), 2, 32768, *own_ek);
  ASSERT_TRUE(msgs.ok());
  FrameAssembler a;
  auto got = a.receive_part((*msgs)[0], (*keys)->decryptor.view());
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ(as_text((*got)->payload), "hello");
  EXPECT_EQ((*got)->content_type, 2);
}

}  // namespace
}  // namespace quorvel::kestrum
