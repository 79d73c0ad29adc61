// Our own JSON lexer against nlohmann's (the reference reader, byte by byte):
// over hand-picked edge texts and a seeded random corpus of near-JSON, both
// must accept the same texts, build the same trees and give the same errors.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/core/json.hpp"

namespace quorvel {
namespace {

// The outcome as one text: the error, or the tree's kinds and ordered text.
std::string outcome(const Result<Json>& r) {
  if (!r) return "error " + r.error().text;
  // The writer refuses repeated members, so a tree read in keep mode is collapsed for its text
  // only. Kinds and size below still come from the tree as read, so a repeat that one reader lost
  // would show.
  auto w = write_ordered_json(json_has_repeated_members(*r) ? json_collapse_repeats(*r) : *r);
  std::string kinds;
  // An explicit stack of pointers into r walks the whole tree. The last child is visited first,
  // which does no harm since both outcomes are built the same way.
  std::vector<const Json*> todo{&*r};
  while (!todo.empty()) {
    const Json* v = todo.back();
    todo.pop_back();
    // The text cannot tell a signed integer from an unsigned one of equal value; the type number
    // can.
    kinds += std::to_string(static_cast<int>(v->type()));
    if (v->is_structured())
      for (auto& e : v->items()) todo.push_back(&e.value());
  }
  return (w ? *w : "unwritable " + w.error().text) + " kinds " + kinds + " size " + std::to_string(r->size());
}

// The modes combine three duplicate policies, two depth limits and two ways with wide integers: 3
// * 2 * 2 = 12. Mode 7, for example, is last_wins (7 % 3 = 1), depth 3 (odd) and wide integers as
// floats (7 >= 6).
void agree(const std::string& text, int modes = 12) {
  for (int mode = 0; mode < modes; ++mode) {
    JsonReadOptions o;
    // Relies on the enumerators being numbered 0, 1, 2.
    o.duplicates = static_cast<DuplicateMembers>(mode % 3);
    o.wide_integers_as_floats = mode >= 6;
    o.max_depth = mode % 2 ? 3 : kJsonMaxDepth;
    // A failed ASSERT leaves only agree, not the calling test, and needs agree to return void.
    ASSERT_EQ(outcome(parse_json(text, o)), outcome(parse_json_reference(text, o))) << "mode " << mode << ": " << text;
  }
}

TEST(JsonReaderXcheck, EdgeTexts) {
  // The text with a NUL inside is given its length, 5, or it would end at the NUL. The byte order
  // mark and the "1" are separate literals because a hex escape would take the 1 as another digit.
  const std::vector<std::string> texts = {
      "", " ", "0", "-0", "-", "01", "1.", "1.5e", "1e+", "-1e-0", "1E9", "0.0000001", "1e-400", "1e400", "-1e400",
      "123456789012345678901234567890", "-123456789012345678901234567890", "18446744073709551615",
      "18446744073709551616", "-9223372036854775808", "-9223372036854775809", "9223372036854775808",
      "2.2250738585072011e-308", "4.9e-324", "1.7976931348623157e308", "1.7976931348623159e308",
      "true", "tru", "truex", "false", "null", "nul", "[", "]", "[1,]", "[,1]", "{\"a\"}", "{\"a\":}", "{,}",
      "{\"a\":1,}", "{\"a\" : 1 , \"b\" :[ ] }", "[1 2]", "{\"a\":1 \"b\":2}", "\"abc", "\"a\\\"", "\"\\\"\"",
      "\"\\u0000\"", "\"\\u00e9\\uD83D\\uDE00\"", "\"\\ud800\"", "\"\\udc00\"", "\"\\ud800\\u0041\"",
      "\"\\ud800\\udbff\"", "\"\\u12\"", "\"\\u12g4\"", "\"\\x\"", "\"\\", "\"\t\"", "\"\x7f\"", "\"\x1f\"",
      "\"\xC2\xA0\"", "\"\xC0\x80\"", "\"\xC1\xBF\"", "\"\xE0\x9F\xBF\"", "\"\xE0\xA0\x80\"", "\"\xED\x9F\xBF\"",
      "\"\xED\xA0\x80\"", "\"\xEF\xBF\xBF\"", "\"\xF0\x8F\xBF\xBF\"", "\"\xF0\x90\x80\x80\"", "\"\xF4\x8F\xBF\xBF\"",
      "\"\xF4\x90\x80\x80\"", "\"\xF5\x80\x80\x80\"", "\"\xE2\x82\"", "\"\xE2\x82", "\xEF\xBB\xBF" "1",
      std::string("[1,\0]", 5), "\"a\" \f", "1 2", "  [ ] x", "{\"a\":1,\"a\":2}", "{\"a\":{\"b\":[{\"c\":{}}]}}",
      "[[[[[]]]]]", "{\"\\u0061\":1,\"a\":2}", "/*c*/1", "'a'", "+1", ".5", "NaN", "Infinity", "[-]", "[0x10]",
  };
  // A disagreement does not end this loop, so the remaining texts are still tried.
  for (const auto& t : texts) agree(t);
}

// Near-JSON: random trees written with random spacing, then some texts cut or
// with bytes changed, so faults fall everywhere, inside long strings too.
class Generator {
 public:
  explicit Generator(unsigned seed) : rng_(seed) {}

  std::string text() {
    std::string s;
    value(s, 0);
    std::uniform_int_distribution<int> d(0, 9);
    // One text in ten is cut short, two get a byte overwritten, one gets a byte inserted, and six
    // stay as generated.
    int m = d(rng_);
    if (m == 0 && !s.empty()) s.resize(pick(s.size()));
    else if (m <= 2 && !s.empty()) s[pick(s.size())] = static_cast<char>(pick(256));
    else if (m == 3) s.insert(pick(s.size() + 1), 1, "\"\\[]{},:e.-0\x80\xC3 "[pick(15)]);
    return s;
  }

 private:
  // n must be at least 1: for 0 the upper bound would wrap round to the largest size_t.
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  void ws(std::string& s) {
    static const char* spaces[] = {"", "", "", " ", "\n", "\t ", "\r\n"};
    s += spaces[pick(7)];
  }

  void string(std::string& s) {
    static const char* pieces[] = {"a", "plain text ", "\\n", "\\\"", "\\\\", "\\/", "\\u00e9", "\\uD83D\\uDE00",
                                   "\xC3\xA9", "\xE2\x80\xA8", "\xF0\x9F\x98\x80", "<&>", "\\t", "\x7F", "\\u0000"};
    s += '"';
    // One string in four has 200 to 3199 pieces, the others 0 to 5. Three pieces in four are a
    // plain "a", so escapes and multibyte characters land at irregular places within plain runs.
    std::size_t n = pick(4) == 0 ? 200 + pick(3000) : pick(6);
    for (std::size_t i = 0; i < n; ++i) s += pieces[pick(4) ? 0 : pick(15)];
    s += '"';
  }

  void number(std::string& s) {
    static const char* numbers[] = {"0", "-0", "7", "-12", "3.25", "-0.5e-3", "1E+21", "18446744073709551615",
                                    "18446744073709551616", "-9223372036854775809", "99999999999999999999999",
                                    "1e-320", "6.02214076e23", "1e309"};
    s += numbers[pick(14)];
  }

  void value(std::string& s, int depth) {
    ws(s);
    // Past depth 5 only k = 0..5 is drawn, which leaves scalars and so bounds the recursion. Trees
    // still often pass the depth limit of 3 used by the odd modes.
    std::size_t k = pick(depth > 5 ? 6 : 8);
    if (k == 0) s += "null";
    else if (k == 1) s += pick(2) ? "true" : "false";
    else if (k <= 3) number(s);
    else if (k <= 5) string(s);
    else if (k == 6) {
      s += '[';
      std::size_t n = pick(5);
      for (std::size_t i = 0; i < n; ++i) {
        if (i) s += ',';
        value(s, depth + 1);
      }
      ws(s);
      s += ']';
    } else {
      s += '{';
      std::size_t n = pick(5);
      for (std::size_t i = 0; i < n; ++i) {
        if (i) s += ',';
        ws(s);
        // Names come from just a, b and c, so objects often repeat a member and the duplicate
        // policies are put to use.
        s += "\"" + std::string(1, "abcab"[pick(5)]) + "\"";
        ws(s);
        s += ':';
        value(s, depth + 1);
      }
      ws(s);
      s += '}';
    }
    ws(s);
  }

  std::mt19937 rng_;
};

TEST(JsonReaderXcheck, RandomCorpus) {
  Generator g(20261216);
  for (int i = 0; i < 2000; ++i) {
    agree(g.text());
    // Without this check the loop would go on after a disagreement, as agree cannot end the test
    // itself.
    if (HasFatalFailure()) return;
  }
}

TEST(JsonReaderXcheck, LongStringsWithEscapesAnywhere) {
  const std::string body(70000, 'x');
  for (std::size_t at : {0u, 1u, 7u, 8u, 9u, 4095u, 65535u, 69999u}) {
    // The inserts are two escapes, a whole two-byte character, a raw control byte, a lead byte
    // without its continuation, and a quote that ends the string early and leaves the rest as
    // trailing text.
    for (const char* insert : {"\\n", "\\u00e9", "\xC3\xA9", "\x01", "\xC3", "\""}) {
      std::string t = "\"" + body + "\"";
      // The 1 skips the opening quote; at 69999 the insert lands just before the last x.
      t.insert(1 + at, insert);
      // The text is built around one long string, with no members or nesting, so more modes would
      // add little.
      agree(t, 2);
    }
  }
}

}  // namespace
}  // namespace quorvel
