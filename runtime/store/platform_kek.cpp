/*
 * Loads or creates a 32-byte key-encryption key on disk and uses it to seal other keys with
 * AES-256-GCM. load_platform_kek fills in defaults for absent collaborators, then calls
 * load_existing if the key file exists and create_new if not. Both go through dpapi_protect, and
 * the optional TPM layer sits inside the data-protection layer, so loading removes the layers in
 * the reverse order of creation.
 */
#include "runtime/store/platform_kek.hpp"

#include <cstdint>
#include <iostream>

#include "common/core/random.hpp"
#include "common/crypto/crypto.hpp"

namespace quorvel::store {

namespace fs = std::filesystem;

// The output is the version byte 0x01, the 12-byte nonce, the ciphertext and the 16-byte tag; 3
// bytes of plaintext give 1 + 12 + 3 + 16 = 32.
Result<Bytes> PlatformKek::protect(ByteView plaintext) const {
  Bytes nonce = random_bytes(12);
  // The plaintext is encrypted in place in the output buffer, which grows by the tag.
  Bytes body(plaintext.begin(), plaintext.end());
  // Room for the tag is reserved before sealing, because a reallocation would leave a plaintext
  // copy in freed memory.
  body.reserve(plaintext.size() + 16);
  if (!crypto::aes256gcm_seal_in_place(key_.view(), nonce, {}, body)) {
    // After a failed seal the buffer may still hold plaintext, so it is wiped before release.
    secure_zero(body.data(), body.size());
    return fail("KEY_PROTECTION_FAILED");
  }
  Bytes out;
  out.reserve(13 + body.size());
  out.push_back(0x01);
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Result<SecretBytes> PlatformKek::unprotect(ByteView sealed) const {
  // The minimum of 30 is version, nonce, tag and one byte of ciphertext. The size test comes first
  // so that sealed[0] is never read from an empty view.
  if (sealed.size() < 30 || sealed[0] != 0x01) return fail("INVALID_PROTECTED_KEY");
  auto opened = crypto::aes256gcm_open_secret(key_.view(), sealed.subspan(1, 12), {}, sealed.subspan(13));
  if (!opened) return fail("KEY_UNPROTECTION_FAILED");
  return std::move(opened).value();
}

Result<SecretBytes> dpapi_protect(const platform::DataProtector& dp, ByteView input, bool protect) {
  if (input.size() > UINT32_MAX) return fail("DPAPI_INPUT_TOO_LARGE");
  if (protect) {
    auto out = dp.protect(input, as_bytes(kKekEntropy));
    if (!out) return std::move(out).error();
    if (out->empty()) return fail("DPAPI_EMPTY_OUTPUT");
    SecretBytes s(*out);
    return s;
  }
  auto out = dp.unprotect(input, as_bytes(kKekEntropy));
  if (!out) return std::move(out).error();
  return std::move(out).value();
}

fs::path kek_temporary_path(const fs::path& kek_path) {
  fs::path p = kek_path;
  return p.replace_extension("tmp");
}

namespace {

Result<std::shared_ptr<PlatformKek>> load_existing(const fs::path& path, const KekEnvironment& env,
                                                   platform::TpmProvider& tpm, FileOps& files) {
  auto bytes = files.read_all(path);
  if (!bytes) return fail("KEK_READ_FAILED", bytes.error().text);
  auto plain = dpapi_protect(*env.data_protection, *bytes, false);
  if (!plain) return std::move(plain).error();
  SecretBytes key;
  // The marker inside the decrypted bytes selects the form. The length test keeps shorter
  // plaintexts out of the comparison; they fall to the raw branch and its size check.
  if (plain->size() >= kTpmMarker.size() && plain->text().substr(0, kTpmMarker.size()) == kTpmMarker) {
    auto unwrapped = tpm.unwrap(plain->view().subspan(kTpmMarker.size()));
    if (unwrapped.unavailable()) return fail("RUNTIME_KEK_TPM_UNAVAILABLE");
    if (!unwrapped.ok()) return fail("RUNTIME_KEK_TPM_UNSEAL_FAILED", unwrapped.error);
    key = std::move(unwrapped.bytes);
  } else {
    key = std::move(plain).value();
  }
  if (key.size() != 32) return fail("INVALID_PLATFORM_KEK");
  return std::make_shared<PlatformKek>(std::move(key));
}

Result<std::shared_ptr<PlatformKek>> create_new(const fs::path& path, const KekEnvironment& env,
                                                platform::TpmProvider& tpm, FileOps& files) {
  if (auto r = files.create_folders(path.parent_path()); !r) return fail("KEK_DIR_FAILED", r.error().text);
  SecretBytes key = random_secret(32);
  SecretBytes plain;
  auto wrapped = tpm.wrap(key.view());
  if (wrapped.ok()) {
    plain.reserve(kTpmMarker.size() + wrapped.bytes.size());
    plain.append(as_bytes(kTpmMarker));
    plain.append(wrapped.bytes.view());
  } else {
    // An unavailable TPM is passed over silently, while any other wrap failure is reported; both
    // continue with the raw form.
    if (!wrapped.unavailable()) {
      std::ostream& out = env.warnings ? *env.warnings : std::cerr;
      out << "RUNTIME_KEK_TPM_REFUSED: " << wrapped.error << "; a chave de chaves fica so com o DPAPI\n";
      out.flush();
    }
    plain = key.clone();
  }
  auto blob = dpapi_protect(*env.data_protection, plain.view(), true);
  // Wiped before the result is examined, so the failure path clears it too.
  plain.wipe();
  if (!blob) return std::move(blob).error();
  // The final name appears only with the rename, so a failure before it leaves no partial file
  // that a later load would read.
  fs::path temp = kek_temporary_path(path);
  if (auto r = files.write_replace_durable(temp, blob->view()); !r) return fail("KEK_WRITE_FAILED", r.error().text);
  if (auto r = files.rename_replace(temp, path); !r) return fail("KEK_RENAME_FAILED", r.error().text);
  return std::make_shared<PlatformKek>(std::move(key));
}

}  // namespace

Result<std::shared_ptr<PlatformKek>> load_platform_kek(const fs::path& kek_path, const KekEnvironment& env) {
  platform::NoTpm no_tpm;
  platform::TpmProvider& tpm = env.tpm ? *env.tpm : no_tpm;
  FileOps& files = env.files ? *env.files : system_file_ops();
  platform::DataProtector user_default;
  KekEnvironment resolved = env;
  if (!resolved.data_protection) resolved.data_protection = &user_default;
  // Existence alone decides: a damaged file goes to load_existing and fails there, and is not
  // replaced by a new key.
  if (files.exists(kek_path)) return load_existing(kek_path, resolved, tpm, files);
  return create_new(kek_path, resolved, tpm, files);
}

}  // namespace quorvel::store
