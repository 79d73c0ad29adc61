// Client and server on loopback: handshake, streams, datagrams, closing and
// certificate checks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <unistd.h>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/quic/client.hpp"
#include "platform/quic/server.hpp"
#include "common/testing/test_net.hpp"

namespace quorvel::quic {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::string ca_dir() {
  const char* d = std::getenv("QUORVEL_TEST_CA_DIR");
  return d ? d : "";
}

// Records what a connection reports.
struct Recorder : ConnectionEvents {
  bool handshake = false;
  std::map<StreamId, Bytes> data;
  std::map<StreamId, bool> fin;
  std::map<StreamId, std::uint64_t> resets;
  std::vector<Bytes> datagrams;
  std::optional<Error> closed;
  std::function<void(StreamId, ByteView, bool)> on_data;
  std::function<void(ByteView)> on_dgram;

  void on_handshake_done() override { handshake = true; }
  void on_stream_data(StreamId id, ByteView d, bool f) override {
    auto& b = data[id];
    b.insert(b.end(), d.begin(), d.end());
    if (f) fin[id] = true;
    if (on_data) on_data(id, d, f);
  }
  void on_stream_reset(StreamId id, std::uint64_t code) override { resets[id] = code; }
  void on_stop_sending(StreamId, std::uint64_t) override {}
  void on_datagram(ByteView p) override {
    datagrams.emplace_back(p.begin(), p.end());
    if (on_dgram) on_dgram(p);
  }
  void on_closed(const Error& why) override { closed = why; }
};

class QuicLoopback : public ::testing::Test {
 protected:
  static std::string server_address() { return quorvel::testing::test_address("127.0.14.1"); }

  void SetUp() override {
    ASSERT_FALSE(ca_dir().empty());
    setenv("QUORVEL_TEST_RESOLVE", ("stream.quorvel.test:4433:" + server_address()).c_str(), 1);
  }
  // The server's connections report to server_events: stop it first.
  void TearDown() override { server.reset(); }

  // Starts a server whose peers echo stream bytes (on the same stream) and datagrams.
  void start_server(ServerOptions extra = {}) {
    ServerOptions o = extra;
    o.address = server_address();
    o.port = 4433;
    if (o.cert_file.empty()) o.cert_file = ca_dir() + "/leaf.pem";
    if (o.key_file.empty()) o.key_file = ca_dir() + "/leaf.key";
    auto s = Server::listen(io.get_executor(), o, [this](std::shared_ptr<Connection> c) {
      auto r = std::make_shared<Recorder>();
      Connection* raw = c.get();
      r->on_data = [raw](StreamId id, ByteView d, bool f) {
        if (is_unidirectional(id)) return;
        ASSERT_TRUE(raw->send_stream(id, d, f).ok());
      };
      r->on_dgram = [raw](ByteView p) { (void)raw->send_datagram(p); };
      c->set_events(r.get());
      server_conns.push_back(c);
      server_events.push_back(r);
    });
    ASSERT_TRUE(s.ok()) << s.error().text;
    server = std::move(s).value();
  }

  ClientOptions client_options() {
    ClientOptions o;
    o.host = "stream.quorvel.test";
    o.port = 4433;
    o.ca_file = ca_dir() + "/ca.pem";
    o.handshake_timeout = 5s;
    return o;
  }

  Result<std::shared_ptr<Connection>> dial(ClientOptions o) {
    std::optional<Result<std::shared_ptr<Connection>>> out;
    auto body = [&]() -> asio::awaitable<void> {
      out.emplace(co_await connect(io.get_executor(), std::move(o)));
    };
    asio::co_spawn(io, body(), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    while (!out) io.run_one_for(50ms);
    return std::move(*out);
  }

  // Runs the loop until `done` holds; false after a generous limit.
  bool run_until(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      io.run_one_for(20ms);
    }
    return true;
  }

  asio::io_context io;
  std::unique_ptr<Server> server;
  std::vector<std::shared_ptr<Connection>> server_conns;
  std::vector<std::shared_ptr<Recorder>> server_events;
};

TEST_F(QuicLoopback, StreamsBothWaysBeyondTheFlowControlWindow) {
  start_server();
  auto c = dial(client_options());
  ASSERT_TRUE(c.ok()) << c.error().text;
  auto conn = c.value();
  Recorder events;
  conn->set_events(&events);
  ASSERT_TRUE(run_until([&] { return events.handshake && !server_conns.empty(); }));
  EXPECT_TRUE(conn->is_client());
  EXPECT_FALSE(server_conns[0]->is_client());

  // 4 MiB is four times the connection window and sixteen times a stream's.
  Bytes big(4 * 1024 * 1024);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>((i * 131) >> 7);
  auto id = conn->open_bidi_stream();
  ASSERT_TRUE(id.ok());
  EXPECT_TRUE(is_client_initiated(*id));
  EXPECT_FALSE(is_unidirectional(*id));
  // Sent in pieces, the last one ending the stream.
  for (std::size_t off = 0; off < big.size(); off += 300000) {
    auto n = std::min<std::size_t>(300000, big.size() - off);
    ASSERT_TRUE(conn->send_stream(*id, ByteView(big).subspan(off, n), off + n == big.size()).ok());
  }
  EXPECT_FALSE(conn->send_stream(*id, as_bytes("late"), false).ok());
  ASSERT_TRUE(run_until([&] { return events.fin[*id]; }, 60s));
  EXPECT_EQ(events.data[*id], big);
  ASSERT_TRUE(run_until([&] { return conn->unacked_bytes(*id) == 0; }));

  // The server opens a stream of its own; the client sees it first in its data.
  auto uni = server_conns[0]->open_uni_stream();
  ASSERT_TRUE(uni.ok());
  EXPECT_FALSE(is_client_initiated(*uni));
  EXPECT_TRUE(is_unidirectional(*uni));
  ASSERT_TRUE(server_conns[0]->send_stream(*uni, as_bytes("push"), true).ok());
  ASSERT_TRUE(run_until([&] { return events.fin[*uni]; }));
  EXPECT_EQ(as_text(events.data[*uni]), "push");
  // A stream the peer opened for sending only cannot carry our bytes.
  EXPECT_FALSE(conn->send_stream(*uni, as_bytes("x"), false).ok());

  // A reset reaches the peer with its code.
  auto r = conn->open_bidi_stream();
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(conn->send_stream(*r, as_bytes("abc"), false).ok());
  conn->reset_stream(*r, 0x33);
  ASSERT_TRUE(run_until([&] { return server_events[0]->resets.count(*r) == 1; }));
  EXPECT_EQ(server_events[0]->resets[*r], 0x33u);
}

TEST_F(QuicLoopback, DatagramsBothWaysAndTheirRoom) {
  start_server();
  auto c = dial(client_options());
  ASSERT_TRUE(c.ok()) << c.error().text;
  auto conn = c.value();
  Recorder events;
  conn->set_events(&events);
  auto room = conn->max_datagram_payload();
  EXPECT_GT(room, 1000u);
  EXPECT_LT(room, 1500u);
  // Loopback loses nothing, so each one comes back.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(conn->send_datagram(as_bytes("ping " + std::to_string(i))).ok());
  }
  Bytes full(room, 0x5a);
  ASSERT_TRUE(conn->send_datagram(full).ok());
  ASSERT_TRUE(run_until([&] { return events.datagrams.size() == 21; }));
  EXPECT_EQ(as_text(events.datagrams[0]), "ping 0");
  EXPECT_EQ(events.datagrams[20], full);
  // Path MTU discovery may have raised the room meanwhile.
  Bytes over(conn->max_datagram_payload() + 1, 0x5a);
  auto r = conn->send_datagram(over);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), "QUIC_DATAGRAM_TOO_LARGE");
}

TEST_F(QuicLoopback, DatagramsOffWhenThePeerDoesNotTakeThem) {
  ServerOptions o;
  o.max_datagram_frame_size = 0;
  start_server(o);
  auto c = dial(client_options());
  ASSERT_TRUE(c.ok()) << c.error().text;
  EXPECT_EQ(c.value()->max_datagram_payload(), 0u);
  EXPECT_FALSE(c.value()->send_datagram(as_bytes("x")).ok());
}

TEST_F(QuicLoopback, CloseCodesReachThePeer) {
  start_server();
  // Client closes.
  auto c = dial(client_options());
  ASSERT_TRUE(c.ok()) << c.error().text;
  Recorder events;
  c.value()->set_events(&events);
  ASSERT_TRUE(run_until([&] { return !server_events.empty(); }));
  c.value()->close(0x10c, "bye");
  EXPECT_FALSE(c.value()->is_open());
  ASSERT_TRUE(run_until([&] { return events.closed && server_events[0]->closed; }));
  EXPECT_EQ(events.closed->code(), "QUIC_CLOSED");
  EXPECT_EQ(server_events[0]->closed->code(), "QUIC_PEER_CLOSED");
  EXPECT_NE(server_events[0]->closed->detail().find("application error 268 (bye)"),
            std::string::npos)
      << server_events[0]->closed->text;
  EXPECT_FALSE(c.value()->open_bidi_stream().ok());

  // Server closes.
  auto c2 = dial(client_options());
  ASSERT_TRUE(c2.ok()) << c2.error().text;
  Recorder events2;
  c2.value()->set_events(&events2);
  ASSERT_TRUE(run_until([&] { return server_conns.size() == 2; }));
  server_conns[1]->close(0x100, "");
  ASSERT_TRUE(run_until([&] { return events2.closed.has_value(); }));
  EXPECT_EQ(events2.closed->text, "QUIC_PEER_CLOSED: application error 256");
  EXPECT_FALSE(c2.value()->is_open());
}

TEST_F(QuicLoopback, IdleConnectionTimesOut) {
  start_server();
  auto o = client_options();
  o.idle_timeout = 400ms;
  o.keep_alive = 0ms;
  auto c = dial(o);
  ASSERT_TRUE(c.ok()) << c.error().text;
  Recorder events;
  c.value()->set_events(&events);
  ASSERT_TRUE(run_until([&] { return events.closed.has_value(); }));
  EXPECT_EQ(events.closed->code(), "QUIC_IDLE_TIMEOUT");
  ASSERT_TRUE(run_until([&] { return !server_events.empty() && server_events[0]->closed; }));
  EXPECT_EQ(server_events[0]->closed->code(), "QUIC_IDLE_TIMEOUT");
}

TEST_F(QuicLoopback, KeepAliveHoldsAQuietConnectionOpen) {
  start_server();
  auto o = client_options();
  o.idle_timeout = 1000ms;
  o.keep_alive = 150ms;
  auto c = dial(o);
  ASSERT_TRUE(c.ok()) << c.error().text;
  Recorder events;
  c.value()->set_events(&events);
  EXPECT_FALSE(run_until([&] { return events.closed.has_value(); }, 3s));
  EXPECT_TRUE(c.value()->is_open());
}

TEST_F(QuicLoopback, CertificateChecksRefuse) {
  struct Case {
    const char* what;
    std::string leaf;
    std::string ca;
    std::string server_name;
  };
  const Case cases[] = {
      {"untrusted CA", "leaf", "other-ca.pem", ""},
      {"wrong host name", "leaf", "ca.pem", "other.quorvel.test"},
      {"leaf not for servers", "client-only", "ca.pem", ""},
  };
  for (const auto& k : cases) {
    ServerOptions so;
    so.cert_file = ca_dir() + "/" + k.leaf + ".pem";
    so.key_file = ca_dir() + "/" + k.leaf + ".key";
    start_server(so);
    auto o = client_options();
    o.ca_file = ca_dir() + "/" + k.ca;
    o.server_name = k.server_name;
    auto c = dial(o);
    ASSERT_FALSE(c.ok()) << k.what;
    EXPECT_EQ(c.error().code(), "QUIC_CERTIFICATE") << k.what << ": " << c.error().text;
    server.reset();
  }
  EXPECT_TRUE(server_conns.empty());
}

TEST_F(QuicLoopback, TrustComesFromTheEnvironmentWithoutACaFile) {
  start_server();
  auto dir = std::filesystem::temp_directory_path() / ("quic-trust-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(ca_dir() + "/ca.pem", dir / "ca.pem",
                             std::filesystem::copy_options::overwrite_existing);
  struct Case {
    const char* what;
    std::string file;
    std::string dirs;
    const char* code;  // nullptr: connects
  };
  const Case cases[] = {
      {"SSL_CERT_FILE with the CA", ca_dir() + "/ca.pem", "", nullptr},
      {"SSL_CERT_FILE with another CA", ca_dir() + "/other-ca.pem", "", "QUIC_CERTIFICATE"},
      {"SSL_CERT_DIR holding the CA", "", "/nonexistent:" + dir.string(), nullptr},
      {"nothing loadable", "/nonexistent/ca.pem", "", "QUIC_TRUST"},
  };
  for (const auto& k : cases) {
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
    if (!k.file.empty()) setenv("SSL_CERT_FILE", k.file.c_str(), 1);
    if (!k.dirs.empty()) setenv("SSL_CERT_DIR", k.dirs.c_str(), 1);
    auto o = client_options();
    o.ca_file.clear();
    auto c = dial(o);
    if (k.code) {
      ASSERT_FALSE(c.ok()) << k.what;
      EXPECT_EQ(c.error().code(), k.code) << k.what << ": " << c.error().text;
    } else {
      EXPECT_TRUE(c.ok()) << k.what << ": " << c.error().text;
      if (c.ok()) c.value()->close(0, "");
    }
  }
  unsetenv("SSL_CERT_FILE");
  unsetenv("SSL_CERT_DIR");
  std::filesystem::remove_all(dir);
}

TEST_F(QuicLoopback, GarbageDatagramsLeaveTheServerWorking) {
  start_server();
  asio::ip::udp::socket junk(io, asio::ip::udp::endpoint(asio::ip::make_address(quorvel::testing::test_address("127.0.14.3")), 0));
  asio::ip::udp::endpoint to(asio::ip::make_address(server_address()), 4433);
  std::mt19937 rng(7);
  for (int i = 0; i < 3000; ++i) {
    Bytes b(1 + rng() % 1400);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    // Some look like Initial packets of version 1, some like other versions.
    if (i % 3 == 0 && b.size() > 6) {
      b[0] = 0xc0 | (b[0] & 0x0f);
      b[1] = b[2] = b[3] = 0;
      b[4] = (i % 2) ? 1 : 0x1a;
      b[5] = static_cast<std::uint8_t>(rng() % 21);
    }
    junk.send_to(asio::buffer(b), to);
    if (i % 100 == 0) io.poll();
  }
  io.poll();
  auto c = dial(client_options());
  ASSERT_TRUE(c.ok()) << c.error().text;
  Recorder events;
  c.value()->set_events(&events);
  ASSERT_TRUE(c.value()->send_datagram(as_bytes("still here")).ok());
  ASSERT_TRUE(run_until([&] { return !events.datagrams.empty(); }));
}

TEST_F(QuicLoopback, AlpnMismatchAndSilentPortFail) {
  start_server();
  auto o = client_options();
  o.alpn = {"not-h3"};
  auto c = dial(o);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().code(), "QUIC_HANDSHAKE") << c.error().text;

  // A port that takes packets and never answers runs into the handshake limit.
  boost::asio::ip::udp::socket silent(io, {boost::asio::ip::make_address(quorvel::testing::test_address("127.0.14.2")), 4434});
  auto q = client_options();
  q.port = 4434;
  q.host = quorvel::testing::test_address("127.0.14.2");
  q.server_name = "stream.quorvel.test";
  q.handshake_timeout = 500ms;
  auto d = dial(q);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().code(), "QUIC_TIMEOUT") << d.error().text;

  // A closed port is refused at once instead of waiting out the handshake.
  q.port = 4435;
  q.handshake_timeout = 60s;
  auto begun = std::chrono::steady_clock::now();
  auto e = dial(q);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().code(), "QUIC_REFUSED") << e.error().text;
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 30s);
}

}  // namespace
}  // namespace quorvel::quic
