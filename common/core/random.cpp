/*
 * Serves random bytes from a source chosen at each call: the thread's override, then the
 * process-wide source, then the kernel. The helpers for bytes, secrets, integers and UUIDs all
 * draw through random_fill, so replacing the source changes them together. Installed sources are
 * borrowed pointers and must outlive their installation.
 */
#include "common/core/random.hpp"

#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quorvel {

namespace {

class SystemRandom final : public RandomSource {
 public:
  void fill(MutableByteView out) override {
    std::size_t done = 0;
    while (done < out.size()) {
      // With flags 0 the call waits until the kernel's pool has been seeded.
      ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        std::fprintf(stderr, "FATAL: system random source failed: %s\n", std::strerror(errno));
        std::abort();
      }
      done += static_cast<std::size_t>(n);
    }
  }
};

std::atomic<RandomSource*> g_process{nullptr};
thread_local RandomSource* t_override = nullptr;

// Advances x in place, so repeated calls on one seed give successive words.
std::uint64_t splitmix64(std::uint64_t& x) {
  std::uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// k must be 1 to 63, since a shift by 64 is undefined.
std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

}  // namespace

RandomSource& system_random() {
  static SystemRandom source;
  return source;
}

SeededRandom::SeededRandom(std::uint64_t seed) {
  for (auto& s : s_) s = splitmix64(seed);
}

void SeededRandom::fill(MutableByteView out) {
  // xoshiro256**
  for (std::size_t i = 0; i < out.size(); i += 8) {
    std::uint64_t r = rotl(s_[1] * 5, 7) * 9;
    std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    // A short last chunk drops the rest of its word: fill(5) then fill(3) uses two words and
    // differs from fill(8).
    std::size_t n = std::min<std::size_t>(8, out.size() - i);
    std::memcpy(out.data() + i, &r, n);
  }
}

void FixedRandom::fill(MutableByteView out) {
  // Checked before copying, so a refused draw hands out nothing.
  if (out.size() > remaining()) {
    std::fprintf(stderr, "FATAL: fixed random source exhausted\n");
    std::abort();
  }
  std::memcpy(out.data(), bytes_.data() + pos_, out.size());
  pos_ += out.size();
}

RandomSource& current_random() {
  if (t_override != nullptr) return *t_override;
  // Pairs with the release store, so a thread that sees the pointer also sees the source built
  // behind it.
  if (auto* p = g_process.load(std::memory_order_acquire)) return *p;
  return system_random();
}

void set_process_random(RandomSource* source) { g_process.store(source, std::memory_order_release); }

// Scopes must end in reverse order on the thread that opened them, as each restores what it found.
ScopedRandom::ScopedRandom(RandomSource& source) : previous_(t_override) { t_override = &source; }
ScopedRandom::~ScopedRandom() { t_override = previous_; }

void random_fill(MutableByteView out) {
  if (!out.empty()) current_random().fill(out);
}

Bytes random_bytes(std::size_t n) {
  Bytes b(n);
  random_fill(b);
  return b;
}

SecretBytes random_secret(std::size_t n) {
  SecretBytes s(n);
  random_fill(s.mutable_view());
  return s;
}

std::uint64_t random_u64() {
  std::uint64_t v;
  random_fill({reinterpret_cast<std::uint8_t*>(&v), sizeof v});
  return v;
}

std::string random_uuid_v4() {
  std::uint8_t b[16];
  random_fill(b);
  // Sets the version and variant bits: 0xff becomes 0x4f in byte 6 and 0xbf in byte 8.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 15]);
  }
  return out;
}

}  // namespace quorvel
