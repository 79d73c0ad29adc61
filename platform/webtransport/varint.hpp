#pragma once
// QUIC variable-length integers (RFC 9000 section 16).
#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/core/bytes.hpp"

namespace quorvel::webtransport {

inline constexpr std::uint64_t kVarintMax = (std::uint64_t{1} << 62) - 1;

struct Varint {
  std::uint64_t value = 0;
  std::size_t size = 0;  // bytes taken
  bool operator==(const Varint&) const = default;
};

// 1, 2, 4 or 8; values above kVarintMax cannot be written (0 then).
std::size_t varint_size(std::uint64_t v);
// Shortest form. The caller keeps v <= kVarintMax.
void append_varint(Bytes& out, std::uint64_t v);
Bytes varint_bytes(std::uint64_t v);
// None when `in` is empty or ends inside the integer.
std::optional<Varint> read_varint(ByteView in);

}  // namespace quorvel::webtransport
