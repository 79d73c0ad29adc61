#pragma once
// The lexical pieces of JSON strings that every reader and writer of ours
// shares: which bytes pass as they are, the two-character escapes, \u digits
// and well-formed UTF-8 sequences.
#include <cstddef>
#include <cstdint>

namespace quorvel {

// The end of the run from i of bytes a JSON string carries as they are:
// printable ASCII other than '"' and '\\' (with `html`, also not '<', '>'
// or '&'), eight bytes at a time.
std::size_t json_plain_run(const char* p, std::size_t i, std::size_t n, bool html = false);

// The character a two-character escape "\e" stands for, or -1 when `e` is not
// one of " \ / b f n r t.
constexpr int json_short_escape(unsigned char e) {
  switch (e) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return -1;
  }
}

// The four hex digits at p[at..at+4) of an n-byte text as one code unit;
// false when fewer than four remain or one is not a hex digit.
bool json_hex4(const char* p, std::size_t n, std::size_t at, std::uint32_t& v);

// Length of the UTF-8 sequence at p[i] (ASCII counts 1), or 0 when it is not
// well-formed (overlong, surrogate, past U+10FFFF, cut short).
std::size_t utf8_sequence(const unsigned char* p, std::size_t i, std::size_t n);

}  // namespace quorvel
