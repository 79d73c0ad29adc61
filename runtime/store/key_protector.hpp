#pragma once
// Seals and opens the small secrets of the store (master key files, device
// keyring) with the platform key-encryption key.
#include <memory>

#include "common/core/bytes.hpp"
#include "common/core/result.hpp"
#include "common/core/secret_bytes.hpp"

namespace quorvel::store {

class KeyProtector {
 public:
  virtual ~KeyProtector() = default;
  // A SealedBlob of the plaintext, or "KEY_PROTECTION_FAILED".
  virtual Result<Bytes> protect(ByteView plaintext) const = 0;
  // The plaintext, or "INVALID_PROTECTED_KEY" / "KEY_UNPROTECTION_FAILED".
  virtual Result<SecretBytes> unprotect(ByteView sealed) const = 0;
};

using SharedKeyProtector = std::shared_ptr<const KeyProtector>;

}  // namespace quorvel::store
