// Kes frames against the stream double's independent sealer and opener (Node,
// @noble/post-quantum and node:crypto), both directions.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/core/random.hpp"
#include "common/crypto/crypto.hpp"
#include "runtime/transport/kestrum/pqc_frame.hpp"
#include "runtime/transport/testing/node_pipe.hpp"
#include "runtime/transport/text_util.hpp"

namespace quorvel::kestrum {
namespace {

using nlohmann::json;
using transport_text::from_hex;
using transport_text::to_hex;

Bytes seq(std::size_t n, unsigned start, unsigned step = 1, unsigned mod = 256) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((start + i * step) % mod);
  return b;
}

class KesCrossCheck : public ::testing::Test {
 protected:
  json ask(const json& req) {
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
    auto out = ask({{"op", "keygen"}, {"seed", to_hex(seq(64, start))}});
    EXPECT_EQ(out["public_key"], to_hex(kp->encapsulation_key));
    EXPECT_EQ(out["secret_key"], to_hex(kp->decapsulation_key.view()));
  }
}

TEST_F(KesCrossCheck, SealedHereOpensThereByteForByte) {
  auto service = ask({{"op", "keygen"}, {"seed", to_hex(seq(64, 5))}});
  Bytes ek = *from_hex(service["public_key"].get<std::string>());
  for (std::size_t size : {0u, 1u, 32768u, 32769u, 100000u}) {
    Bytes payload = seq(size, 11, 13, 253);
    Bytes randomness = seq(32, 0x40);
    Bytes nb = seq(8, 0xa0);
    randomness.insert(randomness.end(), nb.begin(), nb.end());
    FixedRandom fixed(randomness);
    ScopedRandom scope(fixed);
    auto msgs = seal_kestrum_frame(payload, "stream", seq(16, 0x10), 1, 32768, ek);
    ASSERT_TRUE(msgs.ok());

    json theirs = ask({{"op", "seal"}, {"payload", to_hex(payload)}, {"public_key", to_hex(ek)},
                       {"kid", "stream"}, {"frame_id", to_hex(seq(16, 0x10))}, {"content_type", 1},
                       {"m", to_hex(seq(32, 0x40))}, {"nonce_base", to_hex(nb)}});
    json ours = json::array();
    for (auto& m : *msgs) ours.push_back(to_hex(m));
    EXPECT_EQ(theirs["messages"], ours) << size;

    json opened = ask({{"op", "open"}, {"secret_key", service["secret_key"]}, {"messages", ours}});
    ASSERT_EQ(opened["frames"].size(), 1u);
    EXPECT_EQ(opened["frames"][0]["payload"], to_hex(payload));
    EXPECT_EQ(opened["frames"][0]["content_type"], 1);
  }
}

TEST_F(KesCrossCheck, SealedThereOpensHere) {
  auto service = ask({{"op", "keygen"}, {"seed", to_hex(seq(64, 9))}});
  auto keys = make_kes_key_set(*from_hex(service["public_key"].get<std::string>()));
  ASSERT_TRUE(keys.ok());
  for (std::size_t size : {0u, 5u, 32768u, 32769u, 200000u}) {
    Bytes payload = seq(size, 1, 3, 251);
    json sealed = ask({{"op", "seal"}, {"payload", to_hex(payload)},
                       {"public_key", (*keys)->client_public_key_hex}, {"frame_id", to_hex(seq(16, 0x33))},
                       {"content_type", 2}});
    FrameAssembler a;
    std::optional<OpenedFrame> done;
    for (auto& m : sealed["messages"]) {
      auto got = a.receive_part(*from_hex(m.get<std::string>()), (*keys)->decryptor.view());
      ASSERT_TRUE(got.ok()) << got.error().text;
      if (*got) done = std::move(**got);
    }
    ASSERT_TRUE(done.has_value()) << size;
    EXPECT_EQ(done->payload, payload);
    EXPECT_EQ(done->content_type, 2);
    EXPECT_EQ(to_hex(done->frame_id), to_hex(seq(16, 0x33)));
  }
}

}  // namespace
}  // namespace quorvel::kestrum
