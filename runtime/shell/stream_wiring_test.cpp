// The stream session and the pipe server wired into the shell: a real core
// in a temporary folder, the real dispatcher and setup, the fake window.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <mutex>
#include <thread>

#include "common/core/clock.hpp"
#include "common/core/encoding.hpp"
#include "common/core/json.hpp"
#include "common/crypto/crypto.hpp"
#include "common/pipe/pipe.hpp"
#include "runtime/shell/core.hpp"
#include "runtime/shell/dispatcher.hpp"
#include "runtime/shell/setup.hpp"
#include "runtime/shell/shell_testing.hpp"
#include "runtime/shell/stream_wiring_testing.hpp"
#include "runtime/stream/emission_debt.hpp"

namespace fs = std::filesystem;
using namespace quorvel;
using namespace quorvel::runtime;
using namespace quorvel::runtime::shell_testing;
using namespace std::chrono_literals;

namespace {

using namespace quorvel::runtime::stream_wiring_testing;

TEST(StreamWiring, TheCoreHoldsOneStreamSessionOnItsOwnLocksAndState) {
  // Declared before the Runtime and so destroyed after it: the folder goes once the core has been
  // released.
  DataFolder f;
  Runtime r(f.data);
  ASSERT_TRUE(r.core && r.core->stream);
  stream::StreamCore& s = *r.core->stream;
  // Addresses are compared, not values: two separate locks would look alike but not exclude each
  // other.
  EXPECT_EQ(&s.exchange_lock(), &r.core->exchange_lock);
  EXPECT_EQ(&s.connect_lock(), &r.core->connect_lock);
  EXPECT_EQ(&s.emission_delivery(), &r.core->emission_delivery);
  EXPECT_EQ(&s.page_ready(), &r.core->page_ready);
  EXPECT_EQ(&s.session_epoch(), &r.core->session_epoch);
  EXPECT_EQ(s.store(), r.core->store);
  EXPECT_TRUE(s.emitter) << "setup hands the stream the window";
  EXPECT_TRUE(s.connect_realtime);
  EXPECT_TRUE(intent_env(r.core).remote);
  EXPECT_EQ(r.core->session_epoch.load(), 0u);
  // The stream core does not keep the runtime core alive.
  std::weak_ptr<RuntimeCore> weak = r.core;
  // Keeps the stream alive while the dispatcher's and the test's references to the core are
  // dropped. If the stream owned the core, weak would not expire. With r.core null, the Runtime
  // destructor skips the retry thread.
  auto stream_core = r.core->stream;
  r.dispatcher->manage(nullptr);
  r.core.reset();
  EXPECT_TRUE(weak.expired());
}

TEST(StreamWiring, PipeDebtsSurviveARestartAndReachThePageOnlyOnceAcknowledgedOrNot) {
  DataFolder f;
  // The two frames differ on purpose: one has an integer, the other 5.0, whose text changes when
  // JavaScript writes it again.
  const Json moved = J(R"({"type":"world.moved","id":"m1","at":{"x":1}})");
  const Json event = J(R"({"type":"system.event","id":"e1","n":5.0})");
  {
    // The block ends the first run. The second Runtime below opens the same folder, so what it
    // finds can only come from the store.
    Runtime first(f.data);
    ASSERT_TRUE(first.core);
    PipeRemote remote = stream_pipe_remote(first.core);
    // Debts can be recorded with no session at all: nothing is blocked and there is no owner key.
    EXPECT_FALSE(remote.session_blocked());
    EXPECT_FALSE(remote.session_owner_key()) << "no session yet";
    ASSERT_TRUE(remote.record_debt(moved, pipe::kDeliveryDeferred).ok());
    ASSERT_TRUE(remote.record_debt(event, pipe::kDeliveryDeferred).ok());
    EXPECT_EQ(first.debts(), 2u);
  }
  Runtime r(f.data);
  ASSERT_TRUE(r.core);
  EXPECT_EQ(r.debts(), 2u);
  r.clock.advance(2h);  // past the first retry time

  // Not ready: a replay hands nothing over and keeps every debt.
  auto replay = r.call("replay_stream_frames", "{}");
  // The command itself succeeds while the page is not ready; that nothing was handed over shows in
  // the frames and the debt count.
  ASSERT_TRUE(replay.ok) << replay.text;
  EXPECT_TRUE(r.app.take_frames().empty());
  EXPECT_EQ(r.debts(), 2u);

  // The answer echoes the new state, so "true" here and "false" at the end of the test are both
  // successes.
  auto ready = r.call("set_stream_delivery_ready", R"({"ready":true})");
  EXPECT_TRUE(ready.ok && ready.text == "true") << ready.text;
  replay = r.call("replay_stream_frames", "{}");
  ASSERT_TRUE(replay.ok) << replay.text;
  std::vector<std::string> metas;
  {
    // Copied before take_frames(), which clears metas along with the events. The lock is confined
    // to this block because take_frames() takes the same mutex.
    std::lock_guard l(r.app.mu);
    metas = r.app.metas;
  }
  auto frames = r.app.take_frames();
  ASSERT_EQ(frames.size(), 2u);
  // Each frame travels with its delivery key beside the unchanged payload.
  ASSERT_EQ(metas.size(), 2u);
  // Index i pairs a frame with its meta only because the size checks leave no room for other
  // events.
  for (std::size_t i = 0; i < 2; ++i)
    EXPECT_EQ(metas[i], "{\"delivery_key\":\"" + delivery_key_of(frames[i]) + "\"}");
  std::string moved_text, event_text;
  // The order of the replay is not assumed; frames are told apart by content. Had one frame come
  // twice, the other text would stay empty and fail the checks below.
  for (const auto& p : frames) (p.find("world.moved") != std::string::npos ? moved_text : event_text) = p;
  ASSERT_FALSE(moved_text.empty());
  ASSERT_FALSE(event_text.empty());

  // The page acknowledges by the frame as it read it, or by the key when
  // JavaScript re-stringified it (5.0 became 5).
  struct Case {
    // The cases run in order and build on each other. The first acknowledgement of a debt answers
    // "true" and a repeat answers "false" without being an error; a malformed key is an error and
    // leaves the debt in place, as the next case still finds it.
    std::string args;
    bool ok;
    const char* text;
  } cases[] = {
      {R"({"frame":)" + moved_text + "}", true, "true"},
      {R"({"frame":)" + moved_text + "}", true, "false"},
      {R"({"frame":{"type":"system.event","id":"e1","n":5},"delivery_key":"XYZ"})", false,
       "EMISSION_DEBT_KEY_INVALID"},
      {R"({"frame":{"type":"system.event","id":"e1","n":5},"delivery_key":")" + delivery_key_of(event_text) +
           "\"}",
       true, "true"},
      {R"({"frame":{"type":"system.event","id":"e1","n":5},"delivery_key":")" + delivery_key_of(event_text) +
           "\"}",
       true, "false"},
  };
  for (const auto& c : cases) {
    auto a = r.call("acknowledge_stream_frame", c.args);
    EXPECT_EQ(a.ok, c.ok) << c.args;
    EXPECT_EQ(a.text, c.text) << c.args;
  }
  EXPECT_EQ(r.debts(), 0u);
  // A whole day is meant to pass any retry time, so an empty replay means the debts are gone and
  // not merely waiting.
  r.clock.advance(24h);
  ASSERT_TRUE(r.call("replay_stream_frames", "{}").ok);
  EXPECT_TRUE(r.app.take_frames().empty()) << "an acknowledged frame is never handed over again";

  auto not_ready = r.call("set_stream_delivery_ready", R"({"ready":false})");
  EXPECT_EQ(not_ready.text, "false");
  EXPECT_FALSE(r.core->page_ready.load());
}

TEST(StreamWiring, AcknowledgedDebtsStayGoneAcrossARestart) {
  DataFolder f;
  const Json a = J(R"({"type":"pending.action","id":"a1"})");
  const Json b = J(R"({"type":"pending.action","id":"b1"})");
  {
    Runtime first(f.data);
    ASSERT_TRUE(first.core);
    PipeRemote remote = stream_pipe_remote(first.core);
    ASSERT_TRUE(remote.record_debt(a, pipe::kDeliveryDeferred).ok());
    ASSERT_TRUE(remote.record_debt(b, pipe::kDeliveryDeferred).ok());
    first.clock.advance(1h);
    ASSERT_TRUE(first.call("set_stream_delivery_ready", R"({"ready":true})").ok);
    ASSERT_TRUE(first.call("replay_stream_frames", "{}").ok);
    // Both frames reach the page but only a1 is acknowledged below, so handing a frame over must
    // not be enough to settle b1.
    ASSERT_EQ(first.app.take_frames().size(), 2u);
    // Acknowledged by the frame alone, without a delivery key, and with id before type although
    // the debt was recorded with type first.
    EXPECT_EQ(first.call("acknowledge_stream_frame", R"({"frame":{"id":"a1","type":"pending.action"}})").text,
              "true");
  }
  Runtime r(f.data);
  ASSERT_TRUE(r.core);
  EXPECT_FALSE(r.core->page_ready.load()) << "readiness is the page's, never restored";
  // The new clock starts again from the real time, not from the first run's advanced one. Four
  // hours therefore lie about three hours past the first run's replay.
  r.clock.advance(4h);
  ASSERT_TRUE(r.call("set_stream_delivery_ready", R"({"ready":true})").ok);
  ASSERT_TRUE(r.call("replay_stream_frames", "{}").ok);
  auto frames = r.app.take_frames();
  ASSERT_EQ(frames.size(), 1u);
  // The text comes back with its members in sorted order, id before type, not in the order it was
  // recorded.
  EXPECT_EQ(frames[0], R"({"id":"b1","type":"pending.action"})");
}

// Checks what the page sees when a remote command cannot be sent: a success that says it was
// queued.
TEST(StreamWiring, ResolveIntentOfARemoteRouteReachesTheStream) {
  DataFolder f;
  Runtime r(f.data);
  ASSERT_TRUE(r.core);
  auto a = r.call("resolve_intent", R"({"payload":{"command":"put:metric/client","params":{}}})");
  ASSERT_TRUE(a.ok) << a.text;
  Json answer = J(a.text);
  // The direct send found no service, so the stream queued the command: the
  // stream's own path, not the placeholder of an unwired stream.
  EXPECT_EQ(answer["ok"], true) << a.text;
  // ok alone would not tell a queued command from an answered one; source and data.queued do.
  EXPECT_EQ(answer["source"], "encrypted_outbox");
  EXPECT_EQ(answer["data"]["queued"], true);
}

TEST(StreamWiring, ThePipeServerStartedBySetupAnswersThroughTheExchange) {
  DataFolder f;
  // The socket gets a folder of its own, apart from the data folder and from any program running
  // on the machine.
  TempDir run;
  PipeServerOptions options;
  // Each request below must get an answer, so the deadline has to outlast a failed fetch.
  options.deadline = 20s;
  auto ep = pipe::pipe_endpoint({std::nullopt, run.path.string(), geteuid()});
  ASSERT_TRUE(ep.ok()) << ep.error().text;
  options.endpoint = *ep;
  Runtime r(f.data, options);
  ASSERT_TRUE(r.core);
  ASSERT_TRUE(r.ctx.pipe_server) << "setup started it";
  EXPECT_EQ(r.ctx.pipe_server->socket_path(), ep->socket);

  // ask_pipe() blocks this thread, so the server's side runs on another. The guard keeps run()
  // from returning between requests, and restart() clears a stopped state, in which run() would
  // return at once.
  auto work = boost::asio::make_work_guard(r.io);
  r.io.restart();
  std::thread th([&] { r.io.run(); });
  struct Case {
    const char* request;
    bool ok;
    const char* error;
  } cases[] = {
      {R"({"operation":"list"})", false, nullptr},
      {R"({"operation":"context"})", false, nullptr},
      {R"({"operation":"nothing"})", false, "BRINDLOW_TRANSPORT_INVALID"},
  };
  std::vector<std::string> errors;
  for (const auto& c : cases) {
    auto a = ask_pipe(ep->socket, c.request);
    ASSERT_TRUE(a) << c.request;
    EXPECT_EQ(a->ok, c.ok) << c.request;
    // A null error means the text is checked after the loop, through errors.
    if (c.error) {
      EXPECT_EQ(a->error, c.error) << c.request;
    }
    errors.push_back(a->error);
  }
  // The server is stopped while the executor still runs, then the guard is released and the thread
  // joined. The debts are counted after the join, when no handler can still be writing them.
  r.ctx.pipe_server->stop();
  work.reset();
  r.io.stop();
  th.join();
  // The test stream host never resolves: the exchange's own fetch failure
  // comes back unchanged, and no frame was recorded.
  EXPECT_EQ(errors[0], "STREAM_FETCH_FAILED");
  // Entries follow the order of cases: 0 is list, 1 is context. The refused operation at 2 was
  // already checked in the loop.
  EXPECT_EQ(errors[1], "STREAM_FETCH_FAILED");
  EXPECT_EQ(r.debts(), 0u);
}

}  // namespace
