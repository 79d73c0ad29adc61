/*
 * Tests the deadline calculation against a table of debts and rows, and the retry thread through
 * its life: a due run, a failed run, a failed start, concurrent arms and the stop. Fixture wires a
 * RetryContext to a test store, a one-thread executor and flags that the callbacks read, so a test
 * steers a run by setting them. Runs happen on other threads, so tests poll in one-millisecond
 * sleeps up to a limit and then assert.
 */
#include "runtime/outbox/retry.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <thread>

#include "runtime/outbox/outbox.hpp"
#include "runtime/outbox/outbox_test_support.hpp"

namespace quorvel::outbox {
namespace {

namespace asio = boost::asio;
using testing::TestStore;

// Member order matters: the thread starts last, when io and the work guard exist. The guard keeps
// run() from returning while no handler is queued.
struct Executor {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  // stop() makes run() return without draining the queue. The join must come before the thread
  // member is destroyed, or the process terminates.
  ~Executor() {
    work.reset();
    io.stop();
    thread.join();
  }
};

// The callbacks capture this and ctx holds raw pointers to members, so the retry thread must be
// gone before the members are destroyed. No pin is set here, so runs go ahead without an owner
// check.
struct Fixture {
  TestStore t;
  Executor ex;
  AsyncLock exchange;
  std::atomic<bool> ready{true}, blocked{false};
  std::optional<std::int64_t> debt;
  std::atomic<int> runs{0};
  std::atomic<bool> fail_runs{false};
  std::shared_ptr<RetryContext> ctx = std::make_shared<RetryContext>();
  Fixture() {
    ctx->store = &t.store;
    ctx->executor = ex.io.get_executor();
    ctx->exchange_lock = &exchange;
    ctx->delivery_ready = [this] { return ready.load(); };
    ctx->session_blocked = [this] { return blocked.load(); };
    ctx->retry_work = [this]() -> asio::awaitable<Result<void>> {
      ++runs;
      if (fail_runs) co_return fail("EMIT_FAILED");
      co_return Result<void>{};
    };
  }
  ~Fixture() {
    // Unless it was stopped, the thread waits for its run to complete before leaving, so waiting
    // for the thread covers the run as well.
    disarm_retry_timer(*ctx);
    wait_thread_gone();
  }
  std::optional<std::int64_t> deadline() {
    std::lock_guard g(ctx->timer.m);
    return ctx->timer.deadline;
  }
  bool thread_running() {
    std::lock_guard g(ctx->timer.m);
    return ctx->timer.thread_running;
  }
  void wait_thread_gone() {
    for (int i = 0; i < 2000 && thread_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // An expired row gets expires_at 5, long past for the wake-up table's now of 1,000,000. The
  // static counter keeps ids distinct.
  void add_row(std::int64_t next_retry_at, bool quarantined = false, bool expired = false,
               std::string_view kind = "ui_command") {
    static int n = 0;
    auto id = "r" + std::to_string(++n);
    t.exec("INSERT INTO pending_intents (id, request_id, intent, encrypted_payload, created_at, expires_at, next_retry_at, "
           "quarantined, priority, kind) VALUES ('" + id + "', '" + id + "', 'put:x', x'00', 1, " +
           (expired ? "5" : "NULL") + ", " + std::to_string(next_retry_at) + ", " + (quarantined ? "1" : "0") +
           ", 'normal', '" + std::string(kind) + "')");
  }
  // What the runtime's wake-up reads of the page, the session, the debts and the budget.
  std::int64_t token_wait = 0;
  RetryWakeupInputs inputs() {
    RetryWakeupInputs in;
    in.delivery_ready = ready.load();
    in.session_blocked = blocked.load();
    in.earliest_debt = [this]() -> Result<std::optional<std::int64_t>> { return debt; };
    in.send_token_wait_ms = [this] { return token_wait; };
    return in;
  }
};

// The wake-up the runtime arms its retry timer with.
TEST(RetryWakeupConformance, DeadlineFromDebtsAndRows) {
  const std::int64_t now = 1'000'000;
  struct Case {
    const char* name;
    std::function<void(Fixture&)> setup;
    std::optional<std::int64_t> deadline;
  };
  // A row due at 0 is overdue and lands on the 250 ms floor. Answers drop out at 512 events but
  // not at 511, while a debt still counts with the table full.
  const Case cases[] = {
      {"nothing", [](Fixture&) {}, std::nullopt},
      {"fresh row", [](Fixture& f) { f.add_row(0); }, now + 250},
      {"debt first", [](Fixture& f) { f.debt = now + 3000; f.add_row(now + 10'000); }, now + 3000},
      {"row first", [](Fixture& f) { f.debt = now + 3000; f.add_row(now + 1000); }, now + 1000},
      {"only expired and quarantined", [](Fixture& f) { f.add_row(0, true); f.add_row(0, false, true); }, std::nullopt},
      {"not ready", [](Fixture& f) { f.add_row(0); f.ready = false; }, std::nullopt},
      {"blocked", [](Fixture& f) { f.add_row(0); f.blocked = true; }, std::nullopt},
      {"answer while the event table is full", [](Fixture& f) { f.add_row(0); f.t.fill_events(512); }, std::nullopt},
      {"answer with one slot left", [](Fixture& f) { f.add_row(0); f.t.fill_events(511); }, now + 250},
      {"send before the budget's next token",
       [](Fixture& f) { f.add_row(0, false, false, "runtime_event"); f.token_wait = 2000; }, now + 2000},
      {"send with a token", [](Fixture& f) { f.add_row(0, false, false, "runtime_event"); }, now + 250},
      {"debt behind a full table", [](Fixture& f) { f.add_row(0); f.t.fill_events(512); f.debt = now + 900; }, now + 900},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.t.clock.set_now_ms(now);
    f.debt.reset();
    c.setup(f);
    auto at = next_retry_wakeup(f.t.store, now, f.inputs());
    ASSERT_TRUE(at) << c.name << ": " << at.error().text;
    EXPECT_EQ(*at, c.deadline) << c.name;
  }
  // The plain sum would pass the largest value by 240, so it is held at that value instead of
  // overflowing.
  EXPECT_EQ(saturating_add_ms(std::numeric_limits<std::int64_t>::max() - 10, 250), std::numeric_limits<std::int64_t>::max());
}

TEST(RetryThread, RunsDueWorkThenEndsWhenNothingIsArmed) {
  Fixture f;
  ASSERT_TRUE(arm_retry_timer(f.ctx, 0));
  for (int i = 0; i < 2000 && f.runs == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(f.runs.load(), 1);
  f.wait_thread_gone();
  EXPECT_FALSE(f.thread_running());
  EXPECT_FALSE(f.deadline());
}

TEST(RetryThread, FailedRunIsRearmedFifteenSecondsLater) {
  Fixture f;
  f.fail_runs = true;
  ASSERT_TRUE(arm_retry_timer(f.ctx, 0));
  // The deadline goes from 0 to none to the re-armed value. The first two both read as 0 here, so
  // the loop ends at the re-arm.
  for (int i = 0; i < 2000 && f.deadline().value_or(0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(f.deadline(), f.t.clock.now_ms() + 15'000);
  EXPECT_TRUE(f.thread_running());
}

TEST(RetryThread, SpawnFailureKeepsTheDeadlineForTheNextArm) {
  Fixture f;
  f.ctx->may_spawn = [] { return false; };
  EXPECT_EQ(arm_retry_timer(f.ctx, 5).error().text, "RUNTIME_RETRY_SPAWN_FAILED");
  EXPECT_EQ(f.deadline(), 5);
  EXPECT_FALSE(f.thread_running());
}

TEST(RetryThread, RunSkipsWorkWhenTheGenerationMoved) {
  Fixture f;
  // Driven on a local io_context without a retry thread, so the disarm is certain to fall between
  // reading the generation and the run.
  asio::io_context io;
  std::uint64_t gen;
  {
    std::lock_guard g(f.ctx->timer.m);
    gen = f.ctx->timer.generation;
  }
  disarm_retry_timer(*f.ctx);
  auto fut = asio::co_spawn(io, run_retry_task(f.ctx, gen), asio::use_future);
  io.run();
  // Skipping a stale run is a success, not an error.
  EXPECT_TRUE(fut.get());
  EXPECT_EQ(f.runs.load(), 0);
}

// Many arms and disarms from several threads while the retry thread comes
// and goes: at most one thread, and a disarm always ends it (TSan target).
TEST(RetryThread, ConcurrentArmsAndDisarms) {
  Fixture f;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&f, t] {
      for (int i = 0; i < 200; ++i) {
        // Thread 0 disarms at i = 0, arms a deadline due at once at i = 1 and a far one at i = 2;
        // t shifts this pattern from thread to thread.
        if ((i + t) % 3 == 0)
          disarm_retry_timer(*f.ctx);
        else
          (void)arm_retry_timer(f.ctx, (i % 2) ? 0 : std::numeric_limits<std::int64_t>::max());
      }
    });
  for (auto& th : threads) th.join();
  disarm_retry_timer(*f.ctx);
  f.wait_thread_gone();
  EXPECT_FALSE(f.thread_running());
}

TEST(RetryThread, StopEndsTheThreadForGood) {
  Fixture f;
  ASSERT_TRUE(arm_retry_timer(f.ctx, std::numeric_limits<std::int64_t>::max()));
  // Needs no polling, because the flag is set before the arm returns.
  EXPECT_TRUE(f.thread_running());
  stop_retry_thread(*f.ctx);
  EXPECT_FALSE(f.thread_running());
  // An arm after the stop reports success and changes nothing, the deadline included.
  ASSERT_TRUE(arm_retry_timer(f.ctx, 0));
  EXPECT_FALSE(f.thread_running()) << "no thread starts after the stop";
  EXPECT_FALSE(f.deadline());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(f.runs.load(), 0);
}

// A run taken but never served (its executor no longer runs) does not hold
// the shutdown; when it runs after all, its owner is gone and it does nothing.
TEST(RetryThread, StopDoesNotWaitForARunItsExecutorNeverServes) {
  Fixture f;
  auto stalled = std::make_unique<asio::io_context>();
  // Replaced before the first arm, while no retry thread can be reading it.
  f.ctx->executor = stalled->get_executor();
  auto owner = std::make_shared<int>(1);
  std::weak_ptr<int> weak = owner;
  // Holds the owner weakly, or the pin itself would keep it alive past the reset below.
  f.ctx->pin = [weak]() -> std::shared_ptr<void> { return weak.lock(); };
  ASSERT_TRUE(arm_retry_timer(f.ctx, 0));
  for (int i = 0; i < 2000 && f.deadline(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_FALSE(f.deadline()) << "the thread took the deadline";
  stop_retry_thread(*f.ctx);
  EXPECT_FALSE(f.thread_running());
  // The stop has moved the generation as well, but run_retry_task asks the pin first and ends
  // there.
  owner.reset();
  stalled->run();  // the abandoned run finds no owner
  EXPECT_EQ(f.runs.load(), 0);
}

}  // namespace
}  // namespace quorvel::outbox
