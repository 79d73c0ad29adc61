#pragma once
// Lower-case hex text of the store (key texts, quarantine names, keys in rows).
#include <cstdint>
#include <string>

#include "common/core/bytes.hpp"
#include "common/core/secret_bytes.hpp"

namespace quorvel::store {

// Two lower-case digits a byte, high digit first.
std::string hex_string(ByteView bytes);
std::string hex_byte(std::uint8_t b);
inline std::string encode_hex(ByteView bytes) { return hex_string(bytes); }
// The same into a wiping buffer, for key material.
SecretBytes hex_secret(ByteView bytes);

}  // namespace quorvel::store
