// A creature request through the pipe server that setup started, the real
// remote exchange and the stream double on loopback, and back; the frames
// for the page become debts that reach it once it is ready.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>

#include <atomic>
#include <thread>

#include "runtime/shell/stream_wiring_testing.hpp"
#include "runtime/transport/testing/stream_double.hpp"

using namespace quorvel;
using namespace quorvel::runtime;
using namespace quorvel::runtime::stream_wiring_testing;

namespace {

TEST(StreamPipeEndToEnd, ARequestGoesThroughTheExchangeAndItsFramesBecomeDebts) {
  vospex::testing::StreamDouble service("127.0.0.73");
  DataFolder f;
  TempDir run;
  PipeServerOptions options;
  options.deadline = 20s;
  auto ep = pipe::pipe_endpoint({std::nullopt, run.path.string(), geteuid()});
  ASSERT_TRUE(ep.ok()) << ep.error().text;
  options.endpoint = *ep;
  Runtime r(f.data, options);
  ASSERT_TRUE(r.core && r.ctx.pipe_server);

  service.script(nlohmann::json::parse(R"({"data":{"data":{"residence":{"status":"active"},"n":2.50}},
      "pushed":[{"type":"system.event","event":"world.moved","data":{"seq":1}}]})"));
  auto work = boost::asio::make_work_guard(r.io);
  r.io.restart();
  std::thread th([&] { r.io.run(); });
  auto list = ask_pipe(ep->socket, R"({"operation":"list"})");
  auto unknown = ask_pipe(ep->socket, R"({"operation":"lists"})");
  r.ctx.pipe_server->stop();
  work.reset();
  r.io.stop();
  th.join();

  ASSERT_TRUE(list);
  EXPECT_TRUE(list->ok) << list->error;
  // The inner `data`, in the service's member order (the script went out sorted).
  EXPECT_EQ(write_ordered_json(list->data).value(), R"({"n":2.5,"residence":{"status":"active"}})");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->error, "BRINDLOW_TRANSPORT_INVALID");
  std::vector<std::string> intents;
  for (const auto& entry : service.log())
    if (entry["method"] == "POST")
      intents.push_back(nlohmann::json::parse(entry["body"].get<std::string>())["intent"].get<std::string>());
  EXPECT_EQ(intents, std::vector<std::string>{"get:brindlow/moradas"}) << "one command, and none for the refusal";

  // Only the frame that is not an intent response waits for the page.
  auto debts = stream::load_emission_debts(*r.core->store);
  ASSERT_TRUE(debts.ok());
  ASSERT_EQ(debts->size(), 1u);
  EXPECT_EQ((*debts)[0].error_code, pipe::kDeliveryDeferred);
  EXPECT_EQ((*debts)[0].payload["type"], "system.event");
  EXPECT_EQ((*debts)[0].payload["event"], "world.moved");
  r.clock.advance(1h);
  EXPECT_EQ(r.call("set_stream_delivery_ready", R"({"ready":true})").text, "true");
  EXPECT_TRUE(r.call("replay_stream_frames", "{}").ok);
  auto frames = r.app.take_frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_NE(frames[0].find("\"world.moved\""), std::string::npos);
  EXPECT_EQ(r.call("acknowledge_stream_frame", R"({"frame":)" + frames[0] + "}").text, "true");
  EXPECT_EQ(r.debts(), 0u);
}

// A pipe exchange the service never answers is dropped at the pipe's
// deadline: a command from the page then goes through at once, long before
// the transport's own 60 s limit would have freed the exchange lock.
TEST(StreamPipeEndToEnd, ConformanceAPageCommandGoesThroughWhileAPipeExchangeIsStuck) {
  vospex::testing::StreamDouble service("127.0.0.76");
  DataFolder f;
  TempDir run;
  PipeServerOptions options;
  options.deadline = 2s;
  auto ep = pipe::pipe_endpoint({std::nullopt, run.path.string(), geteuid()});
  ASSERT_TRUE(ep.ok()) << ep.error().text;
  options.endpoint = *ep;
  Runtime r(f.data, options);
  ASSERT_TRUE(r.core && r.ctx.pipe_server);
  r.core->stream->connect_realtime = nullptr;  // the HTTP path, where the hang is scripted

  service.script(nlohmann::json::parse(R"([{"hang":true},{"data":{"data":{"page":1}}}])"));
  const auto started = std::chrono::steady_clock::now();
  std::atomic<bool> pipe_done{false};
  std::optional<pipe::PipeAnswer> stuck;
  std::thread creature([&] {
    stuck = ask_pipe(ep->socket, R"({"operation":"list"})");
    pipe_done = true;
  });
  r.io.restart();
  while (!pipe_done) r.io.run_one_for(50ms);
  creature.join();
  EXPECT_FALSE(stuck) << "the connection is closed at the deadline without an answer";

  auto page = r.call("resolve_intent", R"({"payload":{"command":"get:brindlow/things","params":{}}})");
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(page.ok) << page.text;
  EXPECT_EQ(J(page.text)["ok"], true) << page.text;
  EXPECT_LT(waited, 30s) << "the page command waited for the stuck exchange's transport limit";
  std::vector<std::string> intents;
  for (const auto& entry : service.log())
    if (entry["method"] == "POST")
      intents.push_back(nlohmann::json::parse(entry["body"].get<std::string>())["intent"].get<std::string>());
  EXPECT_EQ(intents, (std::vector<std::string>{"get:brindlow/moradas", "get:brindlow/things"}));
  // What waits for the page is the page command's own, never the dropped exchange's.
  auto debts = stream::load_emission_debts(*r.core->store);
  ASSERT_TRUE(debts.ok());
  for (const auto& d : *debts)
    EXPECT_NE(d.error_code, pipe::kDeliveryDeferred) << d.payload.dump();
  r.ctx.pipe_server->stop();
}

}  // namespace
