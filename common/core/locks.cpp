/*
 * Hands out a mutex through guards and closes it for good once an exception unwinds one. Moving a
 * guard clears its source, so a lock is released once. Both ways in check the flag before and
 * after taking the mutex.
 */
#include "common/core/locks.hpp"

#include <exception>

namespace quorvel {

PoisonableMutex::Guard::Guard(PoisonableMutex& m) noexcept
    : m_(&m), exceptions_(std::uncaught_exceptions()) {}

PoisonableMutex::Guard& PoisonableMutex::Guard::operator=(Guard&& o) noexcept {
  if (this != &o) {
    release(false);
    m_ = o.m_;
    exceptions_ = o.exceptions_;
    o.m_ = nullptr;
  }
  return *this;
}

PoisonableMutex::Guard::~Guard() {
  // More exceptions in flight than when the lock was taken: the holder is being
  // unwound out of the guarded region.
  release(std::uncaught_exceptions() > exceptions_);
}

void PoisonableMutex::Guard::unlock() noexcept { release(false); }

void PoisonableMutex::Guard::release(bool poison) noexcept {
  if (m_ == nullptr) return;
  // Set while the mutex is still held, so whoever gets it next sees the flag in the second check
  // and backs out.
  if (poison) m_->poisoned_.store(true, std::memory_order_release);
  m_->m_.unlock();
  m_ = nullptr;
}

Result<PoisonableMutex::Guard> PoisonableMutex::lock() {
  if (poisoned()) return fail(code_);
  m_.lock();
  if (poisoned()) {
    m_.unlock();
    return fail(code_);
  }
  return Guard(*this);
}

Result<std::optional<PoisonableMutex::Guard>> PoisonableMutex::try_lock() {
  if (poisoned()) return fail(code_);
  if (!m_.try_lock()) return std::optional<Guard>();
  if (poisoned()) {
    m_.unlock();
    return fail(code_);
  }
  return std::optional<Guard>(Guard(*this));
}

}  // namespace quorvel
