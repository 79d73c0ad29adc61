#pragma once
// Test builds may pin a host to a loopback address through the environment:
// QUORVEL_TEST_RESOLVE="host:port:address". Release builds never look.
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

std::optional<std::string> test_resolution(std::string_view host, std::string_view port);

}  // namespace quorvel
