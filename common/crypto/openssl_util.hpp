#pragma once
// Shared plumbing of the OpenSSL-backed files: owning handles, error texts, and
// non-null pointers for empty spans (some EVP calls reject a null pointer even
// with a zero length).
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/core/bytes.hpp"
#include "common/core/result.hpp"

namespace quorvel::crypto::detail {

struct EvpMdCtxFree { void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); } };
struct EvpCipherCtxFree { void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); } };
struct EvpPkeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct EvpPkeyCtxFree { void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); } };
using MdCtx = std::unique_ptr<EVP_MD_CTX, EvpMdCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, EvpCipherCtxFree>;
using Pkey = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, EvpPkeyCtxFree>;

inline const unsigned char* ptr(ByteView b) {
  static const unsigned char kEmpty[1] = {0};
  return b.empty() ? kEmpty : b.data();
}

// The oldest queued OpenSSL reason, and the queue emptied so later calls start clean.
inline std::string take_openssl_reason() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "no reason given";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

inline Error openssl_failure(const char* what) {
  return fail("CRYPTO_FAILED", std::string(what) + ": " + take_openssl_reason());
}

// For the few calls that have no error channel (hashes): a refusal there means the
// library is broken, and carrying on would hand out wrong digests.
[[noreturn]] inline void fatal(const char* what, const std::string& why) {
  std::fprintf(stderr, "quorvel crypto: %s failed: %s\n", what, why.c_str());
  std::abort();
}
[[noreturn]] inline void fatal_openssl(const char* what) { fatal(what, take_openssl_reason()); }

// Explicit fetches, kept for the life of the process by the callers' statics: the
// implicit fetch behind EVP_sha256() and friends searches the provider store on
// every call.
inline const EVP_MD* fetch_md(const char* name) {
  const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) fatal_openssl(name);
  return md;
}
inline const EVP_CIPHER* fetch_cipher(const char* name) {
  const EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
  if (c == nullptr) fatal_openssl(name);
  return c;
}

}  // namespace quorvel::crypto::detail
