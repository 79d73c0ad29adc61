#pragma once
// The platform key-encryption key: 32 random bytes kept in "windows.kek",
// sealed by the per-user data protection and, when a TPM provider wrapped it
// at creation, first wrapped by the TPM ("quorvel.tpm.v1\n" marker form).
// The form is chosen once, at creation, and never changes afterwards.
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <string_view>

#include "platform/dataprotect/data_protection.hpp"
#include "platform/tpm/tpm_provider.hpp"
#include "runtime/store/file_ops.hpp"
#include "runtime/store/key_protector.hpp"

namespace quorvel::store {

inline constexpr std::string_view kKekFileName = "windows.kek";
inline constexpr std::string_view kTpmMarker = "quorvel.tpm.v1\n";
#ifndef QUORVEL_KEK_ENTROPY
#define QUORVEL_KEK_ENTROPY "quorvel-runtime-kek.v1"
#endif
inline constexpr std::string_view kKekEntropy = QUORVEL_KEK_ENTROPY;
static_assert(kKekEntropy.size() == 22, "the data-protection label of the KEK is 22 bytes");

class PlatformKek final : public KeyProtector {
 public:
  explicit PlatformKek(SecretBytes key) : key_(std::move(key)) {}
  Result<Bytes> protect(ByteView plaintext) const override;
  Result<SecretBytes> unprotect(ByteView sealed) const override;
  // Test seam: the key bytes.
  ByteView key_bytes() const { return key_.view(); }

 private:
  SecretBytes key_;
};

struct KekEnvironment {
  const platform::DataProtector* data_protection = nullptr;  // nullptr: the user's default one
  platform::TpmProvider* tpm = nullptr;                       // nullptr: NoTpm
  FileOps* files = nullptr;                                   // nullptr: system_file_ops()
  std::ostream* warnings = nullptr;                           // nullptr: std::cerr
};

// The KEK at `kek_path`, loaded, or created when no file of that name exists.
Result<std::shared_ptr<PlatformKek>> load_platform_kek(const std::filesystem::path& kek_path,
                                                       const KekEnvironment& env);

// The steps of the key file, exposed for tests.
Result<SecretBytes> dpapi_protect(const platform::DataProtector& dp, ByteView input, bool protect);

// "windows.kek" with its extension replaced by "tmp".
std::filesystem::path kek_temporary_path(const std::filesystem::path& kek_path);

}  // namespace quorvel::store
