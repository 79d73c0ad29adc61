// Enqueue and drain of n "put:" rows against an answering fake service, next
// to n plain SQLite insert transactions (a separate tool: the plain build and
// SQLCipher cannot share one process).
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

namespace asio = boost::asio;
using namespace quorvel;

namespace {
class AnsweringService final : public outbox::OutboxSender {
 public:
  asio::awaitable<Result<outbox::CommandExchange>> send_stream_command(std::string, Json, outbox::OutboxCorrelation,
                                                                       bool) override {
    outbox::CommandExchange x;
    x.answer = *parse_json(R"({"ok":true,"authoritative":true})");
    co_return x;
  }
};
}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 1000;
  char tmpl[] = "/tmp/outbox-bench-XXXXXX";
  const std::filesystem::path dir = mkdtemp(tmpl);
  auto kek = std::make_shared<store::PlatformKek>(SecretBytes(ByteView(std::vector<std::uint8_t>(32, 0x42))));
  store::EncryptedStore store(dir, kek);
  AnsweringService service;
  outbox::OutboxRuntime rt(store, service);
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    Json params = Json::object();
    params["n"] = i;
    if (!outbox::enqueue_outbox_command(rt, "put:item/value", params)) return 1;
    // The page's acknowledgements keep the event table under its cap.
    if (i % 200 == 199) (void)store::run_store_operation(store, [](store::Connection& c, const SecretBytes&) {
      return c.exec("DELETE FROM reconciliation_events");
    });
  }
  const auto t1 = std::chrono::steady_clock::now();
  int rounds = 0;
  for (bool done = false; !done; ++rounds) {
    asio::io_context io;
    auto f = asio::co_spawn(io, outbox::drain_outbox(rt), asio::use_future);
    io.run();
    done = f.get().all_delivered;
    (void)store::run_store_operation(store, [](store::Connection& c, const SecretBytes&) {
      return c.exec("DELETE FROM reconciliation_events");
    });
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
  std::printf("rows %d\nenqueue_ms %.1f\ndrain_ms %.1f (%d drains)\nenqueue_drain_rows_per_s %.0f\n"
              "plain_sqlite_insert_ms %.1f\nplain_sqlite_rows_per_s %.0f\n",
              n, ms(t0, t1), ms(t1, t2), rounds, n / (ms(t0, t2) / 1000.0), plain_ms,
              plain_ms > 0 ? n / (plain_ms / 1000.0) : 0.0);
  std::filesystem::remove_all(dir);
  return 0;
}
