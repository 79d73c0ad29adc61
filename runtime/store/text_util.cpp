/*
 * Turns bytes into lower-case hex through one digit table, high half first, so 0x4F becomes "4f".
 */
#include "runtime/store/text_util.hpp"

namespace quorvel::store {
namespace {
constexpr char kHex[] = "0123456789abcdef";
}

std::string hex_string(ByteView bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

std::string hex_byte(std::uint8_t b) { return hex_string(ByteView(&b, 1)); }

SecretBytes hex_secret(ByteView bytes) {
  SecretBytes out(bytes.size() * 2);
  // The buffer has its full size from the start and is filled by index, so no key digits pass
  // through a plain string.
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = static_cast<std::uint8_t>(kHex[bytes[i] >> 4]);
    out[2 * i + 1] = static_cast<std::uint8_t>(kHex[bytes[i] & 0x0F]);
  }
  return out;
}

}  // namespace quorvel::store
