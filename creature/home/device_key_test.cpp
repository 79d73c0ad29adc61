/*
 * Checks the device key in three ways: against fixed vectors, against a Node script run as a child
 * process, and through the host's residence flag, which depends on the device's own key. The
 * derivation tests call derive_device_public on literal seeds, while the others go through
 * device_public and a temporary home. The residence tests put a scripted answer in ResidenceHost,
 * post once and then read the flag, so earlier answers in the same test matter to later ones.
 */
#include "creature/home/device_key.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "common/core/encoding.hpp"
#include "common/core/random.hpp"
#include "common/crypto/crypto.hpp"
#include "creature/home/host.hpp"
#include "creature/home/test_support.hpp"

namespace quorvel::home {
namespace {

using testing::run_command;
using testing::TestHome;

// Hashes the hex characters, not the key bytes they stand for, so the table's digests hold only
// for the lower-case form.
std::string digest_hex(std::string_view text) { return hex_encode(ByteView(crypto::sha512(as_bytes(text)))); }

// SHA-512 of the public key's hex text, from @noble/post-quantum keygen over
// node:crypto HKDF output (device_key_xcheck.mjs).
TEST(DeviceKey, MatchesReferenceVectors) {
  struct Case {
    std::string seed, head, digest;
  } cases[] = {
      {std::string(64, '0'), "16813b97c8805540",
       "a99b0d30ffdd47a8745bad430b4fdcc5555b548c8ac802c74ec3e5b7fa4625a18475c49fc0813fa42b7b57d234a0243caef5496ed6c770e94182"
       "d6d626e9b49b"},
      {std::string(64, 'f'), "248672eb7548610e",
       "d743cfc45a4d46b5fd74d5d61578d959675092c8e61e759543c8508f8297ecb9cf68cd6c4d2717968eeb965631ba5eac0e21f3fbb9ed5a9f82c1"
       "d28e3597d49e"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "a27396b436988ada",
       "4185587fd606c0641fb3f309c9b5236614c234459435029b747a619f613e32c863542a9cf481ca72269ff0c2908ba74018d2785cdae00df61838"
       "71de15414a16"},
      {"7c3e1f0a9b8d6e5f4a3b2c1d0e9f8a7b6c5d4e3f2a1b0c9d8e7f6a5b4c3d2e1f", "733d59fdbd63deac",
       "c48fe6519f6cdce15394a3c83b2d02f91a640560a8b8bd71e1b6ab62c8ab59e32c5b2b0534a844f054f5cfa83776eaa660156515d7b17cfb2dc5"
       "6aea7d051c2b"},
  };
  for (const auto& c : cases) {
    auto pub = derive_device_public(c.seed);
    ASSERT_TRUE(pub.ok()) << pub.error().text;
    // Every key byte becomes two hex characters: 2592 bytes give 5184.
    EXPECT_EQ(pub->size(), 2 * crypto::kMlDsa87PublicKeySize);
    // The head covers only the first 8 key bytes; the digest below covers the whole text.
    EXPECT_EQ(pub->substr(0, 16), c.head) << c.seed;
    EXPECT_EQ(digest_hex(*pub), c.digest) << c.seed;
  }
}

// The kit's refusals and their order: alphabet (lower-case only, even length) first, then length.
TEST(DeviceKey, RefusesSeedsTheKitRefuses) {
  const std::string hex_err = "DEVICE_SEED_INVALID: invalid hex";
  const std::string len_err = "DEVICE_SEED_INVALID: a semente tem 32 bytes";
  // The lengths 62 and 66 are even and so get past the alphabet check to the length error, as does
  // the empty seed; 63 and 65 are odd and stop at the first check. The seeds with a capital, a
  // "g", a space or a zero byte are all 64 characters long, so only their content can refuse them.
  // The zero byte is built with an explicit count because a literal would end there.
  struct Case {
    std::string seed, error;
  } cases[] = {
      {"", len_err},
      {std::string(62, 'a'), len_err},
      {std::string(66, 'a'), len_err},
      {std::string(63, 'a'), hex_err},
      {std::string(65, 'a'), hex_err},
      {std::string(64, 'A'), hex_err},
      {std::string(63, '0') + "g", hex_err},
      {std::string(62, '0') + " 0", hex_err},
      {std::string(32, '0') + std::string(1, '\0') + std::string(31, '0'), hex_err},
  };
  for (const auto& c : cases) {
    auto pub = derive_device_public(c.seed);
    ASSERT_FALSE(pub.ok()) << c.seed;
    EXPECT_EQ(pub.error().text, c.error) << c.seed;
  }
}

// The calls run a, b, a on purpose: b's key replaces a's in the process-wide cache, so the third
// call has to notice that the kept seed is no longer a's.
TEST(DeviceKey, FollowsTheHomeSeed) {
  TestHome a, b;
  auto seed_a = a.home->device_seed().value();
  auto pub_a = device_public(*a.home);
  ASSERT_TRUE(pub_a.ok()) << pub_a.error().text;
  EXPECT_EQ(*pub_a, derive_device_public(seed_a).value());

  // Another seed is derived anew rather than answered from the kept key, both ways.
  auto pub_b = device_public(*b.home);
  ASSERT_TRUE(pub_b.ok());
  EXPECT_NE(*pub_b, *pub_a);
  EXPECT_EQ(*pub_b, derive_device_public(b.home->device_seed().value()).value());
  EXPECT_EQ(device_public(*a.home).value(), *pub_a);

  // The seed is kept sealed on disk: a reopened home is the same device.
  a.reopen();
  // The kept key cannot hide a changed seed here, since device_public reads the seed from the
  // reopened home before it consults the cache.
  EXPECT_EQ(device_public(*a.home).value(), *pub_a);
}

TEST(DeviceKey, UnreadableSeedIsAnError) {
  TestHome t;
  // A folder in the seed's place cannot be read as a file, even by root, which a change of mode
  // bits would not ensure. The mkdir must come before anything asks for the seed, or the path
  // could already be taken.
  ASSERT_EQ(::mkdir(t.machine("device.seed").c_str(), 0700), 0);
  auto pub = device_public(*t.home);
  EXPECT_FALSE(pub.ok());
}

// POST /residence through a scripted transport: the flag follows only residences on this device.
struct ResidenceHost {
  // The host is built on the home and the front files, so it is declared after them and destroyed
  // before them. The transport captures this, so the object must stay where it was built.
  TestHome t;
  FrontFiles front;
  std::unique_ptr<Host> host;
  Result<std::string> answer = std::string("null");

  ResidenceHost() {
    ::unsetenv("QUORVEL_BRINDLOW_ISOLATED");
    host = std::make_unique<Host>(*t.home, front);
    // The answer is read at the time of the call, so a test can change it between two posts
    // without building a new host.
    host->set_residence_transport([this](std::string_view) -> Result<std::string> {
      if (answer.ok()) return *answer;
      return answer.error();
    });
  }
  HttpReply post() { return host->window()->serve(HttpRequest{"POST", "/residence", {}, "{}"}); }
};

// Joins the JSON without escaping, so both arguments must be free of quotes and backslashes.
std::string residence(std::string_view status, std::string_view device) {
  return std::string(R"({"residence":{"status":")") + std::string(status) + R"(","device_public":")" +
         std::string(device) + R"(","generation":3}})";
}

TEST(DeviceKeyResidence, FlagFollowsOnlyThisDevice) {
  ResidenceHost h;
  const std::string mine = device_public(*h.t.home).value();
  const std::string other = derive_device_public(std::string(64, '0')).value();
  // The same key bytes in capitals: the flag is expected to compare text, not decoded bytes.
  std::string upper = mine;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Step {
    Result<std::string> answer;
    bool active;
    std::string why;
  };
  // All steps run on one host, and the order carries the meaning. Answers that say nothing about a
  // residence follow "active here", so a true flag shows they left it alone. From "moved to
  // another device" on, each step that expects false also follows an active one, so false shows
  // the flag was cleared and not merely never set. A new step should keep this pairing.
  std::vector<Step> steps;
  steps.push_back({residence("active", other), false, "active on another device"});
  steps.push_back({residence("active", mine), true, "active here"});
  steps.push_back({std::string(R"([{"being_id":"b","generation":1}])"), true, "a list names no residence"});
  steps.push_back({std::string(R"({"residence":null})"), true, "a null residence"});
  steps.push_back({std::string("null"), true, "no data"});
  steps.push_back({fail("BRINDLOW_RUNTIME_UNAVAILABLE", "pipe_broken"), true, "a failed exchange"});
  steps.push_back({residence("active", other), false, "moved to another device"});
  steps.push_back({residence("active", mine), true, "back here"});
  steps.push_back({residence("away", mine), false, "here but not active"});
  steps.push_back({residence("active", mine), true, "active here again"});
  steps.push_back({std::string(R"({"residence":{"status":"active"}})"), false, "no device named"});
  steps.push_back({residence("active", mine), true, "active here"});
  steps.push_back({residence("active", upper), false, "the key in another text form"});
  steps.push_back({residence("active", mine), true, "active here"});
  steps.push_back({std::string(R"({"residence":{"status":"active","device_public":null}})"), false, "a null device"});
  steps.push_back({residence("active", mine), true, "active here"});
  // Dropping two characters removes one key byte and leaves valid hex, so a comparison by prefix
  // would wrongly pass.
  steps.push_back({residence("active", mine.substr(0, mine.size() - 2)), false, "a truncated key"});
  for (auto& s : steps) {
    h.answer = std::move(s.answer);
    auto r = h.post();
    // The status is judged from h.answer because s.answer has just been moved from. Only the
    // failed exchange gives 503, and even then the flag keeps its value.
    EXPECT_EQ(r.status, h.answer.ok() ? 200 : 503) << s.why;
    EXPECT_EQ(h.host->residence_active(), s.active) << s.why;
  }
}

TEST(DeviceKeyResidence, UnreadableSeedNeverActivates) {
  ResidenceHost h;
  ASSERT_EQ(::mkdir(h.t.machine("device.seed").c_str(), 0700), 0);
  // The empty device matters most: if the failed seed read were taken as an empty key, the two
  // would compare equal. The exchange itself still answers 200.
  for (const auto& device : {std::string(), std::string("00"), derive_device_public(std::string(64, '0')).value()}) {
    h.answer = residence("active", device);
    auto r = h.post();
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(h.host->residence_active()) << device.substr(0, 16);
  }
}

// The kit itself (its built module, when present) and an independent Node
// reference agree with the native key over random and edge seeds.
TEST(DeviceKeyXcheck, AgreesWithNode) {
  const std::filesystem::path here = QUORVEL_HOME_SOURCE_DIR;
  const std::filesystem::path script = here / "device_key_xcheck.mjs";
  // Found relative to the running test: for /b/home/test the kit is looked for at
  // /b/mind/dist/vendor/artifact.js.
  const std::filesystem::path kit =
      std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "mind/dist/vendor/artifact.js";
  const bool have_kit = std::filesystem::exists(kit);
  const std::string node = ::access("/usr/bin/node", X_OK) == 0 ? "/usr/bin/node" : "node";

  // The first two seeds are accepted and the next three refused, so both branches of the
  // comparison below run whatever the random seeds are.
  std::vector<std::string> seeds = {std::string(64, '0'), std::string(64, 'f'), "", std::string(64, 'A'),
                                    std::string(66, '0')};
  for (int i = 0; i < 6; ++i) seeds.push_back(hex_encode(random_bytes(32)));
  std::string cmd = node + " '" + script.string() + "'";
  if (have_kit) cmd += " --kit '" + kit.string() + "'";
  // Without the quotes the shell would drop the empty seed, and every later output line would be
  // matched to the wrong seed.
  for (const auto& s : seeds) cmd += " '" + s + "'";
  // The exit status is echoed into the output so that it can be checked there; the loop below
  // stops before reaching that line.
  const std::string out = run_command(cmd + "; echo \"rc=$?\"");
  ASSERT_NE(out.find("rc=0"), std::string::npos) << out.substr(0, 400);

  std::size_t pos = 0;
  for (const auto& s : seeds) {
    const std::size_t end = out.find('\n', pos);
    ASSERT_NE(end, std::string::npos) << "missing line for " << s;
    const std::string line = out.substr(pos, end - pos);
    pos = end + 1;
    const std::string prefix = "{\"seed\":\"" + s + "\",";
    ASSERT_TRUE(line.starts_with(prefix)) << line.substr(0, 120);
    auto ours = derive_device_public(s);
    if (ours.ok()) {
      EXPECT_EQ(line, prefix + "\"public\":\"" + *ours + "\"}") << s;
    } else {
      // Keeps what follows the code: "DEVICE_SEED_INVALID: invalid hex" becomes "invalid hex".
      const std::string detail = ours.error().text.substr(ours.error().text.find(": ") + 2);
      EXPECT_EQ(line, prefix + "\"error\":\"" + detail + "\"}") << s;
    }
  }
  // Skipping comes last, so every seed has already been compared with the reference.
  if (!have_kit) GTEST_SKIP() << "kit module not built (" << kit << "): only the independent reference was compared";
}

}  // namespace
}  // namespace quorvel::home
