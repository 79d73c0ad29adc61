// The strict reader, the two writers, float layout and equality. Python's
// json module checks the writers again over a random corpus (core_json_xcheck).
#include "common/core/json.hpp"
#include "common/core/json_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace quorvel {
namespace {

// The plain run against a byte-at-a-time reading: every stop byte at every
// place around the wide steps, with and without the HTML bytes, from several
// starts and ends.
TEST(JsonPlainRun, StopsWhereTheBytewiseReadingStops) {
  // The expected answer, found one byte at a time: the index of the first byte a string cannot
  // carry as it is, or n when there is none. When i equals n the loop does not run and i comes
  // back unchanged.
  auto reference = [](const std::string& s, std::size_t i, std::size_t n, bool html) {
    for (; i < n; ++i) {
      const auto b = static_cast<unsigned char>(s[i]);
      if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\') break;
      if (html && (b == '<' || b == '>' || b == '&')) break;
    }
    return i;
  };
  // The length is given because the text holds a NUL, where a plain C string would end. DEL, space
  // and ~ are in the list though they stop nothing, and < > & stop only with html, so a run that
  // ends too early is caught as well.
  const std::string stops = std::string("\"\\<>&\x1f\x7f\x80\xff\x00 ~", 13);
  for (char stop : stops)
    for (std::size_t at = 0; at < 48; ++at)
      for (std::size_t from : {0, 1, 7, 15, 16, 17})
        for (std::size_t len : {at + 1, at + 5, std::size_t{48}})
          for (bool html : {false, true}) {
            std::string s(48, 'a');
            s[at] = stop;
            const std::size_t n = std::min<std::size_t>(len, s.size());
            // Starts past the end are left out, but a start equal to the end stays in as the empty
            // run: from 1 with n 1 must give 1.
            if (from > n) continue;
            EXPECT_EQ(json_plain_run(s.data(), from, n, html), reference(s, from, n, html))
                << int(static_cast<unsigned char>(stop)) << " at " << at << " from " << from << " to " << n;
          }
}

// Reads a text the test expects to be good. A refusal is recorded as a failure and null is
// returned, so the test goes on; ASSERT_TRUE cannot stand here because it needs a function
// returning void.
Json read(std::string_view text) {
  auto r = parse_json(text);
  EXPECT_TRUE(r) << text << " -> " << r.error().text;
  return r ? std::move(r).value() : Json();
}

std::string canonical(const Json& v) {
  auto r = write_canonical_json(v);
  EXPECT_TRUE(r) << r.error().text;
  return r ? *r : std::string();
}

std::string ordered(const Json& v) {
  auto r = write_ordered_json(v);
  EXPECT_TRUE(r) << r.error().text;
  return r ? *r : std::string();
}

// depth counts only the brackets, and inner adds its own levels: nested_arrays(2, "0") is [[0]],
// whose 0 sits at depth 3.
std::string nested_arrays(std::size_t depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(JsonRead, AcceptsOneValueAndKeepsNumberKinds) {
  struct Case {
    const char* text;
    Json::value_t type;
    const char* ordered;  // written back by the ordered writer
  };
  const Case cases[] = {
      {"5", Json::value_t::number_unsigned, "5"},
      {"-5", Json::value_t::number_integer, "-5"},
      {"-0", Json::value_t::number_integer, "0"},
      {"5.0", Json::value_t::number_float, "5.0"},
      {"1e3", Json::value_t::number_float, "1000.0"},
      {"1E+3", Json::value_t::number_float, "1000.0"},
      {"-0.0", Json::value_t::number_float, "-0.0"},
      {"1e-400", Json::value_t::number_float, "0.0"},
      {"18446744073709551615", Json::value_t::number_unsigned, "18446744073709551615"},
      {"-9223372036854775808", Json::value_t::number_integer, "-9223372036854775808"},
      {" \t\r\n[ 1 , {\"a\" : null} ] \n", Json::value_t::array, "[1,{\"a\":null}]"},
      {"\"\\u00e9\\ud83d\\ude00\\/\\b\"", Json::value_t::string, "\"\xC3\xA9\xF0\x9F\x98\x80/\\b\""},
      {"\"\xE2\x80\xA8\x7F\"", Json::value_t::string, "\"\xE2\x80\xA8\x7F\""},
      {"{}", Json::value_t::object, "{}"},
      {"[]", Json::value_t::array, "[]"},
      {"true", Json::value_t::boolean, "true"},
      {"null", Json::value_t::null, "null"},
  };
  for (const auto& c : cases) {
    const Json v = read(c.text);
    EXPECT_EQ(v.type(), c.type) << c.text;
    EXPECT_EQ(ordered(v), c.ordered) << c.text;
  }
}

TEST(JsonRead, Refusals) {
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"", "JSON_INVALID: unexpected end of text at offset 0"},
      {"  ", "JSON_INVALID: unexpected end of text at offset 2"},
      {"1 2", "JSON_INVALID: syntax error at offset 2"},
      {"[1,]", "JSON_INVALID: syntax error at offset 3"},
      {"{\"a\":1,}", "JSON_INVALID: syntax error at offset 7"},
      {"[1", "JSON_INVALID: unexpected end of text at offset 2"},
      {"01", "JSON_INVALID: syntax error at offset 1"},
      {"1.", "JSON_INVALID: bad number at offset 2"},  // at the end of the text
      {".5", "JSON_INVALID: syntax error at offset 0"},
      {"+1", "JSON_INVALID: syntax error at offset 0"},
      {"NaN", "JSON_INVALID: syntax error at offset 0"},
      {"Infinity", "JSON_INVALID: syntax error at offset 0"},
      {"'a'", "JSON_INVALID: syntax error at offset 0"},
      {"/*c*/1", "JSON_INVALID: syntax error at offset 0"},
      {"tru", "JSON_INVALID: syntax error at offset 3"},
      {"\"a\" \f", "JSON_INVALID: syntax error at offset 4"},
      {"\xC2\xA0" "1", "JSON_INVALID: syntax error at offset 0"},
      {"\"abc", "JSON_INVALID: unterminated string at offset 4"},
      {"\"\xFF\"", "JSON_INVALID: bad UTF-8 at offset 1"},
      {"\"\xC0\x80\"", "JSON_INVALID: bad UTF-8 at offset 1"},
      {"\"\xED\xA0\x80\"", "JSON_INVALID: bad UTF-8 at offset 2"},
      {"\"\xF4\x90\x80\x80\"", "JSON_INVALID: bad UTF-8 at offset 2"},
      {"\"\\ud800\"", "JSON_INVALID: unpaired surrogate escape at offset 7"},
      {"\"\\udc00\"", "JSON_INVALID: unpaired surrogate escape at offset 6"},
      {"\"\\ud800\\u0041\"", "JSON_INVALID: unpaired surrogate escape at offset 12"},
      {"\"\\ud800x\"", "JSON_INVALID: unpaired surrogate escape at offset 7"},
      {"\"\\u12\"", "JSON_INVALID: bad escape at offset 5"},
      {"\"\\x41\"", "JSON_INVALID: bad escape at offset 2"},
      {"\"a\x01\"", "JSON_INVALID: unescaped control character at offset 2"},
      {"\"a\tb\"", "JSON_INVALID: unescaped control character at offset 2"},
      {"\xEF\xBB\xBF" "1", "JSON_INVALID: byte order mark"},
      {std::string("1\0", 2), "JSON_INVALID: NUL byte at offset 1"},
      {std::string("[1]\0[2]", 7), "JSON_INVALID: NUL byte at offset 3"},
      {std::string("\"a\0\"", 4), "JSON_INVALID: NUL byte at offset 2"},
      {"1e400", "JSON_INVALID: number out of range at offset 4"},
      {"-1e400", "JSON_INVALID: number out of range at offset 5"},
      {"18446744073709551616", "JSON_INVALID: integer out of range"},
      {"-9223372036854775809", "JSON_INVALID: integer out of range"},
      {"{\"a\":1,\"a\":1}", "JSON_DUPLICATE_MEMBER: a"},
      {"{\"a\":{\"b\\n\":1,\"b\\u000a\":2}}", "JSON_DUPLICATE_MEMBER: b?"},
  };
  for (const auto& c : cases) {
    auto r = parse_json(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text, c.error) << c.text;
  }
  JsonReadOptions wide;
  wide.wide_integers_as_floats = true;
  auto big = parse_json("18446744073709551616", wide);
  ASSERT_TRUE(big);
  EXPECT_TRUE(big->is_number_float());
  EXPECT_EQ(ordered(*big), "1.8446744073709552e+19");
}

TEST(JsonRead, DepthCountsEveryValue) {
  struct Case {
    std::string text;
    bool ok;
  };
  // Scalars count as a level too, but names do not. With 126 arrays around {"a":1} the object is
  // at 127 and its 1 at 128, so it is refused; with 125 arrays the 1 is at 127 and passes.
  const Case cases[] = {
      {nested_arrays(127), true},
      {nested_arrays(128), false},
      {nested_arrays(126, "0"), true},   // the 0 is at depth 127
      {nested_arrays(127, "0"), false},  // ... and here at 128
      {nested_arrays(127, "{}"), false},
      {nested_arrays(126, "{\"a\":1}"), false},
      {nested_arrays(125, "{\"a\":1}"), true},
      {std::string(100000, '['), false},  // refused early, no deep recursion anywhere
  };
  for (const auto& c : cases) {
    auto r = parse_json(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text.size();
    // The 100000 open brackets are never closed, yet the depth error is expected, so the limit
    // must act before the end of the text is reached.
    if (!r) {
      EXPECT_EQ(r.error().text, "JSON_TOO_DEEP: deeper than 127 levels");
    }
  }
  JsonReadOptions shallow;
  // With a limit of 2, the 1 in [1] is at depth 2 and passes, while in [[1]] it is at 3. An empty
  // array inside an object passes too, as nothing in it reaches level 3.
  shallow.max_depth = 2;
  EXPECT_TRUE(parse_json("[1]", shallow));
  EXPECT_EQ(parse_json("[[1]]", shallow).error().text, "JSON_TOO_DEEP: deeper than 2 levels");
  EXPECT_TRUE(parse_json("{\"a\":[]}", shallow));
  EXPECT_EQ(parse_json("{\"a\":[1]}", shallow).error().code(), "JSON_TOO_DEEP");
}

// Objects past the size where the reader indexes names take the same rules.
std::string wide_object(int members, std::string_view repeat) {
  std::string t = "{";
  // Each generated member ends in a comma, so repeat must hold at least one member: left empty,
  // the object would end in ,} and be refused. Two members and "z":0 give {"k0":0,"k1":1,"z":0}.
  for (int i = 0; i < members; ++i) t += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  t += std::string(repeat) + "}";
  return t;
}

TEST(JsonRead, RepeatedMembers) {
  struct Case {
    std::string text;
    const char* last_wins;  // ordered text after reading with last_wins
    std::size_t kept;       // members of the top object with keep
  };
  // The last value replaces the earlier one whole and in its place: a stays before b, and {"x":1}
  // gives way to [2] without merging. kept counts the top object alone, so the third case has 1
  // although x and y repeat deeper down.
  const Case cases[] = {
      {"{\"a\":1,\"b\":2,\"a\":3}", "{\"a\":3,\"b\":2}", 3},
      {"{\"a\":{\"x\":1},\"a\":[2]}", "{\"a\":[2]}", 2},
      {"{\"o\":{\"x\":1,\"x\":{\"y\":2,\"y\":3}}}", "{\"o\":{\"x\":{\"y\":3}}}", 1},
      {"{\"\\u0061\":1,\"a\":2}", "{\"a\":2}", 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_json(c.text).error().code(), "JSON_DUPLICATE_MEMBER") << c.text;
    auto plain = parse_json_plain(c.text);
    ASSERT_TRUE(plain) << c.text;
    EXPECT_EQ(ordered(*plain), c.last_wins);
    auto kept = parse_json(c.text, {.duplicates = DuplicateMembers::keep});
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->size(), c.kept);
    EXPECT_TRUE(json_equal(json_collapse_repeats(*kept), *plain)) << c.text;
  }
  // n must be at least 2 so that k1 exists to be repeated. With n = 3 the names are k0, k1, k2,
  // k1: four written, three left, and k1 still second.
  for (int n : {3, 23, 24, 25, 200}) {
    const std::string dup = wide_object(n, "\"k1\":\"last\"");
    EXPECT_EQ(parse_json(dup).error().text, "JSON_DUPLICATE_MEMBER: k1") << n;
    auto plain = parse_json_plain(dup);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->size(), static_cast<std::size_t>(n));
    EXPECT_EQ((*plain)["k1"], "last");
    EXPECT_EQ(plain->begin().key(), "k0");
    EXPECT_EQ(std::next(plain->begin()).key(), "k1");  // first place kept
    const std::string fresh = wide_object(n, "\"z\":0");
    EXPECT_TRUE(parse_json(fresh)) << n;
  }
}

TEST(JsonWrite, FloatLayout) {
  struct Case {
    double v;
    const char* text;
  };
  // Each text is the shortest that reads back to the same double. Sizes from 0.0001 to below 1e16
  // are written plainly, with .0 when whole; smaller non-zero and larger ones get an exponent with
  // a sign and at least two digits. 9007199254740993 is 2^53 + 1, which no double holds, so it is
  // already 9007199254740992 when formatted.
  const Case cases[] = {
      {5.0, "5.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {100.0, "100.0"},
      {123456789.123, "123456789.123"},
      {0.30000000000000004, "0.30000000000000004"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {1.2345e16, "1.2345e+16"},
      {1e22, "1e+22"},
      {9007199254740993.0, "9007199254740992.0"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {1e-5, "1e-05"},
      {1.5e-5, "1.5e-05"},
      {1e-7, "1e-07"},
      {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {-1e100, "-1e+100"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_float(c.v), c.text);
    EXPECT_EQ(canonical(Json(c.v)), c.text);
    const Json back = read(c.text);
    EXPECT_TRUE(back.is_number_float()) << c.text;
    EXPECT_TRUE(json_equal(back, Json(c.v))) << c.text;
  }
  EXPECT_EQ(format_float(std::nan("")), "nan");
  EXPECT_EQ(format_float(-std::numeric_limits<double>::infinity()), "-inf");
}

TEST(JsonWrite, StringEscapes) {
  std::string all_controls;
  for (int c = 0; c < 0x20; ++c) all_controls += static_cast<char>(c);
  const std::string expected =
      "\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r\\u000e\\u000f"
      "\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019\\u001a\\u001b\\u001c\\u001d"
      "\\u001e\\u001f\"";
  EXPECT_EQ(canonical(Json(all_controls)), expected);
  EXPECT_TRUE(json_equal(read(expected), Json(all_controls)));

  struct Case {
    std::string in;
    std::string out;
  };
  // Only the quote, the backslash and bytes below 0x20 are escaped. The slash, DEL, U+0085,
  // U+2028, U+2029 and U+FEFF go out as they are, though the reader also takes the slash as \/.
  const Case cases[] = {
      {"\"\\", "\"\\\"\\\\\""},
      {"a/b", "\"a/b\""},
      {"\x7F\xC2\x85\xE2\x80\xA8\xE2\x80\xA9\xEF\xBB\xBF", "\"\x7F\xC2\x85\xE2\x80\xA8\xE2\x80\xA9\xEF\xBB\xBF\""},
      {"\xF0\x9F\x98\x80 \xC3\xA9", "\"\xF0\x9F\x98\x80 \xC3\xA9\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical(Json(c.in)), c.out);
}

// The writer skips plain runs eight bytes at a time: a character that needs
// care at every place of a word, against nlohmann's own escaping.
TEST(JsonWrite, EscapesAtEveryPlaceOfALongString) {
  const std::string specials[] = {"\"", "\\", std::string(1, '\0'), "\x01", "\x1f", "\n", "\x7f", " ", "~",
                                  "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"};
  for (const auto& c : specials) {
    for (std::size_t at = 0; at < 19; ++at) {
      // The special character moves from the front, at 0, to the very end, at 18, always among 18
      // plain bytes. That spans more than two words, so the tail shorter than a word is covered
      // too.
      std::string text = std::string(at, 'a') + c + std::string(18 - at, 'b');
      auto ours = write_canonical_json(Json(text));
      ASSERT_TRUE(ours.ok());
      EXPECT_EQ(*ours, nlohmann::json(text).dump()) << at;
    }
  }
  // A broken sequence after a long plain run is still refused.
  EXPECT_FALSE(write_canonical_json(Json(std::string(17, 'a') + "\xc3")).ok());
  EXPECT_FALSE(write_canonical_json(Json(std::string(8, 'a') + "\xff" + std::string(8, 'a'))).ok());
}

TEST(JsonWrite, MemberOrder) {
  Json v = Json::object();
  // U+FF21 and U+1F600 are both here because byte order and UTF-16 order disagree on them: as
  // bytes EF comes before F0, but as UTF-16 units D83D comes before FF21.
  for (const char* k : {"b", "\xC3\xA9", "a", "B", "", "aa", "\xF0\x9F\x98\x80", "\xEF\xBC\xA1"}) v[k] = 1;
  // Assigning to a name already present keeps its place, so a stays third in the ordered text.
  v["a"] = Json::object({{"z", 1}, {"y", Json::array({Json::object({{"d", 1}, {"c", 2}})})}});
  // Byte order: "" < "B" < "a" < "aa" < "b" < U+00E9 < U+FF21 < U+1F600.
  EXPECT_EQ(canonical(v),
            "{\"\":1,\"B\":1,\"a\":{\"y\":[{\"c\":2,\"d\":1}],\"z\":1},\"aa\":1,\"b\":1,"
            "\"\xC3\xA9\":1,\"\xEF\xBC\xA1\":1,\"\xF0\x9F\x98\x80\":1}");
  EXPECT_EQ(ordered(v),
            "{\"b\":1,\"\xC3\xA9\":1,\"a\":{\"z\":1,\"y\":[{\"d\":1,\"c\":2}]},\"B\":1,\"\":1,\"aa\":1,"
            "\"\xF0\x9F\x98\x80\":1,\"\xEF\xBC\xA1\":1}");
  EXPECT_EQ(canonical(Json::object({{"n", std::numeric_limits<std::int64_t>::min()},
                                    {"u", std::numeric_limits<std::uint64_t>::max()},
                                    {"t", true}, {"f", false}, {"z", nullptr}})),
            "{\"f\":false,\"n\":-9223372036854775808,\"t\":true,\"u\":18446744073709551615,\"z\":null}");
}

TEST(JsonWrite, Refusals) {
  Json deep = Json::array();
  Json* p = &deep;
  // deep itself is level 1 and the loop adds 126 more, so 127 arrays are written without error. p
  // stays valid because a parent array gets its one child and is not changed again.
  for (int i = 1; i < 127; ++i) p = &p->emplace_back(Json::array());
  EXPECT_TRUE(write_canonical_json(deep));
  p->emplace_back(0);  // a value at depth 128

  // Assigning by name would overwrite the first a, so the repeated member is made by reading with
  // keep.
  auto repeated = parse_json("{\"a\":1,\"b\":2,\"a\":3}", {.duplicates = DuplicateMembers::keep});
  ASSERT_TRUE(repeated);
  Json wide_repeated = parse_json(wide_object(30, "\"k7\":1"), {.duplicates = DuplicateMembers::keep}).value();

  struct Case {
    const char* name;
    Json value;
    const char* error;
  };
  const Case cases[] = {
      {"bad UTF-8 value", Json::array({"ok", "\xC3("}), "JSON_INVALID_UTF8"},
      {"bad UTF-8 name", Json::object({{"\xED\xA0\x80", 1}}), "JSON_INVALID_UTF8"},
      {"NaN", Json::object({{"x", std::nan("")}}), "JSON_NOT_FINITE"},
      {"infinity", Json(std::numeric_limits<double>::infinity()), "JSON_NOT_FINITE"},
      {"repeated member", *repeated, "JSON_DUPLICATE_MEMBER: a"},
      {"repeated member, wide object", wide_repeated, "JSON_DUPLICATE_MEMBER: k7"},
      {"binary", Json::binary({1, 2}), "JSON_INVALID: binary value"},
      {"too deep", deep, "JSON_TOO_DEEP: deeper than 127 levels"},
  };
  for (const auto& c : cases) {
    for (auto write : {write_canonical_json, write_ordered_json}) {
      auto r = write(c.value);
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text, c.error) << c.name;
    }
    EXPECT_FALSE(write_canonical_json_secret(c.value)) << c.name;
    std::string out = "prefix";
    auto appended = append_ordered_json(out, c.value);
    ASSERT_FALSE(appended) << c.name;
    EXPECT_EQ(appended.error().text, c.error) << c.name;
    // A failed append must leave out as it was, even when good text came first, as with the "ok"
    // before the bad string.
    EXPECT_EQ(out, "prefix") << c.name;
  }
}

// Texts are written into a reservation sized before writing; values whose
// escapes outgrow it must still come out whole (nlohmann's dump writes the
// same bytes for values without floats).
TEST(JsonWrite, AppendedTextIsTheWrittenText) {
  // Each backslash doubles and each 0x01 becomes six bytes, so 5000 and 3000 characters turn into
  // 10000 and 18000 bytes.
  const std::string escapes(5000, '\\'), controls(3000, '\x01');
  const Json values[] = {
      Json::object({{"data", std::string(98304, 'Q')}}),
      Json::object({{"a", escapes}, {"b", Json::array({controls, "\xF0\x9F\x98\x80\"", 7})}}),
      Json::array({std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max(), 0, -1}),
      Json::object({{"\xC3\xA9\n", Json::object()}, {"", Json::array()}, {"t", true}, {"z", nullptr}}),
      Json("x"),
  };
  for (const Json& v : values) {
    std::string out = "{\"body\":";
    ASSERT_TRUE(append_ordered_json(out, v, 1));
    EXPECT_EQ(out, "{\"body\":" + v.dump());
    EXPECT_EQ(ordered(v), v.dump());
  }
}

TEST(JsonWrite, SecretWritersGiveTheSameText) {
  // z stands before a, so the two expected texts differ: the canonical one puts a first and the
  // ordered one keeps z first. A secret writer using the wrong order would fail.
  const Json v = read("{\"key\":\"c2VjcmV0\",\"n\":[1,2.5,{\"z\":null,\"a\":\"\\u0001\"}]}");
  EXPECT_EQ(write_canonical_json_secret(v).value().view(), canonical(v));
  EXPECT_EQ(write_ordered_json_secret(v).value().view(), ordered(v));
}

TEST(JsonWrite, CanonicalTextsReadBackUnchanged) {
  const char* texts[] = {
      "{\"a\":[1,-1,1.0,-0.0,1e-05,1e+16,\"\\u0000\"],\"b\":{},\"c\":[]}",
      "[null,true,false,0,18446744073709551615,-9223372036854775808,0.1]",
      "\"\xE2\x80\xA8\"",
  };
  for (const char* t : texts) EXPECT_EQ(canonical(read(t)), t);
}

TEST(JsonEqual, TellsNumberKindsApartAndIgnoresMemberOrder) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // 18446744073709551615 and -1 have the same 64 bits, so comparing the bits alone would call them
  // equal. 0.1 and 0.10000000000000001 round to the same double. -0 reads as a signed 0 and equals
  // the unsigned 0.
  const Case cases[] = {
      {"1", "1.0", false},
      {"1e0", "1.0", true},
      {"0.0", "-0.0", false},
      {"-0", "0", true},
      {"0.1", "0.10000000000000001", true},
      {"18446744073709551615", "-1", false},
      {"{\"a\":1,\"b\":[1,2]}", "{\"b\":[1,2],\"a\":1}", true},
      {"[1,2]", "[2,1]", false},
      {"{\"a\":1}", "{\"a\":1,\"b\":1}", false},
      {"{\"a\":1,\"b\":1}", "{\"a\":1,\"c\":1}", false},
      {"{\"a\":{\"x\":1.0}}", "{\"a\":{\"x\":1}}", false},
      {"null", "false", false},
      {"\"1\"", "1", false},
      {"[]", "{}", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_equal(read(c.a), read(c.b)), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(json_equal(read(c.b), read(c.a)), c.equal) << c.b << " vs " << c.a;
    // Equality and canonical text must agree: 1 and 1.0 are unequal and also write differently.
    EXPECT_EQ(canonical(read(c.a)) == canonical(read(c.b)), c.equal) << c.a << " vs " << c.b;
  }
  // An integer stored signed (built in code) equals the same one read as unsigned.
  EXPECT_TRUE(json_equal(Json(std::int64_t{5}), read("5")));
  // Wide objects in different orders.
  Json x = Json::object(), y = Json::object();
  for (int i = 0; i < 40; ++i) x["k" + std::to_string(i)] = i;
  for (int i = 39; i >= 0; --i) y["k" + std::to_string(i)] = i;
  EXPECT_TRUE(json_equal(x, y));
  y["k3"] = 3.0;
  EXPECT_FALSE(json_equal(x, y));
}

TEST(JsonRepeats, DetectAndCollapse) {
  auto kept = parse_json("[{\"a\":1},{\"b\":{\"c\":1,\"c\":2,\"d\":0}}]", {.duplicates = DuplicateMembers::keep});
  ASSERT_TRUE(kept);
  EXPECT_TRUE(json_has_repeated_members(*kept));
  const Json collapsed = json_collapse_repeats(*kept);
  EXPECT_FALSE(json_has_repeated_members(collapsed));
  EXPECT_EQ(ordered(collapsed), "[{\"a\":1},{\"b\":{\"c\":2,\"d\":0}}]");
  // The same name on different levels is no repeat; only members of one object count.
  EXPECT_FALSE(json_has_repeated_members(read("{\"a\":{\"a\":{\"a\":1}}}")));
}

}  // namespace
}  // namespace quorvel
