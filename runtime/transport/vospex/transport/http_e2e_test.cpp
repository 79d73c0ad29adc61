// The transport client against the Node stream double over HTTPS on loopback.
#include <gtest/gtest.h>

#include <cstdlib>

#include "runtime/transport/testing/run.hpp"
#include "runtime/transport/testing/stream_double.hpp"
#include "runtime/transport/vospex/client.hpp"

namespace quorvel::vospex {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::StreamDouble;

// Every call draws a fresh id and uses it both as the frame's id and as meta's request_id, so one
// value can be matched against the answer's id and the x-request-id header. The payload holds a
// non-ASCII letter, which makes UTF-8 handling show up in the body and in the echo.
IntentRequestFrame request(const std::string& intent) {
  IntentRequestFrame f;
  f.id = new_prefixed_id("intent");
  f.ts = 1'700'000'000'000;
  f.intent = intent;
  f.command = intent;
  f.payload = *parse_json(R"({"b":[1,2],"a":"é"})");
  FrameMeta m;
  m.request_id = f.id;
  m.trace_id = new_prefixed_id("trace");
  f.meta = m;
  return f;
}

// The double is started once for the suite and shared, while gtest builds a new fixture object,
// with its own io_ and client_, for each test. client_ is declared after io_ and is therefore
// destroyed first, so it never outlives the io_context its work ran on.
class HttpE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { double_ = new StreamDouble("127.0.0.61"); }
  static void TearDownTestSuite() {
    delete double_;
    double_ = nullptr;
  }
  void SetUp() override {
    double_->reset();
    // Both variables are process-wide and TlsTrustAndHostName changes them, so they are
    // overwritten before each test. They must be set before the client is created, because
    // OpenSSL's default verify paths take SSL_CERT_FILE when a context loads its roots.
    setenv("QUORVEL_TEST_RESOLVE", ("stream.quorvel.test:443:" + double_->address()).c_str(), 1);
    setenv("SSL_CERT_FILE", StreamDouble::ca_file().c_str(), 1);
    client_ = *TransportClient::create(builtin_stream_endpoint());
  }
  // Takes the frame by value, so a test keeps its own copy to compare with the answer and the log
  // after the client has consumed this one.
  Result<FrameList> submit(IntentRequestFrame f) { return testing::run(io_, client_->submit_request(std::move(f))); }

  static StreamDouble* double_;
  asio::io_context io_;
  std::shared_ptr<TransportClient> client_;
};
StreamDouble* HttpE2e::double_ = nullptr;

TEST_F(HttpE2e, PostsTheFrameAndReadsTheAnswer) {
  auto f = request("get:vault/keyring");
  auto r = submit(f);
  ASSERT_TRUE(r.ok()) << r.error().text;
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].response()->id, f.id);
  EXPECT_EQ((*r)[0].response()->data->at("echo").at("a"), "é");

  json log = double_->log();
  ASSERT_EQ(log.size(), 1u);
  const json& h = log[0]["headers"];
  EXPECT_EQ(log[0]["method"], "POST");
  EXPECT_EQ(log[0]["path"], "/");
  EXPECT_EQ(h["host"], "stream.quorvel.test");
  EXPECT_EQ(h["x-request-id"], f.id);
  EXPECT_EQ(h["user-agent"], "quorvel-runtime/3");
  EXPECT_EQ(h["accept"], "application/json");
  EXPECT_EQ(h["content-type"], "application/json");
  // Compared as text with the encoder's output for the same frame, so a change in key order or
  // escaping between encoding and sending would fail here.
  EXPECT_EQ(log[0]["body"], *encode_intent_request_frame(f));
}

TEST_F(HttpE2e, ScriptedAnswersAndFaults) {
  auto id_frame = [](const std::string& id, const std::string& intent) {
    return json{{"type", "intent.response"}, {"id", id}, {"ts", 1}, {"ok", true}, {"intent", intent}};
  };
  // Cases that leave out `intent` get the default member value, a read. The operation matters
  // because it picks the error code when no answer frame comes.
  struct Case {
    const char* name;
    std::function<json(const IntentRequestFrame&)> script;
    const char* code;  // nullptr: success
    std::string intent = "get:x";
  };
  // The HTTP status does not decide the outcome: 500 and 302 succeed when the body holds a valid
  // answer frame, and 404 fails only because its body is not JSON. An empty frame list gives a
  // different code for a read, a write and a logout. Limits are tried on both sides: 1,048,576
  // bytes pass and 1,048,577 fail, with a length header and chunked alike.
  std::vector<Case> cases = {
      {"status 500 with a valid list", [&](auto& f) { return json{{"status", 500}, {"frames", json::array({id_frame(f.id, f.intent)})}}; }, nullptr},
      {"redirect not followed", [&](auto& f) {
         return json{{"status", 302}, {"headers", {{"location", "https://stream.quorvel.test/moved"}}},
                     {"frames", json::array({id_frame(f.id, f.intent)})}};
       }, nullptr},
      {"redirect without frames", [](auto&) {
         // An unfollowed redirect is judged like any other answer, so here it is the empty body
         // that fails.
         return json{{"status", 301}, {"headers", {{"location", "https://stream.quorvel.test/moved"}}}, {"body", ""}};
       }, "STREAM_RESPONSE_FRAME_INVALID"},
      {"one object", [&](auto& f) { return json{{"frames", id_frame(f.id, f.intent)}}; }, nullptr},
      {"not JSON", [](auto&) { return json{{"status", 404}, {"body", "<html>"}}; }, "STREAM_RESPONSE_FRAME_INVALID"},
      {"empty body", [](auto&) { return json{{"body", ""}}; }, "STREAM_RESPONSE_FRAME_INVALID"},
      {"no answer frame, read", [](auto&) { return json{{"frames", json::array()}}; }, "STREAM_SAFE_RETRY_UNAVAILABLE"},
      {"no answer frame, write", [](auto&) { return json{{"frames", json::array()}}; }, "STREAM_MUTATION_ACK_UNAVAILABLE", "put:x"},
      {"no answer frame, logout", [](auto&) { return json{{"frames", json::array()}}; }, "LOGOUT_AUTHORITATIVE_ACK_UNAVAILABLE", "auth.logout"},
      {"another id", [](auto&) { return json{{"correlation", "id"}}; }, "STREAM_RESPONSE_CORRELATION_INVALID"},
      {"another operation", [](auto&) { return json{{"correlation", "intent"}}; }, "STREAM_RESPONSE_CORRELATION_INVALID"},
      {"declared 1 MiB + 1", [](auto&) { return json{{"declared_length", 1'048'577}, {"body", "[]"}}; }, "STREAM_RESPONSE_TOO_LARGE"},
      {"exactly 1 MiB", [](auto&) { return json{{"size", 1'048'576}}; }, nullptr},
      {"1 MiB + 1", [](auto&) { return json{{"size", 1'048'577}}; }, "STREAM_RESPONSE_TOO_LARGE"},
      {"chunked 1 MiB", [](auto&) { return json{{"size", 1'048'576}, {"chunked", true}}; }, nullptr},
      {"chunked 1 MiB + 1", [](auto&) { return json{{"size", 1'048'577}, {"chunked", true}}; }, "STREAM_RESPONSE_TOO_LARGE"},
      {"dropped connection", [](auto&) { return json{{"drop", true}}; }, "STREAM_FETCH_FAILED"},
      {"257 frames", [&](auto& f) { return json{{"frames", json::array()}, {"_n", 257}, {"_id", f.id}}; }, "STREAM_RESPONSE_TOO_LARGE"},
      {"256 frames", [&](auto& f) { return json{{"frames", json::array()}, {"_n", 256}, {"_id", f.id}}; }, nullptr},
  };
  for (auto& c : cases) {
    auto f = request(c.intent);
    json s = c.script(f);
    // `_n` is a shorthand expanded here and not passed to the double: n - 1 pending frames, then
    // the one real answer. With 257 that is 256 pending frames and an answer, one over the
    // accepted count; with 256 the answer is still reached as the last frame.
    if (s.contains("_n")) {
      json frames = json::array();
      int n = s["_n"];
      for (int i = 0; i + 1 < n; ++i)
        frames.push_back({{"type", "pending.action"}, {"id", f.id}, {"ts", i}, {"reason", "queued"}});
      frames.push_back(id_frame(f.id, f.intent));
      s = json{{"frames", frames}};
    }
    double_->script(s);
    auto r = submit(f);
    EXPECT_EQ(double_->log().size(), 1u) << c.name;  // one request, nothing followed or retried
    if (c.code == nullptr) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << (r.ok() ? "" : r.error().text);
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().text, c.code) << c.name;
    }
    // The log has to start empty for the next case, or its check for exactly one request would
    // count earlier ones.
    double_->reset();
  }
}

TEST_F(HttpE2e, TlsTrustAndHostName) {
  setenv("SSL_CERT_FILE", StreamDouble::other_ca_file().c_str(), 1);
  // A separate client is needed because the fixture's own was created while the right CA file was
  // set.
  auto untrusting = *TransportClient::create(builtin_stream_endpoint());
  auto r = testing::run(io_, untrusting->submit_request(request("get:x")));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "STREAM_FETCH_FAILED");

  // The right CA, but a certificate for another name than the one asked for.
  setenv("SSL_CERT_FILE", StreamDouble::ca_file().c_str(), 1);
  // The other name is mapped to the same double, so the connection does get through and the
  // certificate's name is what remains to fail.
  setenv("QUORVEL_TEST_RESOLVE", ("other.quorvel.test:443:" + double_->address()).c_str(), 1);
  auto http = *HttpClient::build({}, system_deadline_clock());
  auto answer = testing::run(io_, http->post("https://other.quorvel.test", "intent_x", "{}"));
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().text, "STREAM_FETCH_FAILED");
  setenv("QUORVEL_TEST_RESOLVE", ("stream.quorvel.test:443:" + double_->address()).c_str(), 1);
  // The same client succeeds for the name the certificate covers, which shows that the failure
  // above came from the name and not from the CA. The mapping was changed after build(), so this
  // also relies on the override being looked up at connect time.
  auto fine = testing::run(io_, http->post("https://stream.quorvel.test", "intent_x", "{}"));
  EXPECT_TRUE(fine.ok());
}

TEST_F(HttpE2e, HangingServiceMeetsTheRequestDeadline) {
  auto clock = std::make_shared<ManualDeadlineClock>();
  // A manual clock lets the 60 s request limit pass without waiting for it in real time.
  auto client = *TransportClient::create(builtin_stream_endpoint(), ClientOptions{clock, {}});
  for (const char* mode : {"hang", "slow body"}) {
    double_->reset();
    if (std::string(mode) == "hang") double_->script(json{{"hang", true}});
    else double_->script(json{{"declared_length", 5000}, {"body", "[{"}});
    auto out = testing::spawn(io_, client->submit_request(request("get:x")));
    io_.restart();
    // The request must have reached the double before the clock moves. If the client were still
    // connecting, advancing by 59 s would run into the 3 s connect limit and end the call too
    // early.
    for (int i = 0; i < 100 && double_->log().empty(); ++i) io_.run_for(20ms);
    io_.run_for(100ms);
    EXPECT_FALSE(out->has_value()) << mode;
    clock->advance(59s);
    io_.run_for(100ms);
    EXPECT_FALSE(out->has_value()) << mode;
    // 59 s + 1 s is exactly the default request_timeout. Moving the clock only makes the deadline
    // due; the loop below has to run io_ so that the cancelled request can finish.
    clock->advance(1s);
    for (int i = 0; i < 100 && !out->has_value(); ++i) io_.run_for(10ms);
    ASSERT_TRUE(out->has_value()) << mode;
    EXPECT_EQ((*out)->error().text, "STREAM_FETCH_FAILED") << mode;
  }
}

// Connections are kept and reused; one the server closed, or an answer that
// does not allow reuse, leads to a new one; every request is sent exactly once.
TEST_F(HttpE2e, ConnectionsAreKeptAliveAndReused) {
  for (int i = 0; i < 20; ++i) {
    auto r = submit(request("get:x"));
    ASSERT_TRUE(r.ok()) << i << ": " << r.error().text;
  }
  EXPECT_EQ(double_->tls_handshakes(), 1);
  // The first of the 20 requests opened the connection, which leaves 19 on a reused one.
  EXPECT_EQ(client_->http().pool_stats().requests_on_reused, 19u);
  EXPECT_EQ(client_->http().idle_connections(), 1u);

  // The server closes the idle connection; the pool notices and lets it go.
  double_->close_idle();
  io_.restart();
  // The pool can only notice the server's close while io_ runs, so it is driven in short steps
  // until the count drops, for about 10 s at most.
  for (int i = 0; i < 1000 && client_->http().idle_connections() != 0; ++i) io_.run_for(10ms);
  EXPECT_EQ(client_->http().idle_connections(), 0u);
  ASSERT_TRUE(submit(request("get:x")).ok());
  EXPECT_EQ(double_->tls_handshakes(), 2);

  // "Connection: close" in an answer ends that connection.
  double_->script(json{{"headers", {{"connection", "close"}}}});
  ASSERT_TRUE(submit(request("get:x")).ok());
  EXPECT_EQ(client_->http().idle_connections(), 0u);
  ASSERT_TRUE(submit(request("get:x")).ok());
  EXPECT_EQ(double_->tls_handshakes(), 3);

  // A request the server drops after reading it is not sent again.
  double_->script(json{{"drop", true}});
  // A script serves one request: this one is dropped, and the next is answered normally on a new
  // connection.
  auto dropped = submit(request("get:x"));
  ASSERT_FALSE(dropped.ok());
  EXPECT_EQ(dropped.error().text, "STREAM_FETCH_FAILED");
  ASSERT_TRUE(submit(request("get:x")).ok());
  // 20 in the loop, then one each after the idle close, with "Connection: close", after it,
  // dropped, and after the drop: 25. A silent resend of the dropped request would make it 26.
  EXPECT_EQ(double_->log().size(), 25u);
  EXPECT_EQ(double_->tls_handshakes(), 4);
}

// The idle time-out closes kept connections on the client's side.
TEST_F(HttpE2e, IdleConnectionsAreClosedAfterTheTimeOut) {
  HttpSettings settings;
  settings.idle_timeout = 50ms;
  auto http = *HttpClient::build(settings, system_deadline_clock());
  // post() hands back the raw answer without decoding frames, so "{}" will do as a body here.
  ASSERT_TRUE(testing::run(io_, http->post("https://stream.quorvel.test", "intent_a", "{}")).ok());
  EXPECT_EQ(http->idle_connections(), 1u);
  io_.restart();
  for (int i = 0; i < 1000 && http->idle_connections() != 0; ++i) io_.run_for(10ms);
  EXPECT_EQ(http->idle_connections(), 0u);
  ASSERT_TRUE(testing::run(io_, http->post("https://stream.quorvel.test", "intent_b", "{}")).ok());
  // One connection for each post: the first had been closed by the time-out before the second was
  // sent.
  EXPECT_EQ(http->pool_stats().connections_opened, 2u);
}

}  // namespace
}  // namespace quorvel::vospex
