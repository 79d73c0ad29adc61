// quorvel-wt-server in relay mode in front of the Node stream double: our QUIC
// client and WebTransport session on one side, the double's answers on the other.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "common/core/encoding.hpp"
#include "platform/quic/client.hpp"
#include "platform/webtransport/session.hpp"
#include "runtime/transport/testing/node_pipe.hpp"
#include "runtime/transport/testing/stream_double.hpp"
#include "tools/wt-server/testing/wt_server_process.hpp"
#include "common/testing/test_net.hpp"

namespace quorvel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using json = nlohmann::json;

const std::string kAddress = quorvel::testing::test_address("127.0.14.30");

// The double's service key, from its control side.
std::string service_key() {
  namespace http = boost::beast::http;
  // Uses its own loop and blocking calls, so it works while the fixture's io_ is not being run.
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address(kAddress), 18080});
  http::request<http::string_body> req{http::verb::get, "/key", 11};
  req.set(http::field::host, kAddress);
  http::write(socket, req);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(socket, buffer, res);
  return json::parse(res.body())["public_key"].get<std::string>();
}

// Records what the session reports, so a test can run the loop until a condition holds and then
// inspect the results. Stream events are kept per stream id.
struct Events : webtransport::SessionEvents {
  std::vector<std::string> datagrams;
  std::map<quic::StreamId, Bytes> data;
  std::map<quic::StreamId, bool> fin;
  std::map<quic::StreamId, std::uint32_t> resets;
  std::optional<webtransport::SessionClose> closed;
  void on_datagram(ByteView p) override { datagrams.emplace_back(as_text(p)); }
  void on_incoming_stream(quic::StreamId, bool) override {}
  void on_stream_data(quic::StreamId id, ByteView d, bool f) override {
    // Stream data may come in several pieces, so each is appended; the entry in fin appears only
    // with the last one.
    data[id].insert(data[id].end(), d.begin(), d.end());
    if (f) fin[id] = true;
  }
  void on_stream_reset(quic::StreamId id, std::uint32_t code) override { resets[id] = code; }
  void on_closed(const webtransport::SessionClose& why) override { closed = why; }
};

// Each test gets its own double, server process and client loop. Client callbacks run only while
// the test drives io_, through open(), run_until() or TearDown().
class WtRelay : public ::testing::Test {
 protected:
  WtRelay()
      : double_(kAddress),
        server_({.address = kAddress,
                 .port = 443,
                 .cert_file = vospex::testing::test_ca_dir() + "/leaf.pem",
                 .key_file = vospex::testing::test_ca_dir() + "/leaf.key",
                 .relay = std::string(kAddress) + ":18080"}) {}

  // Connects QUIC, then opens the WebTransport session on that connection. Either step puts its
  // result or error into out, which ends the loop below. The coroutine refers to this function's
  // locals, so they have to stay alive until out is filled. On failure the test is marked failed
  // and null is returned, which is why callers assert the pointer.
  std::shared_ptr<webtransport::Session> open() {
    std::optional<Result<std::shared_ptr<webtransport::Session>>> out;
    auto body = [&]() -> asio::awaitable<void> {
      quic::ClientOptions qo;
      qo.host = "stream.quorvel.test";  // the double points the test resolution at kAddress
      qo.port = 443;
      qo.ca_file = vospex::testing::StreamDouble::ca_file();
      auto c = co_await quic::connect(io_.get_executor(), qo);
      if (!c) {
        out.emplace(std::move(c).error());
        co_return;
      }
      webtransport::ClientOptions wo;
      wo.authority = "stream.quorvel.test";
      wo.path = "/vospex";
      webtransport::open_session(c.value(), wo, [&](Result<std::shared_ptr<webtransport::Session>> r) {
        out.emplace(std::move(r));
      });
    };
    asio::co_spawn(io_, body(), [](std::exception_ptr e) {
      // Rethrowing here carries an exception from the coroutine out of run_one_for and into the
      // test.
      if (e) std::rethrow_exception(e);
    });
    while (!out) io_.run_one_for(50ms);
    EXPECT_TRUE(out->ok()) << out->error().text;
    return out->ok() ? out->value() : nullptr;
  }

  // Sessions dropped by a test close their connections on the loop.
  void TearDown() override { io_.run_for(300ms); }

  // Checks the condition before each loop step of at most 20 ms, and returns false once 20 seconds
  // have passed without it holding.
  bool run_until(const std::function<bool()>& done) {
    auto end = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      io_.run_one_for(20ms);
    }
    return true;
  }

  // Members are built in this order: the double comes before the server, whose relay option names
  // the double's control port. Destruction runs the other way, so the server stops first.
  asio::io_context io_;
  vospex::testing::StreamDouble double_;
  tools::testing::WtServerProcess server_;
};

TEST_F(WtRelay, DatagramsAreAnsweredByTheDouble) {
  // A pushed frame ahead of the answer: each frame is its own datagram.
  double_.script({{"pushed", json::array({{{"type", "pending.action"}, {"action", "wait"}}})}});
  auto s = open();
  ASSERT_TRUE(s);
  Events ev;
  s->set_events(&ev);
  json req = {{"type", "intent.request"}, {"id", "intent_1"}, {"intent", "get:x"}, {"payload", {{"a", 1}}}};
  ASSERT_TRUE(s->send_datagram(as_bytes(req.dump())).ok());
  // One scripted frame plus the answer itself makes two datagrams.
  ASSERT_TRUE(run_until([&] { return ev.datagrams.size() == 2; }));
  auto first = json::parse(ev.datagrams[0]);
  auto second = json::parse(ev.datagrams[1]);
  EXPECT_EQ(first["type"], "pending.action");
  // The script gave this frame no id, so the value expected here is the one from the request.
  EXPECT_EQ(first["id"], "intent_1");
  EXPECT_EQ(second["type"], "intent.response");
  EXPECT_EQ(second["id"], "intent_1");
  EXPECT_EQ(second["data"]["echo"], json({{"a", 1}}));

  auto log = double_.log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["method"], "DATAGRAM");
  // This is the path the client gave when opening the session, so it has to travel through the
  // server to the double.
  EXPECT_EQ(log[0]["path"], "/vospex");
  // Comparing parsed JSON rather than text keeps key order and spacing out of the check.
  EXPECT_EQ(json::parse(log[0]["body"].get<std::string>()), req);

  // A closing server is seen by the session.
  EXPECT_EQ(server_.close_sessions(), 1);
  // The server's reply came over the pipe; the client learns of the close only when its own loop
  // runs again.
  ASSERT_TRUE(run_until([&] { return ev.closed.has_value(); }));
  EXPECT_EQ(ev.closed->error.code(), "WEBTRANSPORT_SESSION_CLOSED");
}

TEST_F(WtRelay, KesStreamsAreAnsweredByTheDouble) {
  // The request is sealed to the double's key by the Node kes library; the
  // answer comes back unsealed so it can be read here.
  auto key = service_key();
  vospex::testing::NodeProcess kes("kes_tool.mjs");
  json request = {{"type", "intent.request"}, {"id", "intent_k"}, {"intent", "get:k"},
                  {"payload", {{"b", 2}}}, {"meta", {{"kem_public_key", key}}}};
  // The payload and the sealed messages cross the pipe to Node as hex, since they are bytes inside
  // JSON.
  auto sealed = json::parse(kes.request(
      json({{"op", "seal"}, {"payload", hex_encode(as_bytes(request.dump()))}, {"public_key", key},
            {"frame_id", "00112233445566778899aabbccddeeff"}, {"content_type", 1}})
          .dump()));
  ASSERT_TRUE(sealed["ok"].get<bool>()) << sealed.dump();
  Bytes wire;
  for (auto& m : sealed["messages"]) {
    auto b = hex_decode(m.get<std::string>());
    ASSERT_TRUE(b.ok());
    auto n = static_cast<std::uint32_t>(b->size());
    // Each message is preceded by its length in four bytes, highest first: a size of 300 is
    // 0x0000012C and is written as 00 00 01 2C. The cast keeps the low eight bits of each shift.
    for (int shift = 24; shift >= 0; shift -= 8) wire.push_back(static_cast<std::uint8_t>(n >> shift));
    wire.insert(wire.end(), b->begin(), b->end());
  }
  double_.script({{"kes", {{"plain", true}}}});

  auto s = open();
  ASSERT_TRUE(s);
  Events ev;
  s->set_events(&ev);
  auto id = s->open_bidi_stream();
  ASSERT_TRUE(id.ok());
  ASSERT_TRUE(s->send_stream(*id, wire, true).ok());
  // Waits for the end of the stream, not for the first bytes, because the answer may arrive in
  // pieces. Indexing fin creates a false entry until then.
  ASSERT_TRUE(run_until([&] { return ev.fin[*id]; })) << double_.log().dump();
  const auto& got = ev.data[*id];
  ASSERT_GE(got.size(), 4u);
  // Reads the same four-byte length back; widening to size_t first keeps a high first byte from
  // shifting into an int's sign bit. A prefix of 00 00 00 5A means 90, so the next check wants 94
  // bytes in total: exactly one frame, with nothing after it.
  std::size_t n = (std::size_t{got[0]} << 24) | (std::size_t{got[1]} << 16) | (std::size_t{got[2]} << 8) | got[3];
  ASSERT_EQ(got.size(), 4 + n);
  auto frame = json::parse(as_text(ByteView(got).subspan(4)));
  EXPECT_EQ(frame["type"], "intent.response");
  EXPECT_EQ(frame["id"], "intent_k");
  EXPECT_EQ(frame["data"]["echo"], json({{"b", 2}}));

  // Bytes that are no sealed request get the stream reset.
  auto bad = s->open_bidi_stream();
  ASSERT_TRUE(bad.ok());
  ASSERT_TRUE(s->send_stream(*bad, as_bytes("not a request"), true).ok());
  // Looks for the entry rather than its value, so a reset with code 0 counts too.
  ASSERT_TRUE(run_until([&] { return ev.resets.count(*bad) == 1; }));
  auto log = double_.log();
  // The rejected stream is expected in the log as well, after the good one.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["method"], "STREAM");
  // The logged body parses as JSON with the request's id, so the double did unseal it.
  EXPECT_EQ(json::parse(log[0]["body"].get<std::string>())["id"], "intent_k");
  s->close(0, "");
}

}  // namespace
}  // namespace quorvel
