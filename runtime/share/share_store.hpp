#pragma once
// The share store file: one ShareStoreSnapshot as JSON, sealed with AES-256-GCM
// under the share store key (its own key file, sealed by a KeyProtector), and
// replaced by rename on every write. Older sealed (V2) and line-per-record
// legacy files are still read.
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "common/core/files.hpp"
#include "common/core/result.hpp"
#include "common/core/secret_bytes.hpp"
#include "runtime/share/share_records.hpp"
#include "runtime/store/key_protector.hpp"

namespace quorvel::share {

inline constexpr std::string_view kShareMagicV3{"QUORVEL_SHARE_STORE_V3\0", 23};
inline constexpr std::string_view kShareMagicV2{"QUORVEL_SHARE_STORE_V2\0", 23};
inline constexpr std::size_t kShareSealedMin = 51;
inline constexpr std::size_t kShareSealedMax = 35'782'656;
inline constexpr std::size_t kShareReadMax = 67'190'784;
inline constexpr std::size_t kShareLegacyLineMax = 524'928;
inline constexpr std::size_t kShareEventCap = 128;
inline constexpr std::size_t kShareCompletedCap = 256;
inline constexpr std::string_view kShareSpoolFolder = "quorvel_share_files";

struct ShareStoreLocation {
  std::filesystem::path store_file;
  std::filesystem::path key_file;
  store::SharedKeyProtector protector;
  FileOps* files = nullptr;  // test seam; nullptr: the system's
  FileOps& ops() const { return files ? *files : real_file_ops(); }
};

struct ShareStoreSnapshot {
  std::uint8_t version = 3;
  std::vector<QuorvelShareEvent> pending_events;
  std::vector<QuorvelShareEvent> cleanup_pending;
  std::vector<QuarantinedShareEvent> quarantined_events;
  std::vector<ShareEmissionDebt> emission_debts;
  std::vector<CompletedShareAck> completed_acks;
  bool operator==(const ShareStoreSnapshot&) const = default;
};

// Siblings: the store path with its extension replaced ("share.store" -> "share.tmp").
std::filesystem::path share_store_temp_path(const std::filesystem::path& store_file);
std::filesystem::path share_store_backup_path(const std::filesystem::path& store_file);
std::filesystem::path share_key_temp_path(const std::filesystem::path& key_file);

Result<ShareStoreSnapshot> load_share_store(const ShareStoreLocation& location);
Result<void> write_share_store(const ShareStoreLocation& location, const ShareStoreSnapshot& snapshot);
Result<void> validate_share_snapshot(const ShareStoreSnapshot& snapshot);

// The snapshot's JSON (declaration order, empty optional lists left out), and its reader.
Json share_snapshot_json(const ShareStoreSnapshot& snapshot);
Result<ShareStoreSnapshot> read_share_snapshot(std::string_view text);
// The content of a store file once its key is known (fuzz-friendly entry point).
Result<ShareStoreSnapshot> parse_share_store_content(ByteView key, ByteView content);

Result<SecretBytes> load_share_store_key(const ShareStoreLocation& location);
Result<void> quarantine_share_key_file(const std::filesystem::path& path, std::string_view label, FileOps& ops);

}  // namespace quorvel::share
