/*
 * Exercises PoisonableMutex from one and several threads: which ways of leaving a locked region
 * poison it, how guards move, and what waiters are told. The two helpers do most of the checking.
 * free_elsewhere probes the lock from a fresh thread, and expect_poisoned checks that both ways of
 * locking answer the error text the mutex was built with. A lock attempt has two layers of
 * outcome: the result is an error once the mutex is poisoned, while a try_lock that merely finds
 * it busy succeeds with an empty optional.
 */
#include "common/core/locks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quorvel {
namespace {

constexpr const char* kCode = "SQLCIPHER_LOCK_POISONED";

// Whether another thread could take the mutex right now.
bool free_elsewhere(PoisonableMutex& m) {
  // Asked from a new thread because the caller may itself hold m. A guard won here dies with the
  // lambda, before get() returns, so the probe leaves the mutex as it found it. False means either
  // held or poisoned.
  return std::async(std::launch::async, [&] {
           auto r = m.try_lock();
           return r.ok() && r->has_value();
         }).get();
}

void expect_poisoned(PoisonableMutex& m) {
  EXPECT_TRUE(m.poisoned());
  auto r = m.lock();
  // Stops before error() is read on a success. ASSERT leaves only this helper; the calling test
  // goes on.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, kCode);
  auto t = m.try_lock();
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().text, kCode);
}

TEST(PoisonableMutex, HolderLeftByExceptionPoisons) {
  PoisonableMutex m(kCode);
  try {
    auto g = m.lock();
    ASSERT_TRUE(g.ok());
    // g is destroyed by the unwinding, before the catch body runs.
    throw std::runtime_error("half-way through an update");
  } catch (const std::runtime_error&) {
  }
  expect_poisoned(m);
  EXPECT_FALSE(free_elsewhere(m));  // poisoned answers an error, never a guard
}

TEST(PoisonableMutex, GuardMovedOutAndThenUnwoundPoisons) {
  PoisonableMutex m(kCode);
  auto take = [&] {
    auto r = m.lock();
    // Leaves an empty guard in r, which dies normally as the lambda returns. That must neither
    // unlock nor poison, because ownership now lies with the guard handed out.
    return std::move(r.value());
  };
  try {
    PoisonableMutex::Guard g = take();
    throw 1;
  } catch (int) {
  }
  expect_poisoned(m);
}

// Takes and drops the lock from a destructor that runs while another exception
// unwinds: that exception started before the guard, so it is no reason to poison.
struct LocksInDestructor {
  PoisonableMutex& m;
  bool ok = false;
  ~LocksInDestructor() {
    // One exception is in flight both when this guard is taken and when it dies. Poisoning on any
    // exception in flight would be wrong here; only one begun during the guard's life counts.
    auto g = m.lock();
    ok = g.ok();
  }
};

TEST(PoisonableMutex, OrdinaryExitsDoNotPoison) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas capture nothing and get the mutex as an argument.
    // An ASSERT inside one ends just that lambda, and the checks in the loop still run.
    void (*run)(PoisonableMutex&);
  } cases[] = {
      {"normal scope exit", [](PoisonableMutex& m) { auto g = m.lock(); ASSERT_TRUE(g.ok()); }},
      {"exception caught inside the region",
       [](PoisonableMutex& m) {
         auto g = m.lock();
         ASSERT_TRUE(g.ok());
         try {
           throw std::runtime_error("handled");
         } catch (const std::runtime_error&) {
         }
       }},
      {"unlock before the throw",
       [](PoisonableMutex& m) {
         try {
           auto g = m.lock();
           // The throw still destroys g while unwinding, but it no longer owns the lock.
           g->unlock();
           throw 1;
         } catch (int) {
         }
       }},
      {"guard used during someone else's unwinding",
       [](PoisonableMutex& m) {
         try {
           LocksInDestructor l{m};
           throw 1;
         } catch (int) {
         }
       }},
      {"try_lock scope exit",
       [](PoisonableMutex& m) {
         auto g = m.try_lock();
         ASSERT_TRUE(g.ok() && g->has_value());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new mutex per case, so poison from one cannot fail the next.
    PoisonableMutex m(kCode);
    c.run(m);
    EXPECT_FALSE(m.poisoned());
    EXPECT_TRUE(free_elsewhere(m));
    EXPECT_TRUE(m.lock().ok());
  }
}

TEST(PoisonableMutex, GuardMoves) {
  PoisonableMutex a(kCode), b(kCode);
  auto ga = a.lock();
  auto gb = b.lock();
  ASSERT_TRUE(ga.ok() && gb.ok());
  // ga stays ok() after this: the result still holds a guard, but one that owns nothing.
  PoisonableMutex::Guard moved(std::move(*ga));
  EXPECT_FALSE(ga->owns_lock());
  EXPECT_TRUE(moved.owns_lock());
  EXPECT_FALSE(free_elsewhere(a));

  moved = std::move(*gb);  // lets go of `a`, now holds `b`
  EXPECT_TRUE(free_elsewhere(a));
  EXPECT_FALSE(free_elsewhere(b));
  moved.unlock();
  // A second unlock does nothing, and neither do the three guards when they die at the end of the
  // test.
  moved.unlock();
  EXPECT_TRUE(free_elsewhere(b));
  EXPECT_FALSE(a.poisoned() || b.poisoned());
}

TEST(PoisonableMutex, TryLockWhileHeldElsewhere) {
  PoisonableMutex m(kCode);
  auto g = m.lock();
  ASSERT_TRUE(g.ok());
  // get() waits for the probe, so g is certainly held while the other thread tries.
  auto other = std::async(std::launch::async, [&] {
                 auto r = m.try_lock();
                 return r.ok() && !r->has_value();
               }).get();
  EXPECT_TRUE(other);
}

TEST(PoisonableMutex, WaiterBlockedDuringPoisoningGetsTheError) {
  PoisonableMutex m(kCode);
  std::promise<void> holding;
  std::thread holder([&] {
    try {
      auto g = m.lock();
      // Signalled only once the lock is held; otherwise the main thread could lock first and get a
      // guard instead of the error.
      holding.set_value();
      // Gives the main thread time to block. If it comes later still, it finds the mutex already
      // poisoned and the outcome is the same.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      throw 1;
    } catch (int) {
    }
  });
  holding.get_future().wait();
  auto r = m.lock();  // usually blocks until the holder unwinds
  // Joined before the first ASSERT, whose early return would destroy a joinable thread and
  // terminate the program.
  holder.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, kCode);
}

TEST(PoisonableMutex, ExcludesConcurrentHolders) {
  PoisonableMutex m(kCode);
  long counter = 0;  // plain: the mutex alone makes this safe
  constexpr int kThreads = 8, kRounds = 20'000;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // About a third of the rounds use try_lock, shifted by thread: t = 0 takes rounds 0, 3, 6
        // and t = 1 takes rounds 2, 5, 8.
        if ((i + t) % 3 == 0) {
          auto g = m.try_lock();
          if (!g.ok()) { ++failures; continue; }
          if (!g->has_value()) { --i; continue; }  // busy: this round again
          ++counter;
        } else {
          auto g = m.lock();
          if (!g.ok()) { ++failures; continue; }
          ++counter;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // 8 threads times 20,000 rounds is 160,000. Busy rounds are repeated, so a smaller sum means
  // lost updates or counted failures.
  EXPECT_EQ(counter, long{kThreads} * kRounds);
  EXPECT_FALSE(m.poisoned());
}

}  // namespace
}  // namespace quorvel
