#pragma once
// Loopback addresses of tests. Written 127.0.X.Y, an address becomes 127.N.X.Y
// where N is QUORVEL_TEST_NET, the build tree's own (CTest sets it), so the
// tests of two trees on one machine never bind the same address. Unset (a test
// run by hand), addresses stay as written.
#include <cstdlib>
#include <string>
#include <string_view>

namespace quorvel::testing {

inline std::string test_address(std::string_view address) {
  constexpr std::string_view written = "127.0.";
  const char* net = std::getenv("QUORVEL_TEST_NET");
  if (!net || !*net || !address.starts_with(written)) return std::string(address);
  return "127." + std::string(net) + "." + std::string(address.substr(written.size()));
}

}  // namespace quorvel::testing
