// Digests, XOFs, HMAC and HKDF over OpenSSL EVP.
#include <openssl/core_names.h>
#include <openssl/params.h>

#include <algorithm>
#include <initializer_list>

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

// HMAC contexts copied from one template per digest. Each fresh context that
// names its digest fetches it from the provider store again, which costs more
// than a short derivation itself. The template is keyed (with the empty key)
// only because an unkeyed HMAC context cannot be copied; every use sets its own.
struct MacCtxFree { void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); } };
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

const EVP_MAC_CTX* make_hmac_template(const char* digest_name) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) fatal_openssl("HMAC fetch");
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  EVP_MAC_free(mac);  // the context keeps its own reference
  OSSL_PARAM params[2] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest_name), 0),
      OSSL_PARAM_construct_end()};
  if (ctx == nullptr || EVP_MAC_init(ctx, ptr({}), 0, params) != 1) fatal_openssl("HMAC template");
  return ctx;
}
const EVP_MAC_CTX* hmac_sha256_template() {
  static const EVP_MAC_CTX* const t = make_hmac_template("SHA2-256");
  return t;
}
const EVP_MAC_CTX* hmac_sha512_template() {
  static const EVP_MAC_CTX* const t = make_hmac_template("SHA2-512");
  return t;
}

// HMAC(key, parts...) into out, which holds the digest's length.
bool hmac_parts(const EVP_MAC_CTX* tmpl, ByteView key, std::initializer_list<ByteView> parts, MutableByteView out) {
  MacCtx ctx(EVP_MAC_CTX_dup(tmpl));
  if (!ctx || EVP_MAC_init(ctx.get(), ptr(key), key.size(), nullptr) != 1) return false;
  for (ByteView p : parts)
    if (!p.empty() && EVP_MAC_update(ctx.get(), p.data(), p.size()) != 1) return false;
  std::size_t len = 0;
  return EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) == 1 && len == out.size();
}

template <std::size_t N>
std::array<std::uint8_t, N> hmac(const EVP_MD* md, const EVP_MAC_CTX* tmpl, ByteView key, ByteView data,
                                 const char* name) {
  // HMAC replaces a key longer than its block by the key's digest; doing it here keeps
  // the length inside the int that the HMAC code takes.
  std::array<std::uint8_t, N> hashed_key{};
  if (key.size() > (1u << 20)) {
    hashed_key = digest<N>(md, key, name);
    key = ByteView(hashed_key);
  }
  std::array<std::uint8_t, N> out{};
  if (!hmac_parts(tmpl, key, {data}, out)) fatal_openssl(name);
  OPENSSL_cleanse(hashed_key.data(), hashed_key.size());
  return out;
}

// RFC 5869: PRK = HMAC(salt, IKM), T(i) = HMAC(PRK, T(i-1) | info | i).
Result<SecretBytes> hkdf(const EVP_MAC_CTX* tmpl, std::size_t hash_len, ByteView ikm, ByteView salt,
                         ByteView info, std::size_t out_len) {
  if (out_len == 0 || out_len > 255 * hash_len) return fail("CRYPTO_INPUT_LENGTH", "hkdf output");
  // No salt is HashLen zeros; HMAC pads the empty key to the same block.
  SecretBytes prk(hash_len), block(hash_len);
  if (!hmac_parts(tmpl, salt, {ikm}, prk.mutable_view())) return detail::openssl_failure("HKDF extract");
  SecretBytes out(out_len);
  std::size_t at = 0;
  for (std::uint8_t i = 1; at < out_len; ++i) {
    const std::uint8_t counter[1] = {i};
    ByteView previous = i == 1 ? ByteView() : block.view();
    if (!hmac_parts(tmpl, prk.view(), {previous, info, ByteView(counter)}, block.mutable_view()))
      return detail::openssl_failure("HKDF expand");
    const std::size_t n = std::min(hash_len, out_len - at);
    std::copy_n(block.data(), n, out.data() + at);
    at += n;
  }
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
  return hmac<32>(md_sha256(), hmac_sha256_template(), key, data, "HMAC-SHA-256");
}
std::array<std::uint8_t, 64> hmac_sha512(ByteView key, ByteView data) {
  return hmac<64>(md_sha512(), hmac_sha512_template(), key, data, "HMAC-SHA-512");
}

Result<SecretBytes> hkdf_sha256(ByteView ikm, ByteView salt, ByteView info, std::size_t out_len) {
  return hkdf(hmac_sha256_template(), 32, ikm, salt, info, out_len);
}
Result<SecretBytes> hkdf_sha512(ByteView ikm, ByteView salt, ByteView info, std::size_t out_len) {
  return hkdf(hmac_sha512_template(), 64, ikm, salt, info, out_len);
}

}  // namespace quorvel::crypto
