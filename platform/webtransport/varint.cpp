/*
 * Packs an integer into 1, 2, 4 or 8 big-endian bytes, with the first byte's top two bits telling
 * the reader how many there are.
 */
#include "platform/webtransport/varint.hpp"

namespace quorvel::webtransport {

std::size_t varint_size(std::uint64_t v) {
  if (v < (1u << 6)) return 1;
  if (v < (1u << 14)) return 2;
  if (v < (std::uint64_t{1} << 30)) return 4;
  if (v <= kVarintMax) return 8;
  return 0;
}

void append_varint(Bytes& out, std::uint64_t v) {
  const std::size_t n = varint_size(v);
  // The tag is log2 of the size in the top two bits: 300 takes 2 bytes, 0x41 0x2c.
  const std::uint8_t tag = n == 1 ? 0x00 : n == 2 ? 0x40 : n == 4 ? 0x80 : 0xc0;
  for (std::size_t i = 0; i < n; ++i) {
    auto b = static_cast<std::uint8_t>(v >> (8 * (n - 1 - i)));
    out.push_back(i == 0 ? static_cast<std::uint8_t>(b | tag) : b);
  }
}

Bytes varint_bytes(std::uint64_t v) {
  Bytes b;
  append_varint(b, v);
  return b;
}

std::optional<Varint> read_varint(ByteView in) {
  if (in.empty()) return std::nullopt;
  const std::size_t n = std::size_t{1} << (in[0] >> 6);
  if (in.size() < n) return std::nullopt;
  // Longer forms than needed are accepted too: 0x40 0x05 gives value 5, size 2.
  std::uint64_t v = in[0] & 0x3f;
  for (std::size_t i = 1; i < n; ++i) v = (v << 8) | in[i];
  return Varint{v, n};
}

}  // namespace quorvel::webtransport
