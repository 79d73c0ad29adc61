// A runtime process for the crash test: builds the real runtime core on a
// data folder and sends "put:" commands through the stream's put path (drain
// first, direct send, queue on failure), acknowledging the stored events as
// the page would, then drains until the outbox is empty.
//
//   outbox_crash_runtime_tool run <data-dir> <journal> <count>
//   outbox_crash_runtime_tool verify <data-dir> <count>
//
// `run` skips commands the journal lists as answered and appends each newly
// answered one (fsync'd), so a run killed at any point can be started again.
// `verify` prints "pending <rows> events <stored> values <settled values>".
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include "runtime/shell/core.hpp"
#include "runtime/stream/emission.hpp"
#include "runtime/stream/exchange.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace quorvel;
using namespace quorvel::runtime;

namespace {

std::string text_of(const Json& j) {
  auto t = write_canonical_json(j);
  return t ? *t : std::string("?");
}

std::string key_of(int i) { return "c-" + std::to_string(i); }

Json params_of(int i) {
  Json change = Json::object();
  change["key"] = "crash." + key_of(i);
  change["op"] = "set";
  change["value"] = i;
  Json p = Json::object();
  p["request_id"] = key_of(i);
  p["n"] = i;
  p["changes"] = Json::array({change});
  return p;
}

std::set<int> answered(const fs::path& journal) {
  std::set<int> out;
  std::ifstream in(journal);
  for (std::string l; std::getline(in, l);)
    if (l.rfind("a ", 0) == 0) out.insert(std::atoi(l.c_str() + 2));
  return out;
}

// Journal lines: "b <i>" before a command is issued, "a <i>" once it was
// answered, "e <event id> <request id>" for a settlement the page was handed.
void journal_line(const fs::path& journal, const std::string& text) {
  int fd = ::open(journal.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd < 0) std::exit(4);
  const std::string line = text + "\n";
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) || ::fsync(fd) != 0) std::exit(4);
  ::close(fd);
}

Result<std::int64_t> count(RuntimeCore& core, const char* sql) {
  return store::run_store_operation(*core.store, [&](store::Connection& c, const SecretBytes&) -> Result<std::int64_t> {
    auto st = store::Statement::prepare(c, sql);
    if (!st) return std::move(st).error();
    if (auto row = st->step(); !row) return std::move(row).error();
    return st->column_int64(0);
  });
}

// What the page does with the stored events it was handed: settlements are
// noted before their acknowledgement, so one killed in between is seen again.
void acknowledge_stored(stream::StreamCore& sc, const fs::path& journal, const std::vector<Json>& frames) {
  for (const Json& f : frames) {
    auto id = sc.outbox->reconciliation_event_id(f);
    if (!id) continue;
    if (f.value("source", "") == "runtime_reconciliation")
      journal_line(journal, "e " + *id + " " + f["data"].value("request_id", ""));
    if (auto a = stream::acknowledge_stream_frame(sc, f); !a)
      std::fprintf(stderr, "acknowledgement failed: %s\n", a.error().text.c_str());
  }
}

asio::awaitable<int> drive(std::shared_ptr<RuntimeCore> core, fs::path journal, int n) {
  stream::StreamCore& sc = *core->stream;
  const std::set<int> done = answered(journal);
  for (int i = 0; i < n; ++i) {
    if (done.count(i)) continue;
    journal_line(journal, "b " + std::to_string(i));
    Result<stream::RemoteOutcome> r = fail("NOT_SENT");
    {
      AsyncLockGuard lock = co_await sc.exchange_lock().acquire();
      std::optional<Json> params(params_of(i));
      r = co_await stream::exchange_remote_command(sc, "put:brindlow/crash", std::move(params), sc.epoch());
    }
    if (!r) {
      std::fprintf(stderr, "command %d failed: %s\n", i, r.error().text.c_str());
      co_return 2;
    }
    if (r->error) {
      std::fprintf(stderr, "command %d answered %s\n", i, r->error->c_str());
      co_return 2;
    }
    acknowledge_stored(sc, journal, r->frames);
    journal_line(journal, "a " + std::to_string(i));
  }
  // What still waits is delivered by later drains (the retry thread's work).
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (int round = 0;; ++round) {
    const bool last = std::chrono::steady_clock::now() >= give_up;
    auto stored = sc.outbox->load_reconciliation_events();
    if (stored) acknowledge_stored(sc, journal, *stored);
    auto rows = count(*core, "SELECT count(*) FROM pending_intents");
    auto events = count(*core, "SELECT count(*) FROM reconciliation_events");
    if (rows && events && *rows == 0 && *events == 0) co_return 0;
    if (!rows || !events) std::fprintf(stderr, "count failed: %s\n", (rows ? events : rows).error().text.c_str());
    {
      AsyncLockGuard lock = co_await sc.exchange_lock().acquire();
      auto drained = co_await sc.outbox->drain_outbox();
      if (last)
        for (const auto& f : drained.frames)
          std::fprintf(stderr, "drain frame %s\n", text_of(f).c_str());
    }
    if (last) break;
    timer.expires_after(std::chrono::milliseconds(50));
    co_await timer.async_wait(asio::use_awaitable);
  }
  std::fprintf(stderr, "the outbox did not empty\n");
  (void)store::run_store_operation(*core->store, [](store::Connection& c, const SecretBytes&) -> Result<void> {
    auto st = store::Statement::prepare(c, "SELECT id, request_id, retry_count, next_retry_at, quarantined, "
                                           "COALESCE(last_error_code, '') FROM pending_intents");
    if (!st) return std::move(st).error();
    for (auto row = st->step(); row && *row; row = st->step())
      std::fprintf(stderr, "row %s %s retries %lld next %lld quarantined %lld last %s\n", st->column_text(0).c_str(),
                   st->column_text(1).c_str(), static_cast<long long>(st->column_int64(2)),
                   static_cast<long long>(st->column_int64(3)), static_cast<long long>(st->column_int64(4)),
                   st->column_text(5).c_str());
    return {};
  });
  if (auto stored = sc.outbox->load_reconciliation_events(); stored)
    for (const auto& e : *stored) std::fprintf(stderr, "event %s\n", text_of(e).c_str());
  else
    std::fprintf(stderr, "events unreadable: %s\n", stored.error().text.c_str());
  co_return 3;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 64;
  const std::string mode = argv[1];
  const fs::path data = argv[2];
  auto opened = open_runtime_core(data);
  if (!opened) {
    std::fprintf(stderr, "core: %s\n", opened.error().text.c_str());
    return 5;
  }
  std::shared_ptr<RuntimeCore> core = std::move(opened).value();
  // The HTTP path only: no realtime session to connect.
  core->stream->connect_realtime = nullptr;
  if (mode == "verify") {
    const int n = std::atoi(argv[3]);
    int settled = 0;
    for (int i = 0; i < n; ++i) {
      auto v = store::read_local_state(*core->store, "crash." + key_of(i));
      if (v && *v && **v == Json(i)) ++settled;
    }
    auto rows = count(*core, "SELECT count(*) FROM pending_intents");
    auto events = count(*core, "SELECT count(*) FROM reconciliation_events");
    std::printf("pending %lld events %lld values %d\n", rows ? static_cast<long long>(*rows) : -1LL,
                events ? static_cast<long long>(*events) : -1LL, settled);
    return 0;
  }
  if (mode != "run" || argc < 5) return 64;
  asio::io_context io;
  bind_retry_executor(*core, io.get_executor());
  auto result = asio::co_spawn(io, drive(core, argv[3], std::atoi(argv[4])), asio::use_future);
  io.run();
  const int rc = result.get();
  stop_retry_thread(*core);
  return rc;
}
