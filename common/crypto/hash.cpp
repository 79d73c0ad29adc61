// Digests, XOFs, HMAC and HKDF over OpenSSL EVP.
#include <openssl/core_names.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include "common/crypto/crypto.hpp"
#include "common/crypto/openssl_util.hpp"

namespace quorvel::crypto {
namespace {

using detail::fatal_openssl;
using detail::ptr;

const EVP_MD* md_sha256() { static const EVP_MD* const md = detail::fetch_md("SHA2-256"); return md; }
const EVP_MD* md_sha512() { static const EVP_MD* const md = detail::fetch_md("SHA2-512"); return md; }
const EVP_MD* md_sha3_256() { static const EVP_MD* const md = detail::fetch_md("SHA3-256"); return md; }
const EVP_MD* md_sha3_512() { static const EVP_MD* const md = detail::fetch_md("SHA3-512"); return md; }
const EVP_MD* md_shake128() { static const EVP_MD* const md = detail::fetch_md("SHAKE-128"); return md; }
const EVP_MD* md_shake256() { static const EVP_MD* const md = detail::fetch_md("SHAKE-256"); return md; }

template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, ByteView data, const char* name) {
  std::array<std::uint8_t, N> out{};
  unsigned int len = 0;
  if (EVP_Digest(ptr(data), data.size(), out.data(), &len, md, nullptr) != 1 || len != N)
    fatal_openssl(name);
  return out;
}

Bytes xof(const EVP_MD* md, ByteView data, std::size_t out_len, const char* name) {
  Bytes out(out_len);
  if (out_len == 0) return out;
  detail::MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), ptr(data), data.size()) != 1 ||
      EVP_DigestFinalXOF(ctx.get(), out.data(), out_len) != 1)
    fatal_openssl(name);
  return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> hmac(const EVP_MD* md, ByteView key, ByteView data, const char* name) {
  // HMAC replaces a key longer than its block by the key's digest; doing it here keeps
  // the length inside the int that HMAC() takes.
  std::array<std::uint8_t, N> hashed_key{};
  if (key.size() > (1u << 20)) {
    hashed_key = digest<N>(md, key, name);
    key = ByteView(hashed_key);
  }
  std::array<std::uint8_t, N> out{};
  unsigned int len = 0;
  if (HMAC(md, ptr(key), static_cast<int>(key.size()), ptr(data), data.size(), out.data(), &len) ==
          nullptr ||
      len != N)
    fatal_openssl(name);
  OPENSSL_cleanse(hashed_key.data(), hashed_key.size());
  return out;
}

Result<SecretBytes> hkdf(const char* digest_name, std::size_t hash_len, ByteView ikm, ByteView salt,
                         ByteView info, std::size_t out_len) {
  if (out_len == 0 || out_len > 255 * hash_len) return fail("CRYPTO_INPUT_LENGTH", "hkdf output");
  // Fetched once: a provider lookup per call would dominate short derivations.
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) return detail::openssl_failure("HKDF fetch");
  struct CtxFree { void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); } };
  std::unique_ptr<EVP_KDF_CTX, CtxFree> ctx(EVP_KDF_CTX_new(kdf));
  if (!ctx) return detail::openssl_failure("HKDF context");

  OSSL_PARAM params[5];
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(digest_name), 0);
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(ptr(ikm)), ikm.size());
  // Without a salt OpenSSL keys the extract HMAC with an empty key, which HMAC pads to
  // HashLen zeros: the RFC's default.
  if (!salt.empty())
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_SALT, const_cast<unsigned char*>(salt.data()), salt.size());
  if (!info.empty())
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_INFO, const_cast<unsigned char*>(info.data()), info.size());
  params[n] = OSSL_PARAM_construct_end();

  SecretBytes out(out_len);
  if (EVP_KDF_derive(ctx.get(), out.data(), out_len, params) != 1) return detail::openssl_failure("HKDF");
  return out;
}

}  // namespace

std::array<std::uint8_t, 32> sha256(ByteView data) { return digest<32>(md_sha256(), data, "SHA-256"); }
std::array<std::uint8_t, 64> sha512(ByteView data) { return digest<64>(md_sha512(), data, "SHA-512"); }
std::array<std::uint8_t, 32> sha3_256(ByteView data) { return digest<32>(md_sha3_256(), data, "SHA3-256"); }
std::array<std::uint8_t, 64> sha3_512(ByteView data) { return digest<64>(md_sha3_512(), data, "SHA3-512"); }
Bytes shake128(ByteView data, std::size_t out_len) { return xof(md_shake128(), data, out_len, "SHAKE128"); }
Bytes shake256(ByteView data, std::size_t out_len) { return xof(md_shake256(), data, out_len, "SHAKE256"); }

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  auto* c = static_cast<EVP_MD_CTX*>(ctx_);
  if (c == nullptr || EVP_DigestInit_ex(c, md_sha256(), nullptr) != 1) fatal_openssl("SHA-256 init");
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(ByteView data) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), ptr(data), data.size()) != 1)
    fatal_openssl("SHA-256 update");
}

std::array<std::uint8_t, 32> Sha256::finish() {
  auto* c = static_cast<EVP_MD_CTX*>(ctx_);
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(c, out.data(), &len) != 1 || len != 32) fatal_openssl("SHA-256 final");
  // Ready for another message, like a fresh object.
  if (EVP_DigestInit_ex(c, md_sha256(), nullptr) != 1) fatal_openssl("SHA-256 init");
  return out;
}

std::array<std::uint8_t, 32> hmac_sha256(ByteView key, ByteView data) {
  return hmac<32>(md_sha256(), key, data, "HMAC-SHA-256");
}
std::array<std::uint8_t, 64> hmac_sha512(ByteView key, ByteView data) {
  return hmac<64>(md_sha512(), key, data, "HMAC-SHA-512");
}

Result<SecretBytes> hkdf_sha256(ByteView ikm, ByteView salt, ByteView info, std::size_t out_len) {
  return hkdf("SHA256", 32, ikm, salt, info, out_len);
}
Result<SecretBytes> hkdf_sha512(ByteView ikm, ByteView salt, ByteView info, std::size_t out_len) {
  return hkdf("SHA512", 64, ikm, salt, info, out_len);
}

}  // namespace quorvel::crypto
