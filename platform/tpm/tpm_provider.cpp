/*
 * Wraps and unwraps short byte strings with an RSA key kept in a PEM file, using OpenSSL. Both
 * directions load the key afresh and then share one OAEP routine; wrapping also creates and stores
 * the key when the file is absent, while unwrapping reports that as an error. No key is held
 * between calls, so the file is the only lasting state. Errors name the step that failed.
 */
#include "platform/tpm/tpm_provider.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

namespace quorvel::platform {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Ctx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

std::string ssl_error() {
  // Reports the oldest queued error and clears the rest, so that a later failure on this thread is
  // not explained by a leftover.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "the provider refused";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

std::string errno_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// nullptr with errno ENOENT when there is no key yet.
Pkey load_key(const std::filesystem::path& p, std::string& error, bool& missing) {
  missing = false;
  FILE* f = std::fopen(p.c_str(), "rb");
  if (!f) {
    // Only an absent file counts as missing. With a permission error, say, it stays false, and
    // wrap fails instead of making a new key.
    missing = errno == ENOENT;
    error = errno_text(errno);
    return nullptr;
  }
  EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!k) error = ssl_error();
  return Pkey(k);
}

TpmOutcome oaep(EVP_PKEY* key, ByteView in, bool encrypt) {
  if (in.size() > UINT_MAX) return TpmOutcome::failure("NCrypt: input too long");
  Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx) return TpmOutcome::failure("NCrypt: " + ssl_error());
  int rc = encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get());
  if (rc <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) <= 0)
    return TpmOutcome::failure("NCrypt: " + ssl_error());
  // The first call, with a null output, asks only for an upper bound; the second does the work and
  // sets the real length. Decrypting a 32-byte secret with a 2048-bit key gives a bound of 256,
  // hence the resize afterwards.
  std::size_t out_len = 0;
  rc = encrypt ? EVP_PKEY_encrypt(ctx.get(), nullptr, &out_len, in.data(), in.size())
               : EVP_PKEY_decrypt(ctx.get(), nullptr, &out_len, in.data(), in.size());
  if (rc <= 0) return TpmOutcome::failure("NCrypt: " + ssl_error());
  SecretBytes out(out_len);
  rc = encrypt ? EVP_PKEY_encrypt(ctx.get(), out.data(), &out_len, in.data(), in.size())
               : EVP_PKEY_decrypt(ctx.get(), out.data(), &out_len, in.data(), in.size());
  if (rc <= 0) return TpmOutcome::failure("NCrypt: " + ssl_error());
  out.resize(out_len);
  return TpmOutcome::success(std::move(out));
}

}  // namespace

SoftTpm::SoftTpm(std::filesystem::path folder, bool available)
    : folder_(std::move(folder)), available_(available) {}

std::filesystem::path SoftTpm::key_path() const { return folder_ / (std::string(kTpmKeyName) + ".pem"); }

TpmOutcome SoftTpm::wrap(ByteView plaintext) {
  if (!available_) return TpmOutcome::none();
  std::string error;
  bool missing = false;
  Pkey key = load_key(key_path(), error, missing);
  if (!key && !missing) return TpmOutcome::failure("NCryptOpenKey: " + error);
  if (!key) {
    EVP_PKEY* made = EVP_RSA_gen(2048);
    if (!made) return TpmOutcome::failure("NCryptFinalizeKey: " + ssl_error());
    key.reset(made);
    Bio mem(BIO_new(BIO_s_mem()));
    if (!mem || PEM_write_bio_PrivateKey(mem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
      return TpmOutcome::failure("NCryptFinalizeKey: " + ssl_error());
    char* pem = nullptr;
    long pem_len = BIO_get_mem_data(mem.get(), &pem);
    // Create-new: a key made meanwhile by someone else is never replaced.
    int fd = ::open(key_path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return TpmOutcome::failure("NCryptCreatePersistedKey: " + errno_text(errno));
    bool written = ::write(fd, pem, static_cast<std::size_t>(pem_len)) == pem_len && ::fsync(fd) == 0;
    // Saved at once, because close and the calls after it may change errno.
    int err = errno;
    ::close(fd);
    OPENSSL_cleanse(pem, static_cast<std::size_t>(pem_len));
    if (!written) return TpmOutcome::failure("NCryptFinalizeKey: " + errno_text(err));
  }
  // With a 2048-bit key, OAEP with SHA-256 leaves room for 256 - 2 * 32 - 2 = 190 bytes of
  // plaintext; longer input fails in the encrypt call.
  return oaep(key.get(), plaintext, true);
}

TpmOutcome SoftTpm::unwrap(ByteView ciphertext) {
  if (!available_) return TpmOutcome::none();
  std::string error;
  bool missing = false;
  Pkey key = load_key(key_path(), error, missing);
  if (!key) return TpmOutcome::failure("NCryptOpenKey: " + error);
  return oaep(key.get(), ciphertext, false);
}

}  // namespace quorvel::platform
