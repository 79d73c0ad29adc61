/*
 * Checks the nest's text rules by direct calls, with no socket or thread: device names, part data,
 * member core pairs, the stored device list and the local time stamp. Where a rule has a length
 * limit, cases sit on both sides of it. The tests share no state but the process's time zone,
 * which the last one changes and puts back.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "creature/nest/link.hpp"
#include "creature/nest/nest.hpp"

namespace quorvel::nest {
namespace {

// The last case has 21 code points, well under the limit, so the format character alone must fail
// it. "\xff" fails earlier still, as it is not UTF-8.
TEST(NestRules, ValidName) {
  struct {
    std::string name;
    bool ok;
  } cases[] = {
      {"sala", true},
      {"Computador da Ana", true},
      {"Olá-1 ✓ 北京", true},
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"tab\there", false},
      {"", false},
      {"nbsp\u00a0", false},
      {"line\n", false},
      {"\xff", false},
      {std::string(20, 'a') + "\xe2\x80\x8b", false},  // a format character
  };
  for (const auto& c : cases) EXPECT_EQ(valid_name(c.name), c.ok) << c.name;
}

TEST(NestRules, PartData) {
  EXPECT_TRUE(valid_part_data("AAAA"));
  EXPECT_TRUE(valid_part_data("AA=="));
  EXPECT_TRUE(valid_part_data("AAA="));
  EXPECT_TRUE(valid_part_data(std::string(98304, 'A')));
  // 98308 is the next multiple of four after 98304, so only the upper limit can refuse it.
  EXPECT_FALSE(valid_part_data(std::string(98308, 'A')));
  EXPECT_FALSE(valid_part_data(""));
  EXPECT_FALSE(valid_part_data("AAA"));
  EXPECT_FALSE(valid_part_data("A==="));
  // '-' and '_' belong to the URL-safe base64 alphabet; the standard one has '+' and '/' instead.
  EXPECT_FALSE(valid_part_data("AA-_"));
  EXPECT_FALSE(valid_part_data("=AAA"));
}

TEST(NestRules, Pair) {
  const std::string fp(128, 'a'), units(128, '0');
  auto pair = [&](std::string f, std::string u, std::string wu, std::string ji) {
    return R"({"fingerprint":")" + f + R"(","units_sha512":")" + u + R"(","wu":)" + wu +
           R"(,"ji":)" + ji + "}";
  };
  auto ok = valid_pair(pair(fp, units, R"({"source":"x"})", "[1]"));
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.fingerprint, fp);
  EXPECT_TRUE(valid_pair(pair(fp, units, R"({"a":1})", "false")).ok);
  EXPECT_FALSE(valid_pair(pair(std::string(128, 'A'), units, R"({"a":1})", "1")).ok);
  EXPECT_FALSE(valid_pair(pair(fp.substr(1), units, R"({"a":1})", "1")).ok);
  // wu must be an object, even an empty one; ji passes as an array, false or a number, and fails
  // as null or when missing.
  EXPECT_TRUE(valid_pair(pair(fp, units, "{}", "1")).ok);
  EXPECT_FALSE(valid_pair(pair(fp, units, "[1]", "1")).ok);
  EXPECT_FALSE(valid_pair(pair(fp, units, R"({"a":1})", "null")).ok);
  EXPECT_FALSE(valid_pair(R"({"fingerprint":")" + fp + R"(","units_sha512":")" + units +
                          R"(","wu":{"a":1}})")
                   .ok);
  EXPECT_FALSE(valid_pair("").ok);
  EXPECT_FALSE(valid_pair("[]").ok);
}

TEST(NestRules, DeviceListAndTimes) {
  std::vector<Device> list{{"1a0a0c472d22681f", std::string(64, 'b'), "sala", "owner",
                            "2026-12-16T09:30:00Z"}};
  auto text = write_devices(list);
  EXPECT_EQ(text, R"([{"device_id":"1a0a0c472d22681f","static":")" + std::string(64, 'b') +
                      R"(","name":"sala","class":"owner","accepted_at":"2026-12-16T09:30:00Z"}])");
  auto back = parse_devices(text);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].klass, "owner");
  for (const char* bad : {"{}", "not json", "[1]", R"([{"device_id":3}])", "null"})
    EXPECT_TRUE(parse_devices(bad).empty()) << bad;
  EXPECT_TRUE(parse_devices("[]").empty());

  const char* old_tz = std::getenv("TZ");
  // Copied at once, since setenv may invalidate the pointer; a null one means TZ has to be unset
  // again at the end.
  std::string saved = old_tz ? old_tz : "";
  setenv("TZ", "America/Sao_Paulo", 1);
  tzset();
  EXPECT_EQ(rfc3339_local(1797413400), "2026-12-16T06:30:00-03:00");
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(rfc3339_local(1797413400), "2026-12-16T09:30:00Z");
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  // 09:30 UTC plus 5:30 is 15:00, so the offset's minutes count too.
  EXPECT_EQ(rfc3339_local(1797413400), "2026-12-16T15:00:00+05:30");
  if (old_tz) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace quorvel::nest
