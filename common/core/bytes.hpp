/*
 * Names owning and viewing byte types and converts between text and bytes.
 */
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using MutableByteView = std::span<std::uint8_t>;

// The view owns nothing: the characters behind s must outlive it, and the same holds for as_text.
inline ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_text(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
// Copies, so the result stays valid after s is gone.
inline Bytes to_bytes(std::string_view s) { auto v = as_bytes(s); return Bytes(v.begin(), v.end()); }

// Comparison whose time does not depend on where the inputs differ.
bool constant_time_equal(ByteView a, ByteView b);

}  // namespace quorvel
