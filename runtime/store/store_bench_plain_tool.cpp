// Baseline of the store benchmark: open, one SELECT, close on a plain SQLite
// build of the same amalgamation. Prints "p50_us p99_us".
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// The setup connection creates the table and row outside the timed part; each timed round then
// spans a whole open, lookup and close on a fresh connection. Returns 2 when the path or the round
// count is missing.
int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string path = argv[1];
  int n = std::atoi(argv[2]);
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // IF NOT EXISTS and OR REPLACE let the tool run again on the same file: the table stays and the
  // one 'bench.k' row is rewritten, so the SELECT has a row to find.
  sqlite3_exec(db,
               "CREATE TABLE IF NOT EXISTS local_state (key TEXT PRIMARY KEY, encrypted_value BLOB NOT NULL, "
               "updated_at INTEGER NOT NULL, optimistic INTEGER NOT NULL DEFAULT 0);"
               "INSERT OR REPLACE INTO local_state VALUES ('bench.k', randomblob(100), 1, 0);",
               nullptr, nullptr, nullptr);
  sqlite3_close(db);
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT encrypted_value FROM local_state WHERE key = ?1", -1, &st, nullptr);
    sqlite3_bind_text(st, 1, "bench.k", -1, SQLITE_STATIC);
    sqlite3_step(st);
    sqlite3_finalize(st);
    sqlite3_close(db);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  // Percentiles are read by index from the sorted times: with n = 200 these are entries 100 and
  // 198.
  std::printf("%.1f %.1f\n", us[us.size() / 2], us[us.size() * 99 / 100]);
  return 0;
}
