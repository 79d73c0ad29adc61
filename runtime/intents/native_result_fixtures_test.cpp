// The checked-in answers the page's own answer check reads: each is written by
// the C++ writer here and must stay byte-equal to the file.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "runtime/intents/native_result.hpp"

namespace quorvel::intents {
namespace {

std::vector<NativeResult> fixtures() {
  std::vector<NativeResult> out;
  out.push_back(NativeResult::success("get:vault/keyring", "native_resolver", Json::object({{"vault_epoch_seen", 3}})));
  out.push_back(NativeResult::success("get:session/subject", "native_resolver", nullptr));
  out.push_back(NativeResult::failure("get:nothing", "native_resolver", "FEATURE_DISABLED_BY_POLICY"));
  out.push_back(NativeResult::failure("run:runner/task", "wasm_runner", "RUNNER_TASK_TRUST_ANCHOR_MISSING"));
  NativeResult remote = NativeResult::success("get:brindlow/moradas", "stream_vospex", Json::array({1, "dois"}));
  remote.delivery = "deferred";
  remote.delivery_error = "BRINDLOW_NATIVE_DELIVERY_DEFERRED";
  remote.set_upstream_status(200);
  out.push_back(remote);
  NativeResult rejected = NativeResult::failure("post:auth/x", "stream_vospex", "STREAM_INTENT_REJECTED: quota");
  rejected.delivery = "complete";
  rejected.set_upstream_status(429);
  rejected.set_upstream_error(Json::object({{"code", "RATE_LIMITED"}, {"retry_after", 5}}));
  out.push_back(rejected);
  NativeResult ceremony = NativeResult::failure("auth.login", "yin_yang_ceremony", "AUTH_HANDSHAKE_REJECTED");
  out.push_back(ceremony);
  return out;
}

TEST(NativeResultFixtures, FileMatchesTheWriter) {
  std::string expected = "[\n";
  auto all = fixtures();
  for (std::size_t i = 0; i < all.size(); ++i)
    expected += "  " + write_native_result(all[i]).value() + (i + 1 < all.size() ? ",\n" : "\n");
  expected += "]\n";
  std::ifstream in(std::string(QUORVEL_INTENTS_DIR) + "/native_result_fixtures.json", std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), expected) << "regenerate native_result_fixtures.json from:\n" << expected;
}

}  // namespace
}  // namespace quorvel::intents
