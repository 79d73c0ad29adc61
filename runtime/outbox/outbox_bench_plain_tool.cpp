// Baseline of the outbox benchmark: n single-row INSERT transactions into a
// plain SQLite build of the same amalgamation. Prints the total milliseconds.
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const int n = std::atoi(argv[2]);
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) return 1;
  sqlite3_exec(db, "CREATE TABLE IF NOT EXISTS t (id TEXT PRIMARY KEY, payload BLOB NOT NULL, created_at INTEGER NOT NULL)",
               nullptr, nullptr, nullptr);
  // The clock starts once the table exists, so opening the file and creating the schema stay out
  // of the printed figure.
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    // Preparing inside the loop makes each transaction pay for compiling the statement as well as
    // for its own commit; n = 1000 means 1000 of both.
    sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?1, randomblob(64), ?2)", -1, &st, nullptr);
    const std::string id = "row_" + std::to_string(i);
    sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 2, i);
    sqlite3_step(st);
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  // The elapsed time is taken before sqlite3_close, so work done on closing is not counted.
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  sqlite3_close(db);
  std::printf("%.1f\n", ms);
  return 0;
}
