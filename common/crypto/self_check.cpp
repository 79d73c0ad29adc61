/*
 * Runs one key agreement from both sides, seals a fixed text with the first result and opens it
 * with the second, so success needs the agreement, the cipher and the random source to work
 * together.
 */
#include "common/crypto/self_check.hpp"

#include "common/core/random.hpp"
#include "common/crypto/crypto.hpp"

namespace quorvel::crypto {

Result<void> crypto_self_check(SelfCheckFault fault) {
  // Every buffer below is a SecretBytes or plain public data, so each way out wipes.
  X25519KeyPair a = x25519_generate();
  X25519KeyPair b = x25519_generate();
  Bytes nonce = random_bytes(12);

  auto k1 = x25519(a.secret.view(), b.public_key);
  if (!k1) return fail("CRYPTO_SELF_CHECK_ENCRYPT_FAILED");
  auto sealed = aes256gcm_seal(k1->view(), nonce, {}, as_bytes(kSelfCheckText));
  if (!sealed) return fail("CRYPTO_SELF_CHECK_ENCRYPT_FAILED");

  if (fault == SelfCheckFault::flip_sealed_byte) (*sealed)[3] ^= 0x01;
  if (fault == SelfCheckFault::truncate_sealed) sealed->pop_back();

  // The mismatch case pairs a's secret with a's own public key. That yields a different key, so
  // the fault shows up when opening, not here.
  Result<SecretBytes> k2 = fault == SelfCheckFault::key_mismatch
                               ? x25519(a.secret.view(), a.public_key)
                               : x25519(b.secret.view(), a.public_key);
  if (!k2) return fail("CRYPTO_SELF_CHECK_DECRYPT_FAILED");
  auto opened = aes256gcm_open_secret(k2->view(), nonce, {}, *sealed);
  if (!opened) return fail("CRYPTO_SELF_CHECK_DECRYPT_FAILED");

  // Changes the first letter from Q to q after the tag has verified, so only the comparison below
  // can catch it.
  if (fault == SelfCheckFault::wrong_opened_text) (*opened)[0] ^= 0x20;
  if (opened->size() != kSelfCheckText.size() ||
      !constant_time_equal(opened->view(), as_bytes(kSelfCheckText))) {
    return fail("CRYPTO_SELF_CHECK_MISMATCH");
  }
  return {};
}

}  // namespace quorvel::crypto
