/*
 * Turns bytes into hex, base64, base64url or base32 text and back. Each codec is one encoder and
 * one decoder template over the output type, and the exported functions at the end only choose the
 * buffer, the alphabet and the padding. Encoders compute the exact output size first and then fill
 * it through a raw pointer, so size formula and loop must agree. Decoders look characters up in
 * constant 256-entry tables and return an error at the first problem they meet.
 */
#include "common/core/encoding.hpp"

#include <array>
#include <cstdint>

namespace quorvel {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kBase64Std[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
// Lies above every digit value (the largest is 63) and has its top two bits set, which the base64
// reader's combined test relies on.
constexpr std::uint8_t kBad = 0xFF;

using DecodeTable = std::array<std::uint8_t, 256>;

// Inverts an alphabet: the entry for a character is its position, so '+' in the standard alphabet
// gives 62. The other entries stay kBad, including NUL, because n leaves out the literal's
// terminator.
constexpr DecodeTable make_table(const char* alphabet, std::size_t n) {
  DecodeTable t{};
  for (auto& v : t) v = kBad;
  for (std::size_t i = 0; i < n; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  return t;
}

constexpr DecodeTable make_hex_table(bool either_case) {
  DecodeTable t = make_table(kHexDigits, 16);
  if (either_case) {
    // Adds 'A' to 'F' beside the lower-case digits; 'C' becomes 10 + 2 = 12.
    for (int i = 0; i < 6; ++i) t['A' + i] = static_cast<std::uint8_t>(10 + i);
  }
  return t;
}

constexpr DecodeTable kHexLower = make_hex_table(false);
constexpr DecodeTable kHexEither = make_hex_table(true);
constexpr DecodeTable kStdTable = make_table(kBase64Std, 64);
constexpr DecodeTable kUrlTable = make_table(kBase64Url, 64);
constexpr DecodeTable kBase32Table = make_table(kBase32, 32);

// The cast keeps table indexes in 0 to 255; where char is signed, byte 0xC3 would otherwise be
// negative.
inline std::uint8_t at(std::string_view s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

Error bad_char(std::string_view code, std::size_t offset) {
  return fail(code, "bad character at offset " + std::to_string(offset));
}

// Output buffers: std::string and Bytes for plain data, SecretBytes for keys.
template <class Out>
Out sized(std::size_t n) {
  Out out;
  out.resize(n);
  return out;
}

template <class Out>
Out hex_encode_into(ByteView data) {
  Out out = sized<Out>(data.size() * 2);
  // The cast lets one loop write into a string and into a byte buffer alike.
  auto* p = reinterpret_cast<char*>(out.data());
  for (std::uint8_t b : data) {
    *p++ = kHexDigits[b >> 4];
    *p++ = kHexDigits[b & 0x0F];
  }
  return out;
}

template <class Out>
Result<Out> hex_decode_into(std::string_view text, HexCase accept) {
  // Must come before the loop, which reads digits in pairs and relies on text[i + 1] being there.
  // Empty text passes and gives an empty result.
  if (text.size() % 2 != 0) return fail("HEX_INVALID", "odd length");
  const DecodeTable& t = accept == HexCase::lower ? kHexLower : kHexEither;
  Out out = sized<Out>(text.size() / 2);
  auto* p = out.data();
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const std::uint8_t hi = t[at(text, i)], lo = t[at(text, i + 1)];
    if (hi == kBad) return bad_char("HEX_INVALID", i);
    if (lo == kBad) return bad_char("HEX_INVALID", i + 1);
    *p++ = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return out;
}

template <class Out>
Out base64_encode_into(ByteView data, const char* alphabet, bool pad) {
  const std::size_t full = data.size() / 3, rest = data.size() % 3;
  // One or two spare bytes need rest + 1 digits, filled up to 4 when padding. Four bytes give 4 +
  // 4 = 8 characters padded and 4 + 2 = 6 unpadded.
  const std::size_t n = full * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1);
  Out out = sized<Out>(n);
  auto* p = reinterpret_cast<char*>(out.data());
  const std::uint8_t* d = data.data();
  for (std::size_t i = 0; i < full; ++i, d += 3) {
    // Three bytes become one 24-bit number that is cut into four 6-bit digits: "foo" is 0x666F6F,
    // giving 25, 38, 61, 47, or "Zm9v".
    const std::uint32_t v = (std::uint32_t{d[0]} << 16) | (std::uint32_t{d[1]} << 8) | d[2];
    *p++ = alphabet[v >> 18];
    *p++ = alphabet[(v >> 12) & 0x3F];
    *p++ = alphabet[(v >> 6) & 0x3F];
    *p++ = alphabet[v & 0x3F];
  }
  // The spare low bits of the last digit are written as zero; the decoder insists on that.
  if (rest == 1) {
    *p++ = alphabet[d[0] >> 2];
    *p++ = alphabet[(d[0] & 0x03) << 4];
    if (pad) { *p++ = '='; *p++ = '='; }
  } else if (rest == 2) {
    *p++ = alphabet[d[0] >> 2];
    *p++ = alphabet[((d[0] & 0x03) << 4) | (d[1] >> 4)];
    *p++ = alphabet[(d[1] & 0x0F) << 2];
    if (pad) *p++ = '=';
  }
  return out;
}

template <class Out>
Result<Out> base64_decode_into(std::string_view text, const DecodeTable& t) {
  // Padding is optional, but when present it must complete the last quantum.
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  // Padding is cut from the end only, so offsets in body are also offsets in text. A third "="
  // stays in body.
  const std::string_view body = text.substr(0, text.size() - pad);
  const std::size_t n = body.size(), tail = n % 4;
  // A single spare digit holds 6 bits, too few for a byte.
  if (tail == 1) return fail("BASE64_INVALID", "impossible length");
  // "Zg==" passes with 2 digits + 2 pads; "Zg=" makes only 3, and "Zm9v=" has nothing to complete.
  if (pad != 0 && (tail == 0 || tail + pad != 4)) return fail("BASE64_INVALID", "wrong padding");

  Out out = sized<Out>(n / 4 * 3 + (tail == 0 ? 0 : tail - 1));
  auto* p = out.data();
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const std::uint8_t a = t[at(body, i)], b = t[at(body, i + 1)], c = t[at(body, i + 2)], d = t[at(body, i + 3)];
    // Valid digits are below 64, so the top two bits can come only from kBad and one test covers
    // four lookups.
    if ((a | b | c | d) & 0xC0) {  // some byte is outside the alphabet
      // Needs no end condition: the test above proved that one of these four characters is bad.
      for (std::size_t k = i;; ++k) {
        if (t[at(body, k)] == kBad) return bad_char("BASE64_INVALID", k);
      }
    }
    const std::uint32_t v = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
    *p++ = static_cast<std::uint8_t>(v >> 16);
    *p++ = static_cast<std::uint8_t>(v >> 8);
    *p++ = static_cast<std::uint8_t>(v);
  }
  if (tail != 0) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < tail; ++k) {
      const std::uint8_t x = t[at(body, i + k)];
      if (x == kBad) return bad_char("BASE64_INVALID", i + k);
      v = (v << 6) | x;
    }
    if (tail == 2) {
      // Two digits carry 12 bits, 8 of them data. "Zh" leaves 0001 over and is refused, or it
      // would decode to "f" just as "Zg" does.
      if (v & 0x0F) return fail("BASE64_INVALID", "non-zero leftover bits");
      *p++ = static_cast<std::uint8_t>(v >> 4);
    } else {
      // Three digits carry 18 bits, so two are left over here.
      if (v & 0x03) return fail("BASE64_INVALID", "non-zero leftover bits");
      *p++ = static_cast<std::uint8_t>(v >> 10);
      *p++ = static_cast<std::uint8_t>(v >> 2);
    }
  }
  return out;
}

template <class Out>
Out base32_encode_into(ByteView data) {
  // Rounds up to whole 5-bit digits: one byte gives (8 + 4) / 5 = 2.
  const std::size_t n = (data.size() * 8 + 4) / 5;
  Out out = sized<Out>(n);
  auto* p = reinterpret_cast<char*>(out.data());
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t b : data) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      *p++ = kBase32[(acc >> bits) & 0x1F];
    }
    // Keeps just the bits not yet written, at most 4, so acc never grows past 12 bits.
    acc &= (1u << bits) - 1;
  }
  // Moves the remaining bits to the top of a last digit: "f" leaves 110, which becomes 11000 = 24,
  // or 'Y'.
  if (bits > 0) *p++ = kBase32[(acc << (5 - bits)) & 0x1F];
  return out;
}

template <class Out>
Result<Out> base32_decode_into(std::string_view text) {
  const std::size_t tail = text.size() % 8;
  // One to five bytes take 2, 4, 5, 7 and 8 digits, so remainders of 1, 3 and 6 cannot occur.
  if (tail == 1 || tail == 3 || tail == 6) return fail("BASE32_INVALID", "impossible length");
  Out out = sized<Out>(text.size() * 5 / 8);
  auto* p = out.data();
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::uint8_t x = kBase32Table[at(text, i)];
    if (x == kBad) return bad_char("BASE32_INVALID", i);
    acc = (acc << 5) | x;
    bits += 5;
    // At most 7 bits wait here before a digit adds 5, so one digit completes at most one byte.
    if (bits >= 8) {
      bits -= 8;
      *p++ = static_cast<std::uint8_t>(acc >> bits);
      acc &= (1u << bits) - 1;
    }
  }
  // Only leftover bits remain in acc by now. "MZ" is 01100 11001: a byte, then 01, so it is
  // refused.
  if (acc != 0) return fail("BASE32_INVALID", "non-zero leftover bits");
  return out;
}

// Encoded secrets are built in a SecretBytes and handed over by move, without passing through a
// std::string.
SecretString as_secret_string(SecretBytes b) { return SecretString(std::move(b)); }

}  // namespace

std::string hex_encode(ByteView data) { return hex_encode_into<std::string>(data); }
SecretString hex_encode_secret(ByteView data) { return as_secret_string(hex_encode_into<SecretBytes>(data)); }
Result<Bytes> hex_decode(std::string_view text, HexCase accept) { return hex_decode_into<Bytes>(text, accept); }
Result<SecretBytes> hex_decode_secret(std::string_view text, HexCase accept) {
  return hex_decode_into<SecretBytes>(text, accept);
}

std::string base64_encode(ByteView data) { return base64_encode_into<std::string>(data, kBase64Std, true); }
SecretString base64_encode_secret(ByteView data) {
  return as_secret_string(base64_encode_into<SecretBytes>(data, kBase64Std, true));
}
Result<Bytes> base64_decode(std::string_view text) { return base64_decode_into<Bytes>(text, kStdTable); }
Result<SecretBytes> base64_decode_secret(std::string_view text) {
  return base64_decode_into<SecretBytes>(text, kStdTable);
}

std::string base64url_encode(ByteView data) { return base64_encode_into<std::string>(data, kBase64Url, false); }
SecretString base64url_encode_secret(ByteView data) {
  return as_secret_string(base64_encode_into<SecretBytes>(data, kBase64Url, false));
}
Result<Bytes> base64url_decode(std::string_view text) { return base64_decode_into<Bytes>(text, kUrlTable); }
Result<SecretBytes> base64url_decode_secret(std::string_view text) {
  return base64_decode_into<SecretBytes>(text, kUrlTable);
}

std::string base32_encode(ByteView data) { return base32_encode_into<std::string>(data); }
SecretString base32_encode_secret(ByteView data) { return as_secret_string(base32_encode_into<SecretBytes>(data)); }
Result<Bytes> base32_decode(std::string_view text) { return base32_decode_into<Bytes>(text); }
Result<SecretBytes> base32_decode_secret(std::string_view text) { return base32_decode_into<SecretBytes>(text); }

}  // namespace quorvel
