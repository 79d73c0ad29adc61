#pragma once
// One SQLCipher connection per store operation: opening, keying, the cipher
// probe and the schema (version 3).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/bytes.hpp"
#include "common/core/result.hpp"
#include "common/core/secret_bytes.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace quorvel::store {

inline constexpr int kSchemaVersion = 3;
inline constexpr int kBusyTimeoutMs = 5000;

// Owns one sqlite3 handle; closing failures are ignored.
class Connection {
 public:
  Connection() = default;
  explicit Connection(sqlite3* db) : db_(db) {}
  Connection(Connection&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { close(); }

  sqlite3* get() const { return db_; }
  explicit operator bool() const { return db_ != nullptr; }
  void close();

  // The library's message for the last failure on this connection.
  std::string message() const;
  // Runs one or more statements without results.
  Result<void> exec(std::string_view sql);

 private:
  sqlite3* db_ = nullptr;
};

// A prepared statement; errors carry the library's message.
class Statement {
 public:
  static Result<Statement> prepare(Connection& c, std::string_view sql);
  Statement(Statement&& o) noexcept : db_(o.db_), st_(o.st_) { o.st_ = nullptr; }
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  Result<void> bind_text(int index, std::string_view v);
  Result<void> bind_blob(int index, ByteView v);
  Result<void> bind_int64(int index, std::int64_t v);
  Result<void> bind_null(int index);
  // true: a row is ready; false: done.
  Result<bool> step();
  Result<void> reset();

  int column_type(int col) const;  // SQLITE_INTEGER, SQLITE_TEXT, ...
  std::int64_t column_int64(int col) const;
  std::string column_text(int col) const;
  Bytes column_blob(int col) const;

  sqlite3_stmt* get() const { return st_; }

 private:
  Statement(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
  sqlite3* db_;
  sqlite3_stmt* st_;
};

// "BEGIN DEFERRED" on creation; rolled back when dropped uncommitted.
// Errors carry the library's message without a code.
class Transaction {
 public:
  static Result<Transaction> begin(Connection& c);
  Transaction(Transaction&& o) noexcept : c_(o.c_) { o.c_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();
  Result<void> commit();
  Connection& connection() { return *c_; }

 private:
  explicit Transaction(Connection* c) : c_(c) {}
  Connection* c_;
};

// Key texts handed to the library; both live in SecretBytes.
SecretBytes raw_key_text(ByteView master_key);         // x'<64 lower hex>'
SecretBytes passphrase_key_text(ByteView master_key);  // <64 lower hex>

Result<Connection> open_sqlcipher(const std::filesystem::path& path, const SecretBytes& key_text);
bool verify_store_key(Connection& c);
Result<Connection> open_store(const std::filesystem::path& path, ByteView master_key);
Result<void> probe_cipher_version(Connection& c);
// The error text is the library's message; the store reports it under
// "SQLCIPHER_SCHEMA_FAILED: ".
Result<void> migrate_store(Connection& c);

// Test seam: the library's cipher probe answer as this build sees it.
std::optional<std::string> cipher_version_text(Connection& c);

}  // namespace quorvel::store
