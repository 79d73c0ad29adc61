#pragma once
// Per-user data protection on Linux: seals small secrets so that the sealed
// bytes open only for this user on this machine.
//
// Sealing key: HKDF-SHA-256 over a 32-byte root secret kept in a private
// folder of the user (default `$XDG_CONFIG_HOME/quorvel/data-protection`, else
// `~/.config/quorvel/data-protection`; folders 0700, file "user.key" 0600,
// owner and mode checked on every use). The root secret is made on first use
// with create-new semantics, so two programs of the user may race to make it
// and both end with the winner's secret.
//
// Blob: "QDP1" || nonce(12) || AES-256-GCM ciphertext || tag(16), with the
// associated data  entropy || 0x00 || decimal uid || 0x00 || machine id.
// A blob copied to another user or machine, or opened with another entropy
// label, fails with "DPAPI_FAILED: ...".
//
// Every refusal is "DPAPI_FAILED: <reason>"; an empty result of a successful
// call cannot happen (the blob of an empty plaintext is 32 bytes).
//
// Each program passes its own label as entropy, e.g. "quorvel.brindlow" for the
// creature client and "quorvel-runtime-kek.v1" for the runtime's KEK.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/core/bytes.hpp"
#include "common/core/result.hpp"
#include "common/core/secret_bytes.hpp"

namespace quorvel::platform {

inline constexpr std::string_view kDataProtectionMagic = "QDP1";
inline constexpr std::size_t kDataProtectionOverhead = 4 + 12 + 16;

struct DataProtectionConfig {
  // Folder that holds "user.key". Empty: the XDG default above.
  std::filesystem::path root_folder;
  // Files tried in order for the machine id; the first readable one wins, none
  // gives an empty id (containers often have no machine id).
  std::vector<std::filesystem::path> machine_id_files{"/etc/machine-id", "/var/lib/dbus/machine-id"};
  // Test seam: the uid bound into the blob; unset means geteuid().
  std::optional<unsigned> uid;
};

// The default root folder for the current environment, or an error when
// neither XDG_CONFIG_HOME nor HOME is usable.
Result<std::filesystem::path> default_data_protection_folder();

class DataProtector {
 public:
  explicit DataProtector(DataProtectionConfig config = {});

  // Seals `plaintext` bound to `entropy`, this uid and this machine.
  Result<Bytes> protect(ByteView plaintext, ByteView entropy) const;
  // Opens a blob made by protect with the same entropy, uid and machine.
  Result<SecretBytes> unprotect(ByteView blob, ByteView entropy) const;

  const DataProtectionConfig& config() const { return config_; }

 private:
  DataProtectionConfig config_;
};

// The bound associated data (exposed for cross-checks).
Bytes data_protection_aad(ByteView entropy, unsigned uid, std::string_view machine_id);

}  // namespace quorvel::platform
