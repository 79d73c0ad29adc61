#pragma once
// Opening a vault wrap: a canonical JSON envelope carrying a 32-byte secret
// sealed to this device's ML-KEM-1024 key and bound to an identity, a
// recipient key id and an epoch. Failures are "VAULT_ENCODING", "VAULT_FORMAT"
// or "VAULT_SEAL" followed by ": " and a detail that stays inside the runtime
// (callers answer only Error::code()).
#include <cstdint>
#include <string>
#include <string_view>

#include "common/core/bytes.hpp"
#include "common/core/json.hpp"
#include "common/core/result.hpp"
#include "common/core/secret_bytes.hpp"

namespace quorvel::store {

inline constexpr std::string_view kVaultWrapAlg = "ML-KEM-1024+HKDF-SHA-512+AES-256-GCM";
inline constexpr std::string_view kVaultWrapInfo = "quorvel.secunit.envelope.v1";
inline constexpr std::string_view kVaultWrapAadPrefix = "quorvel-wallet:vault-wrap-aad:";
inline constexpr std::size_t kVaultRecipientMax = 128;

enum class VaultErrorKind { encoding, format, seal, key };
std::string_view vault_error_code(VaultErrorKind kind);
Error vault_error(VaultErrorKind kind, std::string_view detail);

struct VaultWrapTarget {
  std::string identity;
  std::string recipient;
  std::uint32_t epoch = 0;
};

// The associated data the wrap is sealed with, for this target.
Result<Bytes> vault_wrap_aad(const VaultWrapTarget& target);

Result<SecretBytes> open_vault_wrap(std::string_view wrap_text, const VaultWrapTarget& target, ByteView vault_seed);

Result<Bytes> decode_hex_exact(std::string_view text, std::string_view field, std::size_t bytes);
Result<std::string> read_wrap_text_field(const Json& wrap, std::string_view member);

}  // namespace quorvel::store
