/*
 * Hands out a device's public key as hex text, with a one-entry cache in front of the derivation.
 * Each call of device_public reads the home's seed again and compares it, under the cache's lock,
 * with the seed the kept key came from; only a mismatch runs derive_device_public. Two homes used
 * in turn therefore replace each other's entry, which costs time but never gives the wrong key.
 */
#include "creature/home/device_key.hpp"

#include <mutex>

#include "common/core/bytes.hpp"
#include "common/core/encoding.hpp"
#include "common/core/secret_bytes.hpp"
#include "common/crypto/crypto.hpp"
#include "creature/mind/generated/engine_identity.hpp"

namespace quorvel::home {
namespace {

bool is_lower_hex(std::string_view s) {
  if (s.size() % 2 != 0) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

struct Cache {
  std::mutex mu;
  SecretBytes seed;  // the seed text the key below belongs to
  std::string public_hex;
};

Cache& cache() {
  static Cache c;
  return c;
}

}  // namespace

Result<std::string> derive_device_public(std::string_view seed_hex) {
  // The kit's two refusals, in its order: the alphabet first, then the length.
  if (!is_lower_hex(seed_hex)) return fail("DEVICE_SEED_INVALID", "invalid hex");
  if (seed_hex.size() != 64) return fail("DEVICE_SEED_INVALID", "a semente tem 32 bytes");
  auto ikm = hex_decode_secret(seed_hex);
  if (!ikm.ok()) return fail("DEVICE_SEED_INVALID", "invalid hex");
  auto dsa_seed = crypto::hkdf_sha512(ikm->view(), as_bytes(engine::labels::kSeedSalt),
                                      as_bytes(engine::labels::kSeedDsaInfo), 32);
  if (!dsa_seed.ok()) return dsa_seed.error();
  auto pair = crypto::mldsa87_keypair_from_seed(dsa_seed->view());
  if (!pair.ok()) return pair.error();
  return hex_encode(pair->public_key);
}

Result<std::string> device_public(Home& home) {
  auto seed = home.device_seed();
  if (!seed.ok()) return seed.error();
  SecretBytes seed_text = SecretBytes::from_text(*seed);
  // The plain string is wiped once its text is in SecretBytes.
  secure_zero(seed->data(), seed->size());
  Cache& c = cache();
  std::lock_guard<std::mutex> g(c.mu);
  // An empty public_hex means nothing has been derived yet.
  if (!c.public_hex.empty() && constant_time_equal(c.seed.view(), seed_text.view())) return c.public_hex;
  auto derived = derive_device_public(seed_text.text());
  if (!derived.ok()) return derived.error();
  // Seed and key change together and only after success, so a failed derivation leaves the earlier
  // pair matched.
  c.seed = std::move(seed_text);
  c.public_hex = *derived;
  return derived;
}

}  // namespace quorvel::home
