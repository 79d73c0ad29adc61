// SQLCipher 4 files, keying forms, the cipher probe and the schema migration.
#include "runtime/store/database.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "runtime/store/testing/store_testing.hpp"
#include "common/core/encoding.hpp"

namespace quorvel::store {
namespace {

using namespace testing;

// Seed 1 gives 1, 8, 15 and so on up to 218; different seeds give different keys.
SecretBytes test_key(std::uint8_t seed) {
  SecretBytes k(32);
  for (std::size_t i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(seed + i * 7);
  return k;
}

// For queries that must yield a row: the expectations record a failure but do not stop the read of
// column 0.
std::int64_t scalar(Connection& c, const std::string& sql) {
  auto st = Statement::prepare(c, sql);
  EXPECT_TRUE(st) << sql;
  auto row = st->step();
  EXPECT_TRUE(row && *row) << sql;
  return st->column_int64(0);
}

// Failures come back as text, so a mismatch in EXPECT_EQ shows the reason.
std::string text_of(Connection& c, const std::string& sql) {
  auto st = Statement::prepare(c, sql);
  if (!st) return "prepare: " + st.error().text;
  auto row = st->step();
  if (!row || !*row) return "no row";
  return st->column_text(0);
}

// Each test gets its own fixture and so its own folder. Connections local to a test body close
// before dir is destroyed.
struct DatabaseTest : ::testing::Test {
  TempDir dir;
  fs::path db() const { return dir.path / "runtime.sqlcipher"; }
};

TEST_F(DatabaseTest, NewFileIsSqlcipher4WithRawKey) {
  SecretBytes key = test_key(1);
  {
    // The block closes the connection before the file's bytes are examined from outside.
    auto c = open_store(db(), key.view());
    ASSERT_TRUE(c) << c.error().text;
    EXPECT_TRUE(verify_store_key(*c));  // also on the empty file
    ASSERT_TRUE(probe_cipher_version(*c));
    ASSERT_TRUE(migrate_store(*c));
    EXPECT_EQ(scalar(*c, "PRAGMA user_version"), 3);
    EXPECT_EQ(scalar(*c, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN "
                         "('pending_intents','local_state','sensor_events','reconciliation_events')"),
              4);
    // The index is created separately from the tables, after the column checks, so it is counted
    // on its own.
    EXPECT_EQ(scalar(*c, "SELECT count(*) FROM sqlite_master WHERE name = 'pending_intents_retry_due'"), 1);
    // Library defaults of SQLCipher 4.
    EXPECT_EQ(text_of(*c, "PRAGMA cipher_page_size"), "4096");
    EXPECT_EQ(text_of(*c, "PRAGMA kdf_iter"), "256000");
    EXPECT_EQ(text_of(*c, "PRAGMA cipher_hmac_algorithm"), "HMAC_SHA512");
    EXPECT_EQ(text_of(*c, "PRAGMA cipher_kdf_algorithm"), "PBKDF2_HMAC_SHA512");
    EXPECT_EQ(text_of(*c, "PRAGMA cipher_version").substr(0, 2), "4.");
  }
  Bytes bytes = read_file(db());
  ASSERT_GE(bytes.size(), 4096u);
  // A plain SQLite file starts with this 15-character text; SQLCipher keeps its salt in those
  // first bytes.
  EXPECT_NE(std::string(bytes.begin(), bytes.begin() + 15), "SQLite format 3");
  // Masked to the permission bits and compared for equality, so any group or other access fails
  // the test.
  EXPECT_EQ(fs::status(db()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // Python decrypts page 1 with the raw key and finds 4096-byte pages with an 80-byte reserve.
  auto py = run_python("sqlcipher_page1.py", {db().string(), hex_encode(key.view())});
  EXPECT_EQ(py.status, 0) << py.output;
  EXPECT_EQ(py.output, "ok\n");

  // SQLCipher 3 compatibility settings do not open it.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db().c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  Connection c3(raw);
  SecretBytes text = raw_key_text(key.view());
  // This is the correct raw key, which leaves the compatibility setting as the reason for the
  // refusal below.
  ASSERT_EQ(sqlite3_key_v2(raw, "main", text.data(), static_cast<int>(text.size())), SQLITE_OK);
  ASSERT_TRUE(c3.exec("PRAGMA cipher_compatibility = 3"));
  EXPECT_FALSE(verify_store_key(c3));
}

// Builds a file under the passphrase form, lets open_store convert it, then proves the conversion
// with checks that do not go through open_store.
TEST_F(DatabaseTest, PassphraseFormIsConvertedToRawForm) {
  SecretBytes key = test_key(9);
  {
    auto c = open_sqlcipher(db(), passphrase_key_text(key.view()));
    ASSERT_TRUE(c);
    // The write is what puts passphrase-keyed pages on disk; until then the file is empty and has
    // no key to mismatch.
    ASSERT_TRUE(c->exec("CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('kept');"));
  }
  {  // The raw form fails on the passphrase-keyed file.
    auto c = open_sqlcipher(db(), raw_key_text(key.view()));
    ASSERT_TRUE(c);
    // Opening succeeded above even though the key form is wrong; only the verification notices.
    EXPECT_FALSE(verify_store_key(*c));
  }
  {
    // The raw attempt fails, the passphrase attempt fits, and the rekey runs before the connection
    // is returned.
    auto c = open_store(db(), key.view());
    ASSERT_TRUE(c) << c.error().text;
    EXPECT_EQ(text_of(*c, "SELECT v FROM t"), "kept");
  }
  // open_store would hide a missing rekey behind its fallback, so the raw form is tried alone.
  auto c = open_sqlcipher(db(), raw_key_text(key.view()));
  ASSERT_TRUE(c);
  EXPECT_TRUE(verify_store_key(*c));  // first attempt now
  EXPECT_EQ(text_of(*c, "SELECT v FROM t"), "kept");
  auto py = run_python("sqlcipher_page1.py", {db().string(), hex_encode(key.view())});
  EXPECT_EQ(py.status, 0) << py.output;
}

// Checks that a refused open reports the right code and that neither key attempt changes a byte of
// the file.
TEST_F(DatabaseTest, RefusalsLeaveTheFileAlone) {
  {
    auto c = open_store(db(), test_key(1).view());
    // The migration gives the file real pages; an empty file would pass verification under any
    // key.
    ASSERT_TRUE(c && migrate_store(*c));
  }
  Bytes before = read_file(db());
  // Both forms of the second key are tried, and the rekey must not be reached.
  auto wrong = open_store(db(), test_key(2).view());
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text, "SQLCIPHER_KEY_REJECTED");
  EXPECT_EQ(read_file(db()), before);

  fs::path junk = dir.path / "junk.sqlcipher";
  // Two pages' worth of filler, so the file is neither empty nor a database.
  Bytes noise(8192, 0x5A);
  write_file(junk, noise);
  auto not_db = open_store(junk, test_key(1).view());
  ASSERT_FALSE(not_db);
  EXPECT_EQ(not_db.error().text, "SQLCIPHER_KEY_REJECTED");
  EXPECT_EQ(read_file(junk), noise);

  struct Case {
    // The first path fails inside SQLite because only the file is created, not its folder. The
    // second holds a byte that is invalid UTF-8 and is refused before SQLite sees it. The third is
    // a folder, not a file.
    fs::path path;
  } opens[] = {{dir.path / "missing-folder" / "db"}, {dir.path / std::string("bad\xff.db")}, {dir.path}};
  for (const auto& c : opens) {
    auto r = open_store(c.path, test_key(1).view());
    ASSERT_FALSE(r) << c.path;
    // Compares the code alone, since the detail after it differs from case to case.
    EXPECT_EQ(r.error().code(), "SQLCIPHER_OPEN_FAILED") << c.path << " " << r.error().text;
  }
}

// Older layouts and versions, each migrated then checked row by row.
TEST_F(DatabaseTest, MigrationBackfillsAndKindMigration) {
  SecretBytes key = test_key(3);
  auto c = open_store(db(), key.view());
  ASSERT_TRUE(c);
  // This layout lacks request_id, next_retry_at, quarantined and last_error_code, so every ALTER
  // runs, and version 2 lets the kind update run as well.
  ASSERT_TRUE(c->exec(
      "CREATE TABLE pending_intents (id TEXT PRIMARY KEY, intent TEXT NOT NULL, command TEXT, "
      "encrypted_payload BLOB NOT NULL, created_at INTEGER NOT NULL, expires_at INTEGER, "
      "retry_count INTEGER NOT NULL DEFAULT 0, priority TEXT NOT NULL, kind TEXT NOT NULL);"
      "INSERT INTO pending_intents (id, intent, command, encrypted_payload, created_at, priority, kind) VALUES "
      "('a', 'x', 'put:room/event', x'00', 1, 'normal', 'ui_command'),"
      "('b', 'put:desk/event', NULL, x'00', 1, 'normal', 'ui_command'),"
      "('c', 'x', 'put:room/other', x'00', 1, 'normal', 'ui_command'),"
      "('d', 'x', 'put:room/event', x'00', 1, 'normal', 'sync'),"
      "('e', 'put:x/event', 'get:y', x'00', 1, 'normal', 'ui_command');"
      "PRAGMA user_version = 2;"));
  ASSERT_TRUE(migrate_store(*c));
  // Row a matches through command, and b through intent because its command is NULL. Row c has the
  // wrong ending, d is not a 'ui_command', and e has a command that hides its matching intent.
  struct Row {
    const char* id;
    const char* kind;
  } rows[] = {{"a", "runtime_event"}, {"b", "runtime_event"}, {"c", "ui_command"}, {"d", "sync"}, {"e", "ui_command"}};
  for (const auto& r : rows) {
    EXPECT_EQ(text_of(*c, std::string("SELECT kind FROM pending_intents WHERE id = '") + r.id + "'"), r.kind) << r.id;
    // The backfill copies each row's id into request_id, so the expected value is the id itself.
    EXPECT_EQ(text_of(*c, std::string("SELECT request_id FROM pending_intents WHERE id = '") + r.id + "'"), r.id);
  }
  // All five old rows must carry the defaults of the added columns.
  EXPECT_EQ(scalar(*c, "SELECT count(*) FROM pending_intents WHERE next_retry_at = 0 AND quarantined = 0 "
                       "AND last_error_code IS NULL"),
            5);
  EXPECT_EQ(scalar(*c, "PRAGMA user_version"), 3);
  // A second run changes nothing.
  std::string before = text_of(*c, "SELECT group_concat(id || kind || request_id) FROM pending_intents");
  // Comparing the stored SQL text would expose a column or index added a second time.
  std::string schema = text_of(*c, "SELECT group_concat(sql) FROM sqlite_master");
  ASSERT_TRUE(migrate_store(*c));
  EXPECT_EQ(text_of(*c, "SELECT group_concat(id || kind || request_id) FROM pending_intents"), before);
  EXPECT_EQ(text_of(*c, "SELECT group_concat(sql) FROM sqlite_master"), schema);
}

// Covers two limits of the migration: it leaves a store from a later version alone, and it leaves
// no partial work behind when a step fails.
TEST_F(DatabaseTest, NewerVersionIsLeftAndFailedMigrationRollsBack) {
  {
    auto c = open_store(db(), test_key(4).view());
    ASSERT_TRUE(c);
    // The row would match the kind update, so its unchanged kind below shows that the version
    // check held the update back.
    ASSERT_TRUE(c->exec("PRAGMA user_version = 5; CREATE TABLE pending_intents (id TEXT PRIMARY KEY, request_id TEXT "
                        "NOT NULL, intent TEXT NOT NULL, command TEXT, encrypted_payload BLOB NOT NULL, created_at "
                        "INTEGER NOT NULL, expires_at INTEGER, retry_count INTEGER NOT NULL DEFAULT 0, next_retry_at "
                        "INTEGER NOT NULL DEFAULT 0, quarantined INTEGER NOT NULL DEFAULT 0, last_error_code TEXT, "
                        "priority TEXT NOT NULL, kind TEXT NOT NULL);"
                        "INSERT INTO pending_intents (id, request_id, intent, command, encrypted_payload, created_at, "
                        "priority, kind) VALUES ('a', 'a', 'x', 'put:r/event', x'00', 1, 'p', 'ui_command');"));
    ASSERT_TRUE(migrate_store(*c));
    EXPECT_EQ(scalar(*c, "PRAGMA user_version"), 5);
    EXPECT_EQ(text_of(*c, "SELECT kind FROM pending_intents"), "ui_command");
  }
  // A view in the table's place makes the ALTER fail: the whole migration is undone.
  fs::path other = dir.path / "other.sqlcipher";
  auto c = open_store(other, test_key(4).view());
  ASSERT_TRUE(c);
  // CREATE TABLE IF NOT EXISTS accepts the view's name as taken, so the other tables are created
  // before adding request_id to a view fails.
  ASSERT_TRUE(c->exec("CREATE VIEW pending_intents AS SELECT 1 AS id"));
  auto r = migrate_store(*c);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().text.empty());
  // local_state had been created by then, so its absence proves the rollback and not merely an
  // early stop.
  EXPECT_EQ(scalar(*c, "SELECT count(*) FROM sqlite_master WHERE name = 'local_state'"), 0);
  EXPECT_EQ(scalar(*c, "PRAGMA user_version"), 0);
}

// A reads the counter, then B does inside its own transaction, then both
// write it back. A transaction that upgrades from a read lock meets "database
// is locked" without waiting; one that takes the write lock at its start
// waits for the other to commit.
TEST_F(DatabaseTest, ReadThenWriteTransactionsWaitForEachOther) {
  SecretBytes key = test_key(9);
  auto a = open_store(db(), key.view());
  ASSERT_TRUE(a && migrate_store(*a));
  ASSERT_TRUE(a->exec("CREATE TABLE counter (n INTEGER NOT NULL); INSERT INTO counter VALUES (0)"));
  // Reads n and writes n + 1 as two statements, so an update is lost if another connection commits
  // in between. The Transaction argument is unused and only makes the caller hold one.
  auto bump = [](Connection& c, Transaction& tx) -> Result<void> {
    (void)tx;
    auto st = Statement::prepare(c, "SELECT n FROM counter");
    if (!st) return std::move(st).error();
    auto row = st->step();
    if (!row) return std::move(row).error();
    std::int64_t n = st->column_int64(0);
    (void)st->reset();
    auto up = Statement::prepare(c, "UPDATE counter SET n = " + std::to_string(n + 1));
    if (!up) return std::move(up).error();
    if (auto w = up->step(); !w) return std::move(w).error();
    return {};
  };
  std::mutex mu;
  std::condition_variable cv;
  bool b_read = false, a_wrote = false;
  // Starts non-empty so that a thread that never reaches its end cannot pass for success. The main
  // thread reads it only after join, so it needs no lock.
  std::string b_error = "not run";
  auto tx_a = Transaction::begin(*a);
  ASSERT_TRUE(tx_a);
  // Under a deferred start this read would take just a read lock and let B in.
  ASSERT_TRUE(scalar(*a, "SELECT n FROM counter") == 0);
  std::thread b([&] {
    // B opens its own connection: handles are opened with SQLITE_OPEN_NOMUTEX and must not be used
    // by two threads at once.
    auto c = open_store(db(), key.view());
    if (!c) { b_error = c.error().text; return; }
    // With the write lock taken at the start, B blocks here until A commits, for at most
    // kBusyTimeoutMs.
    auto tx = Transaction::begin(*c);
    if (!tx) { b_error = tx.error().text; return; }
    (void)scalar(*c, "SELECT n FROM counter");
    std::unique_lock<std::mutex> g(mu);
    b_read = true;
    cv.notify_all();
    // When B had to wait for A, a_wrote is already true and this returns immediately.
    cv.wait(g, [&] { return a_wrote; });
    g.unlock();
    auto r = bump(*c, *tx);
    if (!r) { b_error = r.error().text; return; }
    auto done = tx->commit();
    b_error = done ? "" : done.error().text;
  });
  {
    // B either reads inside A's transaction or waits for A to commit.
    std::unique_lock<std::mutex> g(mu);
    // Normally runs the full second, because B is blocked and cannot signal. That is well within
    // B's 5000 ms busy timeout, so B is still waiting when A commits.
    cv.wait_for(g, std::chrono::seconds(1), [&] { return b_read; });
  }
  Result<void> ra = bump(*a, *tx_a);
  {
    std::lock_guard<std::mutex> g(mu);
    // Set even if A's write failed, otherwise B could wait forever and join would hang.
    a_wrote = true;
    cv.notify_all();
  }
  // Has to precede the join: B cannot go on until this commit releases the write lock.
  if (ra) ra = tx_a->commit();
  b.join();
  EXPECT_TRUE(ra) << ra.error().text;
  EXPECT_EQ(b_error, "");
  // A turns 0 into 1 and B turns 1 into 2; a lost update would leave 1.
  EXPECT_EQ(scalar(*a, "SELECT n FROM counter"), 2);
}

// Every connection syncs the folder once the journal is unlinked, so a
// reported commit survives a power cut: seen with strace on a child run.
TEST_F(DatabaseTest, CommitSyncsFolderAfterJournalUnlink) {
  SecretBytes key = test_key(5);
  {
    auto c = open_store(db(), key.view());
    ASSERT_TRUE(c && migrate_store(*c));
    EXPECT_EQ(scalar(*c, "PRAGMA synchronous"), 3);  // EXTRA
  }
  // The test runs its own binary again under strace. The child sees this variable and stops after
  // the commits above, so it does not start another child.
  if (const char* child = std::getenv("QUORVEL_STRACE_COMMIT"); child && *child) return;
  if (std::system("command -v strace >/dev/null 2>&1") != 0) GTEST_SKIP() << "no strace";
  std::string trace = (dir.path / "trace").string();
  // The child's files go under a folder of their own, which lets the parser below discard every
  // other path in the trace.
  std::string other = (dir.path / "child").string();
  fs::create_directories(other);
  // LeakSanitizer cannot run under ptrace.
  std::string cmd = "QUORVEL_STRACE_COMMIT=1 ASAN_OPTIONS=detect_leaks=0 TMPDIR=" + other +
                    " strace -f -qq -e trace=openat,fsync,fdatasync,unlink,unlinkat,close -o " + trace + " " +
                    fs::read_symlink("/proc/self/exe").string() +
                    " --gtest_filter=DatabaseTest.CommitSyncsFolderAfterJournalUnlink >/dev/null 2>&1";
  // A zero status also means that the child's own expectations passed.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(trace);
  std::string line;
  // Maps a descriptor number to the path last opened under it. Close calls are not parsed; a
  // reused number is simply overwritten by the next open.
  std::map<std::string, std::string> fds;
  std::vector<std::string> steps;
  // Requires a numeric result, so failed opens, which return -1, do not match. For example, a call
  // on "/t/a" that ends in "= 5" stores "/t/a" under "5".
  std::regex open_re(R"re(openat\(AT_FDCWD, "([^"]+)".*\) = (\d+))re");
  std::regex sync_re(R"re(f(?:data)?sync\((\d+)\))re");
  std::regex unlink_re(R"re(unlink(?:at)?\(.*"([^"]+-journal)")re");
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_search(line, m, open_re)) fds[m[2]] = m[1];
    // The match must begin with the child's folder, so journals elsewhere are not counted.
    if (std::regex_search(line, m, unlink_re) && m[1].str().find(other) == 0) steps.push_back("unlink journal");
    if (std::regex_search(line, m, sync_re) && fds.count(m[1])) {
      const std::string& p = fds[m[1]];
      if (p.find(other) != 0) continue;
      // Paths are told apart by their endings; one with no dot after the child's prefix counts as
      // the folder.
      if (p.ends_with("runtime.sqlcipher")) steps.push_back("sync db");
      else if (p.ends_with("-journal")) steps.push_back("sync journal");
      else if (p.find('.', other.size()) == std::string::npos) steps.push_back("sync folder");
    }
  }
  ASSERT_FALSE(steps.empty()) << "no trace of the child's commits";
  int unlinks = 0, followed = 0;
  // Only the step directly after an unlink counts: "unlink journal", "sync folder" scores, while
  // "unlink journal", "sync db" does not.
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (steps[i] != "unlink journal") continue;
    ++unlinks;
    if (i + 1 < steps.size() && steps[i + 1] == "sync folder") ++followed;
  }
  // Without this, a trace with no unlinks would pass the equality below as 0 == 0.
  EXPECT_GT(unlinks, 0);
  EXPECT_EQ(followed, unlinks);
}

}  // namespace
}  // namespace quorvel::store
