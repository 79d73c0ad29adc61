#pragma once
// The retry wake-up: one timer holds the instant of the next retry run, one
// thread ("qv-rt-retry", the runtime's retry thread) sleeps until it and then
// runs the retry task to completion on the shared executor.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "common/core/async_lock.hpp"
#include "common/core/clock.hpp"
#include "common/core/result.hpp"
#include "runtime/store/encrypted_store.hpp"

namespace quorvel::outbox {

inline constexpr std::int64_t kRetryFloorMs = 250;
inline constexpr std::int64_t kRetryAfterFailureMs = 15'000;
inline constexpr std::size_t kRetryThreadStack = 256 * 1024;

struct RetryTimer {
  std::mutex m;
  std::condition_variable cv;
  std::optional<std::int64_t> deadline;
  std::uint64_t generation = 0;
  bool thread_running = false;
  // Set once at shutdown: no thread starts again, a running one leaves.
  bool stopping = false;
  std::condition_variable ended;  // the thread has left
};

// What the wake-up and the retry run need of the runtime core.
struct RetryContext {
  RetryTimer timer;
  const store::EncryptedStore* store = nullptr;
  boost::asio::any_io_executor executor;  // the application's shared executor; written under timer.m
  AsyncLock* exchange_lock = nullptr;     // the runtime's exchange lock
  std::function<bool()> delivery_ready;
  std::function<bool()> session_blocked;
  // Replays due debts, drains the outbox and emits the frames (under the exchange lock).
  std::function<boost::asio::awaitable<Result<void>>()> retry_work;
  // A strong reference to whatever owns the pointers above, taken for the
  // length of each run; none (the owner is gone) makes the run do nothing.
  std::function<std::shared_ptr<void>()> pin;
  // Test seam: false makes the thread start fail.
  std::function<bool()> may_spawn;
  const Clock& clock() const { return store ? store->clock() : system_clock(); }
};

// What the next retry run waits for besides the outbox rows.
struct RetryWakeupInputs {
  bool delivery_ready = false;
  bool session_blocked = false;
  // The earliest next_retry_at of the unquarantined emission debts; read only
  // when a run can happen.
  std::function<Result<std::optional<std::int64_t>>()> earliest_debt;
  // How long until the send budget has a token again.
  std::function<std::int64_t()> send_token_wait_ms;
};
// The instant the retry timer is armed at, or none to disarm it: the earliest
// due debt or row, no sooner than 250 ms from `now`. Rows a drain would skip
// are not due: answers while the event table is full, sends before the
// budget's next token.
Result<std::optional<std::int64_t>> next_retry_wakeup(const store::EncryptedStore& store, std::int64_t now,
                                                      const RetryWakeupInputs& in);
Result<void> arm_retry_timer(const std::shared_ptr<RetryContext>& ctx, std::int64_t deadline);
void disarm_retry_timer(RetryContext& ctx);
bool retry_generation_unchanged(RetryContext& ctx, std::uint64_t generation);
boost::asio::awaitable<Result<void>> run_retry_task(std::shared_ptr<RetryContext> ctx, std::uint64_t generation);
void retry_thread_main(std::shared_ptr<RetryContext> ctx);
// Shutdown: disarms for good and waits until the retry thread has left. A run
// in flight is not waited for; it finds its owner gone (see `pin`).
void stop_retry_thread(RetryContext& ctx);

}  // namespace quorvel::outbox
