/*
 * Seals a payload into one or more messages for an ML-KEM-1024 key holder and puts such messages
 * back together on the receiving side. Sealing encapsulates a fresh secret, derives an AES-256 key
 * from it, and encrypts the payload chunk by chunk under nonces and associated data built from the
 * chunk's position. Receiving parses an optional frame header and one chunk record per message,
 * and parks them in an entry per frame id until header and chunks are complete. Only then are tags
 * checked and plaintext produced, so message order does not matter. Both directions must build
 * key, nonce and associated data identically, which is why they share the same helpers.
 */
#include "runtime/transport/kestrum/pqc_frame.hpp"

#include <algorithm>
#include <cstring>

#include "common/core/random.hpp"
#include "common/crypto/crypto.hpp"
#include "common/core/encoding.hpp"
#include "common/core/text.hpp"

namespace quorvel::kestrum {
namespace {

using crypto::MlKem;

std::array<std::uint8_t, 4> be32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

std::uint32_t get_u32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

struct ChunkRecord {
  ByteView frame_id;
  std::uint32_t index = 0;
  ByteView ciphertext;
  ByteView tag;
};

// Splits a record into views of the caller's buffer without copying: 16 bytes of frame id, 4 of
// index, 4 of ciphertext length, then ciphertext and tag. The views last only as long as that
// buffer.
Result<ChunkRecord> read_chunk_record(ByteView rest) {
  if (rest.size() < kChunkHeaderSize) return frame_fail(FrameError::KES_CHUNK_HEADER_TRUNCATED);
  ChunkRecord r;
  r.frame_id = rest.subspan(0, kFrameIdSize);
  r.index = get_u32(rest.data() + 16);
  // Held in 64 bits so that adding the tag size cannot wrap: a claimed length of 0xFFFFFFFF gives
  // 4294967311 and is refused as truncated, where a 32-bit sum would wrap to 15. The header check
  // above keeps the subtraction from going below zero.
  std::uint64_t len = get_u32(rest.data() + 20);
  if (rest.size() - kChunkHeaderSize < len + kTagSize)
    return frame_fail(FrameError::KES_CHUNK_BODY_TRUNCATED);
  r.ciphertext = rest.subspan(kChunkHeaderSize, static_cast<std::size_t>(len));
  r.tag = rest.subspan(kChunkHeaderSize + static_cast<std::size_t>(len), kTagSize);
  return r;
}

}  // namespace

std::string_view frame_error_name(FrameError e) {
  switch (e) {
    case FrameError::KES_VERSION_UNSUPPORTED: return "KES_VERSION_UNSUPPORTED";
    case FrameError::KES_HEADER_TRUNCATED: return "KES_HEADER_TRUNCATED";
    case FrameError::KES_CONTENT_TYPE_UNKNOWN: return "KES_CONTENT_TYPE_UNKNOWN";
    case FrameError::KES_KID_TOO_LONG: return "KES_KID_TOO_LONG";
    case FrameError::KES_KID_NOT_UTF8: return "KES_KID_NOT_UTF8";
    case FrameError::KES_KEM_CIPHERTEXT_SIZE: return "KES_KEM_CIPHERTEXT_SIZE";
    case FrameError::KES_NONCE_BASE_SIZE: return "KES_NONCE_BASE_SIZE";
    case FrameError::KES_FRAME_ID_SIZE: return "KES_FRAME_ID_SIZE";
    case FrameError::KES_CHUNK_HEADER_TRUNCATED: return "KES_CHUNK_HEADER_TRUNCATED";
    case FrameError::KES_CHUNK_BODY_TRUNCATED: return "KES_CHUNK_BODY_TRUNCATED";
    case FrameError::KES_FRAME_TOTAL_MISMATCH: return "KES_FRAME_TOTAL_MISMATCH";
    case FrameError::KES_CHUNK_DUPLICATE: return "KES_CHUNK_DUPLICATE";
    case FrameError::KES_CHUNK_MISSING: return "KES_CHUNK_MISSING";
    case FrameError::KES_FRAME_HEADER_MISSING: return "KES_FRAME_HEADER_MISSING";
    case FrameError::KES_TOTAL_CHUNKS_ZERO: return "KES_TOTAL_CHUNKS_ZERO";
    case FrameError::KES_KEY_DERIVATION_FAILED: return "KES_KEY_DERIVATION_FAILED";
    case FrameError::KES_KEY_SIZE: return "KES_KEY_SIZE";
    case FrameError::KES_TAG_SIZE: return "KES_TAG_SIZE";
    case FrameError::KES_SEAL_FAILED: return "KES_SEAL_FAILED";
    case FrameError::KES_OPEN_FAILED: return "KES_OPEN_FAILED";
  }
  // Reached only by a value outside the enumerators. With no default case in the switch, compilers
  // can warn when a new enumerator lacks a name.
  return "KES_OPEN_FAILED";
}

Error frame_fail(FrameError e) { return fail(frame_error_name(e)); }

// Checks the service key before generating anything, then keeps both the seed and the
// decapsulation key expanded from it. The set is filled while still mutable and handed out as
// pointer to const.
Result<std::shared_ptr<const KesKeySet>> make_kes_key_set_from_seed(ByteView service_key,
                                                                    ByteView seed64) {
  if (!crypto::mlkem_check_encapsulation_key(MlKem::k1024, service_key))
    return fail("STREAM_FRAME_INVALID");
  auto pair = crypto::mlkem_keypair_from_seed(MlKem::k1024, seed64);
  if (!pair) return fail("STREAM_FRAME_INVALID");
  auto keys = std::make_shared<KesKeySet>();
  keys->encryptor.assign(service_key.begin(), service_key.end());
  keys->decryptor_seed = SecretBytes(seed64);
  keys->decryptor = std::move(pair->decapsulation_key);
  keys->client_public_key_hex = hex_encode(pair->encapsulation_key);
  return std::shared_ptr<const KesKeySet>(std::move(keys));
}

Result<std::shared_ptr<const KesKeySet>> make_kes_key_set(ByteView service_key) {
  SecretBytes seed = random_secret(64);
  return make_kes_key_set_from_seed(service_key, seed.view());
}

namespace {
Result<Encapsulated> encapsulate_with(ByteView encryptor, ByteView m32) {
  auto enc = crypto::mlkem_encapsulate_derand(MlKem::k1024, encryptor, m32);
  if (!enc) return frame_fail(FrameError::KES_KEM_CIPHERTEXT_SIZE);
  return Encapsulated{std::move(enc->ciphertext), std::move(enc->shared_secret)};
}
}  // namespace

Result<Encapsulated> encapsulate_frame_secret(ByteView encryptor) {
  SecretBytes m = random_secret(32);
  return encapsulate_with(encryptor, m.view());
}

// ML-KEM rejects implicitly: an altered ciphertext of the right length still yields a secret, just
// a different one. Such damage therefore surfaces later as KES_OPEN_FAILED, when a chunk's tag
// does not match.
Result<SecretBytes> decapsulate_frame_secret(ByteView decryptor, ByteView kem_ciphertext) {
  if (kem_ciphertext.size() != kKemCiphertextSize) return frame_fail(FrameError::KES_KEM_CIPHERTEXT_SIZE);
  auto ss = crypto::mlkem_decapsulate(MlKem::k1024, decryptor, kem_ciphertext);
  if (!ss) return frame_fail(FrameError::KES_KEM_CIPHERTEXT_SIZE);
  return std::move(ss).value();
}

Result<SecretBytes> derive_frame_key(ByteView shared_secret, std::string_view label) {
  // The label feeds the derivation, so one shared secret gives unrelated keys under different
  // labels. Sealer and assembler must pass the same label; the 32 bytes are the AES-256 key size.
  auto key = crypto::hkdf_sha512(shared_secret, {}, as_bytes(label), 32);
  if (!key) return frame_fail(FrameError::KES_KEY_DERIVATION_FAILED);
  return std::move(key).value();
}

Result<SealedChunk> seal_frame_chunk(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext) {
  if (key.size() != 32) return frame_fail(FrameError::KES_KEY_SIZE);
  auto sealed = crypto::aes256gcm_seal(key, nonce, aad, plaintext);
  if (!sealed || sealed->size() < kTagSize) return frame_fail(FrameError::KES_SEAL_FAILED);
  SealedChunk out;
  Bytes& all = *sealed;
  // The cipher's output ends with the tag. A 5-byte plaintext seals to 21 bytes: the last 16 go to
  // the tag, and the resize leaves 5 bytes of ciphertext. The size check above keeps this
  // arithmetic in range.
  std::copy(all.end() - kTagSize, all.end(), out.tag.begin());
  all.resize(all.size() - kTagSize);
  out.ciphertext = std::move(all);
  return out;
}

Result<Bytes> open_frame_chunk(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext,
                               ByteView tag) {
  if (tag.size() != kTagSize) return frame_fail(FrameError::KES_TAG_SIZE);
  if (key.size() != 32) return frame_fail(FrameError::KES_KEY_SIZE);
  // Rebuilds the ciphertext-then-tag layout that seal_frame_chunk took apart, since the open call
  // takes both as one buffer.
  Bytes joined;
  joined.reserve(ciphertext.size() + kTagSize);
  joined.insert(joined.end(), ciphertext.begin(), ciphertext.end());
  joined.insert(joined.end(), tag.begin(), tag.end());
  auto plain = crypto::aes256gcm_open(key, nonce, aad, joined);
  if (!plain) return frame_fail(FrameError::KES_OPEN_FAILED);
  return std::move(plain).value();
}

// Eight bytes of base followed by the big-endian index, so index 258 ends in 00 00 01 02. Within a
// frame the base and key are fixed, and the index alone keeps nonces distinct, which GCM requires.
// A base shorter than 8 bytes leaves zeros in its unused places.
std::array<std::uint8_t, 12> build_chunk_nonce(ByteView nonce_base, std::uint32_t chunk_index) {
  std::array<std::uint8_t, 12> n{};
  std::copy_n(nonce_base.begin(), std::min<std::size_t>(nonce_base.size(), 8), n.begin());
  n[8] = static_cast<std::uint8_t>(chunk_index >> 24);
  n[9] = static_cast<std::uint8_t>(chunk_index >> 16);
  n[10] = static_cast<std::uint8_t>(chunk_index >> 8);
  n[11] = static_cast<std::uint8_t>(chunk_index);
  return n;
}

// Layout: frame id at 0, index at 16, total at 20, content type at 24. None of it is encrypted,
// but a chunk opens only if all four match what was sealed, so it cannot be moved to another
// position, frame, total or type.
std::array<std::uint8_t, 25> build_chunk_aad(ByteView frame_id, std::uint32_t chunk_index,
                                             std::uint32_t total_chunks, std::uint8_t content_type) {
  std::array<std::uint8_t, 25> a{};
  std::copy_n(frame_id.begin(), std::min<std::size_t>(frame_id.size(), 16), a.begin());
  const auto index = be32(chunk_index), total = be32(total_chunks);
  std::copy(index.begin(), index.end(), a.begin() + 16);
  std::copy(total.begin(), total.end(), a.begin() + 20);
  a[24] = content_type;
  return a;
}

Result<std::vector<UnfilledBytes>> seal_kestrum_frame(ByteView payload, std::string_view kid,
                                                      ByteView frame_id, std::uint8_t content_type,
                                                      std::size_t max_chunk_bytes, ByteView encryptor) {
  if (max_chunk_bytes == 0) return frame_fail(FrameError::KES_SEAL_FAILED);
  // Rounds up: 100 bytes in chunks of 40 give 139 / 40 = 3, holding 40, 40 and 20 bytes. An empty
  // payload still gets one chunk, so that its tag authenticates the frame.
  std::size_t total = payload.empty() ? 1 : (payload.size() + max_chunk_bytes - 1) / max_chunk_bytes;
  // Index and total travel as 32-bit fields, so a larger count could not be written.
  if (total > 0xFFFFFFFFu) return frame_fail(FrameError::KES_SEAL_FAILED);
  auto total_chunks = static_cast<std::uint32_t>(total);

  // The encapsulation message then the nonce base, taken in one draw.
  SecretBytes drawn = random_secret(32 + kNonceBaseSize);
  auto enc = encapsulate_with(encryptor, drawn.view().first(32));
  if (!enc) return enc.error();
  Bytes nonce_base(drawn.data() + 32, drawn.data() + 32 + kNonceBaseSize);
  auto key = derive_frame_key(enc->shared_secret.view(), kFrameKeyLabel);
  if (!key) return key.error();

  // One key schedule for every chunk of the frame.
  auto gcm = crypto::Aes256GcmKey::make(key->view(), crypto::Aes256GcmKey::Use::seal);
  if (!gcm) return frame_fail(FrameError::KES_SEAL_FAILED);
  std::vector<UnfilledBytes> messages;
  messages.reserve(total);
  for (std::uint32_t i = 0; i < total_chunks; ++i) {
    std::size_t off = std::size_t{i} * max_chunk_bytes;
    ByteView plain = payload.subspan(off, std::min(max_chunk_bytes, payload.size() - off));
    auto nonce = build_chunk_nonce(nonce_base, i);
    auto aad = build_chunk_aad(frame_id, i, total_chunks, content_type);
    const std::size_t sealed_size = plain.size() + kTagSize;

    // Every byte of a message is written below, the growth is not zeroed first.
    UnfilledBytes msg;
    if (i == 0) {
      // These checks sit in the first pass, which runs for every frame because total is at least
      // 1. They fix the sizes the receiver's offsets rely on; the kid's length has a single byte
      // on the wire.
      if (kid.size() > 255) return frame_fail(FrameError::KES_KID_TOO_LONG);
      if (enc->kem_ciphertext.size() != kKemCiphertextSize)
        return frame_fail(FrameError::KES_KEM_CIPHERTEXT_SIZE);
      if (nonce_base.size() != kNonceBaseSize) return frame_fail(FrameError::KES_NONCE_BASE_SIZE);
      if (frame_id.size() != kFrameIdSize) return frame_fail(FrameError::KES_FRAME_ID_SIZE);
      msg.reserve(kHeaderFixedSize + kid.size() + 40 + sealed_size);
      append_bytes(msg, as_bytes(kMagic));
      const std::uint8_t fixed[3] = {kVersion, 0, static_cast<std::uint8_t>(kid.size())};
      append_bytes(msg, fixed);
      append_bytes(msg, as_bytes(kid));
      append_bytes(msg, enc->kem_ciphertext);
      append_bytes(msg, nonce_base);
      // The total is sent once, in the header, yet it enters every chunk's associated data. That
      // is why the receiver cannot open a chunk before the header has arrived.
      append_bytes(msg, be32(total_chunks));
      append_bytes(msg, frame_id);
      append_bytes(msg, std::array<std::uint8_t, 1>{content_type});
    } else {
      msg.reserve(40 + sealed_size);
    }
    append_bytes(msg, frame_id);
    append_bytes(msg, be32(i));
    append_bytes(msg, be32(static_cast<std::uint32_t>(plain.size())));
    // Ciphertext and tag sealed straight into their place in the message.
    const std::size_t at = msg.size();
    // Grown to the exact sealed size first, so the span passed to the cipher covers ciphertext
    // plus tag and ends with the message.
    msg.resize(at + sealed_size);
    if (!gcm->seal_into(nonce, aad, plain, MutableByteView(msg).subspan(at)))
      return frame_fail(FrameError::KES_SEAL_FAILED);
    messages.push_back(std::move(msg));
  }
  return messages;
}

Result<std::optional<OpenedFrame>> FrameAssembler::receive_part(ByteView message, ByteView decryptor) {
  // Without an owned buffer, receive copies the chunk, so the caller may reuse its memory once the
  // call returns.
  return receive(message, nullptr, decryptor);
}

// The buffer moves into the variant without copying its bytes, so `message` still views them.
Result<std::optional<OpenedFrame>> FrameAssembler::receive_part(Bytes&& message, ByteView decryptor) {
  Storage owned(std::move(message));
  return receive(std::get<Bytes>(owned), &owned, decryptor);
}

Result<std::optional<OpenedFrame>> FrameAssembler::receive_part(UnfilledBytes&& message, ByteView decryptor) {
  Storage owned(std::move(message));
  return receive(std::get<UnfilledBytes>(owned), &owned, decryptor);
}

Result<std::optional<OpenedFrame>> FrameAssembler::receive(ByteView message, Storage* owned, ByteView decryptor) {
  ByteView rest = message;
  // Fields parsed from message 0. The spans point into the message and are copied into the entry
  // before the call ends, while the key is owned and moved there.
  struct Header {
    std::uint32_t total_chunks;
    std::uint8_t content_type;
    ByteView nonce_base;
    ByteView frame_id;
    SecretBytes key;
  };
  std::optional<Header> header;

  // The magic tells message 0 from the later ones, which start directly with a chunk record.
  if (message.size() >= kMagic.size() && std::equal(kMagic.begin(), kMagic.end(), message.begin(),
                                                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; })) {
    // Bytes 6 to 8 hold the version, a byte that is not read here, and the kid length, so nine
    // bytes must exist before the full size can be worked out.
    if (message.size() < 9) return frame_fail(FrameError::KES_HEADER_TRUNCATED);
    if (message[6] != kVersion) return frame_fail(FrameError::KES_VERSION_UNSUPPORTED);
    std::size_t kid_len = message[8];
    if (message.size() < kHeaderFixedSize + kid_len) return frame_fail(FrameError::KES_HEADER_TRUNCATED);
    if (!utf8_valid(as_text(message.subspan(9, kid_len))))
      return frame_fail(FrameError::KES_KID_NOT_UTF8);
    // Offsets from here count from the end of the kid: 1568 bytes of KEM ciphertext, 8 of nonce
    // base, 4 of total, 16 of frame id and 1 of content type. With the 9 bytes in front that makes
    // 1606, so the size check above covers each read.
    std::size_t p = 9 + kid_len;
    ByteView kem_ct = message.subspan(p, kKemCiphertextSize);
    Header h;
    h.nonce_base = message.subspan(p + 1568, kNonceBaseSize);
    h.total_chunks = get_u32(message.data() + p + 1576);
    h.frame_id = message.subspan(p + 1580, kFrameIdSize);
    h.content_type = message[p + 1596];
    if (h.content_type < 1 || h.content_type > 4) return frame_fail(FrameError::KES_CONTENT_TYPE_UNKNOWN);
    if (h.total_chunks == 0) return frame_fail(FrameError::KES_TOTAL_CHUNKS_ZERO);
    auto ss = decapsulate_frame_secret(decryptor, kem_ct);
    if (!ss) return ss.error();
    auto key = derive_frame_key(ss->view(), kFrameKeyLabel);
    if (!key) return key.error();
    h.key = std::move(key).value();
    header = std::move(h);
    rest = message.subspan(kHeaderFixedSize + kid_len);
  }

  auto rec = read_chunk_record(rest);
  if (!rec) return rec.error();
  std::array<std::uint8_t, kFrameIdSize> frame_id{};
  std::copy(rec->frame_id.begin(), rec->frame_id.end(), frame_id.begin());
  // The header names the frame too; a header grafted onto another frame's chunk is refused.
  if (header && !std::equal(header->frame_id.begin(), header->frame_id.end(), rec->frame_id.begin()))
    return frame_fail(FrameError::KES_OPEN_FAILED);

  std::string id = hex_encode(frame_id);
  // Everything is checked before the entry changes: a refused message leaves
  // the frame as it was.
  auto found = entries_.find(id);
  Entry* known = found == entries_.end() ? nullptr : &found->second;
  if (header && known && known->has_header)
    return frame_fail(known->total_chunks != header->total_chunks ? FrameError::KES_FRAME_TOTAL_MISMATCH
                                                                   : FrameError::KES_CHUNK_DUPLICATE);
  // Zero stands for a total not yet known, when later chunks arrive ahead of the header. It cannot
  // clash with a real total, as a header announcing zero chunks is refused above.
  const std::uint32_t total = header ? header->total_chunks : known && known->has_header ? known->total_chunks : 0;
  if (total != 0 && rec->index >= total) return frame_fail(FrameError::KES_FRAME_TOTAL_MISMATCH);
  // Chunks that came before the header could not be checked against a total then, so they are now:
  // a held index 5 refuses a header announcing 4 chunks.
  if (header && known)
    for (const auto& [index, c] : known->chunks)
      if (index >= total) return frame_fail(FrameError::KES_FRAME_TOTAL_MISMATCH);
  if (known && known->chunks.count(rec->index)) return frame_fail(FrameError::KES_CHUNK_DUPLICATE);
  // The first point where state changes; a new frame's entry is created only once its message has
  // passed the checks above.
  Entry& entry = known ? *known : entries_[id];
  if (header) {
    entry.has_header = true;
    entry.total_chunks = header->total_chunks;
    entry.content_type = header->content_type;
    std::copy(header->nonce_base.begin(), header->nonce_base.end(), entry.nonce_base.begin());
    entry.key = std::move(header->key);
  }
  Chunk chunk;
  chunk.length = rec->ciphertext.size() + kTagSize;
  if (owned) {
    // Where the ciphertext starts in the kept buffer: 24 for a bare record, or 1606 + 6 + 24 =
    // 1636 behind a header with a 6-byte kid.
    chunk.offset = static_cast<std::size_t>(rec->ciphertext.data() - message.data());
    chunk.storage = std::move(*owned);
  } else {
    // Ciphertext and tag lie next to each other in the message, so one range takes both.
    chunk.storage = Bytes(rec->ciphertext.begin(), rec->tag.end());
  }
  entry.chunks.emplace(rec->index, std::move(chunk));
  entry.last_message = std::chrono::steady_clock::now();

  // Counting is enough: map keys are unique and every index was checked to be below the total.
  // With a total of 3, holding 0 and 2 still returns nothing, and chunk 1 completes the frame.
  if (!entry.has_header || entry.chunks.size() < entry.total_chunks) return std::optional<OpenedFrame>{};

  // Taken out of the map before opening, so a frame that fails to open leaves no entry behind. The
  // erase ends the life of `entry`; only `done` may be used from here.
  Entry done = std::move(entry);
  entries_.erase(id);
  if (!done.has_header || done.key.empty()) return frame_fail(FrameError::KES_FRAME_HEADER_MISSING);
  OpenedFrame out;
  out.frame_id = frame_id;
  out.content_type = done.content_type;
  std::size_t total_size = 0;
  for (std::uint32_t i = 0; i < done.total_chunks; ++i) {
    auto it = done.chunks.find(i);
    if (it == done.chunks.end()) return frame_fail(FrameError::KES_CHUNK_MISSING);
    total_size += it->second.length - kTagSize;
  }
  auto gcm = crypto::Aes256GcmKey::make(done.key.view(), crypto::Aes256GcmKey::Use::open);
  if (!gcm) return frame_fail(FrameError::KES_OPEN_FAILED);
  // Each chunk opens straight into its place in the payload, which is not
  // zeroed first: the chunks cover it whole, and a refused chunk wipes it.
  out.payload.resize(total_size);
  // A running sum, because each chunk states its own length and the receiver does not assume equal
  // sizes.
  std::size_t at = 0;
  for (std::uint32_t i = 0; i < done.total_chunks; ++i) {
    // The sizing loop has already found every index, so this lookup cannot miss.
    ByteView sealed = done.chunks.find(i)->second.sealed();
    auto nonce = build_chunk_nonce(done.nonce_base, i);
    auto aad = build_chunk_aad(out.frame_id, i, done.total_chunks, done.content_type);
    const std::size_t n = sealed.size() - kTagSize;
    if (!gcm->open_into(nonce, aad, sealed, MutableByteView(out.payload).subspan(at, n))) {
      std::fill(out.payload.begin(), out.payload.end(), std::uint8_t{0});
      return frame_fail(FrameError::KES_OPEN_FAILED);
    }
    at += n;
  }
  return std::optional<OpenedFrame>(std::move(out));
}

}  // namespace quorvel::kestrum
