// UTF-8 well-formedness, white space and control characters.
#include "common/core/text.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <unordered_set>
#include <sstream>
#include <string>

#include "common/core/unicode_tables.hpp"

namespace quorvel {
namespace {

// Scalars encoded by the textbook bit layout, independent of the decoder's range checks.
std::string encode_by_bits(char32_t c) {
  // Surrogates are not refused here: U+D800 comes out as ED A0 80. The tests use that to give the
  // validator ill-formed input.
  std::string s;
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (c >> 18));
    s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
  return s;
}

// Walks the whole code space, so the encoder, the validator and both decoders are held to the same
// answer for each value.
TEST(Utf8, EveryScalarRoundTripsAndSurrogatesAreRefused) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    const std::string bits = encode_by_bits(c);
    std::string out;
    // Spelled out instead of calling is_scalar_value, which utf8_append relies on, so an error
    // there would show up here.
    const bool scalar = c < 0xD800 || c > 0xDFFF;
    // ASSERT stops at the first mismatch; EXPECT could print a failure for each of over a million
    // values.
    ASSERT_EQ(utf8_append(out, c), scalar) << std::hex << static_cast<std::uint32_t>(c);
    ASSERT_EQ(utf8_valid(bits), scalar) << std::hex << static_cast<std::uint32_t>(c);
    if (!scalar) continue;
    ASSERT_EQ(out, bits) << std::hex << static_cast<std::uint32_t>(c);
    auto d = utf8_decode_at(bits, 0);
    ASSERT_TRUE(d.has_value());
    ASSERT_EQ(d->scalar, c);
    ASSERT_EQ(d->length, bits.size());
    // Starting from the end makes the backward walk cross each continuation byte of the encoding.
    auto back = utf8_decode_before(bits, bits.size());
    ASSERT_TRUE(back.has_value());
    ASSERT_EQ(back->scalar, c);
  }
  std::string out;
  EXPECT_FALSE(utf8_append(out, 0x110000));
  // A refused value must leave the output as it was, not half written.
  EXPECT_TRUE(out.empty());
}

// Every 1..3 byte string is valid exactly when it is the encoding of a scalar.
TEST(Utf8, ShortByteStringsValidExactlyWhenTheyEncodeAScalar) {
  std::unordered_set<std::string> encodings;
  // Scalars up to U+FFFF give all the encodings of one to three bytes. Four-byte ones cannot equal
  // a string built below.
  for (char32_t c = 0; c < 0x10000; ++c) {
    if (c < 0xD800 || c > 0xDFFF) encodings.insert(encode_by_bits(c));
  }
  std::string s(1, '\0');
  for (int a = 0; a < 256; ++a) {
    s[0] = static_cast<char>(a);
    ASSERT_EQ(utf8_valid(s), encodings.count(s) == 1) << a;
  }
  s.assign(2, '\0');
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      s[0] = static_cast<char>(a);
      s[1] = static_cast<char>(b);
      // Two ASCII bytes are two scalars.
      const bool expect = encodings.count(s) == 1 || (a < 0x80 && b < 0x80);
      ASSERT_EQ(utf8_valid(s), expect) << a << " " << b;
    }
  }
  s.assign(3, '\0');
  // Only E0..EF lead a three-byte sequence, so here a string is one scalar or ill-formed. Other
  // leads could give several scalars, as "abc" does, and would need a wider rule like the one for
  // two bytes.
  for (int a = 0xE0; a <= 0xEF; ++a) {
    for (int b = 0; b < 256; ++b) {
      for (int c = 0; c < 256; ++c) {
        s[0] = static_cast<char>(a);
        s[1] = static_cast<char>(b);
        s[2] = static_cast<char>(c);
        ASSERT_EQ(utf8_valid(s), encodings.count(s) == 1) << a << " " << b << " " << c;
      }
    }
  }
}

TEST(Utf8, IllFormedSequences) {
  struct Case {
    const char* name;
    std::string bytes;
    // Offset of the sequence's lead byte, not of the byte that breaks it: in x ED A0 80 the A0 at
    // 2 is out of range, but the answer is 1.
    std::size_t first_bad;
  };
  // Two rows aim at the eight-byte skip in utf8_first_invalid. "abcdefgh" fills one block, so the
  // bad byte comes right after a skip; 37 letters are four blocks and five single steps.
  const Case cases[] = {
      {"overlong NUL", "ab\xC0\x80", 2},
      {"overlong 2-byte lead C1", "\xC1\xBF", 0},
      {"overlong 3-byte", "\xE0\x80\xAF", 0},
      {"overlong 4-byte", "\xF0\x8F\xBF\xBF", 0},
      {"surrogate D800", "x\xED\xA0\x80", 1},
      {"surrogate DFFF", "\xED\xBF\xBF", 0},
      {"past U+10FFFF", "\xF4\x90\x80\x80", 0},
      {"lead F5", "\xF5\x80\x80\x80", 0},
      {"lead FF", "\xFF", 0},
      {"lone continuation", "abcdefgh\x80", 8},
      {"truncated 2-byte", "\xC3", 0},
      {"truncated 4-byte", "\xF0\x9F\x98", 0},
      {"continuation replaced by ASCII", "\xE2\x82" "A", 0},
      {"bad after long ASCII run", std::string(37, 'a') + "\xC3(", 37},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(utf8_valid(c.bytes)) << c.name;
    EXPECT_EQ(utf8_first_invalid(c.bytes), c.first_bad) << c.name;
    EXPECT_FALSE(scalar_count(c.bytes).has_value()) << c.name;
    EXPECT_FALSE(utf8_to_scalars(c.bytes).has_value()) << c.name;
  }
  // A position equal to the size is already past the end.
  EXPECT_FALSE(utf8_decode_at("a", 1).has_value());
  // The walk back stops after four bytes, at offset 1, where a continuation byte cannot start a
  // scalar.
  EXPECT_FALSE(utf8_decode_before("\x80\x80\x80\x80\x80", 5).has_value());
  // One bad scalar drops the whole result, including the 'a' encoded before it.
  EXPECT_FALSE(scalars_to_utf8(std::u32string{U'a', char32_t{0xD800}}).has_value());
}

TEST(Utf8, ScalarCounts) {
  struct Case {
    std::string text;
    std::size_t count;
  };
  // The text with a NUL inside is built with its length, since a bare literal would end at the
  // NUL.
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"\xC3\xA9", 1},                           // é
      {"e\xCC\x81", 2},                          // e + combining acute: two scalars
      {"\xF0\x9F\x98\x80", 1},                   // U+1F600, two UTF-16 units
      {"\xE2\x80\xA8\xEF\xBB\xBF", 2},           // U+2028 U+FEFF
      {std::string("a\0b", 3), 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scalar_count(c.text), c.count) << c.text;
    auto scalars = utf8_to_scalars(c.text);
    ASSERT_TRUE(scalars.has_value());
    EXPECT_EQ(scalars->size(), c.count);
    // Decoding and encoding again must give back the same bytes.
    EXPECT_EQ(scalars_to_utf8(*scalars), c.text);
  }
}

// Compares the built-in table with the Unicode data file where the system has one, and is skipped
// elsewhere.
TEST(WhiteSpace, TableMatchesInstalledPropList) {
  std::ifstream f("/usr/share/unicode/PropList.txt");
  if (!f) GTEST_SKIP() << "no /usr/share/unicode/PropList.txt";
  std::set<char32_t> expected;
  std::string line;
  while (std::getline(f, line)) {
    const auto hash = line.find('#');
    // Without a '#', find gives npos and substr keeps the whole line. Blank and comment-only lines
    // then have no semicolon and are passed over.
    const std::string body = line.substr(0, hash);
    const auto semi = body.find(';');
    if (semi == std::string::npos) continue;
    std::string prop = body.substr(semi + 1);
    // Padding must go for the exact comparison below. A field of spaces only ends up empty, as
    // npos + 1 is 0.
    prop.erase(0, prop.find_first_not_of(' '));
    prop.erase(prop.find_last_not_of(' ') + 1);
    if (prop != "White_Space") continue;
    const std::string cps = body.substr(0, semi);
    const auto dots = cps.find("..");
    // "0009..000D" gives 0x9 and 0xD. A single code point has no dots, so both ends are the same;
    // stoul stops at the padding after the digits.
    const auto lo = static_cast<char32_t>(std::stoul(cps.substr(0, dots), nullptr, 16));
    const auto hi = dots == std::string::npos ? lo : static_cast<char32_t>(std::stoul(cps.substr(dots + 2), nullptr, 16));
    for (char32_t c = lo; c <= hi; ++c) expected.insert(c);
  }
  // Also guards the parsing: a file read wrongly into an empty set cannot pass.
  EXPECT_EQ(expected.size(), 25u);
  EXPECT_EQ(unicode::kWhiteSpaceCount, expected.size());
  // Goes on past U+3000, so the early return in is_white_space is checked too.
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    ASSERT_EQ(is_white_space(c), expected.count(c) == 1) << std::hex << static_cast<std::uint32_t>(c);
  }
}

TEST(WhiteSpace, Trim) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // Some literals are split, as in "\x1C" "a", because a hex escape would take the following 'a'
  // as another digit.
  const Case cases[] = {
      {"empty", "", ""},
      {"only white space", " \t\n\v\f\r\xC2\x85\xC2\xA0\xE3\x80\x80", ""},
      {"ASCII", "  a b  ", "a b"},
      {"interior kept", "\xE2\x80\xA8x\xE2\x80\x83y\xE2\x80\xA9", "x\xE2\x80\x83y"},
      {"NEL both ends", "\xC2\x85name\xC2\x85", "name"},
      {"ogham and ideographic", "\xE1\x9A\x80z\xE3\x80\x80", "z"},
      {"narrow no-break, medium math", "\xE2\x80\xAFq\xE2\x81\x9F", "q"},
      {"BOM is not white space (unlike JS trim)", "\xEF\xBB\xBF" "a\xEF\xBB\xBF", "\xEF\xBB\xBF" "a\xEF\xBB\xBF"},
      {"U+001C..001F are not (unlike Python strip)", "\x1C" "a\x1F", "\x1C" "a\x1F"},
      {"zero width space is not", "\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a"},
      {"ill-formed bytes stop trimming", " \xFF a \x80 ", "\xFF a \x80"},
      {"truncated sequence at the end", " a\xE3\x80", "a\xE3\x80"},
      {"NUL is not white space", std::string(" \0 ", 3), std::string("\0", 1)},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.name;
}

// Takes the range edges from both sides: 1F and 20, 7E and 7F, 9F and A0.
TEST(ControlChars, Boundaries) {
  struct Case {
    char32_t c;
    bool control;
  };
  const Case cases[] = {{0x00, true}, {0x1F, true}, {0x20, false}, {0x7E, false}, {0x7F, true},
                        {0x85, true}, {0x9F, true}, {0xA0, false}, {0x2028, false}, {0xFEFF, false}};
  for (const auto& c : cases) EXPECT_EQ(is_control_char(c.c), c.control) << std::hex << static_cast<std::uint32_t>(c.c);

  struct TextCase {
    std::string text;
    bool has;
  };
  // A lone C2 at the end checks that the look-ahead stays inside the text. E2 80 A8 holds a byte
  // in 80..9F, but with no C2 before it, so it is no control.
  const TextCase texts[] = {
      {"plain text", false},
      {"tab\there", true},
      {std::string("nul\0", 4), true},
      {"del\x7F", true},
      {"nel\xC2\x85", true},
      {"c1 end \xC2\x9F", true},
      {"nbsp\xC2\xA0 and \xC3\xA9", false},
      {"\xC2", false},
      {"\xE2\x80\xA8 line separator", false},
  };
  for (const auto& t : texts) {
    EXPECT_EQ(has_control_char(t.text), t.has) << t.text;
    EXPECT_EQ(contains_control_char(t.text), t.has) << t.text;
  }
}

TEST(QuoteForDetail, CutsOnScalarBoundariesAndMasksControls) {
  EXPECT_EQ(quote_for_detail("name"), "name");
  // The newline, the two-byte U+0085 and the stray FF each become a single '?'.
  EXPECT_EQ(quote_for_detail("a\nb\xC2\x85" "c\xFF"), "a?b?c?");
  EXPECT_EQ(quote_for_detail("abcdef", 4), "abcd...");
  // "é" is two bytes: it does not fit in the last byte left.
  EXPECT_EQ(quote_for_detail("abc\xC3\xA9", 4), "abc...");
  // The default limit of 64 plus three dots.
  EXPECT_EQ(quote_for_detail(std::string(200, 'x')).size(), 67u);
}

}  // namespace
}  // namespace quorvel
