#pragma once
// On-disk form of a database: content-addressed 32 KiB parts packed into
// files of at most 4 MiB, indexed by head.json (and previous.json).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/result.hpp"
#include "creature/home/body_digest.hpp"

namespace quorvel::home {

inline constexpr std::string_view kIndexSchema = "quorvel.brindlow.database.parts.v2";
inline constexpr std::string_view kKeyPrefix = "quorvel.storage.v2:";
inline constexpr std::uint64_t kPartSize = 32768;
inline constexpr std::uint64_t kPackLimit = 4194304;
inline constexpr std::uint64_t kValueLimit = 201326592;
inline constexpr std::size_t kRecordLimit = 65536;
inline constexpr std::size_t kKeyLimit = 4096;

struct PartLocation {
  std::string pack;
  std::uint64_t offset = 0;
  std::uint64_t bytes = 0;
  bool operator==(const PartLocation&) const = default;
};

struct PartRecord {
  std::string key;
  std::uint64_t bytes = 0;
  std::string hash;
  std::vector<std::string> parts;
};

struct PartIndex {
  std::vector<PartRecord> records;
  std::map<std::string, PartLocation> locations;
};

// Reader of head.json / previous.json text; every breach of the index rules
// is kNotDatabase.
Result<PartIndex> decode_database_index(std::string_view bytes);
std::string encode_database_index(const PartIndex& index);
Result<void> validate_database_index(const PartIndex& index, std::size_t encoded_size);

// The index bytes of a database folder: nullopt when the database does not
// exist yet; kNotDatabase when the folder is in a broken state.
Result<std::optional<std::string>> database_current(const std::string& folder);

// Commit as the route does it (identifier and lock already handled). The
// hashes in `digest` (of these same body bytes) stand in for working them
// out again; the outcome is the same with or without it.
Result<std::string> commit_database_parts(const std::string& folder, std::string_view body,
                                          const BodyDigest* digest = nullptr);

struct ReadState {
  std::string revision;
  std::vector<std::pair<std::string, std::string>> records;
};
Result<ReadState> read_database_parts(const std::string& folder);

// The answer to a read of the database, written straight from its packs with
// the same checks as read_database_parts:
// {"revision":…,"records":[[key,value],…],"write_mode":"changes"}
// A large database is read on several threads; a value that needs escaping
// sends it to the reading in order.
Result<std::string> database_answer(const std::string& folder);
// The same answer read strictly in order on one thread.
Result<std::string> database_answer_in_order(const std::string& folder);

// Dead spans (gaps over 65,535 bytes) among live ranges in a file of `size`.
std::vector<std::pair<std::uint64_t, std::uint64_t>> database_dead_ranges(
    std::vector<std::pair<std::uint64_t, std::uint64_t>> live, std::uint64_t size);

// Releases the dead space of one folder's packs; answers the bytes freed.
std::uint64_t release_database_space(const std::string& folder);

}  // namespace quorvel::home
