/*
 * Wipes, frees and compares secret blocks, using OpenSSL calls that the compiler cannot optimise
 * away.
 */
#include "common/core/secret_bytes.hpp"

#include <openssl/crypto.h>

#include <atomic>
#include <new>

namespace quorvel {

namespace {
std::atomic<SecretReleaseHook> g_release_hook{nullptr};
}

void secure_zero(void* p, std::size_t n) {
  if (p != nullptr && n != 0) OPENSSL_cleanse(p, n);
}

void set_secret_release_hook(SecretReleaseHook hook) { g_release_hook.store(hook); }

namespace detail {
void release_secret_block(void* p, std::size_t n) noexcept {
  if (p == nullptr) return;
  secure_zero(p, n);
  // The hook must not throw, because this function is noexcept.
  if (auto hook = g_release_hook.load()) hook(p, n);
  ::operator delete(p);
}
}  // namespace detail

bool constant_time_equal(ByteView a, ByteView b) {
  // Lengths are not hidden, but the position of a differing byte does not affect the time taken.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace quorvel
