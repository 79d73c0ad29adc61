/*
 * Runs two small queries on an open SQLite handle, one to see whether the schema can be read and
 * one to see whether the library reports a cipher. Both finalize their statement on each path,
 * which SQLite allows for a null one too.
 */
#include "runtime/store/cipher_probe.hpp"

#include <sqlite3.h>

#include <string>

#include "common/core/text.hpp"

namespace quorvel::store {

bool verify_key_on_handle(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master", -1, &st, nullptr) != SQLITE_OK) {
    sqlite3_finalize(st);
    return false;
  }
  bool ok = sqlite3_step(st) == SQLITE_ROW;
  sqlite3_finalize(st);
  return ok;
}

Result<void> probe_cipher_on_handle(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA cipher_version", -1, &st, nullptr) != SQLITE_OK) {
    // The message is copied before finalize, since later SQLite calls may overwrite the buffer
    // behind it.
    std::string msg = sqlite3_errmsg(db);
    sqlite3_finalize(st);
    return fail("SQLCIPHER_UNAVAILABLE", msg);
  }
  int rc = sqlite3_step(st);
  if (rc != SQLITE_ROW) {
    // SQLITE_DONE is not an error, so sqlite3_errmsg would have nothing useful to say.
    std::string msg = rc == SQLITE_DONE ? "cipher_version answered no row" : sqlite3_errmsg(db);
    sqlite3_finalize(st);
    return fail("SQLCIPHER_UNAVAILABLE", msg);
  }
  if (sqlite3_column_type(st, 0) != SQLITE_TEXT) {
    sqlite3_finalize(st);
    return fail("SQLCIPHER_UNAVAILABLE", "cipher_version is not text");
  }
  const unsigned char* t = sqlite3_column_text(st, 0);
  std::string version(t ? reinterpret_cast<const char*>(t) : "",
                      static_cast<std::size_t>(sqlite3_column_bytes(st, 0)));
  sqlite3_finalize(st);
  if (trim_white_space(version).empty()) return fail("SQLCIPHER_UNAVAILABLE");
  return {};
}

}  // namespace quorvel::store
