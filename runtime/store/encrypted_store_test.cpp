// The store sequence and the local-state operations.
#include "runtime/store/encrypted_store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "runtime/store/master_key.hpp"
#include "runtime/store/testing/store_testing.hpp"

namespace quorvel::store {
namespace {

using namespace testing;

// The store is declared last because it uses the folder, clock and protector above it; it is also
// destroyed first. The fixed clock makes updated_at predictable.
struct StoreTest : ::testing::Test {
  TempDir dir;
  ManualClock clock{1'750'000'000'123};
  std::shared_ptr<PlatformKek> kek = fixed_kek();
  EncryptedStore store{dir.path, kek, nullptr, &clock};

  // Reads one integer through a session of its own, so it sees only committed data and must not be
  // called inside another operation's work. Gives -1 when the query has no row and -2 when the
  // operation fails.
  std::int64_t column(const std::string& sql) {
    auto r = run_store_operation(store, [&](Connection& c, const SecretBytes&) -> Result<std::int64_t> {
      auto st = Statement::prepare(c, sql);
      if (!st) return std::move(st).error();
      auto row = st->step();
      if (!row) return std::move(row).error();
      return *row ? st->column_int64(0) : -1;
    });
    EXPECT_TRUE(r);
    return r ? *r : -2;
  }
};

TEST_F(StoreTest, LocalStateRoundTrip) {
  auto none = read_local_state(store, "runtime.test");
  ASSERT_TRUE(none) << none.error().text;
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(store_local_state(store, "runtime.test", *parse_json(R"({"a":1})")));
  auto got = read_local_state(store, "runtime.test");
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(**got, *parse_json(R"({"a":1})"));
  EXPECT_EQ(column("SELECT optimistic FROM local_state WHERE key = 'runtime.test'"), 0);
  EXPECT_EQ(column("SELECT updated_at FROM local_state WHERE key = 'runtime.test'"), 1'750'000'000'123);

  // Five milliseconds on, the second write must carry a stamp ending in 128 instead of 123.
  clock.advance(std::chrono::milliseconds(5));
  ASSERT_TRUE(store_local_state(store, "runtime.test", Json("second")));
  EXPECT_EQ(**read_local_state(store, "runtime.test"), Json("second"));
  // One row after two writes proves that the second replaced the first.
  EXPECT_EQ(column("SELECT count(*) FROM local_state"), 1);
  EXPECT_EQ(column("SELECT updated_at FROM local_state"), 1'750'000'000'128);

  // Optimistic upsert and delete inside one caller transaction.
  auto r = run_store_operation(store, [&](Connection& c, const SecretBytes& mk) -> Result<std::pair<int, int>> {
    auto tx = Transaction::begin(c);
    if (!tx) return std::move(tx).error();
    if (auto u = upsert_local_state(c, mk, "runtime.other", Json(true), true, clock); !u) return std::move(u).error();
    auto absent = delete_local_state(c, "runtime.absent");
    auto present = delete_local_state(c, "runtime.test");
    // Both results are checked before they are dereferenced below; returning here would also undo
    // the upsert.
    if (!absent || !present) return fail("DELETE");
    if (auto cm = tx->commit(); !cm) return std::move(cm).error();
    return std::pair(*absent, *present);
  });
  ASSERT_TRUE(r) << r.error().text;
  // Deleting an absent key is not an error: it counts 0 rows, against 1 for the key that was
  // there.
  EXPECT_EQ(r->first, 0);
  EXPECT_EQ(r->second, 1);
  EXPECT_EQ(column("SELECT optimistic FROM local_state WHERE key = 'runtime.other'"), 1);
  EXPECT_FALSE(read_local_state(store, "runtime.test")->has_value());
}

TEST_F(StoreTest, FailedWorkRollsBackItsWrites) {
  auto r = run_store_operation(store, [&](Connection& c, const SecretBytes& mk) -> Result<void> {
    auto tx = Transaction::begin(c);
    if (!tx) return std::move(tx).error();
    if (auto u = upsert_local_state(c, mk, "runtime.k", Json(1), false); !u) return u;
    // The work fails after a successful upsert and without a commit, so ending the transaction has
    // to discard the row. The read below uses a new session and confirms it.
    return fail("WORK_FAILED");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "WORK_FAILED");
  EXPECT_FALSE(read_local_state(store, "runtime.k")->has_value());
}

TEST_F(StoreTest, AlteredValueFailsToOpenAndStays) {
  ASSERT_TRUE(store_local_state(store, "runtime.k", *parse_json(R"({"v":"x"})")));
  // Swaps the 21st byte for FF: bytes 1 to 20, the new byte, then everything from 22 on. The
  // length stays the same, so only the contents of the sealed value differ.
  ASSERT_TRUE(run_store_operation(store, [](Connection& c, const SecretBytes&) -> Result<void> {
    return c.exec("UPDATE local_state SET encrypted_value = "
                  "substr(encrypted_value, 1, 20) || x'FF' || substr(encrypted_value, 22)");
  }));
  // The second pass shows that a failed read neither repairs nor removes the row.
  for (int i = 0; i < 2; ++i) {
    auto r = read_local_state(store, "runtime.k");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "OUTBOX_DECRYPTION_FAILED");
  }
  EXPECT_EQ(column("SELECT count(*) FROM local_state"), 1);
}

TEST_F(StoreTest, DatabaseWithoutKeyFileFailsBeforeAnyStatement) {
  ASSERT_TRUE(store_local_state(store, "runtime.k", Json(1)));
  // Both key files are removed, so neither can supply the key for the database that remains.
  for (auto name : {"runtime.master-key.wrap", "runtime.master-key.backup"}) fs::remove(dir.path / name);
  Bytes db = read_file(dir.path / "runtime.sqlcipher");
  bool ran = false;
  for (int i = 0; i < 2; ++i) {  // the lock is free again after the failure
    auto r = run_store_operation(store, [&](Connection&, const SecretBytes&) -> Result<void> {
      ran = true;
      return {};
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "MASTER_KEY_MISSING_FOR_EXISTING_DATABASE");
  }
  // The session fails while loading the key, so the work is never called and the database file
  // keeps its bytes. A new key must not be created here, because it could not open the existing
  // data.
  EXPECT_FALSE(ran);
  EXPECT_EQ(read_file(dir.path / "runtime.sqlcipher"), db);
  // An error returned in the ordinary way leaves the lock usable; only an exception poisons it.
  EXPECT_FALSE(store.lock().poisoned());
}

TEST_F(StoreTest, KeyRejectedLeavesDatabaseOnDisk) {
  ASSERT_TRUE(store_local_state(store, "runtime.k", Json(1)));
  Bytes db = read_file(dir.path / "runtime.sqlcipher");
  // Key files of another key in place of the right ones.
  auto other = fixed_kek(0x43);
  // A separate store creates valid key files under a different protector. Copied over the right
  // ones, they unseal correctly but hold a key that does not fit this database.
  EncryptedStore foreign(dir.path / "elsewhere", other);
  fs::create_directories(dir.path / "elsewhere");
  ASSERT_TRUE(load_or_create_master_key(foreign));
  for (auto name : {"runtime.master-key.wrap", "runtime.master-key.backup"})
    fs::copy_file(dir.path / "elsewhere" / name, dir.path / name, fs::copy_options::overwrite_existing);
  // This store needs the protector that sealed the copied files; with the fixture's own, the
  // failure would come from unsealing and not from the database.
  EncryptedStore wrong(dir.path, other);
  auto r = read_local_state(wrong, "runtime.k");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "SQLCIPHER_KEY_REJECTED");
  EXPECT_EQ(read_file(dir.path / "runtime.sqlcipher"), db);
}

TEST_F(StoreTest, SchemaFailureIsReportedWithItsCode) {
  // Migration has already run when this work starts, so the change itself succeeds. The view then
  // occupies the table's name, and the next session's migration fails on it.
  ASSERT_TRUE(run_store_operation(store, [](Connection& c, const SecretBytes&) -> Result<void> {
    return c.exec("DROP TABLE pending_intents; CREATE VIEW pending_intents AS SELECT 1 AS id");
  }));
  auto r = read_local_state(store, "runtime.k");
  ASSERT_FALSE(r);
  // Code and detail are checked apart because the detail is the library's own wording.
  EXPECT_EQ(r.error().code(), "SQLCIPHER_SCHEMA_FAILED");
  EXPECT_FALSE(r.error().detail().empty());
}

TEST_F(StoreTest, ThrowingWorkPoisonsTheLockForGood) {
  // The exception passes through run_store_operation while the session still holds the guard, and
  // unwinding marks the lock as poisoned.
  EXPECT_THROW((void)run_store_operation(store,
                                         [](Connection&, const SecretBytes&) -> Result<void> {
                                           throw std::runtime_error("escaped");
                                         }),
               std::runtime_error);
  // Repeating the read shows that a refused attempt does not clear the mark.
  for (int i = 0; i < 2; ++i) {
    auto r = read_local_state(store, "runtime.k");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "SQLCIPHER_LOCK_POISONED");
  }
}

TEST_F(StoreTest, ReadersSeeOldOrNewValueWhole) {
  // Each value pairs its number with 2000 letters of its own, so a mixture of the two would equal
  // neither.
  Json old_value = Json::object({{"n", 1}, {"pad", std::string(2000, 'o')}});
  Json new_value = Json::object({{"n", 2}, {"pad", std::string(2000, 'n')}});
  ASSERT_TRUE(store_local_state(store, "runtime.k", old_value));
  // Both threads may set the flag, hence the atomic; it is checked once, after both have ended.
  std::atomic<bool> bad{false};
  std::thread writer([&] {
    // Even rounds write the new value and odd rounds the old one, so the stored value keeps
    // changing while the reader runs.
    for (int i = 0; i < 10; ++i)
      if (!store_local_state(store, "runtime.k", i % 2 ? old_value : new_value)) bad = true;
  });
  std::thread reader([&] {
    for (int i = 0; i < 10; ++i) {
      auto r = read_local_state(store, "runtime.k");
      if (!r || !r->has_value() || (**r != old_value && **r != new_value)) bad = true;
    }
  });
  writer.join();
  reader.join();
  EXPECT_FALSE(bad);
}

}  // namespace
}  // namespace quorvel::store
