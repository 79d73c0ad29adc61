// The runtime's realtime connection end to end on loopback: the health
// address and the stream double's key, our QUIC client and WebTransport
// session to the WebTransport test server, which relays to the double; a
// request as a datagram and one sealed on a kes stream; the server closing
// the session as the receive task sees it.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "runtime/stream/realtime.hpp"
#include "runtime/transport/testing/node_pipe.hpp"
#include "runtime/transport/testing/run.hpp"
#include "runtime/transport/testing/stream_double.hpp"
#include "runtime/transport/vospex/transport/webtransport.hpp"
#include "tools/wt-server/testing/wt_server_process.hpp"
#include "common/testing/test_net.hpp"

namespace quorvel::vospex {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::run;

const std::string kAddress = quorvel::testing::test_address("127.0.13.10");

IntentRequestFrame request(std::string id, std::string intent, Json payload) {
  IntentRequestFrame f;
  f.id = std::move(id);
  f.ts = 1'700'000'000'000;
  f.intent = intent;
  f.command = intent;
  f.payload = std::move(payload);
  return f;
}

class RealtimeE2E : public ::testing::Test {
 protected:
  RealtimeE2E()
      : double_(kAddress),
        server_({.address = kAddress,
                 .port = 443,
                 .cert_file = testing::test_ca_dir() + "/leaf.pem",
                 .key_file = testing::test_ca_dir() + "/leaf.key",
                 .relay = std::string(kAddress) + ":18080"}) {
    // A real handshake here, however loaded the machine.
    setenv("QUORVEL_TEST_QUIC_HANDSHAKE_MS", "10000", 1);
    client_ = *TransportClient::create(builtin_stream_endpoint());
  }
  ~RealtimeE2E() override {
    client_.reset();
    io_.restart();
    io_.run_for(300ms);  // dropped sessions close their connections
  }

  bool run_until(const std::function<bool()>& done) {
    auto end = std::chrono::steady_clock::now() + 20s;
    io_.restart();
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      io_.run_one_for(20ms);
    }
    return true;
  }

  boost::asio::io_context io_;
  testing::StreamDouble double_;
  tools::testing::WtServerProcess server_;
  std::shared_ptr<TransportClient> client_;
};

TEST_F(RealtimeE2E, DatagramAndKesRequestsThenTheServerCloses) {
  ASSERT_TRUE(run(io_, stream::connect_realtime_transport(*client_))) << double_.log().dump();
  EXPECT_EQ(stream::active_transport_name(*client_), "webtransport");
  EXPECT_EQ(client_->connection_state(), 2);
  ASSERT_TRUE(client_->kes_keys());
  const std::string key_hex = client_->kes_keys()->client_public_key_hex;
  auto transport = client_->transport();
  EXPECT_TRUE(transport->is_open());
  EXPECT_GT(transport->datagram_room(), 1000u);

  // With the service's key the request is sealed on a kes stream.
  auto kes = run(io_, client_->submit_request(request("intent_kes1", "get:a", Json{{"k", 1}})));
  ASSERT_TRUE(kes) << kes.error().text << double_.log().dump();
  ASSERT_FALSE(kes->empty());
  EXPECT_EQ(kes->back().json["id"], "intent_kes1");
  EXPECT_EQ(kes->back().json["data"]["echo"], (Json{{"k", 1}}));

  // Without a key set it goes as a datagram; the answer comes through the receive task.
  client_->set_kes_keys(nullptr);
  auto dg = run(io_, client_->submit_request(request("intent_dg1", "get:b", Json{{"d", 2}})));
  ASSERT_TRUE(dg) << dg.error().text << double_.log().dump();
  EXPECT_EQ(dg->back().json["id"], "intent_dg1");
  EXPECT_EQ(dg->back().json["data"]["echo"], (Json{{"d", 2}}));

  auto log = double_.log();
  std::vector<std::string> ways;
  for (const auto& e : log)
    if (e["method"] == "STREAM" || e["method"] == "DATAGRAM") ways.push_back(e["method"].get<std::string>());
  EXPECT_EQ(ways, (std::vector<std::string>{"STREAM", "DATAGRAM"}));
  // The sealed request carried this connection's key.
  for (const auto& e : log) {
    if (e["method"] == "STREAM") {
      EXPECT_EQ(json::parse(e["body"].get<std::string>())["meta"]["kem_public_key"], key_hex);
    }
  }

  // The server ends the session: the receive task settles the loss.
  EXPECT_EQ(server_.close_sessions(), 1);
  ASSERT_TRUE(run_until([&] { return client_->transport() == nullptr; }));
  EXPECT_EQ(client_->connection_state(), 3);
  EXPECT_FALSE(transport->is_open());
  EXPECT_EQ(stream::active_transport_name(*client_), std::nullopt);

  // The next connection opens a new session.
  ASSERT_TRUE(run(io_, stream::connect_realtime_transport(*client_)));
  EXPECT_EQ(client_->connection_state(), 2);
  EXPECT_NE(client_->transport(), transport);
  EXPECT_EQ(server_.close_sessions(), 1);
  ASSERT_TRUE(run_until([&] { return client_->transport() == nullptr; }));
}

}  // namespace
}  // namespace quorvel::vospex
