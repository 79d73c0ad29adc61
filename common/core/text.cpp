/*
 * Decodes, checks, encodes and trims UTF-8 held in string views, with no state kept between calls.
 * utf8_decode_at holds the range checks that define a well-formed sequence; the backward decoder,
 * the validator, trimming and quoting go through it, so they agree on what is ill-formed.
 * utf8_append is the encoder, and scalars_to_utf8 loops over it. has_control_char reads raw bytes
 * without decoding.
 */
#include "common/core/text.hpp"

#include <cstring>

#include "common/core/unicode_tables.hpp"

namespace quorvel {

namespace {

// Plain char may be signed, and then 0xC3 would compare as a negative number and miss the range
// tests below.
inline unsigned char byte_at(std::string_view s, std::size_t i) {
  return static_cast<unsigned char>(s[i]);
}

inline bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

// Eight ASCII bytes at once: true when none has the top bit set.
inline bool ascii8(const char* p) {
  std::uint64_t w;
  // memcpy because p may have any alignment. Byte order does not matter, as the mask is the same
  // for each byte.
  std::memcpy(&w, p, 8);
  return (w & 0x8080808080808080ULL) == 0;
}

}  // namespace

std::optional<Utf8Scalar> utf8_decode_at(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return std::nullopt;
  const unsigned char b0 = byte_at(s, pos);
  if (b0 < 0x80) return Utf8Scalar{b0, 1};
  const std::size_t left = s.size() - pos;
  // C0 and C1 could only begin overlong forms of ASCII, so two-byte leads start at C2. C3 A9 gives
  // (3 << 6) | 0x29 = U+00E9.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (left < 2 || !is_cont(byte_at(s, pos + 1))) return std::nullopt;
    return Utf8Scalar{static_cast<char32_t>(((b0 & 0x1F) << 6) | (byte_at(s, pos + 1) & 0x3F)), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3) return std::nullopt;
    const unsigned char b1 = byte_at(s, pos + 1), b2 = byte_at(s, pos + 2);
    // The second byte's range rules out overlong forms (E0) and surrogates (ED).
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (b1 < lo || b1 > hi || !is_cont(b2)) return std::nullopt;
    return Utf8Scalar{static_cast<char32_t>(((b0 & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (b2 & 0x3F)), 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4) return std::nullopt;
    const unsigned char b1 = byte_at(s, pos + 1), b2 = byte_at(s, pos + 2), b3 = byte_at(s, pos + 3);
    // After F0, a second byte below 0x90 would encode something under U+10000; after F4, one above
    // 0x8F would pass U+10FFFF.
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (b1 < lo || b1 > hi || !is_cont(b2) || !is_cont(b3)) return std::nullopt;
    return Utf8Scalar{static_cast<char32_t>(((b0 & 0x07) << 18) | ((b1 & 0x3F) << 12) |
                                            ((b2 & 0x3F) << 6) | (b3 & 0x3F)),
                      4};
  }
  // What is left cannot start a sequence: a lone continuation byte, C0, C1 and F5..FF.
  return std::nullopt;
}

std::optional<Utf8Scalar> utf8_decode_before(std::string_view s, std::size_t end) {
  if (end == 0 || end > s.size()) return std::nullopt;
  std::size_t start = end - 1;
  // A scalar is at most four bytes: step back over up to three continuation bytes.
  while (start > 0 && end - start < 4 && is_cont(byte_at(s, start))) --start;
  auto d = utf8_decode_at(s, start);
  // The scalar must end exactly at end. For "a\x80" the walk stops at 'a', which is one byte long,
  // and 0 + 1 is not 2.
  if (!d || start + d->length != end) return std::nullopt;
  return d;
}

std::optional<std::size_t> utf8_first_invalid(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    if (i + 8 <= n && ascii8(s.data() + i)) {
      i += 8;
      continue;
    }
    if (byte_at(s, i) < 0x80) {
      ++i;
      continue;
    }
    auto d = utf8_decode_at(s, i);
    if (!d) return i;
    i += d->length;
  }
  return std::nullopt;
}

bool utf8_valid(std::string_view s) { return !utf8_first_invalid(s).has_value(); }

std::optional<std::size_t> scalar_count(std::string_view s) {
  if (!utf8_valid(s)) return std::nullopt;
  std::size_t count = 0;
  // In valid text each scalar has exactly one byte that is not a continuation, hence the check
  // first.
  for (char c : s) count += !is_cont(static_cast<unsigned char>(c));
  return count;
}

bool utf8_append(std::string& out, char32_t c) {
  if (!is_scalar_value(c)) return false;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    const char b[2] = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
    out.append(b, 2);
  } else if (c < 0x10000) {
    const char b[3] = {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                       static_cast<char>(0x80 | (c & 0x3F))};
    out.append(b, 3);
  } else {
    const char b[4] = {static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
                       static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
    out.append(b, 4);
  }
  return true;
}

std::optional<std::u32string> utf8_to_scalars(std::string_view s) {
  std::u32string out;
  // No scalar takes less than one byte, so this is enough room for any input.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto d = utf8_decode_at(s, i);
    if (!d) return std::nullopt;
    out.push_back(d->scalar);
    i += d->length;
  }
  return out;
}

std::optional<std::string> scalars_to_utf8(std::u32string_view scalars) {
  std::string out;
  out.reserve(scalars.size());
  for (char32_t c : scalars) {
    if (!utf8_append(out, c)) return std::nullopt;
  }
  return out;
}

bool is_white_space(char32_t c) {
  // U+3000 is the highest white space scalar. The early return in the loop needs the table's
  // ranges in ascending order.
  if (c > 0x3000) return false;
  for (const auto& r : unicode::kWhiteSpace) {
    if (c < r.first) return false;
    if (c <= r.last) return true;
  }
  return false;
}

std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const unsigned char b = byte_at(s, begin);
    if (b < 0x80) {
      if (b == ' ' || (b >= 0x09 && b <= 0x0D)) {
        ++begin;
        continue;
      }
      break;
    }
    auto d = utf8_decode_at(s, begin);
    if (!d || !is_white_space(d->scalar)) break;
    begin += d->length;
  }
  std::size_t end = s.size();
  while (end > begin) {
    const unsigned char b = byte_at(s, end - 1);
    if (b < 0x80) {
      if (b == ' ' || (b >= 0x09 && b <= 0x0D)) {
        --end;
        continue;
      }
      break;
    }
    auto d = utf8_decode_before(s, end);
    // The middle test keeps a backward step from reaching into what the first loop already
    // dropped.
    if (!d || end - d->length < begin || !is_white_space(d->scalar)) break;
    end -= d->length;
  }
  return s.substr(begin, end - begin);
}

bool has_control_char(std::string_view s) {
  const std::size_t n = s.size();
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char b = byte_at(s, i);
    // In UTF-8 a byte below 0x80 is a whole character, so this cannot match inside a longer
    // sequence.
    if (b <= 0x1F || b == 0x7F) return true;
    // U+0080..009F are C2 80..C2 9F.
    if (b == 0xC2 && i + 1 < n && byte_at(s, i + 1) >= 0x80 && byte_at(s, i + 1) <= 0x9F) return true;
  }
  return false;
}

std::string quote_for_detail(std::string_view s, std::size_t max_bytes) {
  std::string out;
  out.reserve(s.size() < max_bytes ? s.size() : max_bytes + 3);
  std::size_t i = 0;
  while (i < s.size()) {
    auto d = utf8_decode_at(s, i);
    // Ill-formed input advances one byte at a time, so each such byte gives its own '?', while a
    // two-byte control gives one.
    const std::size_t len = d ? d->length : 1;
    const bool bad = !d || is_control_char(d->scalar);
    // The dots come on top of max_bytes: 200 letters with a limit of 64 return 67 bytes.
    if (out.size() + (bad ? 1 : len) > max_bytes) {
      out += "...";
      return out;
    }
    if (bad) {
      out.push_back('?');
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

}  // namespace quorvel
