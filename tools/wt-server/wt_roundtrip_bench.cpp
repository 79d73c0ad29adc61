// Round trip of one small request to the stream double, in the same run: as a
// WebTransport datagram (through quorvel-wt-server) and as an HTTPS POST (the
// runtime's HTTP client, one connection per request). Not a test.
//
//   QUORVEL_TEST_CA_DIR=<build>/runtime/transport/test-ca wt_roundtrip_bench [rounds]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "platform/quic/client.hpp"
#include "platform/webtransport/session.hpp"
#include "runtime/transport/testing/stream_double.hpp"
#include "runtime/transport/vospex/time/deadline_clock.hpp"
#include "runtime/transport/vospex/transport/http.hpp"
#include "tools/wt-server/testing/wt_server_process.hpp"

namespace {

namespace asio = boost::asio;
using namespace quorvel;
using Clock = std::chrono::steady_clock;

constexpr const char* kAddress = "127.0.14.40";

// Counts datagrams and wakes the coroutine waiting in run(). It points at the optional, not at the
// timer inside, because run() replaces the timer before each wait and a pointer to the old one
// would dangle.
struct Collect : webtransport::SessionEvents {
  std::optional<asio::steady_timer>* wake = nullptr;
  std::size_t received = 0;
  void on_datagram(ByteView) override {
    ++received;
    // Cancelling completes a pending wait at once and does nothing when no wait is pending.
    if (wake && *wake) (*wake)->cancel();
  }
  void on_incoming_stream(quic::StreamId, bool) override {}
  void on_stream_data(quic::StreamId, ByteView, bool) override {}
  void on_closed(const webtransport::SessionClose&) override {}
};

std::string request(int i) {
  return nlohmann::json{{"type", "intent.request"}, {"id", "intent_" + std::to_string(i)},
                        {"intent", "get:bench"}, {"payload", {{"n", i}}}}
      .dump();
}

// Takes the samples by value, so sorting leaves the caller's order alone. There must be at least
// one sample.
void print(const char* way, std::vector<double> us) {
  std::sort(us.begin(), us.end());
  // Picks an existing sample, rounding the index down: with 200 samples the median is index 99
  // (from 99.5) and p90 is index 179 (from 179.1).
  auto at = [&](double q) { return us[static_cast<std::size_t>(q * static_cast<double>(us.size() - 1))]; };
  std::printf("%-24s rounds %4zu  median %8.1f us  p90 %8.1f us  min %8.1f us\n", way, us.size(), at(0.5),
              at(0.9), us.front());
}

// Measures all datagram rounds first, then all POST rounds, one request at a time. The result is
// the exit code; the figures are printed only when both parts get through.
asio::awaitable<int> run(int rounds) {
  auto ex = co_await asio::this_coro::executor;
  quic::ClientOptions qo;
  qo.host = "stream.quorvel.test";
  qo.port = 443;
  auto c = co_await quic::connect(ex, qo);
  if (!c) {
    std::fprintf(stderr, "quic: %s\n", c.error().text.c_str());
    co_return 1;
  }
  std::optional<Result<std::shared_ptr<webtransport::Session>>> opened;
  std::optional<asio::steady_timer> wake;
  // This timer does not expire by itself; the callback below ends the wait by cancelling it.
  wake.emplace(ex, Clock::time_point::max());
  webtransport::ClientOptions wo;
  wo.authority = "stream.quorvel.test";
  wo.path = "/";
  webtransport::open_session(c.value(), wo, [&](Result<std::shared_ptr<webtransport::Session>> r) {
    opened.emplace(std::move(r));
    wake->cancel();
  });
  // as_tuple returns the cancellation as an error code; without it the wait would throw on the
  // normal path.
  co_await wake->async_wait(asio::as_tuple(asio::use_awaitable));
  if (!opened || !opened->ok()) {
    std::fprintf(stderr, "session: %s\n", opened ? opened->error().text.c_str() : "none");
    co_return 1;
  }
  auto session = opened->value();
  Collect events;
  events.wake = &wake;
  session->set_events(&events);

  std::vector<double> wt;
  for (int i = 0; i < rounds; ++i) {
    // Taken before sending, so any datagram counted from here on ends the round.
    auto before = events.received;
    auto start = Clock::now();
    if (!session->send_datagram(as_bytes(request(i))).ok()) co_return 1;
    while (events.received == before) {
      // Armed anew for each wait. The loop runs on one thread, so no datagram can slip in between
      // the check above and the wait.
      wake.emplace(ex, Clock::now() + std::chrono::seconds(2));
      co_await wake->async_wait(asio::as_tuple(asio::use_awaitable));
      if (events.received == before && Clock::now() - start > std::chrono::seconds(2)) {
        std::fprintf(stderr, "datagram %d lost\n", i);
        // Leaves only the inner loop: a lost round is still recorded, at a little over 2,000,000
        // us, and the sample count stays equal to rounds.
        break;
      }
    }
    wt.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  session->close(0, "");

  auto http = vospex::HttpClient::build({}, vospex::system_deadline_clock());
  if (!http) co_return 1;
  std::vector<double> https;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    auto r = co_await http.value()->post("https://stream.quorvel.test/", "intent_" + std::to_string(i), request(i));
    // Unlike a lost datagram, one failed POST ends the whole run without figures.
    if (!r || r->status != 200) {
      std::fprintf(stderr, "http: %s\n", r ? "status" : r.error().text.c_str());
      co_return 1;
    }
    https.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  print("webtransport datagram", wt);
  print("https post", https);
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is no number gives 0 from atoi and is raised to 1, so print() has a sample to work
  // with.
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  try {
    vospex::testing::StreamDouble double_(kAddress);  // sets the test resolution and SSL_CERT_FILE
    tools::testing::WtServerProcess server({.address = kAddress,
                                            .port = 443,
                                            .cert_file = vospex::testing::test_ca_dir() + "/leaf.pem",
                                            .key_file = vospex::testing::test_ca_dir() + "/leaf.key",
                                            .relay = std::string(kAddress) + ":18080"});
    asio::io_context io;
    // Stays 1 unless run() returns, so hitting the five-minute limit below also reports failure.
    int rc = 1;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          rc = co_await run(rounds);
          // Ends run_for right away, even if connections still have work queued on the loop.
          io.stop();
        },
        asio::detached);
    io.run_for(std::chrono::minutes(5));
    return rc;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
