// A process killed with SIGKILL at each phase of a logout, on a real
// SQLCipher file; the next start must cancel or complete it every time.
// QUORVEL_STREAM_LOGOUT_TRIALS=200 for the stress run (default 4 per phase).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <boost/asio/io_context.hpp>

#include "runtime/stream/emission_debt.hpp"
#include "runtime/stream/exchange.hpp"
#include "runtime/stream/testing/stream_testing.hpp"
#include "runtime/transport/testing/fake_transport.hpp"
#include "runtime/transport/testing/run.hpp"

namespace quorvel::stream {
namespace {

using store::Connection;
using store::Statement;

// Where the kill lands: at the connect attempt, as the logout request is sent, or in the purge
// hook that runs after the logout is answered.
enum class Phase { before_barrier, after_barrier, inside_purge };

// atoi gives 0 for text that is not a number, so an unset, unreadable, zero or negative value
// falls back to 4.
int trials() {
  const char* v = std::getenv("QUORVEL_STREAM_LOGOUT_TRIALS");
  int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : 4;
}

// The table name is joined into the SQL because a bound parameter cannot stand for a table. A
// failed read gives -1, which matches no expected count.
std::int64_t count(const store::EncryptedStore& s, const char* table) {
  auto r = store::run_store_operation(s, [&](Connection& c, const SecretBytes&) -> Result<std::int64_t> {
    auto st = Statement::prepare(c, std::string("SELECT count(*) FROM ") + table);
    if (!st) return std::move(st).error();
    (void)st->step();
    return st->column_int64(0);
  });
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : -1;
}

// The signed-in state a logout must remove: a session, other local state,
// debts, an outbox row and a stored event.
void seed(testing::CoreFixture& f) {
  ASSERT_TRUE(store::store_local_state(*f.store, kSessionKey,
                                       *parse_json(R"({"session_id":"s1","device_id":"d1","restore_token":"v1.4102444800.x","crypto_session":"c1"})"))
                  .ok());
  ASSERT_TRUE(store::store_local_state(*f.store, "auth.subject", Json::object({{"identity_id", "i1"}})).ok());
  // `n` makes the four frames differ, so they are recorded as four debts and not as one.
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(record_emission_debt(*f.store, Json::object({{"type", "system.event"}, {"n", i}}), kAckPending, f.clock).ok());
  auto r = store::run_store_operation(*f.store, [](Connection& c, const SecretBytes&) {
    return c.exec("INSERT INTO pending_intents (id, request_id, intent, encrypted_payload, created_at, priority, kind) "
                  "VALUES ('o1', 'r1', 'put:metric/client', x'00', 1, 'normal', 'ui_command');"
                  "INSERT INTO reconciliation_events (id, encrypted_payload, created_at) VALUES ('e1', x'00', 1);");
  });
  ASSERT_TRUE(r.ok()) << r.error().text;
}

// Deletes rows one by one and dies after `kill_after` of them.
struct DyingPurge final : OutboxHooks {
  // The number of statements that run before the kill. With 2, the two outbox tables are emptied
  // and the process dies before `auth.subject` is deleted; with 4, no step in the loop matches and
  // the raise after it fires.
  int kill_after = 0;
  Result<void> purge_on_logout(Connection& c, const SecretBytes&) override {
    int done = 0;
    for (const char* sql : {"DELETE FROM pending_intents", "DELETE FROM reconciliation_events",
                            "DELETE FROM local_state WHERE key = 'auth.subject'", "DELETE FROM local_state"}) {
      if (done++ == kill_after) ::raise(SIGKILL);
      if (auto r = c.exec(sql); !r) return r;
    }
    ::raise(SIGKILL);
    return {};
  }
};

// Ends by SIGKILL or _exit and never by returning: a return would run the destructors of the
// fixture copied from the parent, and the parent still needs that folder.
[[noreturn]] void child(const std::filesystem::path& dir, Phase phase, int trial) {
  // The child opens its own handle on the folder instead of using the one inherited through fork.
  auto store = std::make_shared<store::EncryptedStore>(dir, store::testing::fixed_kek());
  StreamCore core(store, std::make_shared<StreamClient>(*vospex::TransportClient::create(vospex::builtin_stream_endpoint())));
  auto transport = std::make_shared<vospex::testing::FakeTransport>();
  auto purge = std::make_shared<DyingPurge>();
  // Cycles through 0 to 4, so trials 0 to 3 die before one of the four deletes and trial 4 dies
  // after the last.
  purge->kill_after = trial % 5;
  core.outbox = purge;
  // Exit codes 3 and 4 are plain exits, so the parent's signal check fails and prints which of
  // them it was.
  if (!load_persisted_session(core)) ::_exit(3);
  switch (phase) {
    case Phase::before_barrier:
      // The connect attempt comes before the logout's first write.
      core.connect_realtime = []() -> boost::asio::awaitable<Result<void>> {
        ::raise(SIGKILL);
        // Not reached, but the co_return is what makes this lambda a coroutine.
        co_return Result<void>{};
      };
      break;
    case Phase::after_barrier:
      core.client().transport()->attach_transport(transport);
      // Dies while handing over the request: it has been built, but no answer comes and the purge
      // hook does not run.
      transport->on_datagram = [](const vospex::IntentRequestFrame&) { ::raise(SIGKILL); };
      break;
    case Phase::inside_purge:
      core.client().transport()->attach_transport(transport);
      // Answers at once under the request's own id with an authoritative success, which lets the
      // logout go on to the purge, where DyingPurge ends the process.
      transport->on_datagram = [&](const vospex::IntentRequestFrame& fr) {
        core.client().transport()->handle_inbound_text(R"({"type":"intent.response","id":")" + fr.id +
                                                       R"(","ts":1,"ok":true,"authoritative":true,"intent":"auth.logout"})");
      };
      break;
  }
  boost::asio::io_context io;
  (void)vospex::testing::run(io, exchange_remote_command(core, "auth.logout", std::nullopt, core.epoch()));
  ::_exit(4);  // the kill did not land
}

// The parent seeds the store before the fork, waits for the child to die, then plays the next
// start itself on the same folder.
void one_trial(Phase phase, int trial) {
  testing::CoreFixture f;
  seed(f);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) child(f.dir.path, phase, trial);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Asks for SIGKILL by name, so an exit code or a crash by another signal does not pass for the
  // planned kill.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "phase " << int(phase) << " trial " << trial
                                                                   << " status " << status;

  // The next start, on a fresh handle.
  auto store2 = std::make_shared<store::EncryptedStore>(f.dir.path, store::testing::fixed_kek(), nullptr, &f.clock);
  // The client has no transport, so recovery has to work from what the file holds.
  StreamCore core(store2, std::make_shared<StreamClient>(nullptr));
  auto recovered = recover_logout_at_start(core);
  ASSERT_TRUE(recovered.ok()) << recovered.error().text;
  // With no barrier stored the logout counts as not begun: recovery reports false and each seeded
  // row is still there.
  if (phase == Phase::before_barrier) {
    EXPECT_FALSE(*recovered);
    EXPECT_FALSE(core.session_blocked());
    EXPECT_EQ(count(*store2, "pending_intents"), 1);
    EXPECT_EQ(count(*store2, "reconciliation_events"), 1);
    // The session, `auth.subject` and four debts: 1 + 1 + 4 = 6.
    EXPECT_EQ(count(*store2, "local_state"), 6);
    EXPECT_TRUE(load_persisted_session(core).ok());
    EXPECT_FALSE(core.client().session.empty());
  } else {
    // Past the barrier the result is the same whatever the child had deleted: recovery reports
    // true, the session is blocked and the three tables are empty.
    EXPECT_TRUE(*recovered) << "phase " << int(phase) << " trial " << trial;
    EXPECT_TRUE(core.session_blocked());
    EXPECT_EQ(count(*store2, "pending_intents"), 0);
    EXPECT_EQ(count(*store2, "reconciliation_events"), 0);
    EXPECT_EQ(count(*store2, "local_state"), 0);
  }
  // A second start finds nothing left to do.
  auto again = recover_logout_at_start(core);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
}

TEST(LogoutCrash, KilledBeforeTheBarrierCancels) {
  for (int t = 0; t < trials(); ++t) one_trial(Phase::before_barrier, t);
}
// The child deletes nothing in this phase, so the empty tables are the work of the recovery.
TEST(LogoutCrash, KilledAfterTheBarrierCompletes) {
  for (int t = 0; t < trials(); ++t) one_trial(Phase::after_barrier, t);
}
// The trial number also picks the statement at which the purge dies.
TEST(LogoutCrash, KilledInsideThePurgeCompletes) {
  for (int t = 0; t < trials(); ++t) one_trial(Phase::inside_purge, t);
}

}  // namespace
}  // namespace quorvel::stream
