/*
 * Works out when the outbox next has something to retry, holds that instant in a timer and runs
 * the retry coroutine when it comes. Arming stores the deadline and starts a detached thread if
 * none is running; the thread takes the deadline, spawns run_retry_task on the shared executor and
 * blocks until it finishes or shutdown begins. Arms, disarms, the stop and the thread meet in
 * ctx.timer under its mutex. An accepted arm, a disarm and a stop each raise the generation, so a
 * run taken earlier can tell that it has been overtaken.
 */
#include "runtime/outbox/retry.hpp"

#include <pthread.h>

#include <boost/asio/co_spawn.hpp>

#include <algorithm>
#include <iostream>
#include <limits>

#include "runtime/outbox/outbox_rows.hpp"
#include "runtime/outbox/reconciliation.hpp"

namespace quorvel::outbox {
namespace {

struct ThreadStart {
  std::shared_ptr<RetryContext> ctx;
};

void* thread_entry(void* arg) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  pthread_setname_np(pthread_self(), "qv-rt-retry");  // "quorvel-runtime-retry" is longer than Linux allows
  retry_thread_main(std::move(start->ctx));
  return nullptr;
}

}  // namespace


// With no deadline left, the sleeping thread wakes and ends. A run already taken finds the
// generation moved and skips its work, unless it is past that check.
void disarm_retry_timer(RetryContext& ctx) {
  std::lock_guard g(ctx.timer.m);
  ++ctx.timer.generation;
  ctx.timer.deadline.reset();
  ctx.timer.cv.notify_one();
}

bool retry_generation_unchanged(RetryContext& ctx, std::uint64_t generation) {
  std::lock_guard g(ctx.timer.m);
  return ctx.timer.generation == generation;
}

Result<void> arm_retry_timer(const std::shared_ptr<RetryContext>& ctx, std::int64_t deadline) {
  bool was_running;
  {
    std::lock_guard g(ctx->timer.m);
    if (ctx->timer.stopping) return {};
    ++ctx->timer.generation;
    ctx->timer.deadline = deadline;
    was_running = ctx->timer.thread_running;
    // Claimed in the same hold of the mutex that read it, so of two concurrent arms just one goes
    // on to create the thread.
    ctx->timer.thread_running = true;
    ctx->timer.cv.notify_one();
  }
  if (was_running) return {};
  bool started = !ctx->may_spawn || ctx->may_spawn();
  if (started) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kRetryThreadStack);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // On success the new thread owns this and frees it through the unique_ptr in thread_entry; on
    // failure thread_entry has not run, so it is deleted here.
    auto* start = new ThreadStart{ctx};
    pthread_t thread;
    started = pthread_create(&thread, &attr, thread_entry, start) == 0;
    pthread_attr_destroy(&attr);
    if (!started) delete start;
  }
  if (started) return {};
  // No thread exists, whatever arm came meanwhile (it saw one "running" and
  // started none): the flag must say so, or no later arm would start one.
  std::lock_guard g(ctx->timer.m);
  ctx->timer.thread_running = false;
  // Releases a stop_retry_thread that saw the claimed flag and is waiting for it to fall.
  ctx->timer.ended.notify_all();
  return fail("RUNTIME_RETRY_SPAWN_FAILED");
}

Result<std::optional<std::int64_t>> next_retry_wakeup(const store::EncryptedStore& store, std::int64_t now,
                                                      const RetryWakeupInputs& in) {
  using Due = std::optional<std::int64_t>;
  if (!in.delivery_ready || in.session_blocked) return Due();
  now = std::max<std::int64_t>(now, 0);
  Due candidate;
  if (in.earliest_debt) {
    auto debt = in.earliest_debt();
    if (!debt) return std::move(debt).error();
    candidate = *debt;
  }
  // Rows that cannot move are not due, or the timer would spin at the floor;
  // the acknowledgement that frees room schedules again.
  const std::int64_t token_at = saturating_add_ms(now, in.send_token_wait_ms ? in.send_token_wait_ms() : 0);
  auto row = store::run_store_operation(store, [&](store::Connection& c, const SecretBytes&) -> Result<Due> {
    auto events = count_reconciliation_events(c);
    if (!events) return fail("OUTBOX_RETRY_DUE_QUERY_FAILED", events.error().text);
    const bool events_full = *events >= static_cast<std::int64_t>(kReconciliationEventCap);
    auto due = earliest_retry_rows(c, now);
    if (!due) return std::move(due).error();
    Due earliest;
    if (!events_full) earliest = due->answers;
    if (due->sends) {
      // A send due at 0, with now at 1,000,000 and a token wait of 2000, counts as due at
      // 1,002,000.
      const std::int64_t send = std::max(*due->sends, token_at);
      earliest = earliest ? std::min(*earliest, send) : send;
    }
    return earliest;
  });
  if (!row) return std::move(row).error();
  if (*row && (!candidate || **row < *candidate)) candidate = **row;
  if (!candidate) return Due();
  // Overdue work lands on the floor: a row due at 0 with now at 1,000,000 gives 1,000,250, while a
  // debt at 1,003,000 keeps its time.
  return Due(std::max(*candidate, saturating_add_ms(now, kRetryFloorMs)));
}

boost::asio::awaitable<Result<void>> run_retry_task(std::shared_ptr<RetryContext> ctx, std::uint64_t generation) {
  // Taken before the lock pointer or the other callbacks are used, as the owner keeps them alive.
  // Declared ahead of the lock guard, it is also destroyed after it.
  std::shared_ptr<void> owner;
  if (ctx->pin) {
    owner = ctx->pin();
    if (!owner) co_return Result<void>{};
  }
  AsyncLockGuard exchange;
  if (ctx->exchange_lock) exchange = co_await ctx->exchange_lock->acquire();
  // Checked after the wait for the lock, because an arm or disarm made during that wait makes this
  // run stale.
  if (!retry_generation_unchanged(*ctx, generation)) co_return Result<void>{};
  if (ctx->session_blocked() || !ctx->delivery_ready()) co_return Result<void>{};
  if (!ctx->retry_work) co_return Result<void>{};
  auto work = ctx->retry_work();
  co_return co_await std::move(work);
}

void retry_thread_main(std::shared_ptr<RetryContext> ctx) {
  // Called with the mutex held, in the same hold that found a reason to leave. A later arm then
  // finds the flag down and starts a new thread instead of relying on this one.
  auto leave = [&](std::unique_lock<std::mutex>&) {
    ctx->timer.thread_running = false;
    ctx->timer.ended.notify_all();
  };
  for (;;) {
    std::uint64_t generation;
    boost::asio::any_io_executor executor;
    {
      std::unique_lock lock(ctx->timer.m);
      for (;;) {
        if (!ctx->timer.deadline || ctx->timer.stopping) {
          leave(lock);
          return;
        }
        const std::int64_t now = ctx->clock().now_ms();
        if (now >= *ctx->timer.deadline) {
          // Cleared so that a deadline found on a later pass is a new arm; the generation read
          // with it identifies this run.
          ctx->timer.deadline.reset();
          generation = ctx->timer.generation;
          executor = ctx->executor;  // bound under this mutex
          break;
        }
        // A far deadline (saturated sums reach INT64_MAX) would overflow the
        // clock's nanoseconds: wait in bounded steps and look again.
        const std::int64_t wait_ms = std::min<std::int64_t>(*ctx->timer.deadline - now, 60'000);
        ctx->timer.cv.wait_for(lock, std::chrono::milliseconds(wait_ms));
      }
    }
    // The run goes to the shared executor; this thread only waits for it
    // (never an executor thread), and stops waiting at shutdown.
    struct Done {
      bool done = false;
      Result<void> outcome = Result<void>{};
    };
    // Shared with the completion handler, which may run after this thread has left at shutdown.
    auto done = std::make_shared<Done>();
    if (!executor) {
      done->done = true;
      done->outcome = fail("RUNTIME_RETRY_EXECUTOR_MISSING");
    } else {
      try {
        boost::asio::co_spawn(executor, run_retry_task(ctx, generation),
                              [ctx, done](std::exception_ptr e, Result<void> r) {
                                std::lock_guard g(ctx->timer.m);
                                done->done = true;
                                done->outcome = std::move(r);
                                if (e) {
                                  try {
                                    std::rethrow_exception(e);
                                  } catch (const std::exception& x) {
                                    done->outcome = fail("RUNTIME_RETRY_TASK_FAILED", x.what());
                                  } catch (...) {
                                    done->outcome = fail("RUNTIME_RETRY_TASK_FAILED");
                                  }
                                }
                                ctx->timer.cv.notify_all();
                              });
      } catch (const std::exception& e) {
        done->done = true;
        done->outcome = fail("RUNTIME_RETRY_TASK_FAILED", e.what());
      }
    }
    Result<void> outcome = Result<void>{};
    {
      std::unique_lock lock(ctx->timer.m);
      // Arms notify this condition too, hence the predicate; their deadline is picked up on the
      // next pass of the outer loop.
      ctx->timer.cv.wait(lock, [&] { return done->done || ctx->timer.stopping; });
      if (!done->done) {
        leave(lock);
        return;
      }
      outcome = std::move(done->outcome);
    }
    // If an arm or disarm is seen to have come since the run was taken, that newer decision
    // stands. Otherwise the re-arm starts no second thread, as thread_running is still set.
    if (!outcome && retry_generation_unchanged(*ctx, generation)) {
      std::cerr << "quorvel-runtime-retry: " << outcome.error().text << "\n";
      (void)arm_retry_timer(ctx, saturating_add_ms(ctx->clock().now_ms(), kRetryAfterFailureMs));
    }
  }
}

// Must not be called on the retry thread, which would then wait for itself. The wait releases the
// mutex, so the thread can take it to leave.
void stop_retry_thread(RetryContext& ctx) {
  std::unique_lock lock(ctx.timer.m);
  ctx.timer.stopping = true;
  ++ctx.timer.generation;
  ctx.timer.deadline.reset();
  ctx.timer.cv.notify_all();
  ctx.timer.ended.wait(lock, [&] { return !ctx.timer.thread_running; });
}

}  // namespace quorvel::outbox
