#pragma once
// This device's public signing key, derived from the device seed the same way
// the engine kit derives it, so the world's residence records can be matched
// against this device. Key material stays in SecretBytes.
#include <string>
#include <string_view>

#include "common/core/result.hpp"
#include "creature/home/home.hpp"

namespace quorvel::home {

// The ML-DSA-87 public key of a seed (64 lower-case hex characters) as
// lower-case hex (5184 characters): HKDF-SHA-512 over the 32 seed bytes with
// the seed salt and the signing info label, then key generation from the 32
// bytes it gives. A bad seed: "DEVICE_SEED_INVALID: invalid hex" or
// "DEVICE_SEED_INVALID: a semente tem 32 bytes", as the kit refuses it.
Result<std::string> derive_device_public(std::string_view seed_hex);

// The public key of the home's device seed, derived once and then kept for
// the process (a different seed is derived anew). A seed that cannot be read
// is the seed's error and is not kept, so a later call reads again.
Result<std::string> device_public(Home& home);

}  // namespace quorvel::home
