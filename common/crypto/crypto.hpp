#pragma once
// The primitives both programs use, over OpenSSL 3, libargon2 and PQClean.
// Keys, seeds and shared secrets come and go as SecretBytes. Every random
// draw goes through current_random().
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/core/bytes.hpp"
#include "common/core/result.hpp"
#include "common/core/secret_bytes.hpp"

namespace quorvel::crypto {

// Error codes of this layer (callers map them to their own):
//   "CRYPTO_KEY_LENGTH", "CRYPTO_NONCE_LENGTH", "CRYPTO_INPUT_LENGTH",
//   "CRYPTO_AUTH_FAILED" (tag / signature mismatch), "CRYPTO_KEY_INVALID",
//   "CRYPTO_FAILED: <detail>" (the library refused).

// --- hashes -----------------------------------------------------------------
std::array<std::uint8_t, 32> sha256(ByteView data);
std::array<std::uint8_t, 64> sha512(ByteView data);
std::array<std::uint8_t, 32> sha3_256(ByteView data);
std::array<std::uint8_t, 64> sha3_512(ByteView data);
Bytes shake128(ByteView data, std::size_t out_len);
Bytes shake256(ByteView data, std::size_t out_len);

class Sha256 {  // incremental; finish() also starts a new message
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(ByteView data);
  std::array<std::uint8_t, 32> finish();

 private:
  void* ctx_;
};

std::array<std::uint8_t, 32> hmac_sha256(ByteView key, ByteView data);
std::array<std::uint8_t, 64> hmac_sha512(ByteView key, ByteView data);

// RFC 5869. An empty salt means HashLen zero bytes. out_len from 1 to 255*HashLen,
// else "CRYPTO_INPUT_LENGTH". OpenSSL caps info at 1024 bytes ("CRYPTO_FAILED" beyond).
Result<SecretBytes> hkdf_sha256(ByteView ikm, ByteView salt, ByteView info, std::size_t out_len);
Result<SecretBytes> hkdf_sha512(ByteView ikm, ByteView salt, ByteView info, std::size_t out_len);

// --- AEAD -------------------------------------------------------------------
// Seal returns ciphertext || 16-byte tag. Key 32 bytes, nonce 12 bytes. Open refuses
// input shorter than the tag ("CRYPTO_INPUT_LENGTH") and a wrong tag ("CRYPTO_AUTH_FAILED");
// no unverified plaintext is ever returned.
Result<Bytes> aes256gcm_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext);
Result<Bytes> aes256gcm_open(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext_and_tag);
Result<SecretBytes> aes256gcm_open_secret(ByteView key, ByteView nonce, ByteView aad,
                                          ByteView ciphertext_and_tag);
// The same into caller memory of exactly the output's size (plaintext + tag to seal,
// input - tag to open), else "CRYPTO_INPUT_LENGTH": no allocation or copy of its own.
// A failed open wipes `out`.
Result<void> aes256gcm_seal_into(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext,
                                 MutableByteView out);
Result<void> aes256gcm_open_into(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext_and_tag,
                                 MutableByteView out);
// AES-256-GCM under one key for many messages (the chunks of a frame): the
// key schedule is made once and the contexts are reused, not made per call.
// Same outputs, lengths and codes as aes256gcm_seal_into / open_into.
class Aes256GcmKey {
 public:
  // A key that only seals or only opens makes only that direction's schedule;
  // the other direction then answers "CRYPTO_KEY_USE".
  enum class Use : std::uint8_t { seal_and_open, seal, open };
  // "CRYPTO_KEY_LENGTH" unless 32 bytes.
  static Result<Aes256GcmKey> make(ByteView key, Use use = Use::seal_and_open);
  Aes256GcmKey(Aes256GcmKey&&) noexcept;
  Aes256GcmKey& operator=(Aes256GcmKey&&) noexcept;
  ~Aes256GcmKey();
  Result<void> seal_into(ByteView nonce, ByteView aad, ByteView plaintext, MutableByteView out);
  Result<void> open_into(ByteView nonce, ByteView aad, ByteView ciphertext_and_tag, MutableByteView out);

 private:
  Aes256GcmKey() = default;
  void* seal_ = nullptr;  // EVP_CIPHER_CTX
  void* open_ = nullptr;
};

// Seals in place: `buffer` holds the plaintext and grows by the tag. Length errors leave
// it untouched; a library failure clears it.
Result<void> aes256gcm_seal_in_place(ByteView key, ByteView nonce, ByteView aad, Bytes& buffer);

Result<Bytes> chacha20poly1305_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext);
Result<Bytes> chacha20poly1305_open(ByteView key, ByteView nonce, ByteView aad,
                                    ByteView ciphertext_and_tag);

// --- X25519 / Ed25519 -------------------------------------------------------
struct X25519KeyPair {
  SecretBytes secret;                        // 32 bytes
  std::array<std::uint8_t, 32> public_key;  // base-point product
};
X25519KeyPair x25519_generate();
Result<X25519KeyPair> x25519_from_secret(ByteView secret32);
// Refuses an all-zero shared secret ("CRYPTO_KEY_INVALID").
Result<SecretBytes> x25519(ByteView secret32, ByteView peer_public32);

// Pure Ed25519 from a 32-byte seed. Verify is false for keys or signatures of the
// wrong length, off-curve keys and non-canonical S.
Result<std::array<std::uint8_t, 32>> ed25519_public_key(ByteView seed32);
Result<std::array<std::uint8_t, 64>> ed25519_sign(ByteView seed32, ByteView message);
bool ed25519_verify(ByteView public32, ByteView message, ByteView signature64);
// The 44-byte DER SubjectPublicKeyInfo of an Ed25519 public key (empty unless 32 bytes).
Bytes ed25519_spki_der(ByteView public32);

// --- Argon2id (v0x13) -------------------------------------------------------
// m_cost_kib in KiB; parallelism is both lanes and threads. Salt at least 8 bytes and
// out_len at least 4 ("CRYPTO_INPUT_LENGTH"); other refusals are "CRYPTO_FAILED: ...".
Result<SecretBytes> argon2id(ByteView password, ByteView salt, std::uint32_t t_cost,
                             std::uint32_t m_cost_kib, std::uint32_t parallelism,
                             std::size_t out_len);
// The same with the optional secret key K and associated data X of RFC 9106.
Result<SecretBytes> argon2id_keyed(ByteView password, ByteView salt, ByteView secret,
                                   ByteView associated_data, std::uint32_t t_cost,
                                   std::uint32_t m_cost_kib, std::uint32_t parallelism,
                                   std::size_t out_len);

// --- ML-KEM (FIPS 203) ------------------------------------------------------
enum class MlKem { k768, k1024 };
struct MlKemSizes {
  std::size_t ek, dk, ct, ss;
};
MlKemSizes mlkem_sizes(MlKem kind);
struct MlKemKeyPair {
  Bytes encapsulation_key;
  SecretBytes decapsulation_key;
};
struct MlKemEncapsulation {
  Bytes ciphertext;
  SecretBytes shared_secret;  // 32 bytes
};
// Length errors: "CRYPTO_KEY_LENGTH" for seeds and keys, "CRYPTO_INPUT_LENGTH" for m
// and ciphertexts. Key generation from the 64-byte seed d || z (d first).
Result<MlKemKeyPair> mlkem_keypair_from_seed(MlKem kind, ByteView d_z64);
MlKemKeyPair mlkem_generate(MlKem kind);
// FIPS 203 7.2 input checks: length and every coefficient below q (modulus check).
// Encapsulation refuses a key failing them with "CRYPTO_KEY_INVALID".
bool mlkem_check_encapsulation_key(MlKem kind, ByteView ek);
// With the given 32-byte message m (tests); the other form draws it.
Result<MlKemEncapsulation> mlkem_encapsulate_derand(MlKem kind, ByteView ek, ByteView m32);
Result<MlKemEncapsulation> mlkem_encapsulate(MlKem kind, ByteView ek);
// Implicit rejection: a wrong ciphertext of the right length yields a pseudo-random secret.
// A dk whose stored H(ek) does not match its ek is "CRYPTO_KEY_INVALID" (FIPS 203 7.3).
Result<SecretBytes> mlkem_decapsulate(MlKem kind, ByteView dk, ByteView ciphertext);

// --- ML-DSA-87 (FIPS 204), empty context ------------------------------------
// Signing needs about 120 KiB of stack: keep it off small-stack threads.
inline constexpr std::size_t kMlDsa87PublicKeySize = 2592;
inline constexpr std::size_t kMlDsa87SecretKeySize = 4896;
inline constexpr std::size_t kMlDsa87SignatureSize = 4627;
struct MlDsaKeyPair {
  Bytes public_key;
  SecretBytes secret_key;
};
Result<MlDsaKeyPair> mldsa87_keypair_from_seed(ByteView seed32);
MlDsaKeyPair mldsa87_generate();
// Hedged: rnd is 32 bytes from current_random(); pass rnd (e.g. zeros) for the deterministic form.
Result<Bytes> mldsa87_sign(ByteView secret_key, ByteView message);
Result<Bytes> mldsa87_sign_with_rnd(ByteView secret_key, ByteView message, ByteView rnd32);
bool mldsa87_verify(ByteView public_key, ByteView message, ByteView signature);

}  // namespace quorvel::crypto
