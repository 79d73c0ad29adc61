/*
 * Hashes whole in-memory buffers with OpenSSL and gives the result as raw bytes or lower-case hex,
 * and checks that a text has that hex form.
 */
#include "creature/home/digest.hpp"

#include <openssl/evp.h>

#include "creature/home/fsio.hpp"

namespace quorvel::home {

std::array<std::uint8_t, 32> sha256_of(std::string_view data) {
  std::array<std::uint8_t, 32> out{};
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

std::string sha256_hex(std::string_view data) {
  auto d = sha256_of(data);
  return lower_hex(d.data(), d.size());
}

std::string sha512_hex(std::string_view data) {
  std::array<std::uint8_t, 64> out{};
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha512(), nullptr);
  return lower_hex(out.data(), out.size());
}

// The length counts characters, not bytes: a SHA-256 text needs 64 and a SHA-512 text 128.
bool is_lower_hex(std::string_view s, std::size_t length) {
  if (s.size() != length) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace quorvel::home
