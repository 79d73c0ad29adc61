#pragma once
// The start-up check of the cryptography: two X25519 agreements, then sealing
// and opening a fixed text with the agreed keys.
#include <string_view>

#include "common/core/result.hpp"

namespace quorvel::crypto {

inline constexpr std::string_view kSelfCheckText = "Quorvel Intent Secure Payload";

// Test seam: deliberately break one step to see the check fail.
enum class SelfCheckFault { none, key_mismatch, flip_sealed_byte, truncate_sealed, wrong_opened_text };

// Success, or "CRYPTO_SELF_CHECK_ENCRYPT_FAILED" / "CRYPTO_SELF_CHECK_DECRYPT_FAILED" /
// "CRYPTO_SELF_CHECK_MISMATCH". Draws from current_random().
Result<void> crypto_self_check(SelfCheckFault fault = SelfCheckFault::none);

}  // namespace quorvel::crypto
