#pragma once
// UTF-8 text helpers. Well-formed means RFC 3629: shortest form only, no
// surrogates (U+D800..DFFF), nothing past U+10FFFF. Lengths count scalar values.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

struct Utf8Scalar {
  char32_t scalar;
  std::size_t length;  // bytes taken, 1..4
};

// Decodes the scalar that starts at s[pos]; nullopt when the bytes there are
// not well-formed UTF-8 (or pos is at or past the end).
std::optional<Utf8Scalar> utf8_decode_at(std::string_view s, std::size_t pos);

// Decodes the scalar that ends just before s[end]; nullopt when not well-formed.
std::optional<Utf8Scalar> utf8_decode_before(std::string_view s, std::size_t end);

bool utf8_valid(std::string_view s);

// Offset of the first byte that starts an ill-formed sequence, or nullopt.
std::optional<std::size_t> utf8_first_invalid(std::string_view s);

// Number of scalar values; nullopt for ill-formed UTF-8.
std::optional<std::size_t> scalar_count(std::string_view s);

// U+0000..U+10FFFF minus the surrogates.
constexpr bool is_scalar_value(char32_t c) {
  return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
}

// Appends the UTF-8 form of c; false (and nothing appended) when c is not a scalar value.
bool utf8_append(std::string& out, char32_t c);

std::optional<std::u32string> utf8_to_scalars(std::string_view s);
std::optional<std::string> scalars_to_utf8(std::u32string_view scalars);

// The Unicode White_Space property (25 code points). Differs from JS trim(),
// which adds U+FEFF, and from Python str.strip(), which adds U+001C..001F.
bool is_white_space(char32_t c);

// Drops leading and trailing White_Space. Trimming stops at ill-formed bytes,
// which are never white space.
std::string_view trim_white_space(std::string_view s);

// C0 and C1 controls: U+0000..001F and U+007F..009F. U+0085 is also white
// space, so callers trim first, then test.
constexpr bool is_control_char(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// True when the text holds a C0/C1 control. Reads the bytes as UTF-8 without
// validating them: check utf8_valid first when the text is from outside.
bool has_control_char(std::string_view s);
inline bool contains_control_char(std::string_view s) { return has_control_char(s); }

// Error details quote outside text: at most max_bytes (cut on a scalar
// boundary, "..." appended when cut), controls and ill-formed bytes as '?'.
std::string quote_for_detail(std::string_view s, std::size_t max_bytes = 64);

}  // namespace quorvel
