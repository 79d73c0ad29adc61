#pragma once
// The database key on disk: five sealed files that are only ever created new,
// moved into place without replacing anything, or moved aside. Never
// overwritten, never deleted.
#include <filesystem>
#include <string_view>

#include "common/core/result.hpp"
#include "common/core/secret_bytes.hpp"
#include "runtime/store/file_ops.hpp"
#include "runtime/store/key_protector.hpp"

namespace quorvel::store {

class EncryptedStore;

inline constexpr std::string_view kMasterKeyFileName = "runtime.master-key.wrap";

struct MasterKeyFileSet {
  std::filesystem::path primary;         // runtime.master-key.wrap
  std::filesystem::path temporary;       // runtime.master-key.tmp
  std::filesystem::path backup;          // runtime.master-key.backup
  std::filesystem::path backup_staging;  // runtime.master-key.backup-new
  std::filesystem::path recovery;        // runtime.master-key.recovery
};
MasterKeyFileSet master_key_file_set(const std::filesystem::path& primary);

// What the key files act on; the store supplies it under its lock.
struct MasterKeyContext {
  std::filesystem::path database_path;
  std::filesystem::path primary_path;
  const KeyProtector& protector;
  FileOps& files;
};

Result<SecretBytes> load_or_create_master_key(const MasterKeyContext& ctx);
Result<SecretBytes> load_or_create_master_key(const EncryptedStore& store);

Result<SecretBytes> read_master_key_file(FileOps& files, const std::filesystem::path& path,
                                         const KeyProtector& protector);
Result<void> reconcile_master_key_backup(FileOps& files, const std::filesystem::path& primary,
                                         ByteView sealed, const SecretBytes& key, const KeyProtector& protector);
// Moves the file to "<name>.<label>-<16 hex>" in its folder.
Result<void> quarantine_key_file(FileOps& files, const std::filesystem::path& path, std::string_view label);
Result<void> write_file_durably(FileOps& files, const std::filesystem::path& path, ByteView bytes);
Result<void> rename_write_through(FileOps& files, const std::filesystem::path& from,
                                  const std::filesystem::path& to, std::string_view code);

}  // namespace quorvel::store
