#pragma once
// The creature's home on this computer: its records, sealed keys, choices and
// database packs under <root>/data/brindlow/{being,machine}. One mutex
// serialises every file operation.
#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/core/result.hpp"
#include "creature/home/vault.hpp"

namespace quorvel::home {

class BodyDigest;

inline constexpr std::string_view kNotMemory = "not a Brindlow memory";
inline constexpr std::string_view kNotCore = "not a Brindlow core";
inline constexpr std::string_view kNotDatabase = "not an encrypted Quorvel database";
inline constexpr std::string_view kGenerationChanged = "database generation changed";

// The page's state of one database.
struct DatabaseState {
  std::string revision;
  std::vector<std::pair<std::string, std::string>> records;
};

// The storage root: QUORVEL_LOCAL_STORAGE when not empty, else ~/.quorvel.
Result<std::string> local_storage();

// Checks of the records the page sends.
Result<std::string> creature_identity(std::string_view bytes);
Result<std::string> core_being(std::string_view bytes);
std::string file_name_of(std::string_view identity);
bool valid_database_identifier(std::string_view id);

// RFC 3339 UTC with trailing fraction zeros dropped ("Z" suffix).
std::string rfc3339_utc(std::int64_t seconds, std::int64_t nanos, bool with_fraction = true);

// The home's two folders under the storage root.
struct HomeFolders {
  std::string synced, local;
};
Result<HomeFolders> home_folders();

// Answer of Home::open when another process holds the home.
inline constexpr std::string_view kHomeHeld = "another Brindlow process is using this home";

class Home {
 public:
  // Open: root from local_storage, an exclusive lock on the home held for
  // the life of the object (kHomeHeld when another process has it), then make.
  static Result<std::unique_ptr<Home>> open(Vault& vault);
  ~Home();
  Home(const Home&) = delete;
  Home& operator=(const Home&) = delete;
  // New: makes the folders, sweeps stale temporaries (older than 60 s before `now`).
  static Result<std::unique_ptr<Home>> make(std::string synced, std::string local, Vault& vault,
                                            std::time_t now = std::time(nullptr));

  const std::string& synced() const { return synced_; }
  const std::string& local() const { return local_; }
  std::string webview_dir() const;
  std::string member_webview_dir() const;
  std::string log_path() const;
  std::string database_folder(std::string_view identifier) const;

  Result<std::string> ground();
  Result<std::optional<std::string>> memory();
  Result<void> keep_memory(std::string_view bytes);
  Result<std::optional<std::string>> core();
  Result<void> keep_core(std::string_view bytes);
  Result<void> keep_other(std::string_view bytes);
  Result<std::string> device_seed();

  bool chosen(std::string_view choice) const;
  Result<void> choose(std::string_view choice, bool on);
  Result<std::optional<std::string>> stains();
  Result<void> keep_stains(std::string_view bytes);
  Result<std::string> stain_owner();
  // Counts this home's writes of core.json and ground.json, the files the stain
  // owner comes from: an unchanged count means the owner read before still
  // holds (one process keeps a home). A file's size, inode and times do not
  // tell that: a same-size rewrite within the clock's step can match them all.
  std::uint64_t owner_files_generation() const { return owner_files_generation_.load(std::memory_order_acquire); }
  Result<SecretBytes> nest_key();
  Result<std::string> nest_devices();
  Result<void> keep_nest_devices(std::string_view bytes);
  Result<SecretBytes> member_key();
  Result<std::string> member_nest();
  Result<void> keep_member_nest(std::string_view pin);

  // Database packs.
  Result<DatabaseState> database(std::string_view identifier);
  // The read answer, written from the packs without holding the values twice.
  Result<std::string> database_answer(std::string_view identifier);
  // `digest`, when given, holds hashes of `body`'s large strings.
  Result<std::string> keep_database(std::string_view identifier, std::string_view body,
                                    const BodyDigest* digest = nullptr);
  Result<std::uint64_t> release_dead_space();

  // The home's mutex, so shutdown can wait for a write in progress.
  std::timed_mutex& mutex() { return mu_; }

 private:
  Home(std::string synced, std::string local, Vault& vault)
      : synced_(std::move(synced)), local_(std::move(local)), vault_(vault) {}

  Result<SecretBytes> sealed_key(const std::string& path);
  Result<std::string> read_or_null(const std::string& path);
  Result<void> keep_day(std::string_view old_bytes);
  // Returns nullopt when the body is not an archive reference.
  std::optional<Result<void>> keep_archive(std::string_view bytes);
  Result<std::string> move_aside(const std::string& path);
  Result<DatabaseState> database_locked(std::string_view identifier);

  std::string synced_, local_;
  Vault& vault_;
  std::timed_mutex mu_;
  std::optional<std::string> seed_;
  int lock_fd_ = -1;
  // Bumped after each write of either file, under the mutex.
  std::atomic<std::uint64_t> owner_files_generation_{0};
  void owner_files_written() { owner_files_generation_.fetch_add(1, std::memory_order_acq_rel); }
};

}  // namespace quorvel::home
