/*
 * Passes one lock among coroutines through a shared state: a flag and a map of waiters by ticket,
 * both changed only under the mutex. Whoever takes a waiter out of the map completes it, after
 * dropping the mutex, so a grant, a cancel and an abort may race and still complete it just once.
 */
#include "common/core/async_lock.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace quorvel {

namespace detail {

void AsyncLockState::acquire(const std::shared_ptr<AsyncLockState>& self, std::uint64_t ticket,
                             std::unique_ptr<AsyncLockWaiter> w) {
  {
    std::lock_guard lk(self->m);
    if (self->locked) {
      self->waiters.emplace(ticket, std::move(w));
      return;
    }
    self->locked = true;
  }
  // Done outside the mutex: a guard dropped during completion calls release(), which locks m
  // again.
  w->complete({}, AsyncLockGuard(self));
}

void AsyncLockState::release(std::shared_ptr<AsyncLockState> self) {
  std::unique_ptr<AsyncLockWaiter> next;
  {
    std::lock_guard lk(self->m);
    auto& waiters = self->waiters;
    if (waiters.empty()) {
      self->locked = false;
      return;
    }
    // Ownership passes directly: `locked` stays true, so nobody can slip in
    // between this release and the next waiter's resumption.
    auto it = waiters.begin();
    next = std::move(it->second);
    waiters.erase(it);
  }
  next->complete({}, AsyncLockGuard(std::move(self)));
}

void AsyncLockState::cancel(std::uint64_t ticket) {
  std::unique_ptr<AsyncLockWaiter> w;
  {
    std::lock_guard lk(m);
    auto it = waiters.find(ticket);
    if (it == waiters.end()) return;  // already handed the lock, or already gone
    w = std::move(it->second);
    waiters.erase(it);
  }
  w->complete(boost::asio::error::operation_aborted, AsyncLockGuard());
}

void AsyncLockState::abort_all() {
  std::map<std::uint64_t, std::unique_ptr<AsyncLockWaiter>> gone;
  {
    std::lock_guard lk(m);
    // Empties the queue in one step, so a cancel that comes later finds no ticket.
    gone.swap(waiters);
  }
  for (auto& [ticket, w] : gone) w->complete(boost::asio::error::operation_aborted, AsyncLockGuard());
}

}  // namespace detail

void AsyncLockGuard::release() noexcept {
  // The move leaves state_ null, so a second release() does nothing.
  if (state_) detail::AsyncLockState::release(std::move(state_));
}

// A guard still held keeps the state alive; its later release finds no waiters and only clears the
// flag.
AsyncLock::~AsyncLock() { state_->abort_all(); }

boost::asio::awaitable<AsyncLockGuard> AsyncLock::acquire() {
  // Cannot overtake the queue: while anyone waits, locked is true and this fails.
  if (auto g = try_acquire()) co_return std::move(*g);
  co_return co_await async_acquire(boost::asio::use_awaitable);
}

std::optional<AsyncLockGuard> AsyncLock::try_acquire() {
  std::lock_guard lk(state_->m);
  if (state_->locked) return std::nullopt;
  state_->locked = true;
  return AsyncLockGuard(state_);
}

bool AsyncLock::locked() const {
  std::lock_guard lk(state_->m);
  return state_->locked;
}

std::size_t AsyncLock::waiting() const {
  std::lock_guard lk(state_->m);
  return state_->waiters.size();
}

}  // namespace quorvel
