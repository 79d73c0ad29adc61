#pragma once
// Time as the transport client sees it: wall-clock milliseconds for request
// stamps and replay bases, a monotonic clock for deadlines, and a sleep that
// tests can drive by hand.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace quorvel::vospex {

namespace asio = boost::asio;
using Monotonic = std::chrono::steady_clock::time_point;

class DeadlineClock {
 public:
  virtual ~DeadlineClock() = default;
  virtual std::int64_t wall_ms() const = 0;
  virtual Monotonic now() const = 0;
  // Returns once now() reaches the deadline, or early when the wait is cancelled.
  virtual asio::awaitable<void> sleep_until(Monotonic deadline) = 0;
};

std::shared_ptr<DeadlineClock> system_deadline_clock();

// A clock that moves only when a test advances it.
class ManualDeadlineClock final : public DeadlineClock,
                                  public std::enable_shared_from_this<ManualDeadlineClock> {
 public:
  explicit ManualDeadlineClock(std::int64_t wall_start_ms = 1'700'000'000'000);
  std::int64_t wall_ms() const override;
  Monotonic now() const override;
  asio::awaitable<void> sleep_until(Monotonic deadline) override;

  // Moves both clocks and wakes every sleeper whose deadline has come.
  void advance(std::chrono::milliseconds d);
  void set_wall_ms(std::int64_t v);
  std::size_t sleepers() const;

 private:
  mutable std::mutex m_;
  std::int64_t wall_;
  std::chrono::milliseconds mono_{1'000'000};
  std::vector<std::shared_ptr<asio::steady_timer>> timers_;
};

}  // namespace quorvel::vospex
