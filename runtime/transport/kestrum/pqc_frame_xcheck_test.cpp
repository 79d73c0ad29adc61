// Kes frames against the stream double's independent sealer and opener (Node,
// @noble/post-quantum and node:crypto), both directions.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/core/random.hpp"
#include "common/crypto/crypto.hpp"
#include "runtime/transport/kestrum/pqc_frame.hpp"
#include "runtime/transport/testing/node_pipe.hpp"
#include "common/core/encoding.hpp"
#include "common/core/text.hpp"

namespace quorvel::kestrum {
namespace {

using nlohmann::json;

// Byte i is (start + i * step) % mod, so seq(3, 250, 3, 251) gives 250, 2, 5. With mod 251 or 253
// the pattern does not repeat in step with 32768-byte chunks, so two full chunks put back in the
// wrong order would show up as a different payload.
Bytes seq(std::size_t n, unsigned start, unsigned step = 1, unsigned mod = 256) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((start + i * step) % mod);
  return b;
}

// gtest builds a new fixture for each test, so each one talks to its own Node child, which ends
// with the fixture.
class KesCrossCheck : public ::testing::Test {
 protected:
  json ask(const json& req) {
    // dump() without an indent escapes line breaks inside strings, which keeps the request on the
    // single line the pipe protocol needs. If the child has ended, the reply is empty and
    // json::parse throws.
    auto line = node_.request(req.dump());
    auto out = json::parse(line);
    EXPECT_TRUE(out.value("ok", false)) << line.substr(0, 200);
    return out;
  }
  vospex::testing::NodeProcess node_{"kes_tool.mjs"};
};

TEST_F(KesCrossCheck, KeyGenerationMatches) {
  for (unsigned start : {0u, 77u}) {
    auto kp = crypto::mlkem_keypair_from_seed(crypto::MlKem::k1024, seq(64, start));
    ASSERT_TRUE(kp.ok());
    // Both sides derive the pair from the same 64-byte seed, so the encoded keys must agree byte
    // for byte, not merely work together.
    auto out = ask({{"op", "keygen"}, {"seed", hex_encode(seq(64, start))}});
    EXPECT_EQ(out["public_key"], hex_encode(kp->encapsulation_key));
    EXPECT_EQ(out["secret_key"], hex_encode(kp->decapsulation_key.view()));
  }
}

TEST_F(KesCrossCheck, SealedHereOpensThereByteForByte) {
  auto service = ask({{"op", "keygen"}, {"seed", hex_encode(seq(64, 5))}});
  Bytes ek = *hex_decode(service["public_key"].get<std::string>(), HexCase::either);
  // The sizes sit around the chunk limit: 0 and 32768 give one message, 32769 gives two, and
  // 100000 gives four, the last holding 1696 bytes.
  for (std::size_t size : {0u, 1u, 32768u, 32769u, 100000u}) {
    Bytes payload = seq(size, 11, 13, 253);
    Bytes randomness = seq(32, 0x40);
    Bytes nb = seq(8, 0xa0);
    // The order matters: the sealer draws the 32-byte encapsulation message first and the 8-byte
    // nonce base second. The double gets the same values by name, as m and nonce_base.
    randomness.insert(randomness.end(), nb.begin(), nb.end());
    FixedRandom fixed(randomness);
    ScopedRandom scope(fixed);
    auto msgs = seal_kestrum_frame(payload, "stream", seq(16, 0x10), 1, 32768, ek);
    ASSERT_TRUE(msgs.ok());

    json theirs = ask({{"op", "seal"}, {"payload", hex_encode(payload)}, {"public_key", hex_encode(ek)},
                       {"kid", "stream"}, {"frame_id", hex_encode(seq(16, 0x10))}, {"content_type", 1},
                       {"m", hex_encode(seq(32, 0x40))}, {"nonce_base", hex_encode(nb)}});
    json ours = json::array();
    for (auto& m : *msgs) ours.push_back(hex_encode(m));
    // Comparing the arrays checks message count and order as well as bytes. No chunk size was
    // sent, so a match also shows that the double cuts at 32768.
    EXPECT_EQ(theirs["messages"], ours) << size;

    json opened = ask({{"op", "open"}, {"secret_key", service["secret_key"]}, {"messages", ours}});
    ASSERT_EQ(opened["frames"].size(), 1u);
    EXPECT_EQ(opened["frames"][0]["payload"], hex_encode(payload));
    EXPECT_EQ(opened["frames"][0]["content_type"], 1);
  }
}

TEST_F(KesCrossCheck, SealedThereOpensHere) {
  auto service = ask({{"op", "keygen"}, {"seed", hex_encode(seq(64, 9))}});
  // The service key is only the input here; the double seals to the client key that the set
  // generates, and the set's decryptor opens it. No randomness is sent, so only the opened result
  // is compared.
  auto keys = make_kes_key_set(*hex_decode(service["public_key"].get<std::string>(), HexCase::either));
  ASSERT_TRUE(keys.ok());
  for (std::size_t size : {0u, 5u, 32768u, 32769u, 200000u}) {
    Bytes payload = seq(size, 1, 3, 251);
    json sealed = ask({{"op", "seal"}, {"payload", hex_encode(payload)},
                       {"public_key", (*keys)->client_public_key_hex}, {"frame_id", hex_encode(seq(16, 0x33))},
                       {"content_type", 2}});
    FrameAssembler a;
    std::optional<OpenedFrame> done;
    for (auto& m : sealed["messages"]) {
      auto got = a.receive_part(*hex_decode(m.get<std::string>(), HexCase::either), (*keys)->decryptor.view());
      ASSERT_TRUE(got.ok()) << got.error().text;
      // The inner optional stays empty until the last missing chunk arrives. For 200000 bytes that
      // means six empty results, then the frame on the seventh message.
      if (*got) done = std::move(**got);
    }
    ASSERT_TRUE(done.has_value()) << size;
    EXPECT_EQ(done->payload, payload);
    EXPECT_EQ(done->content_type, 2);
    EXPECT_EQ(hex_encode(done->frame_id), hex_encode(seq(16, 0x33)));
  }
}

}  // namespace
}  // namespace quorvel::kestrum
