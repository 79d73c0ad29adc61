#include "platform/desktop/edid.hpp"

#include <cstdio>
#include <cstring>

namespace quorvel::platform {

std::string edid_device_id(const unsigned char* e, std::size_t n) {
  static constexpr unsigned char header[8] = {0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0};
  if (!e || n < 128 || std::memcmp(e, header, 8) != 0) return {};
  // Three 5-bit letters, big-endian, 1 = 'A'.
  const unsigned m = (static_cast<unsigned>(e[8]) << 8) | e[9];
  char pnp[4] = {static_cast<char>('@' + ((m >> 10) & 31)), static_cast<char>('@' + ((m >> 5) & 31)),
                 static_cast<char>('@' + (m & 31)), 0};
  for (int i = 0; i < 3; ++i)
    if (pnp[i] < 'A' || pnp[i] > 'Z') return {};
  const unsigned product = e[10] | (static_cast<unsigned>(e[11]) << 8);
  const unsigned long serial = e[12] | (static_cast<unsigned long>(e[13]) << 8) |
                               (static_cast<unsigned long>(e[14]) << 16) | (static_cast<unsigned long>(e[15]) << 24);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%04X:%08lX", pnp, product, serial);
  return buf;
}

}  // namespace quorvel::platform
