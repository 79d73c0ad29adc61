#pragma once
// Checks on a raw handle, kept free of the codec API so that they also build
// against a library without the cipher.
#include "common/core/result.hpp"

struct sqlite3;

namespace quorvel::store {

// True when "SELECT count(*) FROM sqlite_master" runs (the key opens the file).
bool verify_key_on_handle(sqlite3* db);
// "PRAGMA cipher_version" must answer a non-blank text.
Result<void> probe_cipher_on_handle(sqlite3* db);

}  // namespace quorvel::store
