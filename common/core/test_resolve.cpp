/*
 * Answers a host and port lookup from one environment variable when QUORVEL_TEST_BUILD is defined,
 * and with nullopt otherwise.
 */
#include "common/core/test_resolve.hpp"

#include <cstdlib>

namespace quorvel {

std::optional<std::string> test_resolution(std::string_view host, std::string_view port) {
#ifdef QUORVEL_TEST_BUILD
  const char* v = std::getenv("QUORVEL_TEST_RESOLVE");
  if (!v) return std::nullopt;
  std::string_view s(v);
  auto a = s.find(':');
  // Only the first two colons split, so an address keeps its own: "h:443:::1" gives "::1".
  auto b = a == std::string_view::npos ? a : s.find(':', a + 1);
  if (b == std::string_view::npos || s.substr(0, a) != host || s.substr(a + 1, b - a - 1) != port) {
    return std::nullopt;
  }
  return std::string(s.substr(b + 1));
#else
  (void)host;
  (void)port;
  return std::nullopt;
#endif
}

}  // namespace quorvel
