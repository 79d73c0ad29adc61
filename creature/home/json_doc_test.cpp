#include "creature/home/json_doc.hpp"

#include <gtest/gtest.h>

namespace quorvel::home {
namespace {

TEST(JsonDoc, CompactsKeepingOrderDuplicatesAndNumberTexts) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {" { \"a\" : 1.50 , \"a\" : [ true , null ] } ", R"({"a":1.50,"a":[true,null]})"},
      {"\"<b>&amp;\"", R"("\u003cb\u003e\u0026amp;")"},
      {"\"\\u00e9\\n\\/\"", R"("\u00e9\n\/")"},
      {"\"\xe2\x80\xa8\"", R"("\u2028")"},
      {"-0.0e+10", "-0.0e+10"},
      {"[\n]", "[]"},
  };
  for (auto& c : cases) {
    auto r = compact_json(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().text;
    EXPECT_EQ(*r, c.out);
  }
}

TEST(JsonDoc, RefusesWhatIsNotOneValue) {
  const char* bad[] = {"", "{", "[1,]", "{\"a\"}", "01", "1.", "-", "tru", "\"a", "\"\x01\"", "\"\\x\"",
                       "\"\xff\"", "\"\xc0\xaf\"", "\"\xed\xa0\x80\"", "1 2", "{\"a\":1,}", "nul", "[1]x"};
  for (auto* b : bad) {
    EXPECT_FALSE(compact_json(b).ok()) << b;
    EXPECT_FALSE(parse_json(b).ok()) << b;
  }
  std::string deep(200, '[');
  deep += std::string(200, ']');
  EXPECT_FALSE(parse_json(deep).ok());
}

TEST(JsonDoc, ParsesMembersAndEscapes) {
  auto v = parse_json(R"({"k":"a\u0041\ud83d\ude00","n":12,"k":"last","o":{"x":[1,"2"]}})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->find("k")->text, "last");
  EXPECT_EQ(v->count("k"), 2u);
  EXPECT_EQ(v->members[0].second.text, "aA\xf0\x9f\x98\x80");
  EXPECT_EQ(v->find("n")->text, "12");
  EXPECT_EQ(v->find("o")->raw, R"({"x":[1,"2"]})");
  EXPECT_EQ(v->find("o")->find("x")->items[1].text, "2");
}

TEST(JsonDoc, WritesStringsWithTheHostsEscaping) {
  struct Case {
    std::string in, out;
  } cases[] = {{"a\"b\\c", R"("a\"b\\c")"},
               {"<&>", R"("\u003c\u0026\u003e")"},
               {std::string("\x01\n\t", 3), R"("\u0001\n\t")"},
               {"\xff", "\"\xef\xbf\xbd\""},
               {"\xe2\x80\xa9", R"("\u2029")"},
               {"\xc3\xa9", "\"\xc3\xa9\""}};
  for (auto& c : cases) {
    std::string out;
    append_json_string(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

}  // namespace
}  // namespace quorvel::home
