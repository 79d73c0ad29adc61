#pragma once
// The store handle and the one sequence every store operation runs: take the
// store lock, load the master key, open and key a fresh connection, probe the
// cipher, migrate, run the work, then close, wipe and release, in that order
// on every path. Nothing stays open between operations.
#include <filesystem>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/core/clock.hpp"
#include "common/core/json.hpp"
#include "common/core/locks.hpp"
#include "common/core/result.hpp"
#include "common/core/secret_bytes.hpp"
#include "runtime/store/database.hpp"
#include "runtime/store/file_ops.hpp"
#include "runtime/store/key_protector.hpp"

namespace quorvel::store {

inline constexpr std::string_view kDatabaseFileName = "runtime.sqlcipher";

class EncryptedStore {
 public:
  struct Paths {
    std::filesystem::path data_folder;
    std::filesystem::path database;    // default: data folder / "runtime.sqlcipher"
    std::filesystem::path master_key;  // default: data folder / "runtime.master-key.wrap"
  };
  // The files are those of `data_folder`; `files` and `clock` are test seams.
  EncryptedStore(std::filesystem::path data_folder, SharedKeyProtector protector, FileOps* files = nullptr,
                 const Clock* clock = nullptr);
  EncryptedStore(Paths paths, SharedKeyProtector protector, FileOps* files = nullptr, const Clock* clock = nullptr);
  EncryptedStore(const EncryptedStore&) = delete;
  EncryptedStore& operator=(const EncryptedStore&) = delete;

  const std::filesystem::path& data_folder() const { return paths_.data_folder; }
  const std::filesystem::path& database_path() const { return paths_.database; }
  const std::filesystem::path& master_key_path() const { return paths_.master_key; }
  const SharedKeyProtector& protector() const { return protector_; }
  FileOps& files() const { return *files_; }
  const Clock& clock() const { return *clock_; }
  PoisonableMutex& lock() const { return lock_; }

 private:
  Paths paths_;
  SharedKeyProtector protector_;
  FileOps* files_;
  const Clock* clock_;
  mutable PoisonableMutex lock_{"SQLCIPHER_LOCK_POISONED"};
};

// The open state of one store operation. Members are declared so that they
// end in the order connection, key, lock. A work that throws poisons the lock.
class StoreSession {
 public:
  static Result<StoreSession> open(const EncryptedStore& store);
  StoreSession(StoreSession&&) noexcept = default;
  StoreSession& operator=(StoreSession&&) = delete;

  Connection& connection() { return connection_; }
  const SecretBytes& master_key() const { return key_; }

 private:
  StoreSession(PoisonableMutex::Guard guard, SecretBytes key, Connection c)
      : guard_(std::move(guard)), key_(std::move(key)), connection_(std::move(c)) {}
  PoisonableMutex::Guard guard_;
  SecretBytes key_;
  Connection connection_;
};

// work(Connection&, const SecretBytes& master_key) -> Result<T>.
template <class Work>
auto run_store_operation(const EncryptedStore& store, Work&& work)
    -> std::invoke_result_t<Work, Connection&, const SecretBytes&> {
  auto session = StoreSession::open(store);
  if (!session) return std::move(session).error();
  return std::forward<Work>(work)(session->connection(), session->master_key());
}
// The other piece's name for the same sequence.
template <class Work>
auto open_store_connection(const EncryptedStore& store, Work&& work) {
  return run_store_operation(store, std::forward<Work>(work));
}

Result<std::optional<Json>> read_local_state(const EncryptedStore& store, std::string_view key);
Result<void> store_local_state(const EncryptedStore& store, std::string_view key, const Json& value);
inline Result<void> with_local_state_transaction(const EncryptedStore& store, std::string_view key,
                                                 const Json& value) {
  return store_local_state(store, key, value);
}
// Inside a store operation's work (and usually its transaction).
Result<void> upsert_local_state(Connection& c, const SecretBytes& master_key, std::string_view key,
                                const Json& value, bool optimistic, const Clock& clock = system_clock());
// Rows removed (0 or 1), or the library's message.
Result<int> delete_local_state(Connection& c, std::string_view key);

}  // namespace quorvel::store
