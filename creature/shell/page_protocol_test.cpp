/*
 * Checks the page parsers and the script builders, mostly with tables of inputs placed on both
 * sides of a limit. public_code is compared with its regular expression as Node evaluates it,
 * which needs QUORVEL_NODE in the environment; the other tests hold their expected values
 * themselves. In the tables a refused input is written as false, an empty line or 0.
 */
#include "creature/shell/page_protocol.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace quorvel::shell {
namespace {

using namespace std::string_literals;

// Inputs near each edge of the pattern: 64 and 65 code characters, 32 and 33 detail characters,
// and empty parts. The last one uses the s suffix so that its zero byte and the letter after it
// belong to the string.
const std::vector<std::string> kCodes = {
    "BRINDLOW_OK", "STORAGE_FULL", "BRINDLOW_OK:detail_x", "BRINDLOW_OK:Detail", "BRINDLOW_OK:d1", "BRINDLOW_",
    "BRINDLOW_a", "BRINDLOW_" + std::string(64, 'A'), "BRINDLOW_" + std::string(65, 'A'),
    "BRINDLOW_X:" + std::string(32, 'a'), "BRINDLOW_X:" + std::string(33, 'a'), "BRINDLOW_X:", "brindlow_X",
    "OTHER_X", "BRINDLOW_X:a:b", "BRINDLOW_X\n", "STORAGE_9_9", " BRINDLOW_X", "BRINDLOW_X:a\0b"s};

// The expected answers come from running the pattern itself, so the hand-written parser and the
// documented expression cannot drift apart unnoticed.
TEST(PageProtocol, PublicCodesAgreeWithTheScriptPattern) {
  const char* node = std::getenv("QUORVEL_NODE");
  if (!node || !*node) GTEST_SKIP() << "QUORVEL_NODE not set";
  std::string arg;
  for (const auto& c : kCodes) {
    std::string hex;
    for (unsigned char ch : c) {
      char b[3];
      // Codes travel as hex because a line feed or zero byte would not survive as a plain shell
      // argument. Three chars hold two digits and the terminator.
      std::snprintf(b, sizeof b, "%02x", ch);
      hex += b;
    }
    arg += hex + ",";
  }
  // Decoding as latin1 makes one character of each byte, so the pattern's length limits count
  // bytes as public_code does. The filter drops the empty piece after the last comma.
  std::string cmd = std::string(node) +
                    " -e 'const re=/^(?:BRINDLOW|STORAGE)_[A-Z_0-9]{1,64}(?::[a-z_]{1,32})?$/;"
                    "for (const h of process.argv[1].split(\",\").filter(Boolean))"
                    "process.stdout.write(re.test(Buffer.from(h,\"hex\").toString(\"latin1\"))?\"1\":\"0\")' " +
                    arg;
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[256] = {};
  std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  ::pclose(p);
  // One digit is expected for each code. If node cannot be run the output is too short, and the
  // test must stop before comparing against bytes that were never written.
  ASSERT_EQ(n, kCodes.size());
  for (std::size_t i = 0; i < kCodes.size(); ++i) EXPECT_EQ(public_code(kCodes[i]), buf[i] == '1') << kCodes[i];
}

// The accepted STORAGE_ row has both parts at their longest, 64 and 32 characters, and at 121
// bytes still fits the limit of 128. The row with a trailing zero byte shows that the length of
// the view counts, not a terminator.
TEST(PageProtocol, StateReports) {
  struct Case {
    std::string text;
    bool ok;
    std::string phase, code;
  } cases[] = {
      {"state:active:BRINDLOW_OK", true, "active", "BRINDLOW_OK"},
      {"state:paused:BRINDLOW_OK:some_detail", true, "paused", "BRINDLOW_OK:some_detail"},
      {"state:paused:BRINDLOW_OK:detail9", false, "", ""},
      {"state:paused:BRINDLOW_OK:Detail", false, "", ""},
      {"state:sleeping:BRINDLOW_OK", false, "", ""},
      {"state:active", false, "", ""},
      {"state:active:BRINDLOW_OK\0"s, false, "", ""},
      {"state:restoring:STORAGE_" + std::string(64, 'A') + ":" + std::string(32, 'a'), true, "restoring",
       "STORAGE_" + std::string(64, 'A') + ":" + std::string(32, 'a')},
      {"state:restoring:STORAGE_" + std::string(65, 'A'), false, "", ""},
      {"state:active:BRINDLOW_OK:" + std::string(129 - 25 - 11, 'a'), false, "", ""},
  };
  for (const auto& c : cases) {
    auto s = activity_state(c.text);
    ASSERT_EQ(s.has_value(), c.ok) << c.text;
    if (s) {
      EXPECT_EQ(s->phase, c.phase);
      EXPECT_EQ(s->code, c.code);
    }
  }
}

// Seven digits of minutes pass and eight do not.
TEST(PageProtocol, NurseryReports) {
  struct Case {
    std::string text, line;
  } cases[] = {
      {"nursery:waiting:12:48", "nursery=waiting active_min=12 remaining_min=48"},
      {"nursery:incubating:12:48", "nursery=incubating active_min=12"},
      {"nursery:failed:BRINDLOW_SIMULATION_NURSERY_FAILED", "nursery=failed code=BRINDLOW_SIMULATION_NURSERY_FAILED"},
      {"nursery:waiting:-1:48", ""},
      {"nursery:waiting:12345678:48", ""},
      {"nursery:waiting:1234567:0", "nursery=waiting active_min=1234567 remaining_min=0"},
      {"nursery:dreaming:1:1", ""},
      {"nursery:waiting:1:1:1", ""},
      {"nursery:failed:BRINDLOW_X:detail", ""},
      {"nursery:failed:nope", ""},
  };
  for (const auto& c : cases) {
    auto line = nursery_state(c.text);
    // An accepted report never gives an empty line, so the empty string can stand for a refusal.
    EXPECT_EQ(line.value_or(""), c.line) << c.text;
  }
}

TEST(PageProtocol, PageNumbers) {
  struct Case {
    std::string text;
    std::int32_t value;  // 0: refused
  } cases[] = {{"160", 160},   {"159.5", 160}, {"5000", 4096}, {"1e3", 1000}, {"0.4", 0},   {"0", 0},
               {"-3", 0},      {"+3", 0},      {" 3", 0},      {"3 ", 0},     {"0x10", 0},  {"inf", 0},
               {"nan", 0},     {"1e400", 0},   {"", 0},        {"abc", 0},    {"4096.4", 4096}, {".5", 1}};
  for (const auto& c : cases) EXPECT_EQ(page_size_number(c.text).value_or(0), c.value) << c.text;
  // Both values are exact in binary, so comparing doubles for equality is sound here.
  EXPECT_EQ(page_push("0.5,-0.25"), (std::pair<double, double>{0.5, -0.25}));
  EXPECT_FALSE(page_push("1,2,3"));
  EXPECT_FALSE(page_push("a,b"));
}

TEST(PageProtocol, FailedTextIsCutAndEscaped) {
  EXPECT_EQ(failed_log_text(std::string(5000, 'a')), std::string(2000, 'a'));
  // A two-byte letter straddling byte 2000 is left out whole.
  std::string t = std::string(1999, 'a') + "\xc3\xa9" + "b";
  // The letter fills offsets 1999 and 2000, and 1999 + 2 exceeds 2000, so the loop stops before
  // it. The "b" behind it is lost too, as nothing after the cut is looked at.
  EXPECT_EQ(failed_log_text(t), std::string(1999, 'a'));
  // Four different reasons to escape: a line feed, another control byte, the backslash, and a byte
  // that starts no UTF-8 sequence.
  EXPECT_EQ(failed_log_text("a\nb\x01\\\xff"), "a\\x0ab\\x01\\x5c\\xff");
  EXPECT_EQ(failed_log_text("p\xc3\xa1gina"), "p\xc3\xa1gina");
}

TEST(PageProtocol, CallsCarryOnlySerializedArguments) {
  EXPECT_EQ(page_call("brindlow_sound", js_bool(true)), "globalThis.brindlow_sound && globalThis.brindlow_sound(true)");
  EXPECT_EQ(js_text("a\"b\\c</script>\n\xe2\x80\xa8"), "\"a\\\"b\\\\c\\u003c/script\\u003e\\u000a\\u2028\"");
}

}  // namespace
}  // namespace quorvel::shell
