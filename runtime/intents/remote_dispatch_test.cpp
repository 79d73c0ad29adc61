// The remote and ceremony branches of dispatch against a scripted stream.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/intents/dispatch.hpp"
#include "runtime/intents/testing/intents_testing.hpp"

namespace quorvel::intents {
namespace {

namespace asio = boost::asio;

Json J(std::string_view t) { return parse_json(t).value(); }
std::string text(const Json& v) { return write_ordered_json(v).value(); }

class ScriptedRemote final : public RemoteServices {
 public:
  AsyncLock lock;
  std::uint64_t epoch = 3;
  bool blocked = false;
  std::vector<std::string> log;
  Result<ReplayOutcome> replay = ReplayOutcome{{J(R"({"replayed":1})")}, EmissionSummary{.deferred = true}};
  Result<RemoteOutcome> exchange = RemoteOutcome{{J(R"({"f":1})")}, std::nullopt, J(R"({"v":1})"),
                                                 J(R"({"status":201,"error":{"code":"X"}})"), "stream_vospex"};
  Result<void> emit = {};
  Result<void> retry = {};
  Result<RemoteOutcome> ceremony = RemoteOutcome{{}, std::nullopt, J(R"({"user":"u"})"), std::nullopt, "yin_yang_ceremony"};
  std::function<void()> while_waiting;  // runs between the epoch read and the lock
  bool emit_quarantines = false;

  std::uint64_t session_epoch() override { return epoch; }
  bool session_blocked() override { return blocked; }
  asio::awaitable<AsyncLockGuard> acquire_runtime_lock() override {
    if (while_waiting) while_waiting();
    log.push_back("lock");
    co_return co_await lock.acquire();
  }
  asio::awaitable<Result<ReplayOutcome>> replay_emission_debts() override {
    log.push_back("replay");
    co_return replay;
  }
  asio::awaitable<Result<RemoteOutcome>> exchange_remote_command(std::string command, std::optional<Json>,
                                                                 std::uint64_t e) override {
    log.push_back("exchange " + command + " epoch " + std::to_string(e) + (lock.locked() ? " locked" : ""));
    co_return exchange;
  }
  asio::awaitable<Result<void>> emit_stream_frames(const std::vector<Json>& frames, EmissionSummary& summary,
                                                   bool durable, std::uint64_t, const std::vector<Json>& replayed) override {
    log.push_back("emit " + std::to_string(frames.size()) + (durable ? " durable" : " volatile") + " replayed " +
                  std::to_string(replayed.size()));
    if (emit_quarantines) {
      summary.quarantined = true;
      if (!summary.error) summary.error = "EMISSION_QUARANTINED";
    }
    co_return emit;
  }
  Result<void> schedule_retry_wakeup() override {
    log.push_back("retry");
    return retry;
  }
  asio::awaitable<Result<RemoteOutcome>> run_auth_ceremony(std::string command, std::optional<Json>,
                                                           const AsyncLockGuard& held) override {
    log.push_back("ceremony " + command + (held.owns_lock() ? " held" : " unheld"));
    co_return ceremony;
  }
};

struct Harness {
  testing::TestDevice device;
  std::shared_ptr<ScriptedRemote> remote = std::make_shared<ScriptedRemote>();
  std::string answer(std::string_view command) {
    std::shared_ptr<IntentContext> ctx(&device.ctx, [](IntentContext*) {});
    DispatchEnv env{ctx, nullptr, remote};
    asio::io_context io;
    Json payload = Json::object({{"command", command}, {"params", Json::object()}});
    auto fut = asio::co_spawn(
        io, [&]() -> asio::awaitable<std::optional<Result<Json>>> { co_return co_await resolve_intent(env, payload); },
        asio::use_future);
    io.run();
    auto r = std::move(*fut.get());
    EXPECT_FALSE(remote->lock.locked());  // released on every way out
    return r ? text(*r) : "REFUSED " + r.error().text;
  }
  std::string log() {
    std::string s;
    for (auto& l : remote->log) s += l + "; ";
    remote->log.clear();
    return s;
  }
};

TEST(RemoteBranch, SuccessCarriesDeliveryAndUpstream) {
  Harness h;
  EXPECT_EQ(h.answer("get:auth/me"),
            R"({"ok":true,"command":"get:auth/me","source":"stream_vospex","data":{"v":1},"error":null,)"
            R"("delivery":"deferred","upstream_status":201,"upstream_error":{"code":"X"}})");
  EXPECT_EQ(h.log(), "lock; replay; exchange get:auth/me epoch 3 locked; emit 1 durable replayed 1; ");
  // What the emission adds to the replay's summary reaches the answer.
  h.remote->emit_quarantines = true;
  h.remote->exchange.value().response = J(R"({"status":99,"error":"text"})");
  EXPECT_EQ(h.answer("get:auth/me"),
            R"({"ok":true,"command":"get:auth/me","source":"stream_vospex","data":{"v":1},"error":null,)"
            R"("delivery":"quarantined","delivery_error":"EMISSION_QUARANTINED"})");
}

TEST(RemoteBranch, ReplaySkipsAndLogout) {
  Harness h;
  h.answer("auth.logout");
  EXPECT_EQ(h.log(), "lock; exchange auth.logout epoch 3 locked; emit 1 volatile replayed 0; ");
  h.answer("auth.logout.everywhere");
  EXPECT_EQ(h.log(), "lock; exchange auth.logout.everywhere epoch 3 locked; emit 1 volatile replayed 0; ");
  h.answer("auth.logoutx");  // not a logout: replayed, durable
  EXPECT_EQ(h.log(), "lock; replay; exchange auth.logoutx epoch 3 locked; emit 1 durable replayed 1; ");
  h.remote->exchange.value().error = "LOGOUT_REFUSED";
  EXPECT_NE(h.answer("auth.logout").find(R"("ok":false)"), std::string::npos);
  EXPECT_EQ(h.log(), "lock; exchange auth.logout epoch 3 locked; emit 1 durable replayed 0; ");  // a failed logout keeps debts
  h.remote->blocked = true;
  h.answer("put:metric/client");
  EXPECT_EQ(h.log(), "lock; exchange put:metric/client epoch 3 locked; emit 1 durable replayed 0; ");
  h.remote->blocked = false;
  // The epoch moved while waiting: no replay, the exchange gets the epoch noted before.
  h.remote->while_waiting = [&] { h.remote->epoch = 4; };
  h.answer("put:metric/client");
  EXPECT_EQ(h.log(), "lock; exchange put:metric/client epoch 3 locked; emit 1 durable replayed 0; ");
}

TEST(RemoteBranch, Failures) {
  Harness h;
  h.remote->exchange = fail("STREAM_SESSION_INVALIDATED");
  EXPECT_EQ(h.answer("on:input/event"),
            R"({"ok":false,"command":"on:input/event","source":"stream_vospex","data":null,)"
            R"("error":"STREAM_SESSION_INVALIDATED","delivery":"deferred"})");
  EXPECT_EQ(h.log(), "lock; replay; exchange on:input/event epoch 3 locked; retry; ");
  h.remote->retry = fail("RUNTIME_RETRY_SPAWN_FAILED");
  EXPECT_EQ(h.answer("on:input/event"), "REFUSED RUNTIME_RETRY_SPAWN_FAILED");
  h.remote->replay = fail("EMISSION_DEBT_LOAD_FAILED");
  EXPECT_EQ(h.answer("on:input/event"), "REFUSED EMISSION_DEBT_LOAD_FAILED");
  EXPECT_EQ(h.log(), "lock; replay; exchange on:input/event epoch 3 locked; retry; lock; replay; ");

  // An emission failure after a delivered command is reported, not refused.
  Harness g;
  g.remote->emit = fail("EMISSION_DELIVERY_FAILED", "window gone");
  EXPECT_EQ(g.answer("put:metric/client"),
            R"({"ok":true,"command":"put:metric/client","source":"stream_vospex","data":{"v":1},"error":null,)"
            R"("delivery":"degraded","delivery_error":"EMISSION_DELIVERY_FAILED","upstream_status":201,)"
            R"("upstream_error":{"code":"X"}})");
}

TEST(CeremonyBranch, RunsUnderTheCallersLock) {
  Harness h;
  EXPECT_EQ(h.answer("auth.recover_complete"),
            R"({"ok":true,"command":"auth.recover_complete","source":"yin_yang_ceremony","data":{"user":"u"},)"
            R"("error":null,"delivery":"complete"})");
  EXPECT_EQ(h.log(), "lock; ceremony auth.recover_complete held; emit 0 durable replayed 0; ");
  h.remote->ceremony = fail("AUTH_HANDSHAKE_REJECTED");
  EXPECT_EQ(h.answer("auth.login"),
            R"({"ok":false,"command":"auth.login","source":"yin_yang_ceremony","data":null,"error":"AUTH_HANDSHAKE_REJECTED"})");
  // Local routes never touch the stream.
  h.log();
  EXPECT_NE(h.answer("get:share/inbox").find("native_resolver"), std::string::npos);
  EXPECT_EQ(h.log(), "");
}

TEST(DeliveryWord, Precedence) {
  EXPECT_EQ(delivery_status_word({}), "complete");
  EXPECT_EQ(delivery_status_word({.deferred = true}), "deferred");
  EXPECT_EQ(delivery_status_word({.deferred = true, .degraded = true}), "degraded");
  EXPECT_EQ(delivery_status_word({.deferred = true, .quarantined = true, .degraded = true}), "quarantined");
}

}  // namespace
}  // namespace quorvel::intents
