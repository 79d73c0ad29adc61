// Asio's handler fences are invisible to ThreadSanitizer, and GCC says so.
#pragma GCC diagnostic ignored "-Wtsan"

#include "common/core/async_lock.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <random>
#include <thread>
#include <variant>
#include <vector>

namespace quorvel {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Guard = AsyncLock::Guard;
using boost::system::error_code;

// Completion for co_spawn that fails the test on an escaped exception.
struct Check {
  void operator()(std::exception_ptr e) const {
    if (e) ADD_FAILURE() << "coroutine threw";
  }
};

// Runs `io` until `done()` holds. A fault that strands a waiter fails the test
// here instead of hanging it.
void run_until(asio::io_context& io, const std::function<bool()>& done) {
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Clears the stopped state left by an earlier run that ran out of work; otherwise the loop below
  // would end at once.
  io.restart();
  // Each call waits at most 10 ms, so the time limit is noticed even when no handler becomes
  // ready.
  while (!done() && !io.stopped() && std::chrono::steady_clock::now() < limit)
    io.run_one_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(done()) << "a waiter is stuck";
}

// Posts to the coroutine's own executor and resumes from there, so other ready handlers get a turn
// while the caller keeps what it holds.
asio::awaitable<void> yield_once() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Five coroutines queue behind a held lock. Each pushes i, suspends, then pushes 100 + i, so an
// overlap of two holders would split a pair in the recorded order.
TEST(AsyncLock, ServesWaitersInArrivalOrder) {
  asio::io_context io;
  AsyncLock lock;
  auto holder = lock.try_acquire();
  ASSERT_TRUE(holder);
  std::vector<int> order;
  for (int i = 0; i < 5; ++i) {
    asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
      auto g = co_await lock.acquire();
      order.push_back(i);
      co_await yield_once();  // hold across a suspension
      order.push_back(100 + i);
    }, Check{});
  }
  // Starts the coroutines and lets all five queue, in spawn order, before the release.
  io.poll();
  EXPECT_EQ(lock.waiting(), 5u);

  holder->release();
  EXPECT_TRUE(order.empty());  // the next holder resumes on its executor, not in release()
  EXPECT_FALSE(lock.try_acquire());  // handed over: nobody may slip in before it resumes
  run_until(io, [&] { return order.size() == 10; });
  EXPECT_EQ(order, (std::vector<int>{0, 100, 1, 101, 2, 102, 3, 103, 4, 104}));
  EXPECT_FALSE(lock.locked());
  EXPECT_TRUE(lock.try_acquire());
}

TEST(AsyncLock, TryAcquireAndGuardMoves) {
  AsyncLock a, b;
  auto ga = a.try_acquire();
  ASSERT_TRUE(ga);
  EXPECT_FALSE(a.try_acquire());
  // The optional stays engaged after the move and only its guard becomes empty, so the next check
  // asks the guard and not ga.
  Guard moved(std::move(*ga));
  EXPECT_FALSE(ga->owns_lock());
  EXPECT_TRUE(a.locked());

  Guard gb = std::move(*b.try_acquire());
  moved = std::move(gb);  // lets go of `a`, now holds `b`
  EXPECT_FALSE(a.locked());
  EXPECT_TRUE(b.locked());
  moved.release();
  // The second call finds an empty guard and must not disturb anything.
  moved.release();
  EXPECT_FALSE(b.locked());
  Guard empty;
  EXPECT_FALSE(empty);
}

// With the lock free, the waiter is completed during the initiating call, but completing only
// posts: the lock is already taken while the handler still waits for io.run().
TEST(AsyncLock, AsyncAcquireOfAFreeLockStillCompletesThroughTheExecutor) {
  asio::io_context io;
  AsyncLock lock;
  bool called = false;
  Guard kept;
  lock.async_acquire(asio::bind_executor(io, [&](error_code ec, Guard g) {
    called = true;
    EXPECT_FALSE(ec);
    // Moved out because a guard left in the parameter would free the lock when the handler
    // returns.
    kept = std::move(g);
  }));
  EXPECT_FALSE(called);  // never inside the initiating call
  EXPECT_TRUE(lock.locked());
  io.run();
  EXPECT_TRUE(called);
  EXPECT_TRUE(kept);
}

// The first coroutine races its wait against a 1 ms timer while the lock stays held, so the timer
// must win and the abandoned wait must leave the queue without harm to the second coroutine.
TEST(AsyncLock, TimedOutWaiterLeavesWithoutTheLock) {
  asio::io_context io;
  AsyncLock lock;
  auto holder = lock.try_acquire();
  bool a_done = false, a_timed_out = false, b_got = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
    // Index 0 is the lock and 1 the timer. The operator cancels the losing branch and waits for it
    // to finish, so the queue is already one shorter when this resumes.
    auto r = co_await (lock.acquire() || t.async_wait(asio::use_awaitable));
    a_timed_out = r.index() == 1;
    a_done = true;
  }, Check{});
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto g = co_await lock.acquire();
    b_got = true;
  }, Check{});
  run_until(io, [&] { return a_done; });
  EXPECT_TRUE(a_timed_out);
  EXPECT_EQ(lock.waiting(), 1u);  // only b
  EXPECT_TRUE(lock.locked());

  holder->release();
  run_until(io, [&] { return b_got; });
  EXPECT_FALSE(lock.locked());
  EXPECT_TRUE(lock.try_acquire());
}

// Two waiters queue behind a holder, and only the first has a cancellation slot. Terminal, partial
// and total must abort it and leave the second in line; none must leave both queued, to be served
// in turn.
TEST(AsyncLock, CancellationSlotCancelsOnlyThatWaiter) {
  struct Case {
    asio::cancellation_type type;
    bool cancels;
  } cases[] = {
      {asio::cancellation_type::terminal, true},
      {asio::cancellation_type::partial, true},
      {asio::cancellation_type::total, true},
      {asio::cancellation_type::none, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    asio::io_context io;
    AsyncLock lock;
    auto holder = lock.try_acquire();
    asio::cancellation_signal sig;
    int calls = 0;
    error_code got_ec;
    Guard first, second;
    lock.async_acquire(asio::bind_cancellation_slot(sig.slot(), asio::bind_executor(io, [&](error_code ec, Guard g) {
      ++calls;
      got_ec = ec;
      first = std::move(g);
    })));
    lock.async_acquire(asio::bind_executor(io, [&](error_code, Guard g) { second = std::move(g); }));
    EXPECT_EQ(lock.waiting(), 2u);

    // Runs AsyncLockCancel on this thread; unless the type is none, it takes the waiter off the
    // queue and posts its completion.
    sig.emit(c.type);
    EXPECT_EQ(calls, 0);  // posted, not run inside emit()
    io.poll();
    EXPECT_EQ(calls, c.cancels ? 1 : 0);
    if (c.cancels) {
      EXPECT_EQ(got_ec, asio::error::operation_aborted);
      EXPECT_FALSE(first);
    }
    EXPECT_EQ(lock.waiting(), c.cancels ? 1u : 2u);

    holder->release();
    io.poll();
    if (c.cancels) {
      // With the first waiter gone, the holder's release went straight to the second.
      EXPECT_TRUE(second);
    } else {
      EXPECT_TRUE(first);
      // The second waiter is served only once the first lets go of its guard.
      first.release();
      io.poll();
      EXPECT_TRUE(second);
    }
    second.release();
    EXPECT_FALSE(lock.locked());
    // The slot still holds the old handler, but its ticket is no longer queued, so cancel() finds
    // nothing to complete.
    sig.emit(asio::cancellation_type::terminal);  // stale: the wait is over
    EXPECT_FALSE(lock.locked());
  }
}

// Cancels acquire() as a coroutine: co_spawn passes the signal on to the inner wait, whose error
// code use_awaitable turns into an exception.
TEST(AsyncLock, CancelledAcquireCoroutineThrowsOperationAborted) {
  asio::io_context io;
  AsyncLock lock;
  auto holder = lock.try_acquire();
  asio::cancellation_signal sig;
  std::exception_ptr error;
  bool done = false;
  // When the coroutine throws, co_spawn passes the exception along with a default-constructed
  // Guard, which is empty.
  asio::co_spawn(io, lock.acquire(), asio::bind_cancellation_slot(sig.slot(), [&](std::exception_ptr e, Guard g) {
    error = e;
    done = true;
    EXPECT_FALSE(g);
  }));
  io.poll();
  ASSERT_EQ(lock.waiting(), 1u);
  sig.emit(asio::cancellation_type::terminal);
  io.poll();
  ASSERT_TRUE(done);
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  EXPECT_TRUE(lock.locked());  // still the holder's
}

TEST(AsyncLock, GrantDiscardedByALosingBranchPassesOn) {
  // `a` waits for either lock; `other` frees first, so the grant of `lock` that
  // follows lands on the losing branch and must move on to `b`.
  asio::io_context io;
  AsyncLock lock, other;
  auto holder = lock.try_acquire();
  auto other_holder = other.try_acquire();
  int a_winner = -1;
  bool b_got = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto r = co_await (lock.acquire() || other.acquire());
    a_winner = static_cast<int>(r.index());
  }, Check{});
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto g = co_await lock.acquire();
    b_got = true;
  }, Check{});
  io.poll();
  // One entry is the first coroutine's branch on lock, the other the second coroutine's wait.
  ASSERT_EQ(lock.waiting(), 2u);

  // The order matters. Both completions are posted before the first coroutine runs again: other
  // comes first and wins with index 1, while lock has already been granted to the branch that
  // loses, too late for its cancellation to find the ticket.
  other_holder->release();
  holder->release();
  run_until(io, [&] { return a_winner != -1 && b_got; });
  EXPECT_EQ(a_winner, 1);
  EXPECT_TRUE(b_got);
  EXPECT_FALSE(lock.locked());
  EXPECT_FALSE(other.locked());
}

// Aims a release and a cancel at the same waiter. Whichever takes it out of the map first decides:
// either it gets the lock and later passes it on, or it is aborted and the lock goes to the second
// waiter.
TEST(AsyncLock, HandOverRacingCancelNeverLosesTheLock) {
  enum class Order { release_first, cancel_first, concurrent };
  int granted_first = 0, cancelled_first = 0;
  for (Order order : {Order::release_first, Order::cancel_first, Order::concurrent}) {
    // The two fixed orders have one possible outcome each, so one round is enough; only the race
    // needs repeating.
    const int rounds = order == Order::concurrent ? 2000 : 1;
    for (int round = 0; round < rounds; ++round) {
      asio::io_context io;
      AsyncLock lock;
      Guard holder = std::move(*lock.try_acquire());
      asio::cancellation_signal sig;
      error_code ec1;
      int calls1 = 0, calls2 = 0;
      Guard w1, w2;
      lock.async_acquire(asio::bind_cancellation_slot(sig.slot(), asio::bind_executor(io, [&](error_code ec, Guard g) {
        ++calls1;
        ec1 = ec;
        w1 = std::move(g);
      })));
      lock.async_acquire(asio::bind_executor(io, [&](error_code ec, Guard g) {
        ++calls2;
        EXPECT_FALSE(ec);
        w2 = std::move(g);
      }));

      auto release = [&] { holder.release(); };
      auto cancel = [&] { sig.emit(asio::cancellation_type::terminal); };
      if (order == Order::release_first) {
        // The waiter has left the map by the time the cancel comes, so ec1 stays clear and w1
        // receives the guard.
        release();
        cancel();
      } else if (order == Order::cancel_first) {
        // The first waiter leaves with an error, so the release finds the second at the head of
        // the queue.
        cancel();
        release();
      } else {
        std::thread t1(release), t2(cancel);
        // Joined before poll(), so both operations have posted their completions and the handlers
        // run on this thread alone, which lets the counters be plain ints.
        t1.join();
        t2.join();
      }
      io.poll();  // run() would wait for w2, whose pending wait counts as work
      ASSERT_EQ(calls1, 1);
      // Whatever the outcome, one of w1 and w2 holds the lock by now.
      ASSERT_TRUE(lock.locked());
      if (!ec1) {
        ++granted_first;
        ASSERT_TRUE(w1);
        ASSERT_EQ(calls2, 0);  // exactly one holder
        w1.release();
        io.restart();
        io.poll();
      } else {
        ++cancelled_first;
        ASSERT_FALSE(w1);
      }
      ASSERT_EQ(calls2, 1);
      ASSERT_TRUE(w2);
      w2.release();
      ASSERT_FALSE(lock.locked());
      ASSERT_EQ(lock.waiting(), 0u);
    }
  }
  // The fixed orders add one to each counter, so these checks do not depend on how the threads
  // interleave.
  EXPECT_GE(granted_first, 1);
  EXPECT_GE(cancelled_first, 1);
}

// Eight coroutines make 300 attempts each on four threads, racing the lock against a timer of 0 to
// 59 microseconds. The counter inside holds the number of current holders, so a previous value
// other than 0 means that two overlapped.
TEST(AsyncLock, StressTimeoutsAcrossThreads) {
  asio::io_context io(4);
  AsyncLock lock;
  std::atomic<int> inside{0}, overlaps{0}, acquired{0}, timed_out{0}, finished{0};
  constexpr int kWorkers = 8, kRounds = 300;
  for (int w = 0; w < kWorkers; ++w) {
    // One strand per coroutine: Asio's cancellation slots are not thread-safe.
    asio::co_spawn(asio::make_strand(io), [&, w]() -> asio::awaitable<void> {
      // Seeds run from 1 to 8. The engine turns a seed of 0 into 1, so without the + 1 workers 0
      // and 1 would draw the same numbers.
      std::minstd_rand rng(static_cast<unsigned>(w) + 1);
      auto ex = co_await asio::this_coro::executor;
      for (int i = 0; i < kRounds; ++i) {
        asio::steady_timer t(ex, std::chrono::microseconds(rng() % 60));
        auto r = co_await (lock.acquire() || t.async_wait(asio::use_awaitable));
        if (r.index() == 0) {
          if (inside.fetch_add(1) != 0) ++overlaps;
          // About half the time the lock is held across a suspension, so it may be released on
          // another thread than the one that took it.
          if (rng() % 2) co_await yield_once();
          // Comes before the end of the loop body, where r and its guard are destroyed; the next
          // holder therefore finds 0.
          inside.fetch_sub(1);
          ++acquired;
        } else {
          ++timed_out;
        }
      }
      ++finished;
    }, Check{});
  }
  std::vector<std::thread> threads;
  // Returns early once all work is done; the 60 seconds only bound a stuck run, which the check on
  // finished then reports.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run_for(std::chrono::seconds(60)); });
  for (auto& t : threads) t.join();

  EXPECT_EQ(finished.load(), kWorkers);
  EXPECT_EQ(overlaps.load(), 0);
  // Each attempt ends in exactly one branch, so the two counts add up to 8 * 300 = 2400.
  EXPECT_EQ(acquired.load() + timed_out.load(), kWorkers * kRounds);
  EXPECT_GT(acquired.load(), 0);
  EXPECT_FALSE(lock.locked());
  EXPECT_EQ(lock.waiting(), 0u);
}

TEST(AsyncLock, ReleaseOnAnotherThreadResumesWaiterOnItsOwnExecutor) {
  // Holder on io1, waiter on io2, release on a third thread.
  asio::io_context io1, io2;
  // The work guards keep both run() calls from returning while their contexts are idle, until the
  // resets below.
  auto work1 = asio::make_work_guard(io1);
  auto work2 = asio::make_work_guard(io2);
  std::thread t1([&] { io1.run(); }), t2([&] { io2.run(); });
  AsyncLock lock;

  std::promise<Guard> held;
  asio::co_spawn(io1, [&]() -> asio::awaitable<void> { held.set_value(co_await lock.acquire()); }, Check{});
  // Blocks until the coroutine on io1 has the lock, then owns the guard on this thread.
  Guard g = held.get_future().get();

  std::promise<std::thread::id> resumed_on;
  asio::co_spawn(io2, [&]() -> asio::awaitable<void> {
    auto mine = co_await lock.acquire();
    resumed_on.set_value(std::this_thread::get_id());
  }, Check{});
  while (lock.waiting() == 0) std::this_thread::yield();

  // This thread runs neither context, so a waiter resumed inside release() would report an id
  // other than that of t2, the only thread running io2.
  std::thread([&] { g.release(); }).join();
  auto resumed = resumed_on.get_future();
  if (resumed.wait_for(std::chrono::seconds(10)) == std::future_status::ready) {
    EXPECT_EQ(resumed.get(), t2.get_id());
  } else {
    ADD_FAILURE() << "the waiter never resumed";
    // A waiter still queued counts as work on io2, so without the stops the joins below would
    // hang.
    io1.stop();
    io2.stop();
  }

  work1.reset();
  work2.reset();
  t1.join();
  t2.join();
  // The joins guarantee that the waiting coroutine has finished and its guard has been destroyed.
  EXPECT_FALSE(lock.locked());
}

TEST(AsyncLock, GuardMayOutliveTheLock) {
  Guard g;
  {
    AsyncLock lock;
    // The guard shares the state, so destroying the lock drops one reference and leaves the state
    // to g.
    g = std::move(*lock.try_acquire());
  }
  EXPECT_TRUE(g);
  g.release();  // touches only the shared state (ASan would report a dangling lock)
  EXPECT_FALSE(g);
}

TEST(AsyncLock, DestroyingTheLockAbortsQueuedWaiters) {
  asio::io_context io;
  Guard holder;
  int aborted = 0;
  {
    AsyncLock lock;
    holder = std::move(*lock.try_acquire());
    for (int i = 0; i < 3; ++i) {
      asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        try {
          auto g = co_await lock.acquire();
          ADD_FAILURE() << "got a lock that was destroyed";
        } catch (const boost::system::system_error& e) {
          if (e.code() == asio::error::operation_aborted) ++aborted;
        }
      }, Check{});
    }
    // Lets all three start and queue while the lock exists, since they capture it by reference.
    io.poll();
    ASSERT_EQ(lock.waiting(), 3u);
  }
  run_until(io, [&] { return aborted == 3; });
  // The queue was emptied when the lock was destroyed, so this only clears the flag in the state
  // that holder kept alive.
  holder.release();
}

}  // namespace
}  // namespace quorvel
