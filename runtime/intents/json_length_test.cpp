// The size limits count the bytes of our compact writer's text; for strings,
// integers, booleans and null that is the byte length of JavaScript's
// JSON.stringify, which the page's own checks use.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/core/json.hpp"
#include "runtime/intents/builtin_runner.hpp"
#include "runtime/intents/task_runner.hpp"
#include "runtime/store/testing/store_testing.hpp"

namespace quorvel::intents {
namespace {

TEST(JsonLength, MatchesJavaScript) {
  std::vector<Json> values = {
      Json::object({{"routine", "default"}, {"event", std::string(65504, 'x')}}),
      Json(std::string("\"\\\b\f\n\r\t\x01\x1f/\x7f")),
      Json(std::string("\xc3\xa9\xe2\x80\xa8\xe2\x80\xa9\xf0\x9f\x98\x80\xef\xbb\xbf")),
      Json::object({{"k\xc3\xa9y", Json::array({1, -2, 18446744073709551615ull, true, false, nullptr})}}),
      Json::object({{"input", std::string(kTaskInputMaxBytes - 16, 'a') + "\xc3\xa9\x0b"}}),
  };
  std::string lines;
  std::vector<std::size_t> ours;
  for (const Json& v : values) {
    std::string t = write_ordered_json(v).value();
    ours.push_back(t.size());
    lines += t + "\n";
  }
  store::testing::TempDir dir;
  std::ofstream(dir.path / "in.txt", std::ios::binary) << lines;
  auto r = store::testing::run_command(
      {"/bin/sh", "-c",
       std::string(QUORVEL_NODE) + " " + QUORVEL_INTENTS_DIR + "/xcheck/json_length.mjs < " + (dir.path / "in.txt").string()});
  ASSERT_EQ(r.status, 0) << r.output;
  std::istringstream in(r.output);
  for (std::size_t i = 0; i < ours.size(); ++i) {
    std::size_t theirs = 0;
    in >> theirs;
    EXPECT_EQ(ours[i], theirs) << i;
  }
}

}  // namespace
}  // namespace quorvel::intents
