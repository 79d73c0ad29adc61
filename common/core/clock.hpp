#pragma once
// Injectable time: wall-clock milliseconds for stored records, a monotonic
// clock for deadlines.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>

namespace quorvel {

class Clock {
 public:
  using Monotonic = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  // Milliseconds since the Unix epoch; 0 for any time before it.
  virtual std::int64_t now_ms() const = 0;
  virtual Monotonic monotonic() const = 0;
};

Clock& system_clock();

// A clock tests move by hand.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t start_ms = 1'700'000'000'000) : ms_(start_ms) {}
  std::int64_t now_ms() const override { return ms_.load(); }
  Monotonic monotonic() const override { return Monotonic(std::chrono::milliseconds(mono_.load())); }
  void advance(std::chrono::milliseconds d) { ms_ += d.count(); mono_ += d.count(); }
  void set_now_ms(std::int64_t v) { ms_ = v; }

 private:
  std::atomic<std::int64_t> ms_;
  std::atomic<std::int64_t> mono_{0};
};

// Wall-clock milliseconds of the system clock.
std::int64_t now_ms();

// A time plus a delay, held at the largest value instead of wrapping.
inline std::int64_t saturating_add_ms(std::int64_t at, std::int64_t delay) {
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  return delay > 0 && at > max - delay ? max : at + delay;
}

}  // namespace quorvel
