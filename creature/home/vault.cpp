/*
 * Wraps small secrets in up to two layers and unwraps them again. Vault::seal offers the secret to
 * the device key first, puts kTpmHeader before the ciphertext when that works, and passes the
 * result through the key protector; open peels the layers in reverse, using the header to tell
 * whether the device key is needed. SoftTpm keeps its RSA key in a PEM file that is read again for
 * every operation, while NoTpm refuses everything, which leaves the protector layer alone.
 * Failures travel as Error texts that definitive_refusal later sorts into permanent and passing
 * ones.
 */
#include "creature/home/vault.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>

#include "creature/home/fsio.hpp"
#include "creature/home/log.hpp"
#include "platform/dataprotect/data_protection.hpp"

namespace quorvel::home {
namespace {

class PlatformProtector final : public KeyProtector {
 public:
  explicit PlatformProtector(platform::DataProtectionConfig cfg) : dp_(std::move(cfg)) {}
  Result<Bytes> protect(ByteView plain) override { return dp_.protect(plain, as_bytes(kDataProtectionLabel)); }
  Result<SecretBytes> unprotect(ByteView sealed) override {
    return dp_.unprotect(sealed, as_bytes(kDataProtectionLabel));
  }

 private:
  platform::DataProtector dp_;
};

class NoTpm final : public DeviceTpm {
 public:
  // seal compares this exact text to tell an absent TPM, which is expected and not logged, from
  // one that failed.
  Result<Bytes> encrypt(ByteView) override { return fail(kNoTpm); }
  Result<SecretBytes> decrypt(ByteView) override { return fail(kNoTpm); }
};

constexpr std::uint32_t kBadKeyset = 0x80090016;
constexpr std::uint32_t kFail = 0x80090020;  // NTE_FAIL

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

class SoftTpm final : public DeviceTpm {
 public:
  explicit SoftTpm(std::string folder) : path_(join_path(folder, "quorvel-brindlow-device.pem")) {}

  // OAEP with SHA-256 costs 66 bytes of a 256-byte RSA-2048 block, so a secret above 190 bytes
  // fails here. An empty secret is refused before any key is made.
  Result<Bytes> encrypt(ByteView secret) override {
    if (secret.empty()) return status_error("NCryptEncrypt", kFail);
    auto key = load();
    if (!key.ok()) {
      // A key is created only when load reports the file as absent. Any other failure returns,
      // since writing a new key over one that merely could not be read would orphan everything
      // sealed to it.
      if (key.error() != status_error("NCryptOpenKey", kBadKeyset)) return key.error();
      auto made = create();
      if (!made.ok()) return made.error();
      key = std::move(made);
    }
    PkeyCtx ctx(EVP_PKEY_CTX_new(key->get(), nullptr));
    std::size_t len = 0;
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 || !oaep(ctx.get()) ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &len, secret.data(), secret.size()) <= 0 || len == 0)
      return status_error("NCryptEncrypt", kFail);
    Bytes out(len);
    if (EVP_PKEY_encrypt(ctx.get(), out.data(), &len, secret.data(), secret.size()) <= 0)
      return status_error("NCryptEncrypt", kFail);
    out.resize(len);
    return out;
  }

  Result<SecretBytes> decrypt(ByteView ct) override {
    if (ct.empty()) return status_error("NCryptDecrypt", kFail);
    auto key = load();
    if (!key.ok()) return key.error();
    PkeyCtx ctx(EVP_PKEY_CTX_new(key->get(), nullptr));
    std::size_t len = 0;
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 || !oaep(ctx.get()) ||
        EVP_PKEY_decrypt(ctx.get(), nullptr, &len, ct.data(), ct.size()) <= 0 || len == 0)
      return status_error("NCryptDecrypt", kFail);
    // The sizing call reports an upper bound, not the real plaintext length. For a 64-byte secret
    // under RSA-2048 the buffer gets 256 bytes, then the second call sets len to 64 and the return
    // copies just those.
    SecretBytes out(len);
    if (EVP_PKEY_decrypt(ctx.get(), out.data(), &len, ct.data(), ct.size()) <= 0)
      return status_error("NCryptDecrypt", kFail);
    return SecretBytes(ByteView(out.data(), len));
  }

 private:
  static bool oaep(EVP_PKEY_CTX* c) {
    return EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_OAEP_PADDING) > 0 &&
           EVP_PKEY_CTX_set_rsa_oaep_md(c, EVP_sha256()) > 0 && EVP_PKEY_CTX_set_rsa_mgf1_md(c, EVP_sha256()) > 0;
  }

  Result<Pkey> load() {
    auto text = read_optional(path_, 1 << 16);
    // Keep these two codes apart: kBadKeyset means no file, which lets encrypt create a key and
    // makes definitive_refusal answer true. A read error or unparsable PEM gives kFail, which does
    // neither.
    if (!text.ok()) return status_error("NCryptOpenKey", kFail);
    if (!text->has_value()) return status_error("NCryptOpenKey", kBadKeyset);
    const std::string& pem = **text;
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                  &BIO_free);
    EVP_PKEY* k = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    if (!k) return status_error("NCryptOpenKey", kFail);
    return Pkey(k);
  }

  Result<Pkey> create() {
    Pkey key(EVP_RSA_gen(2048));
    if (!key) return status_error("NCryptCreatePersistedKey", kFail);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) <= 0)
      return status_error("NCryptFinalizeKey", kFail);
    char* data = nullptr;
    // data points into the BIO's own memory, so bio must outlive the write below.
    long n = BIO_get_mem_data(bio.get(), &data);
    // The key is on disk before the caller can encrypt with it; if the write fails, no ciphertext
    // is made for a key that would be lost with the process.
    if (auto w = atomic_write(path_, std::string_view(data, static_cast<std::size_t>(n))); !w)
      return status_error("NCryptFinalizeKey", kFail);
    return key;
  }

  std::string path_;
};

}  // namespace

std::unique_ptr<KeyProtector> platform_key_protector(const std::string& root_folder) {
  platform::DataProtectionConfig cfg;
  if (!root_folder.empty()) cfg.root_folder = root_folder;
  return std::make_unique<PlatformProtector>(std::move(cfg));
}

std::unique_ptr<DeviceTpm> no_tpm() { return std::make_unique<NoTpm>(); }
std::unique_ptr<DeviceTpm> soft_tpm(const std::string& folder) { return std::make_unique<SoftTpm>(folder); }

Error status_error(std::string_view function, std::uint32_t code) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", code);
  return Error(std::string(function) + ": " + buf);
}

// A device-key failure does not fail the call: the secret is then sealed by the protector alone,
// without the header. The returned error, if there is one, is therefore always the protector's.
Result<Bytes> Vault::seal(ByteView secret) {
  auto ct = tpm_.encrypt(secret);
  Bytes inner;
  if (ct.ok()) {
    inner.assign(kTpmHeader.begin(), kTpmHeader.end());
    inner.insert(inner.end(), ct->begin(), ct->end());
  } else {
    if (ct.error().text != kNoTpm) log_line("o TPM recusou selar; fica so o DPAPI: " + ct.error().text);
    inner.assign(secret.begin(), secret.end());
  }
  auto out = dp_.protect(inner);
  // inner may hold the bare secret, so it is wiped whether or not protect succeeded.
  secure_zero(inner.data(), inner.size());
  return out;
}

Result<SecretBytes> Vault::open(ByteView sealed) {
  auto inner = dp_.unprotect(sealed);
  if (!inner.ok()) return inner.error();
  ByteView v(inner->data(), inner->size());
  if (v.size() >= kTpmHeader.size() && as_text(v.first(kTpmHeader.size())) == kTpmHeader)
    return tpm_.decrypt(v.subspan(kTpmHeader.size()));
  return std::move(inner).value();
}

// Removes only the protector layer and looks for the header, so it stays true for a blob whose
// device key is lost. A blob the protector refuses counts as not bound.
bool Vault::bound(ByteView sealed) {
  auto inner = dp_.unprotect(sealed);
  if (!inner.ok()) return false;
  ByteView v(inner->data(), inner->size());
  return v.size() >= kTpmHeader.size() && as_text(v.first(kTpmHeader.size())) == kTpmHeader;
}

bool definitive_refusal(const Error& e) {
  if (e == status_error("NCryptOpenKey", 0x80090016)) return true;
  if (!e.is("DPAPI_FAILED")) return false;
  // The root key is gone, or the blob itself is refused. Folder, owner and
  // I/O faults of the stand-in are passing and keep the file.
  std::string_view d = e.detail();
  // The match is on exact wording, so a change to these messages in the data-protection code would
  // turn a permanent refusal into a passing one.
  return d == "no data-protection key for this user" || d == "not a protected blob" ||
         d == "the blob does not open for this user and machine";
}

}  // namespace quorvel::home
