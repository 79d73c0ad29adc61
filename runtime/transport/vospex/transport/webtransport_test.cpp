// The WebTransport realtime transport over an in-memory QUIC pair, with our
// HTTP/3 server role playing the service.
#include "runtime/transport/vospex/transport/webtransport.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/webtransport/testing/memory_connection.hpp"
#include "runtime/transport/testing/run.hpp"

namespace quorvel::vospex {
namespace {

namespace wt = webtransport;
using testing::run;

struct Service final : wt::SessionEvents {
  std::shared_ptr<wt::Session> session;
  std::vector<std::string> datagrams;
  std::map<quic::StreamId, std::string> streams;
  bool echo = true;
  void on_datagram(ByteView p) override { datagrams.emplace_back(as_text(p)); }
  void on_incoming_stream(quic::StreamId, bool) override {}
  void on_stream_data(quic::StreamId id, ByteView d, bool fin) override {
    streams[id] += std::string(as_text(d));
    if (fin && echo) (void)session->send_stream(id, as_bytes(streams[id]), true);
  }
  void on_closed(const wt::SessionClose&) override {}
};

IntentRequestFrame request(std::string id) {
  IntentRequestFrame f;
  f.type = "intent.request";
  f.id = std::move(id);
  f.intent = "get:a";
  f.payload = Json::object();
  return f;
}

struct WebTransportFixture : ::testing::Test {
  boost::asio::io_context io;
  wt::testing::MemoryPair pair = wt::testing::make_memory_pair(io.get_executor());
  Service service;
  std::shared_ptr<wt::Server> server;
  std::shared_ptr<WebTransportTransport> transport;

  void open() {
    wt::ServerOptions so;
    so.on_session = [&](std::shared_ptr<wt::Session> s, const wt::SessionRequest&) {
      service.session = s;
      s->set_events(&service);
    };
    server = wt::serve(pair.server, so);
    auto session = run(io, wt::open_session(pair.client, wt::ClientOptions{"stream.quorvel.test", "/", "", wt::default_settings()}));
    ASSERT_TRUE(session) << session.error().text;
    transport = WebTransportTransport::adopt(*session);
    testing::settle(io);
  }
  ~WebTransportFixture() override {
    transport.reset();
    service.session.reset();
    testing::settle(io);
    if (pair.client->is_open()) pair.client->close(0, "");
    io.restart();
    io.run();
  }
};

TEST_F(WebTransportFixture, DatagramsBothWays) {
  open();
  EXPECT_EQ(transport->kind(), TransportKind::webtransport);
  EXPECT_TRUE(transport->is_open());
  EXPECT_EQ(transport->datagram_room(), 1200u - 1u);  // the quarter stream id takes one byte
  EXPECT_EQ(transport->quarter_stream_id(), 0u);

  auto frame = request("intent_1");
  ASSERT_TRUE(run(io, transport->send_frame(frame)));
  testing::settle(io);
  ASSERT_EQ(service.datagrams.size(), 1u);
  EXPECT_EQ(service.datagrams[0], *encode_intent_request_frame(frame));

  ASSERT_TRUE(service.session->send_datagram(as_bytes("{\"type\":\"x\"}")));
  auto got = run(io, transport->next_datagram());
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(as_text(*got)), std::string("\x00", 1) + "{\"type\":\"x\"}");
}

TEST_F(WebTransportFixture, RoomWithoutDatagrams) {
  pair.client->max_datagram = 0;
  open();
  EXPECT_EQ(transport->datagram_room(), 1100u);
}

TEST_F(WebTransportFixture, FrameStreamReadsExactlyOrFails) {
  open();
  struct Case {
    std::vector<std::size_t> reads;
    std::vector<bool> ok;
  } cases[] = {
      {{3, 1}, {true, false}},  // all read, then the end
      {{4}, {false}},           // 3 bytes then the end: the partial bytes are dropped
      {{1, 2}, {true, true}},
  };
  for (const auto& c : cases) {
    auto stream = run(io, transport->open_frame_stream());
    ASSERT_TRUE(stream);
    Bytes abc = to_bytes("abc");
    ASSERT_TRUE(run(io, (*stream)->write(abc)));
    ASSERT_TRUE(run(io, (*stream)->finish()));
    std::string joined;
    for (std::size_t i = 0; i < c.reads.size(); ++i) {
      auto r = run(io, (*stream)->read(c.reads[i]));
      EXPECT_EQ(r.ok(), c.ok[i]) << i;
      if (r) {
        joined += std::string(as_text(*r));
      } else {
        EXPECT_EQ(r.error().text, "STREAM_TRANSPORT_FAILED");
      }
    }
    if (c.ok.back()) {
      EXPECT_EQ(joined, "abc");
    }
  }
}

// Many small reads from a buffer holding megabytes: each byte is moved a
// bounded number of times, not once per read. The same reads from a nearly
// empty buffer are the yardstick, so a busy machine slows both alike; moving
// the whole rest per read makes the full buffer's reads tens of times slower.
TEST_F(WebTransportFixture, SmallReadsFromAFullBufferCostLinearTime) {
  open();
  constexpr std::size_t kSmall = 65536;
  auto small_reads = [&](std::size_t size) {
    auto stream = run(io, transport->open_frame_stream());
    EXPECT_TRUE(stream);
    if (!stream) return 0.0;
    Bytes payload(size);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 31 + (i >> 13));
    EXPECT_TRUE(run(io, (*stream)->write(payload)));
    EXPECT_TRUE(run(io, (*stream)->finish()));
    testing::settle(io);
    const auto t0 = std::chrono::steady_clock::now();
    Bytes got;
    got.reserve(payload.size());
    for (std::size_t i = 0; i < kSmall; ++i) {
      auto r = run(io, (*stream)->read(4));
      EXPECT_TRUE(r) << i;
      if (!r) return 0.0;
      got.insert(got.end(), r->begin(), r->end());
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (size > 4 * kSmall) {
      auto rest = run(io, (*stream)->read(payload.size() - 4 * kSmall));
      EXPECT_TRUE(rest);
      if (rest) got.insert(got.end(), rest->begin(), rest->end());
    }
    EXPECT_EQ(got, payload);
    return s;
  };
  const double lean = small_reads(4 * kSmall);
  const double full = small_reads(7u << 20);
  EXPECT_LT(full, 6.0 * lean + 0.5) << "full " << full << " s, lean " << lean << " s";
}

TEST_F(WebTransportFixture, AReadGivesWayToCancellation) {
  open();
  service.echo = false;
  auto stream = run(io, transport->open_frame_stream());
  ASSERT_TRUE(stream);
  using namespace boost::asio::experimental::awaitable_operators;
  auto race = [&]() -> boost::asio::awaitable<int> {
    boost::asio::steady_timer t(io, std::chrono::milliseconds(20));
    auto r = co_await ((*stream)->read(4) || t.async_wait(boost::asio::use_awaitable));
    co_return static_cast<int>(r.index());
  };
  EXPECT_EQ(run(io, race()), 1);  // the timer won and the read let go
}

TEST_F(WebTransportFixture, TheServerClosingEndsEveryOperation) {
  open();
  service.echo = false;
  auto stream = run(io, transport->open_frame_stream());
  ASSERT_TRUE(stream);
  auto pending_read = testing::spawn(io, (*stream)->read(1));
  auto pending_datagram = testing::spawn(io, transport->next_datagram());
  testing::settle(io);
  service.session->close(0, "");
  testing::settle(io);
  io.restart();
  while ((!pending_read->has_value() || !pending_datagram->has_value()) && io.run_one() > 0) {
  }
  ASSERT_TRUE(pending_read->has_value() && pending_datagram->has_value());
  EXPECT_EQ((*pending_read)->error().text, "STREAM_TRANSPORT_FAILED");
  EXPECT_EQ((*pending_datagram)->error().text, "STREAM_TRANSPORT_FAILED");
  EXPECT_FALSE(transport->is_open());
  EXPECT_EQ(run(io, transport->send_frame(request("intent_2"))).error().text, "STREAM_TRANSPORT_DOWN");
  EXPECT_EQ(run(io, transport->open_frame_stream()).error().text, "STREAM_TRANSPORT_DOWN");
  EXPECT_EQ(run(io, (*stream)->write(to_bytes("x"))).error().text, "STREAM_TRANSPORT_DOWN");
}

}  // namespace
}  // namespace quorvel::vospex
