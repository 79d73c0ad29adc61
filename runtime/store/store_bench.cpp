// p50/p99 of one run_store_operation read and one write (lock, key file,
// open+key, cipher probe, schema check, statement, close) against a plain
// SQLite open+read in the same run. Build in Release for meaningful numbers.
// Usage: store_bench [iterations]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/core/random.hpp"
#include "runtime/store/encrypted_store.hpp"
#include "runtime/store/platform_kek.hpp"

namespace fs = std::filesystem;
using namespace quorvel;
using namespace quorvel::store;

namespace {

// Both values are in microseconds.
struct Stats {
  double p50, p99;
};

// Times each call separately and sorts the samples. A failing call ends the program, so the
// figures never include one. n must be at least 1, since the percentiles index into the samples.
template <class F>
Stats measure(int n, F&& f) {
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    if (!f()) {
      std::fprintf(stderr, "operation failed\n");
      std::exit(1);
    }
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  // With n = 2000 these are the sorted samples at index 1000 and 1980.
  return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

// Runs the plain SQLite tool as a separate process and reads p50 and p99 from its output. The
// result starts at zero, so a tool that prints nothing is reported but does not stop the
// benchmark.
Stats plain_baseline(const fs::path& dir, int n) {
  std::string cmd = std::string(QUORVEL_PLAIN_TOOL) + " " + (dir / "plain.db").string() + " " + std::to_string(n);
  FILE* p = ::popen(cmd.c_str(), "r");
  Stats s{0, 0};
  if (!p || std::fscanf(p, "%lf %lf", &s.p50, &s.p99) != 2) std::fprintf(stderr, "baseline failed\n");
  if (p) ::pclose(p);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  std::string tmpl = (fs::temp_directory_path() / "quorvel-bench-XXXXXX").string();
  // mkdtemp writes the chosen name over the X characters, so it needs a buffer it may change.
  fs::path dir = ::mkdtemp(tmpl.data());
  {
    // The enclosing block closes the store before the folder is removed. The key is made in
    // memory, so no figure includes loading a key file.
    auto kek = std::make_shared<PlatformKek>(random_secret(32));
    EncryptedStore store(dir, kek);
    Json value = Json::object({{"v", std::string(64, 'x')}});
    // The first write happens outside the timing, so the reads find a row and the set-up of a new
    // store is not measured.
    if (!store_local_state(store, "bench.k", value)) return 1;
    Stats read = measure(n, [&] { return read_local_state(store, "bench.k").ok(); });
    Stats write = measure(n, [&] { return store_local_state(store, "bench.k", value).ok(); });
    Stats plain = plain_baseline(dir, n);
    // The database part alone: open, raw key, verify, cipher probe, one SELECT, close.
    SecretBytes mk = random_secret(32);
    fs::path bare = dir / "bare.sqlcipher";
    {
      // This connection is closed at the end of the block, so the timed calls below open a
      // database that nothing else holds.
      auto c = open_store(bare, mk.view());
      if (!c || !migrate_store(*c) || !upsert_local_state(*c, mk, "bench.k", value, false)) return 1;
    }
    // The statement and then the connection are destroyed when the lambda returns, before the
    // clock is read again, so closing is part of the time.
    Stats open_only = measure(n, [&] {
      auto c = open_store(bare, mk.view());
      if (!c || !probe_cipher_version(*c)) return false;
      auto st = Statement::prepare(*c, "SELECT encrypted_value FROM local_state WHERE key = ?1");
      return st && st->bind_text(1, "bench.k") && st->step().ok();
    });
    // One committed write on an open connection, with the folder sync after
    // the journal's unlink (EXTRA, what the store uses) and without (FULL).
    auto commit_write = [&](const char* mode) {
      // The connection is opened once, ahead of the timing, and each sample covers just begin,
      // upsert and commit. A failure here gives zeros and lets the other rows print.
      auto c = open_store(bare, mk.view());
      if (!c || !c->exec(std::string("PRAGMA synchronous=") + mode)) return Stats{0, 0};
      return measure(n, [&] {
        auto tx = Transaction::begin(*c);
        return tx && upsert_local_state(*c, mk, "bench.k", value, false) && tx->commit();
      });
    };
    Stats write_full = commit_write("FULL");
    Stats write_extra = commit_write("EXTRA");
    std::printf("%-34s %10s %10s\n", "operation", "p50 (us)", "p99 (us)");
    std::printf("%-34s %10.1f %10.1f\n", "commit, synchronous=FULL (before)", write_full.p50, write_full.p99);
    std::printf("%-34s %10.1f %10.1f\n", "commit, synchronous=EXTRA (now)", write_extra.p50, write_extra.p99);
    std::printf("%-34s %10.1f %10.1f\n", "run_store_operation read", read.p50, read.p99);
    std::printf("%-34s %10.1f %10.1f\n", "run_store_operation write", write.p50, write.p99);
    std::printf("%-34s %10.1f %10.1f\n", "SQLCipher open+key+probe+read", open_only.p50, open_only.p99);
    std::printf("%-34s %10.1f %10.1f\n", "plain SQLite open+read", plain.p50, plain.p99);
    // A failed baseline leaves zero here, and the guard avoids dividing by it.
    if (plain.p50 > 0) std::printf("read p50 ratio to plain: %.2fx (goal <= 2x, p50 < 300 us)\n", read.p50 / plain.p50);
  }
  fs::remove_all(dir);
  return 0;
}
