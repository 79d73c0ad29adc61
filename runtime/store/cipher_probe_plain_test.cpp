// The cipher probe against Debian's libsqlite3, which has no cipher: the key
// pragma is silently ignored and only the probe notices.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "runtime/store/cipher_probe.hpp"

namespace quorvel::store {
namespace {

TEST(CipherProbePlainLibrary, KeyPassesButProbeFails) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
  std::string key = "PRAGMA key='x''" + std::string(64, 'a') + "'''";
  EXPECT_EQ(sqlite3_exec(db, key.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_TRUE(verify_key_on_handle(db));
  auto r = probe_cipher_on_handle(db);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "SQLCIPHER_UNAVAILABLE");
  EXPECT_FALSE(r.error().detail().empty());
  sqlite3_close(db);
}

}  // namespace
}  // namespace quorvel::store
