#pragma once
// A lock with one holder at a time for coroutines on Boost.Asio. Waiters are
// served in arrival order; a waiter whose wait is cancelled leaves without the
// lock; releasing hands the lock straight to the next waiter, whose completion
// is posted to its own executor (never run inside the releaser's stack).
//
//   auto guard = co_await lock.acquire();           // throws system_error(operation_aborted) if cancelled
//   auto r = co_await (lock.acquire() || timer.async_wait(use_awaitable));  // wait with a deadline
//
// Thread-safe: waiters and releasers may be on any executors and threads. On a
// multi-threaded io_context run each coroutine on a strand, as Asio's
// cancellation slots require. Not reentrant: a holder that acquires again waits
// for itself forever. A guard belongs to a coroutine, not a thread, so it may be
// released on any thread.
//
// Lifetime: the lock's state is shared with its guards and queued waiters, so a
// guard may outlive the AsyncLock object (its release then just frees the state).
// Destroying the lock completes waiters still queued with operation_aborted.
// Executors of waiters must stay alive until their waits complete.
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace quorvel {

class AsyncLockGuard;

namespace detail {

struct AsyncLockState;

struct AsyncLockWaiter {
  virtual ~AsyncLockWaiter() = default;
  // Posts the completion to the waiter's executor; called once, with no mutex held.
  virtual void complete(boost::system::error_code ec, AsyncLockGuard guard) = 0;
};

struct AsyncLockState {
  std::mutex m;
  bool locked = false;  // while false, `waiters` is empty
  std::map<std::uint64_t, std::unique_ptr<AsyncLockWaiter>> waiters;  // by ticket: arrival order
  std::atomic<std::uint64_t> next_ticket{0};

  // Takes the lock if free, else queues `w`; with the lock taken, completes `w`.
  static void acquire(const std::shared_ptr<AsyncLockState>& self, std::uint64_t ticket,
                      std::unique_ptr<AsyncLockWaiter> w);
  // Hands the lock to the next waiter, or frees it. `self` is the releasing guard's reference.
  static void release(std::shared_ptr<AsyncLockState> self);
  void cancel(std::uint64_t ticket);
  void abort_all();
};

// Installed in the waiter's cancellation slot. It may be invoked after the wait
// has completed, or after the lock is gone: the ticket then matches nothing.
struct AsyncLockCancel {
  std::weak_ptr<AsyncLockState> state;
  std::uint64_t ticket;
  void operator()(boost::asio::cancellation_type_t type) const {
    if (type == boost::asio::cancellation_type::none) return;
    if (auto s = state.lock()) s->cancel(ticket);
  }
};

template <class Handler>
class AsyncLockWaiterImpl;

struct AsyncLockInitiate;

}  // namespace detail

// Holds the lock until destroyed, moved-assigned over or release()d. An empty
// guard (default, moved-from, or from a cancelled wait) holds nothing.
class [[nodiscard]] AsyncLockGuard {
 public:
  AsyncLockGuard() = default;
  AsyncLockGuard(AsyncLockGuard&& o) noexcept = default;
  AsyncLockGuard& operator=(AsyncLockGuard&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  AsyncLockGuard(const AsyncLockGuard&) = delete;
  AsyncLockGuard& operator=(const AsyncLockGuard&) = delete;
  ~AsyncLockGuard() { release(); }

  // Hands the lock to the next waiter (or frees it). No effect when empty.
  void release() noexcept;
  bool owns_lock() const noexcept { return state_ != nullptr; }
  explicit operator bool() const noexcept { return owns_lock(); }

 private:
  friend struct detail::AsyncLockState;
  friend class AsyncLock;
  explicit AsyncLockGuard(std::shared_ptr<detail::AsyncLockState> s) : state_(std::move(s)) {}

  std::shared_ptr<detail::AsyncLockState> state_;
};

class AsyncLock {
 public:
  using Guard = AsyncLockGuard;

  AsyncLock() : state_(std::make_shared<detail::AsyncLockState>()) {}
  ~AsyncLock();
  AsyncLock(const AsyncLock&) = delete;
  AsyncLock& operator=(const AsyncLock&) = delete;

  // Returns at once when the lock is free; else waits in line. Cancellation
  // (terminal, partial or total) of a waiting acquire throws
  // boost::system::system_error(operation_aborted) and leaves the lock alone.
  boost::asio::awaitable<Guard> acquire();

  // The same for any completion token; signature void(error_code, Guard).
  // Always completes through the handler's associated executor, even when free.
  template <class Token>
  auto async_acquire(Token&& token);

  std::optional<Guard> try_acquire();

  bool locked() const;
  std::size_t waiting() const;  // queued waiters

 private:
  std::shared_ptr<detail::AsyncLockState> state_;
};

// ---- implementation ----

namespace detail {

template <class Handler>
class AsyncLockWaiterImpl final : public AsyncLockWaiter {
 public:
  explicit AsyncLockWaiterImpl(Handler&& h)
      : handler_(std::move(h)), work_(boost::asio::get_associated_executor(handler_)) {}

  void complete(boost::system::error_code ec, AsyncLockGuard guard) override {
    auto ex = work_.get_executor();
    // If the handler is destroyed unrun (its executor shut down), the guard
    // inside goes with it and the lock passes on.
    boost::asio::post(ex, [h = std::move(handler_), ec, g = std::move(guard)]() mutable {
      std::move(h)(ec, std::move(g));
    });
    work_.reset();
  }

 private:
  Handler handler_;
  boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> work_;
};

struct AsyncLockInitiate {
  std::shared_ptr<AsyncLockState> state;

  template <class Handler>
  void operator()(Handler&& handler) const {
    using H = std::decay_t<Handler>;
    const std::uint64_t ticket = state->next_ticket.fetch_add(1, std::memory_order_relaxed);
    // Installed before the waiter becomes visible to other threads, which may
    // complete it at once.
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.template emplace<AsyncLockCancel>(AsyncLockCancel{state, ticket});
    AsyncLockState::acquire(state, ticket, std::make_unique<AsyncLockWaiterImpl<H>>(H(std::forward<Handler>(handler))));
  }
};

}  // namespace detail

template <class Token>
auto AsyncLock::async_acquire(Token&& token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code, Guard)>(
      detail::AsyncLockInitiate{state_}, token);
}

}  // namespace quorvel
