#pragma once
// Sealing of the client's small secrets: an optional TPM layer (RSA-OAEP to a
// device key) under the user's data protection.
#include <memory>
#include <string>

#include "common/core/bytes.hpp"
#include "common/core/result.hpp"
#include "common/core/secret_bytes.hpp"

namespace quorvel::home {

inline constexpr std::string_view kTpmHeader = "quorvel.tpm.v1\n";
inline constexpr std::string_view kDataProtectionLabel = "quorvel.brindlow";
inline constexpr std::string_view kNoTpm = "no TPM on this machine";

// The user's data-protection layer.
class KeyProtector {
 public:
  virtual ~KeyProtector() = default;
  virtual Result<Bytes> protect(ByteView plain) = 0;
  virtual Result<SecretBytes> unprotect(ByteView sealed) = 0;
};

// The platform stand-in with the client's label. `root_folder` empty: the
// user's default folder.
std::unique_ptr<KeyProtector> platform_key_protector(const std::string& root_folder = {});

// The device key of the TPM layer. A machine without one answers kNoTpm.
class DeviceTpm {
 public:
  virtual ~DeviceTpm() = default;
  // Encrypts to the device key, making the key when it is missing.
  virtual Result<Bytes> encrypt(ByteView secret) = 0;
  // Decrypts with the existing key only.
  virtual Result<SecretBytes> decrypt(ByteView ciphertext) = 0;
};

// Production: no TPM is reachable from this client.
std::unique_ptr<DeviceTpm> no_tpm();

// Test provider: RSA-2048 kept as "quorvel-brindlow-device.pem" in `folder`,
// OAEP with SHA-256 and MGF1-SHA-256, empty label.
std::unique_ptr<DeviceTpm> soft_tpm(const std::string& folder);

// "<name>: 0x%08x".
Error status_error(std::string_view function, std::uint32_t code);

class Vault {
 public:
  Vault(KeyProtector& protector, DeviceTpm& tpm) : dp_(protector), tpm_(tpm) {}
  Result<Bytes> seal(ByteView secret);
  Result<SecretBytes> open(ByteView sealed);
  bool bound(ByteView sealed);

 private:
  KeyProtector& dp_;
  DeviceTpm& tpm_;
};

// Whether a failure to open means the sealed file can never open again here
// (its protection or device key is gone or refuses it), as opposed to a
// passing fault that must leave the file in place.
bool definitive_refusal(const Error& e);

}  // namespace quorvel::home
