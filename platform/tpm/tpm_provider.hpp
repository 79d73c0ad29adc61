#pragma once
// Wrapping of the runtime's key-encryption key by a hardware-held RSA key.
// The interface answers bytes, "unavailable" (no provider: not an error) or an
// error text whose prefix names the failing step ("NCryptOpenKey: ",
// "NCryptCreatePersistedKey: ", "NCryptSetProperty: ", "NCryptFinalizeKey: ",
// "NCrypt: " for the cipher call), as the key-file format expects.
//
// Linux has no provider yet: NoTpm is the default. SoftTpm keeps an RSA-2048
// key in a file and uses OAEP with SHA-256 (digest and MGF1) and no label; it
// exists so that the wrapped form of the key file can be exercised in tests.
#include <filesystem>
#include <string>

#include "common/core/bytes.hpp"
#include "common/core/secret_bytes.hpp"

namespace quorvel::platform {

inline constexpr std::string_view kTpmKeyName = "quorvel-runtime-kek";

struct TpmOutcome {
  enum class Kind { ok, unavailable, error };
  Kind kind = Kind::unavailable;
  SecretBytes bytes;  // ok
  std::string error;  // error

  static TpmOutcome success(SecretBytes b) { return {Kind::ok, std::move(b), {}}; }
  static TpmOutcome none() { return {Kind::unavailable, {}, {}}; }
  static TpmOutcome failure(std::string text) { return {Kind::error, {}, std::move(text)}; }
  bool ok() const { return kind == Kind::ok; }
  bool unavailable() const { return kind == Kind::unavailable; }
};

class TpmProvider {
 public:
  virtual ~TpmProvider() = default;
  // Creates the key when it does not exist yet.
  virtual TpmOutcome wrap(ByteView plaintext) = 0;
  // Never creates the key.
  virtual TpmOutcome unwrap(ByteView ciphertext) = 0;
};

class NoTpm final : public TpmProvider {
 public:
  TpmOutcome wrap(ByteView) override { return TpmOutcome::none(); }
  TpmOutcome unwrap(ByteView) override { return TpmOutcome::none(); }
};

class SoftTpm final : public TpmProvider {
 public:
  // The key lives in `folder`/quorvel-runtime-kek.pem (0600). `available`
  // false behaves like a provider that cannot be opened.
  explicit SoftTpm(std::filesystem::path folder, bool available = true);
  TpmOutcome wrap(ByteView plaintext) override;
  TpmOutcome unwrap(ByteView ciphertext) override;
  std::filesystem::path key_path() const;

 private:
  std::filesystem::path folder_;
  bool available_;
};

}  // namespace quorvel::platform
