#pragma once
// A mutex that refuses further use once a holder has left it by an exception:
// whatever it guards may be half-updated, so later callers get an error code
// instead of a silently inconsistent state.
#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "common/core/result.hpp"

namespace quorvel {

class PoisonableMutex {
 public:
  // Holds the mutex until destroyed or unlock()ed. Destroyed while an exception
  // that started after the guard was taken is propagating, it poisons the mutex.
  class [[nodiscard]] Guard {
   public:
    Guard(Guard&& o) noexcept : m_(o.m_), exceptions_(o.exceptions_) { o.m_ = nullptr; }
    Guard& operator=(Guard&& o) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();

    // Releases now as a normal exit (never poisons). No effect when not holding.
    void unlock() noexcept;
    bool owns_lock() const noexcept { return m_ != nullptr; }

   private:
    friend class PoisonableMutex;
    explicit Guard(PoisonableMutex& m) noexcept;
    void release(bool poison) noexcept;

    PoisonableMutex* m_;
    int exceptions_;  // std::uncaught_exceptions() when the lock was taken
  };

  explicit PoisonableMutex(std::string poisoned_code) : code_(std::move(poisoned_code)) {}
  PoisonableMutex(const PoisonableMutex&) = delete;
  PoisonableMutex& operator=(const PoisonableMutex&) = delete;

  // Blocks until free; Error(poisoned_code) once poisoned (also for a caller
  // that was already waiting when the holder poisoned it). Not reentrant.
  Result<Guard> lock();
  // nullopt while another holder has it; Error(poisoned_code) once poisoned.
  Result<std::optional<Guard>> try_lock();

  bool poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }
  const std::string& poisoned_code() const noexcept { return code_; }

 private:
  std::mutex m_;
  std::atomic<bool> poisoned_{false};
  const std::string code_;
};

}  // namespace quorvel
