// X25519 and pure Ed25519 over OpenSSL's raw-key interface.
#include <algorithm>

#include "common/core/random.hpp"
#include "common/crypto/crypto.hpp"
#include "common/crypto/openssl_util.hpp"

namespace quorvel::crypto {
namespace {

// Wraps 32-byte raw keys in owning OpenSSL handles for X25519 key agreement and Ed25519
// signatures. Each operation checks lengths first, builds its handles for that one call and frees
// them on return, so no key object is shared between calls. Wrong sizes and OpenSSL refusals come
// back as errors, or as false from verification; only fresh X25519 key generation aborts the
// process. Handles are tested for null at the point of use, ahead of the first call that needs
// them.
detail::Pkey raw_private(int type, ByteView secret32) {
  return detail::Pkey(EVP_PKEY_new_raw_private_key(type, nullptr, secret32.data(), secret32.size()));
}

detail::Pkey raw_public(int type, ByteView public32) {
  return detail::Pkey(EVP_PKEY_new_raw_public_key(type, nullptr, public32.data(), public32.size()));
}

// OpenSSL reads len as the room in out and writes back the number of bytes stored, so the second
// test catches a key whose public part is not exactly 32 bytes.
bool get_public(EVP_PKEY* key, std::array<std::uint8_t, 32>& out) {
  std::size_t len = out.size();
  return EVP_PKEY_get_raw_public_key(key, out.data(), &len) == 1 && len == out.size();
}

}  // namespace

X25519KeyPair x25519_generate() {
  SecretBytes secret = random_secret(32);
  auto pair = x25519_from_secret(secret.view());
  // There is no error result here, so a refusal ends the process instead of handing back a
  // half-filled pair.
  if (!pair) detail::fatal("X25519 key generation", pair.error().text);
  return std::move(pair).value();
}

Result<X25519KeyPair> x25519_from_secret(ByteView secret32) {
  if (secret32.size() != 32) return fail("CRYPTO_KEY_LENGTH");
  auto key = raw_private(EVP_PKEY_X25519, secret32);
  X25519KeyPair pair{SecretBytes(secret32), {}};
  // The order matters: the null test short-circuits before the handle is read.
  if (!key || !get_public(key.get(), pair.public_key)) return detail::openssl_failure("X25519 public key");
  return pair;
}

Result<SecretBytes> x25519(ByteView secret32, ByteView peer_public32) {
  if (secret32.size() != 32 || peer_public32.size() != 32) return fail("CRYPTO_KEY_LENGTH");
  auto mine = raw_private(EVP_PKEY_X25519, secret32);
  auto peer = raw_public(EVP_PKEY_X25519, peer_public32);
  if (!mine || !peer) return detail::openssl_failure("X25519 key");
  detail::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, mine.get(), nullptr));
  // The final 0 skips OpenSSL's separate validation of the peer key; a peer that leads to an
  // all-zero secret is refused after the derivation instead.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 0) != 1)
    return detail::openssl_failure("X25519 derive");
  SecretBytes shared(32);
  std::size_t len = shared.size();
  // OpenSSL itself refuses a low-order peer (all-zero result) at this step.
  if (EVP_PKEY_derive(ctx.get(), shared.data(), &len) != 1 || len != 32) {
    ERR_clear_error();
    return fail("CRYPTO_KEY_INVALID", "X25519 shared secret is zero");
  }
  std::uint8_t any = 0;
  // ORs all 32 bytes together without an early exit, so the running time does not show where the
  // first nonzero byte sits. The result is zero only if every byte is.
  for (auto b : shared.view()) any |= b;
  if (any == 0) return fail("CRYPTO_KEY_INVALID", "X25519 shared secret is zero");
  return shared;
}

Result<std::array<std::uint8_t, 32>> ed25519_public_key(ByteView seed32) {
  if (seed32.size() != 32) return fail("CRYPTO_KEY_LENGTH");
  auto key = raw_private(EVP_PKEY_ED25519, seed32);
  std::array<std::uint8_t, 32> pub{};
  if (!key || !get_public(key.get(), pub)) return detail::openssl_failure("Ed25519 public key");
  return pub;
}

// The private key is the 32-byte seed, not an expanded key. Ed25519 signing is deterministic, so
// the same seed and message give the same 64 bytes.
Result<std::array<std::uint8_t, 64>> ed25519_sign(ByteView seed32, ByteView message) {
  if (seed32.size() != 32) return fail("CRYPTO_KEY_LENGTH");
  auto key = raw_private(EVP_PKEY_ED25519, seed32);
  detail::MdCtx ctx(EVP_MD_CTX_new());
  std::array<std::uint8_t, 64> sig{};
  std::size_t len = sig.size();
  // The digest argument is null because Ed25519 does its own hashing, and the message must go in
  // whole through the one-shot call, not through updates.
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, detail::ptr(message), message.size()) != 1 || len != 64)
    return detail::openssl_failure("Ed25519 sign");
  return sig;
}

bool ed25519_verify(ByteView public32, ByteView message, ByteView signature64) {
  if (public32.size() != 32 || signature64.size() != 64) return false;
  auto key = raw_public(EVP_PKEY_ED25519, public32);
  detail::MdCtx ctx(EVP_MD_CTX_new());
  const bool ok = key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
                  EVP_DigestVerify(ctx.get(), signature64.data(), signature64.size(), detail::ptr(message),
                                   message.size()) == 1;
  // A rejected signature can leave entries in OpenSSL's error queue. Left there, the oldest would
  // be reported as the reason for a later, unrelated failure.
  ERR_clear_error();
  return ok;
}

Bytes ed25519_spki_der(ByteView public32) {
  // SEQUENCE { SEQUENCE { OID 1.3.101.112 }, BIT STRING (no unused bits) key }
  static constexpr std::uint8_t kPrefix[12] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                               0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
  // A wrong length yields an empty result, not an error, so callers have to test for it. A valid
  // key gives 12 + 32 = 44 bytes.
  if (public32.size() != 32) return {};
  Bytes der(std::begin(kPrefix), std::end(kPrefix));
  der.insert(der.end(), public32.begin(), public32.end());
  return der;
}

}  // namespace quorvel::crypto
