#pragma once
// The one sealed byte format of the runtime: 0x01 || nonce(12) || AES-256-GCM
// ciphertext || tag(16), no associated data. Row values use it with the master
// key, the key protector with the platform key-encryption key; only the error
// codes differ.
#include <string_view>

#include "common/core/bytes.hpp"
#include "common/core/json.hpp"
#include "common/core/result.hpp"
#include "common/core/secret_bytes.hpp"

namespace quorvel {

inline constexpr std::uint8_t kSealedBlobVersion = 0x01;
inline constexpr std::size_t kSealedBlobOverhead = 1 + 12 + 16;

struct SealedBlobCodes {
  std::string_view invalid_key;        // key is not 32 bytes
  std::string_view seal_failed;        // the cipher refused to seal
  std::string_view invalid_payload;    // shorter than 30 bytes or version byte not 0x01
  std::string_view open_failed;        // tag did not verify
};

inline constexpr SealedBlobCodes kRowBlobCodes{"INVALID_OUTBOX_KEY", "OUTBOX_ENCRYPTION_FAILED",
                                               "INVALID_OUTBOX_PAYLOAD", "OUTBOX_DECRYPTION_FAILED"};
// The key protector always holds a 32-byte key, so its invalid-key case reads as a sealing failure.
inline constexpr SealedBlobCodes kKeyBlobCodes{"KEY_PROTECTION_FAILED", "KEY_PROTECTION_FAILED",
                                               "INVALID_PROTECTED_KEY", "KEY_UNPROTECTION_FAILED"};

// Seals with a fresh nonce from current_random(). Output sized exactly 29 + n.
Result<Bytes> seal_blob(ByteView key, ByteView plaintext, const SealedBlobCodes& codes);
// Checks shape first (length >= 30, version 0x01), then key length, then the tag.
Result<SecretBytes> open_blob(ByteView key, ByteView blob, const SealedBlobCodes& codes);

// Row values: one JSON value, compact, sealed with the 32-byte master key.
Result<Bytes> encrypt_row_blob(ByteView key, const Json& value);
Result<Json> decrypt_row_blob(ByteView key, ByteView blob);

}  // namespace quorvel
