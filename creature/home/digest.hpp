/*
 * Declares one-call SHA-2 digests over a complete buffer and a strict check for lower-case hex
 * text.
 */
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::home {

std::array<std::uint8_t, 32> sha256_of(std::string_view data);
std::string sha256_hex(std::string_view data);
std::string sha512_hex(std::string_view data);
bool is_lower_hex(std::string_view s, std::size_t length);

}  // namespace quorvel::home
