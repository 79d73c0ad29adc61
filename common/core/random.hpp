#pragma once
// One random source for the whole program. Production draws come from the
// kernel (getrandom); tests swap in a seeded source for the current thread.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/core/bytes.hpp"
#include "common/core/secret_bytes.hpp"

namespace quorvel {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills `out` completely. A source that cannot is a fatal fault of the program.
  virtual void fill(MutableByteView out) = 0;
};

// getrandom(2), looping on EINTR and short reads; any other failure prints one
// line on stderr and aborts.
RandomSource& system_random();

// Deterministic stream for tests (not for secrets): same seed, same bytes.
class SeededRandom final : public RandomSource {
 public:
  explicit SeededRandom(std::uint64_t seed);
  void fill(MutableByteView out) override;

 private:
  std::uint64_t s_[4];
};

// Replays fixed bytes, then aborts when asked for more than it holds.
class FixedRandom final : public RandomSource {
 public:
  explicit FixedRandom(Bytes bytes) : bytes_(std::move(bytes)) {}
  void fill(MutableByteView out) override;
  std::size_t remaining() const { return bytes_.size() - pos_; }

 private:
  Bytes bytes_;
  std::size_t pos_ = 0;
};

// The source in force for this thread: the innermost ScopedRandom, else the
// process-wide one (system_random unless replaced with set_process_random).
RandomSource& current_random();
void set_process_random(RandomSource* source);  // nullptr restores system_random

class ScopedRandom {
 public:
  explicit ScopedRandom(RandomSource& source);
  ~ScopedRandom();
  ScopedRandom(const ScopedRandom&) = delete;
  ScopedRandom& operator=(const ScopedRandom&) = delete;

 private:
  RandomSource* previous_;
};

void random_fill(MutableByteView out);
Bytes random_bytes(std::size_t n);
SecretBytes random_secret(std::size_t n);
std::uint64_t random_u64();
// Lower-case random version-4 UUID text.
std::string random_uuid_v4();

}  // namespace quorvel
