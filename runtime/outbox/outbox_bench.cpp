// Enqueue and drain of n "put:" rows through the stream client to the Node
// stream double (HTTPS on loopback), next to n plain SQLite insert
// transactions (a separate tool: the plain build and SQLCipher cannot share
// one process). The double needs the test CA that the "transport_ca" CTest
// fixture makes.
//
//   outbox_bench [n]
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "runtime/outbox/outbox.hpp"
#include "runtime/store/platform_kek.hpp"
#include "runtime/stream/stream_core.hpp"
#include "runtime/transport/testing/stream_double.hpp"
#include "runtime/transport/vospex/client.hpp"

namespace asio = boost::asio;
using namespace quorvel;

namespace {
void clear_events(const store::EncryptedStore& store) {
  // The page's acknowledgements keep the event table under its cap.
  (void)store::run_store_operation(store, [](store::Connection& c, const SecretBytes&) {
    return c.exec("DELETE FROM reconciliation_events");
  });
}
}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 1000;
  setenv("QUORVEL_TEST_CA_DIR", QUORVEL_BENCH_CA_DIR, 0);
  setenv("NODE_PATH", QUORVEL_BENCH_NODE_PATH, 0);
  std::unique_ptr<vospex::testing::StreamDouble> service;
  try {
    service = std::make_unique<vospex::testing::StreamDouble>("127.0.8.30");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "stream double: %s (run `ctest -R transport_ca` once for the test CA)\n", e.what());
    return 1;
  }
  service->script(nlohmann::json::parse(R"({"outbox":{"rules":[{"changes":"payload"}]}})"));

  char tmpl[] = "/tmp/outbox-bench-XXXXXX";
  const std::filesystem::path dir = mkdtemp(tmpl);
  auto kek = std::make_shared<store::PlatformKek>(SecretBytes(ByteView(std::vector<std::uint8_t>(32, 0x42))));
  auto store = std::make_shared<store::EncryptedStore>(dir, kek);
  auto transport = vospex::TransportClient::create(vospex::builtin_stream_endpoint());
  if (!transport) return 1;
  stream::StreamCore core(store, std::make_shared<stream::StreamClient>(std::move(transport).value()));
  auto outbox = std::make_shared<stream::StoreOutbox>(core);
  core.outbox = outbox;

  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    Json params = Json::object();
    params["request_id"] = "bench-" + std::to_string(i);
    params["changes"] = Json::array({Json::object({{"key", "bench.k" + std::to_string(i)}, {"op", "set"}, {"value", i}})});
    if (!outbox->enqueue_outbox_command("put:brindlow/bench", params, std::nullopt)) return 1;
    if (i % 200 == 199) clear_events(*store);
  }
  const auto t1 = std::chrono::steady_clock::now();
  int rounds = 0;
  for (bool done = false; !done && rounds < 1000; ++rounds) {
    asio::io_context io;
    auto f = asio::co_spawn(io, outbox->drain_outbox(), asio::use_future);
    io.run();
    done = f.get().delivered_all;
    clear_events(*store);
  }
  const auto t2 = std::chrono::steady_clock::now();
  const std::string plain = std::string(QUORVEL_PLAIN_TOOL) + " " + (dir / "plain.db").string() + " " + std::to_string(n);
  std::FILE* p = popen(plain.c_str(), "r");
  double plain_ms = -1;
  if (p) {
    if (std::fscanf(p, "%lf", &plain_ms) != 1) plain_ms = -1;
    pclose(p);
  }
  auto ms = [](auto a, auto b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
  std::printf("rows %d\nenqueue_ms %.1f\ndrain_to_double_ms %.1f (%d drains)\nenqueue_drain_rows_per_s %.0f\n"
              "plain_sqlite_insert_ms %.1f\nplain_sqlite_rows_per_s %.0f\n",
              n, ms(t0, t1), ms(t1, t2), rounds, n / (ms(t0, t2) / 1000.0), plain_ms,
              plain_ms > 0 ? n / (plain_ms / 1000.0) : 0.0);
  std::filesystem::remove_all(dir);
  return 0;
}
