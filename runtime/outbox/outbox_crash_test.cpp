// Kills the process (SIGKILL) at random points while it queues and drains a
// few hundred "put:" commands against a scripted service, restarts it until
// everything is delivered, and checks that every command was delivered with
// one key, settled exactly once, and that no row was lost.
// QUORVEL_OUTBOX_CRASH_TRIALS=200 runs the stress mode.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "runtime/outbox/outbox.hpp"
#include "runtime/store/platform_kek.hpp"
#include "runtime/store/testing/store_testing.hpp"

namespace quorvel::outbox {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Commands are cmd-0 to cmd-199. Each leaves a queued and a settled event, 400 in all, which stays
// under the 512 stored events at which queuing is refused.
constexpr int kCommands = 200;

// Writes the line and syncs it before returning, so a record is on disk before the caller takes
// its next step. It runs in the forked child, hence _exit(3) instead of a gtest assertion; the
// parent sees the non-zero status and fails the trial.
void append_line(const fs::path& p, const std::string& line) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd < 0) _exit(3);
  std::string l = line + "\n";
  if (::write(fd, l.data(), l.size()) != static_cast<ssize_t>(l.size()) || ::fsync(fd) != 0) _exit(3);
  ::close(fd);
}

// A file that does not exist yet yields an empty list, which is what the first run of a trial
// sees.
std::vector<std::string> lines(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) out.push_back(l);
  return out;
}

// The service records each delivery durably before it answers. The first
// attempt of every row fails as an outage (a failed-delivery record), and
// every seventh command is rejected (a rollback).
class LoggingService final : public OutboxSender {
 public:
  // Reloading the failed ids carries the "first attempt fails" rule across restarts: a row fails
  // once per trial, not once per process, so restarted runs still make progress.
  explicit LoggingService(fs::path dir) : log_(dir / "delivered.log"), failed_(dir / "failed.log") {
    for (const auto& l : lines(failed_)) failed_once_.insert(l);
  }
  asio::awaitable<Result<CommandExchange>> send_stream_command(std::string, Json params, OutboxCorrelation c,
                                                               bool) override {
    if (!failed_once_.count(c.outbox_id)) {
      append_line(failed_, c.outbox_id);
      failed_once_.insert(c.outbox_id);
      co_return fail("STREAM_TRANSPORT_DOWN");
    }
    // Logged before the answer is returned. A kill between the two leaves the row pending and the
    // next run delivers it again, so the same line can appear twice; the test allows for that by
    // collecting ids in a set.
    append_line(log_, c.request_id + " " + c.outbox_id);
    CommandExchange x;
    // Multiples of seven are rejected: n = 0, 7, ... 196, which is 29 of the 200 commands.
    x.answer = *parse_json(params.value("n", 0) % 7 == 0 ? R"({"ok":false,"authoritative":true,"error":{"code":"NO"}})"
                                                         : R"({"ok":true,"authoritative":true})");
    co_return x;
  }

 private:
  fs::path log_, failed_;
  std::set<std::string> failed_once_;
};

// One run of the "runtime": queue what is not yet queued, drain until empty.
[[noreturn]] void child(const fs::path& dir) {
  store::EncryptedStore store(dir / "data", store::testing::fixed_kek(0x33));
  LoggingService service(dir);
  OutboxRuntime rt(store, service);
  std::set<std::string> known;
  // A command counts as queued if it is in the delivery log or still has a pending row. Both are
  // needed: a settled row is gone from the table, and an undelivered one is not in the log yet.
  for (const auto& l : lines(dir / "delivered.log")) known.insert(l.substr(0, l.find(' ')));
  auto pending = store::run_store_operation(store, [&](store::Connection& c, const SecretBytes&) -> Result<void> {
    auto st = store::Statement::prepare(c, "SELECT request_id FROM pending_intents");
    if (!st) return std::move(st).error();
    for (;;) {
      auto row = st->step();
      // A failed step is an error, while a successful step holding false is the normal end of the
      // rows.
      if (!row) return std::move(row).error();
      if (!*row) return {};
      known.insert(st->column_text(0));
    }
  });
  if (!pending) _exit(4);
  for (int i = 0; i < kCommands; ++i) {
    const std::string rid = "cmd-" + std::to_string(i);
    if (known.count(rid)) continue;
    Json params = Json::object();
    params["request_id"] = rid;
    params["n"] = i;
    if (!enqueue_outbox_command(rt, "put:item/value", params)) _exit(5);
  }
  // Each round takes a new io_context because run() leaves the old one stopped. With the 20 ms
  // pause, 1000 rounds give the back-offs at least 20 seconds to run out.
  for (int round = 0; round < 1000; ++round) {
    asio::io_context io;
    auto f = asio::co_spawn(io, drain_outbox(rt), asio::use_future);
    io.run();
    (void)f.get();
    // Rows waiting out a back-off are not due, so "all delivered" alone does not mean empty.
    auto left = store::run_store_operation(store, [](store::Connection& c, const SecretBytes&) -> Result<std::int64_t> {
      auto st = store::Statement::prepare(c, "SELECT count(*) FROM pending_intents");
      if (!st) return std::move(st).error();
      (void)st->step();
      return st->column_int64(0);
    });
    // A failed count is not taken for an empty table; the loop simply tries again in the next
    // round.
    if (left && *left == 0) _exit(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  _exit(6);
}

TEST(OutboxCrash, EveryCommandIsDeliveredAndSettledOnce) {
  const char* env = std::getenv("QUORVEL_OUTBOX_CRASH_TRIALS");
  const int trials = env ? std::atoi(env) : 3;
  // The fixed seed repeats the same series of delays on every execution, though where a kill lands
  // in the child still depends on scheduling.
  std::mt19937 rng(12345);
  for (int trial = 0; trial < trials; ++trial) {
    store::testing::TempDir dir;
    fs::create_directories(dir.path / "data");
    int kills = 0;
    for (int run = 0;; ++run) {
      ASSERT_LT(run, 400) << "trial " << trial << " never finished";
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      // child() ends through _exit on every path, so the forked copy cannot fall through into the
      // rest of the test or run gtest's teardown.
      if (pid == 0) child(dir.path);
      // Early runs are cut short at random; later ones get more time.
      std::uniform_int_distribution<int> delay(1, 40 + run * 40);
      // The upper bound grows by 40 ms per run: run 0 draws from 1 to 40 ms, run 10 from 1 to 440
      // ms. Without that growth a trial might not finish within 400 runs.
      std::this_thread::sleep_for(std::chrono::milliseconds(delay(rng)));
      ::kill(pid, SIGKILL);
      int status = 0;
      // Waiting reaps the child and guarantees that it is gone before the next one opens the same
      // data folder.
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      // A child that finished before the signal reports a normal exit, and that ends the trial.
      // One ended by SIGKILL does not, so another run is started.
      if (WIFEXITED(status)) {
        ASSERT_EQ(WEXITSTATUS(status), 0) << "trial " << trial << " run " << run;
        break;
      }
      ++kills;
    }
    // Every command delivered, each row with one key.
    std::map<std::string, std::set<std::string>> rows_per_command;
    for (const auto& l : lines(dir.path / "delivered.log"))
      rows_per_command[l.substr(0, l.find(' '))].insert(l.substr(l.find(' ') + 1));
    ASSERT_EQ(rows_per_command.size(), static_cast<std::size_t>(kCommands)) << "trial " << trial;
    // Repeated deliveries of one row collapse into a single id here. Two ids would mean that a
    // restart queued the same command a second time.
    for (const auto& [rid, rows] : rows_per_command) EXPECT_EQ(rows.size(), 1u) << rid;
    // Each settled exactly once, nothing left behind.
    store::EncryptedStore store(dir.path / "data", store::testing::fixed_kek(0x33));
    auto events = load_reconciliation_events(store);
    ASSERT_TRUE(events);
    std::map<std::string, int> settled, queued;
    for (const auto& e : *events) {
      // Anything that is not a queued event counts as a settlement, so confirmations and rollbacks
      // land in the same tally.
      const std::string rid = e["data"]["request_id"].get<std::string>();
      (e["event"] == "runtime.intent.queued" ? queued : settled)[rid]++;
    }
    EXPECT_EQ(settled.size(), static_cast<std::size_t>(kCommands));
    EXPECT_EQ(queued.size(), static_cast<std::size_t>(kCommands));
    // The map size proves that each command was settled at least once; this count proves that none
    // was settled twice.
    for (const auto& [rid, n] : settled) EXPECT_EQ(n, 1) << rid;
    auto left = store::run_store_operation(store, [](store::Connection& c, const SecretBytes&) -> Result<std::int64_t> {
      auto st = store::Statement::prepare(c, "SELECT count(*) FROM pending_intents");
      if (!st) return std::move(st).error();
      (void)st->step();
      return st->column_int64(0);
    });
    ASSERT_TRUE(left);
    EXPECT_EQ(*left, 0);
    std::cerr << "trial " << trial << ": " << kills << " kills\n";
  }
}

// A purge killed at any point leaves either everything and the old epoch, or
// nothing and the next one.
TEST(OutboxCrash, LogoutPurgeIsAllOrNothing) {
  const char* env = std::getenv("QUORVEL_OUTBOX_CRASH_TRIALS");
  const int trials = env ? std::atoi(env) : 3;
  std::mt19937 rng(777);
  for (int trial = 0; trial < trials; ++trial) {
    store::testing::TempDir dir;
    fs::create_directories(dir.path / "data");
    store::EncryptedStore store(dir.path / "data", store::testing::fixed_kek(0x34));
    // Nothing is sent in this test; the service is there because OutboxRuntime needs a sender.
    LoggingService unused(dir.path);
    OutboxRuntime rt(store, unused);
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(enqueue_outbox_command(rt, "put:item/value", std::nullopt));
    std::uint64_t epoch_before = 0;
    for (int run = 0; run < 20; ++run) {
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        // The purge and its commit share one transaction, so a kill before the commit must leave
        // both the rows and the epoch as they were.
        auto r = store::run_store_operation(store, [](store::Connection& c, const SecretBytes& mk) -> Result<void> {
          auto tx = store::Transaction::begin(c);
          if (!tx) return std::move(tx).error();
          auto e = purge_on_logout(c, mk);
          if (!e) return std::move(e).error();
          return tx->commit();
        });
        _exit(r ? 0 : 7);
      }
      std::uniform_int_distribution<int> delay(0, 30);
      std::this_thread::sleep_for(std::chrono::milliseconds(delay(rng)));
      ::kill(pid, SIGKILL);
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      auto state = store::run_store_operation(store, [](store::Connection& c, const SecretBytes& mk)
                                                         -> Result<std::pair<std::int64_t, std::uint64_t>> {
        auto st = store::Statement::prepare(c, "SELECT count(*) FROM pending_intents");
        if (!st) return std::move(st).error();
        (void)st->step();
        const std::int64_t rows = st->column_int64(0);
        auto e = load_remote_delivery_epoch(c, mk);
        if (!e) return std::move(e).error();
        return std::make_pair(rows, *e);
      });
      ASSERT_TRUE(state) << state.error().text;
      if (state->second == epoch_before) {
        // Exit status 0 comes after a successful commit, so it cannot go together with an
        // unchanged epoch.
        EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        // The 20 rows are certain only in the first run. Later, an earlier purge may have emptied
        // the table already, and an unchanged epoch then goes with zero rows.
        if (run == 0) {
          EXPECT_EQ(state->first, 20);
        }
      } else {
        // This branch also covers a child killed after its commit but before _exit, so the exit
        // status is not checked.
        EXPECT_EQ(state->second, epoch_before + 1);
        EXPECT_EQ(state->first, 0);
        epoch_before = state->second;
      }
    }
  }
}

}  // namespace
}  // namespace quorvel::outbox
