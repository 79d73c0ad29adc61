// Round trip of one small request over the WebTransport datagram way and over
// the HTTP way, in the same run, against the stream double on loopback (the
// WebTransport test server relays the datagrams to it). Build it in a test
// tree (an optimised one for real figures) and run it with the test CA:
//
//   QUORVEL_TEST_CA_DIR=<build>/runtime/transport/test-ca
//   NODE_PATH=tools/doubles/node_modules webtransport_bench [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "runtime/stream/realtime.hpp"
#include "runtime/transport/testing/node_pipe.hpp"
#include "runtime/transport/testing/run.hpp"
#include "runtime/transport/testing/stream_double.hpp"
#include "runtime/transport/vospex/transport/webtransport.hpp"
#include "tools/wt-server/testing/wt_server_process.hpp"
#include "common/testing/test_net.hpp"

using namespace quorvel;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kAddress = quorvel::testing::test_address("127.0.13.40");

vospex::IntentRequestFrame request(int n) {
  vospex::IntentRequestFrame f;
  f.id = "intent_bench" + std::to_string(n);
  f.ts = 1'700'000'000'000;
  f.intent = "get:bench";
  f.command = "get:bench";
  f.payload = Json{{"n", n}};
  return f;
}

double median(std::vector<double> t) {
  std::sort(t.begin(), t.end());
  return t.empty() ? 0 : t[t.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  vospex::testing::StreamDouble stream_double(kAddress);
  tools::testing::WtServerProcess server({.address = kAddress,
                                          .port = 443,
                                          .cert_file = vospex::testing::test_ca_dir() + "/leaf.pem",
                                          .key_file = vospex::testing::test_ca_dir() + "/leaf.key",
                                          .relay = std::string(kAddress) + ":18080"});
  setenv("QUORVEL_TEST_QUIC_HANDSHAKE_MS", "10000", 1);
  boost::asio::io_context io;
  auto client = *vospex::TransportClient::create(vospex::builtin_stream_endpoint());
  if (auto c = vospex::testing::run(io, stream::connect_realtime_transport(*client)); !c) {
    std::fprintf(stderr, "connect failed: %s\n", c.error().text.c_str());
    return 1;
  }
  client->set_kes_keys(nullptr);  // requests go as datagrams

  std::vector<double> datagram, http;
  for (int i = 0; i < runs; ++i) {
    auto a = Clock::now();
    auto r = vospex::testing::run(io, client->submit_request(request(2 * i)));
    datagram.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
    if (!r) {
      std::fprintf(stderr, "datagram way failed: %s\n", r.error().text.c_str());
      return 1;
    }
    a = Clock::now();
    auto h = vospex::testing::run(io, client->send_http(request(2 * i + 1)));
    http.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
    if (!h) {
      std::fprintf(stderr, "HTTP way failed: %s\n", h.error().text.c_str());
      return 1;
    }
  }
  std::printf("round trip of a small request, median of %d:\n", runs);
  std::printf("  webtransport datagram  %8.3f ms\n", median(datagram));
  std::printf("  http post              %8.3f ms\n", median(http));
  server.close_sessions();
  client.reset();
  io.restart();
  io.run_for(std::chrono::milliseconds(300));
  return 0;
}
