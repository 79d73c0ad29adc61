/*
 * Opens an encrypted SQLite file, settles which of two key forms it uses, and brings its tables up
 * to the current layout. open_store tries the raw key form first, then the passphrase form, and
 * rewrites a file found under the latter so the next open succeeds at once. migrate_store then
 * runs all schema steps inside one Transaction, so a failure undoes them together. Connection,
 * Statement and Transaction tie the SQLite handle, prepared statements and open transaction to
 * object lifetimes, and failures travel back as Result values.
 */
#include "runtime/store/database.hpp"

#include <sqlite3.h>

#include <climits>

#include "runtime/store/cipher_probe.hpp"
#include "common/core/text.hpp"
#include "common/core/encoding.hpp"

namespace quorvel::store {

// The self check matters: without it close() would drop the very handle about to be taken over.
Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    close();
    db_ = o.db_;
    o.db_ = nullptr;
  }
  return *this;
}

void Connection::close() {
  if (db_ != nullptr) {
    // The v2 close accepts a handle that still has unfinalized statements and frees it after the
    // last one is finalized, so a Statement may be destroyed after its Connection.
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

std::string Connection::message() const {
  return db_ ? std::string(sqlite3_errmsg(db_)) : std::string("no connection");
}

// Statements run in order and stop at the first failure; those before it keep their effect unless
// a Transaction encloses the call.
Result<void> Connection::exec(std::string_view sql) {
  // sqlite3_exec needs a terminating NUL, which a string_view does not promise.
  std::string text(sql);
  char* err = nullptr;
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : message();
    sqlite3_free(err);
    return Error(msg);
  }
  return {};
}

Result<Statement> Statement::prepare(Connection& c, std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  if (sql.size() > INT_MAX) return Error(std::string("statement too long"));
  // Only the first statement in sql is compiled: the tail pointer is null, so text after it is
  // ignored.
  if (sqlite3_prepare_v2(c.get(), sql.data(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK) {
    sqlite3_finalize(st);
    return Error(c.message());
  }
  // Keeps the raw handle, not the Connection's address, so the Connection may be moved while the
  // Statement lives.
  return Statement(c.get(), st);
}

Statement::~Statement() {
  if (st_ != nullptr) sqlite3_finalize(st_);
}

namespace {
Result<void> bind_result(sqlite3* db, int rc) {
  if (rc != SQLITE_OK) return Error(std::string(sqlite3_errmsg(db)));
  return {};
}
}  // namespace

// Parameter indexes start at 1, unlike column indexes, which start at 0. SQLITE_TRANSIENT makes
// SQLite copy the bytes, so v need not outlive the call.
Result<void> Statement::bind_text(int index, std::string_view v) {
  if (v.size() > INT_MAX) return Error(std::string("text too long"));
  return bind_result(db_, sqlite3_bind_text(st_, index, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
}
Result<void> Statement::bind_blob(int index, ByteView v) {
  if (v.size() > INT_MAX) return Error(std::string("blob too long"));
  return bind_result(db_, sqlite3_bind_blob(st_, index, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
}
Result<void> Statement::bind_int64(int index, std::int64_t v) {
  return bind_result(db_, sqlite3_bind_int64(st_, index, v));
}
Result<void> Statement::bind_null(int index) { return bind_result(db_, sqlite3_bind_null(st_, index)); }

Result<bool> Statement::step() {
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Error(std::string(sqlite3_errmsg(db_)));
}

// Bound values survive a reset. After a failed step, SQLite returns that step's error again here.
Result<void> Statement::reset() { return bind_result(db_, sqlite3_reset(st_)); }

int Statement::column_type(int col) const { return sqlite3_column_type(st_, col); }
std::int64_t Statement::column_int64(int col) const { return sqlite3_column_int64(st_, col); }
// The text call comes first because it may convert the value, and the byte count must describe the
// converted form. SQL NULL and an empty string both come back empty; column_type tells them apart.
std::string Statement::column_text(int col) const {
  const unsigned char* t = sqlite3_column_text(st_, col);
  int n = sqlite3_column_bytes(st_, col);
  return t ? std::string(reinterpret_cast<const char*>(t), static_cast<std::size_t>(n)) : std::string();
}
Bytes Statement::column_blob(int col) const {
  const void* p = sqlite3_column_blob(st_, col);
  int n = sqlite3_column_bytes(st_, col);
  if (p == nullptr || n <= 0) return {};
  auto* b = static_cast<const std::uint8_t*>(p);
  return Bytes(b, b + n);
}

// The Transaction keeps the address of c, so c must stay in place and alive until it is gone.
Result<Transaction> Transaction::begin(Connection& c) {
  // Every transaction here reads and then writes: taking the write lock at
  // the start lets the busy handler wait for it, where a deferred upgrade
  // would fail with SQLITE_BUSY at once.
  if (auto r = c.exec("BEGIN IMMEDIATE"); !r) return std::move(r).error();
  return Transaction(&c);
}

Transaction::~Transaction() {
  if (c_ != nullptr) (void)c_->exec("ROLLBACK");
}

// Call at most once successfully: success clears c_, which is also what stops the destructor from
// rolling back.
Result<void> Transaction::commit() {
  Connection* c = c_;
  auto r = c->exec("COMMIT");
  // A failed COMMIT leaves the transaction open; the destructor rolls it back.
  if (r) c_ = nullptr;
  return r;
}

SecretBytes passphrase_key_text(ByteView master_key) {
  SecretString hex = hex_encode_secret(master_key);
  return std::move(hex.buffer());
}

SecretBytes raw_key_text(ByteView master_key) {
  SecretBytes hex = passphrase_key_text(master_key);
  SecretBytes out;
  // A 32-byte key gives 64 digits, and the x and two quotes make 67 bytes.
  out.reserve(hex.size() + 3);
  out.push_back('x');
  out.push_back('\'');
  out.append(hex.view());
  out.push_back('\'');
  return out;
}

// Success does not prove the key fits: SQLCipher accepts any key here and a wrong one shows at the
// first read, hence verify_store_key.
Result<Connection> open_sqlcipher(const std::filesystem::path& path, const SecretBytes& key_text) {
  const std::string& native = path.native();
  // c_str() would cut the path at an embedded NUL and open a different file.
  if (native.find('\0') != std::string::npos || !utf8_valid(native))
    return fail("SQLCIPHER_OPEN_FAILED", "the path is not valid Unicode");
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(native.c_str(), &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  // Wrapped before rc is checked, because SQLite usually hands out a handle even when opening
  // fails, and it must still be closed.
  Connection c(raw);
  if (rc != SQLITE_OK) return fail("SQLCIPHER_OPEN_FAILED", raw ? c.message() : sqlite3_errstr(rc));
  sqlite3_busy_timeout(c.get(), kBusyTimeoutMs);
  // Same effect as PRAGMA key, without a copy of the key in statement memory.
  if (key_text.size() > INT_MAX) return fail("SQLCIPHER_KEY_FAILED", "key too long");
  rc = sqlite3_key_v2(c.get(), "main", key_text.data(), static_cast<int>(key_text.size()));
  if (rc != SQLITE_OK) return fail("SQLCIPHER_KEY_FAILED", c.message());
  return c;
}

bool verify_store_key(Connection& c) { return verify_key_on_handle(c.get()); }

Result<void> probe_cipher_version(Connection& c) { return probe_cipher_on_handle(c.get()); }

std::optional<std::string> cipher_version_text(Connection& c) {
  auto st = Statement::prepare(c, "PRAGMA cipher_version");
  if (!st) return std::nullopt;
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  return st->column_text(0);
}

namespace {

// EXTRA syncs the folder after the journal is unlinked: otherwise a power cut
// can bring the journal back as hot and roll back a reported commit. (Set
// once the key is known good: the pragma reads the file.)
Result<Connection> durable(Connection c) {
  if (auto r = c.exec("PRAGMA synchronous=EXTRA"); !r) return fail("SQLCIPHER_OPEN_FAILED", r.error().text);
  return c;
}

}  // namespace

Result<Connection> open_store(const std::filesystem::path& path, ByteView master_key) {
  SecretBytes raw = raw_key_text(master_key);
  auto c = open_sqlcipher(path, raw);
  if (!c) return c;
  if (verify_store_key(*c)) return durable(std::move(c).value());
  // Closed so that this call has a single handle on the file when the rekey rewrites it.
  c->close();
  SecretBytes passphrase = passphrase_key_text(master_key);
  auto older = open_sqlcipher(path, passphrase);
  if (!older) return older;
  // Nothing has been written up to here, so a key that fits neither form leaves the file
  // unchanged.
  if (!verify_store_key(*older)) return fail("SQLCIPHER_KEY_REJECTED");
  if (raw.size() > INT_MAX) return fail("SQLCIPHER_REKEY_FAILED", "key too long");
  if (sqlite3_rekey_v2(older->get(), "main", raw.data(), static_cast<int>(raw.size())) != SQLITE_OK)
    return fail("SQLCIPHER_REKEY_FAILED", older->message());
  return durable(std::move(older).value());
}

namespace {

// Field 1 of each table_info row is the column name. A missing table gives an empty list, not an
// error.
Result<std::vector<std::string>> column_names(Connection& c) {
  auto st = Statement::prepare(c, "PRAGMA table_info(pending_intents)");
  if (!st) return std::move(st).error();
  std::vector<std::string> names;
  for (;;) {
    auto row = st->step();
    if (!row) return std::move(row).error();
    if (!*row) break;
    names.push_back(st->column_text(1));
  }
  return names;
}

bool has(const std::vector<std::string>& names, std::string_view n) {
  for (const auto& x : names)
    if (x == n) return true;
  return false;
}

// IF NOT EXISTS leaves an older pending_intents as it is, so a column added here also needs an
// ALTER in migrate_in.
constexpr std::string_view kCreateTables =
    "CREATE TABLE IF NOT EXISTS pending_intents ("
    "id TEXT PRIMARY KEY, request_id TEXT NOT NULL, intent TEXT NOT NULL, command TEXT, "
    "encrypted_payload BLOB NOT NULL, created_at INTEGER NOT NULL, expires_at INTEGER, "
    "retry_count INTEGER NOT NULL DEFAULT 0, next_retry_at INTEGER NOT NULL DEFAULT 0, "
    "quarantined INTEGER NOT NULL DEFAULT 0, last_error_code TEXT, priority TEXT NOT NULL, "
    "kind TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS local_state ("
    "key TEXT PRIMARY KEY, encrypted_value BLOB NOT NULL, updated_at INTEGER NOT NULL, "
    "optimistic INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS sensor_events ("
    "id TEXT PRIMARY KEY, kind TEXT NOT NULL, encrypted_payload BLOB NOT NULL, "
    "created_at INTEGER NOT NULL, ttl_policy TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS reconciliation_events ("
    "id TEXT PRIMARY KEY, encrypted_payload BLOB NOT NULL, created_at INTEGER NOT NULL);";

// Each step checks before it changes anything, so a repeated run is harmless. Call it inside a
// Transaction.
Result<void> migrate_in(Connection& c) {
  if (auto r = c.exec(kCreateTables); !r) return r;
  auto names = column_names(c);
  if (!names) return std::move(names).error();
  // SQLite demands a default for an added NOT NULL column; the empty default is then replaced by
  // the row's own id.
  if (!has(*names, "request_id")) {
    if (auto r = c.exec("ALTER TABLE pending_intents ADD COLUMN request_id TEXT NOT NULL DEFAULT '';"
                        "UPDATE pending_intents SET request_id = id WHERE request_id = '';");
        !r)
      return r;
  }
  names = column_names(c);
  if (!names) return std::move(names).error();
  if (!has(*names, "next_retry_at"))
    if (auto r = c.exec("ALTER TABLE pending_intents ADD COLUMN next_retry_at INTEGER NOT NULL DEFAULT 0"); !r)
      return r;
  if (!has(*names, "quarantined"))
    if (auto r = c.exec("ALTER TABLE pending_intents ADD COLUMN quarantined INTEGER NOT NULL DEFAULT 0"); !r)
      return r;
  if (!has(*names, "last_error_code"))
    if (auto r = c.exec("ALTER TABLE pending_intents ADD COLUMN last_error_code TEXT"); !r) return r;
  // Must follow the ALTERs, since it names columns they may have just added.
  if (auto r = c.exec("CREATE INDEX IF NOT EXISTS pending_intents_retry_due "
                      "ON pending_intents (quarantined, next_retry_at, priority, created_at)");
      !r)
    return r;
  std::int64_t version = 0;
  {
    // The inner block finalizes this statement before the writes below and the COMMIT.
    auto st = Statement::prepare(c, "PRAGMA user_version");
    if (!st) return std::move(st).error();
    auto row = st->step();
    if (!row) return std::move(row).error();
    if (*row) version = st->column_int64(0);
  }
  // A new file reports 0 and passes through with no rows to update; a file at version 5 keeps both
  // its rows and its number.
  if (version < kSchemaVersion) {
    // intent counts only when command is NULL: command 'get:y' with intent 'put:x/event' stays
    // 'ui_command'.
    if (auto r = c.exec("UPDATE pending_intents SET kind = 'runtime_event' WHERE kind = 'ui_command' "
                        "AND COALESCE(command, intent) LIKE 'put:%/event'");
        !r)
      return r;
    // The literal must equal kSchemaVersion. The number lives in the database header, so a
    // rollback restores it too.
    if (auto r = c.exec("PRAGMA user_version=3"); !r) return r;
  }
  return {};
}

}  // namespace

// Taking the write lock before looking at the columns makes concurrent callers queue; the later
// one finds the work done.
Result<void> migrate_store(Connection& c) {
  auto tx = Transaction::begin(c);
  if (!tx) return std::move(tx).error();
  if (auto r = migrate_in(c); !r) return r;  // the guard rolls back
  return tx->commit();
}

}  // namespace quorvel::store
