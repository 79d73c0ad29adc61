/*
 * Opens the encrypted database for one operation at a time and keeps sealed JSON values in its
 * local_state table. A session is built step by step, and the first step that fails ends the
 * attempt. Single reads and writes open a session of their own, while the upsert and delete
 * helpers work on a connection the caller already has, so several can share one transaction.
 * Values are sealed with the master key before they reach SQL; row keys and timestamps are bound
 * as they are.
 */
#include "runtime/store/encrypted_store.hpp"

#include <sqlite3.h>

#include "common/crypto/sealed_blob.hpp"
#include "runtime/store/master_key.hpp"

namespace quorvel::store {

namespace fs = std::filesystem;

EncryptedStore::EncryptedStore(fs::path data_folder, SharedKeyProtector protector, FileOps* files,
                               const Clock* clock)
    : EncryptedStore(Paths{data_folder, data_folder / kDatabaseFileName, data_folder / kMasterKeyFileName},
                     std::move(protector), files, clock) {}

// The store keeps plain pointers to `files` and `clock`, so objects passed here must outlive it.
// Null selects the system ones.
EncryptedStore::EncryptedStore(Paths paths, SharedKeyProtector protector, FileOps* files, const Clock* clock)
    : paths_(std::move(paths)),
      protector_(std::move(protector)),
      files_(files ? files : &system_file_ops()),
      clock_(clock ? clock : &system_clock()) {
  if (paths_.database.empty()) paths_.database = paths_.data_folder / kDatabaseFileName;
  if (paths_.master_key.empty()) paths_.master_key = paths_.data_folder / kMasterKeyFileName;
}

// The guard comes first so that key creation and migration cannot run twice at once through this
// store. Every early return destroys what was acquired so far, which frees the lock for the next
// operation.
Result<StoreSession> StoreSession::open(const EncryptedStore& store) {
  auto guard = store.lock().lock();
  if (!guard) return std::move(guard).error();
  auto key = load_or_create_master_key(store);
  if (!key) return std::move(key).error();
  auto c = open_store(store.database_path(), key->view());
  if (!c) return std::move(c).error();
  if (auto r = probe_cipher_version(*c); !r) return std::move(r).error();
  // Migration errors are wrapped in one code, with the library's message as detail; errors of the
  // earlier steps pass through unchanged.
  if (auto r = migrate_store(*c); !r) return fail("SQLCIPHER_SCHEMA_FAILED", r.error().text);
  return StoreSession(std::move(guard).value(), std::move(key).value(), std::move(c).value());
}

Result<std::optional<Json>> read_local_state(const EncryptedStore& store, std::string_view key) {
  return run_store_operation(store, [&](Connection& c, const SecretBytes& mk) -> Result<std::optional<Json>> {
    auto st = Statement::prepare(c, "SELECT encrypted_value FROM local_state WHERE key = ?1");
    if (!st) return fail("LOCAL_STATE_READ_FAILED", st.error().text);
    if (auto b = st->bind_text(1, key); !b) return fail("LOCAL_STATE_READ_FAILED", b.error().text);
    auto row = st->step();
    if (!row) return fail("LOCAL_STATE_READ_FAILED", row.error().text);
    // A missing key is a success with nullopt, so callers can tell it from a value that fails to
    // decrypt, which is an error.
    if (!*row) return std::optional<Json>();
    auto value = decrypt_row_blob(mk.view(), st->column_blob(0));
    if (!value) return std::move(value).error();
    return std::optional<Json>(std::move(value).value());
  });
}

// Starts no transaction of its own; atomicity with other writes is up to the caller.
Result<void> upsert_local_state(Connection& c, const SecretBytes& master_key, std::string_view key,
                                const Json& value, bool optimistic, const Clock& clock) {
  auto sealed = encrypt_row_blob(master_key.view(), value);
  if (!sealed) return std::move(sealed).error();
  std::int64_t now = clock.now_ms();
  // `excluded` names the row the INSERT tried to add, so an existing key has all three other
  // columns overwritten and still holds one row.
  auto st = Statement::prepare(c,
                               "INSERT INTO local_state (key, encrypted_value, updated_at, optimistic) "
                               "VALUES (?1, ?2, ?3, ?4) "
                               "ON CONFLICT(key) DO UPDATE SET encrypted_value = excluded.encrypted_value, "
                               "updated_at = excluded.updated_at, optimistic = excluded.optimistic");
  if (!st) return fail("LOCAL_STATE_WRITE_FAILED", st.error().text);
  // All four binds run, in order, before the loop looks at the first result; the earliest failure
  // is the one reported.
  for (auto r : {st->bind_text(1, key), st->bind_blob(2, *sealed), st->bind_int64(3, now),
                 st->bind_int64(4, optimistic ? 1 : 0)})
    if (!r) return fail("LOCAL_STATE_WRITE_FAILED", r.error().text);
  if (auto done = st->step(); !done) return fail("LOCAL_STATE_WRITE_FAILED", done.error().text);
  return {};
}

Result<void> store_local_state(const EncryptedStore& store, std::string_view key, const Json& value) {
  return run_store_operation(store, [&](Connection& c, const SecretBytes& mk) -> Result<void> {
    auto tx = Transaction::begin(c);
    if (!tx) return fail("LOCAL_STATE_TRANSACTION_FAILED", tx.error().text);
    // Returning here leaves the transaction uncommitted, and its destruction rolls the write back.
    if (auto r = upsert_local_state(c, mk, key, value, false, store.clock()); !r) return r;
    if (auto r = tx->commit(); !r) return fail("LOCAL_STATE_COMMIT_FAILED", r.error().text);
    return {};
  });
}

Result<int> delete_local_state(Connection& c, std::string_view key) {
  auto st = Statement::prepare(c, "DELETE FROM local_state WHERE key = ?1");
  if (!st) return std::move(st).error();
  if (auto b = st->bind_text(1, key); !b) return std::move(b).error();
  if (auto done = st->step(); !done) return std::move(done).error();
  // sqlite3_changes reports the latest completed change on this connection, so it must be read
  // before another statement writes.
  return sqlite3_changes(c.get());
}

}  // namespace quorvel::store
