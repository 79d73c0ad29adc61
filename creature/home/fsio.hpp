#pragma once
// File primitives of the home: bounded reads that tell "missing" apart, private
// folders, and writes that replace a file whole or not at all.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/result.hpp"

namespace quorvel::home {

// "HOME_IO: <op> <path>: <reason>" from an errno value.
Error io_error(std::string_view op, const std::string& path, int err);

// The file's bytes, or nullopt when it does not exist. A file longer than
// `limit` fails with "HOME_IO: ... file too large".
Result<std::optional<std::string>> read_optional(const std::string& path,
                                                 std::size_t limit = 256u << 20);

// An existing folder (not a link unless `follow`) owned by this user that no
// one else may write in; HOME_IO otherwise.
Result<void> check_own_folder(const std::string& path, bool follow = false);

// mkdir -p with 0700 for every folder made; the parent of each folder made is
// synced so the new entry survives a crash.
Result<void> make_private_dirs(const std::string& path);

// Temporary sibling, full write, fsync, rename over `path`, folder fsync.
// On any failure `path` keeps its former content and the temporary is gone.
Result<void> atomic_write(const std::string& path, std::string_view bytes);

// atomic_write in two stages, so several files can be written before any
// waits for the disk: stage_file makes the temporary sibling with the bytes;
// commit() syncs it and renames it over `path`. A staged file dropped or
// failed leaves `path` as it was and the temporary gone. The folder still
// needs sync_folder before the new names count as durable.
struct StagedFile {
  std::string path, tmp;
  int fd = -1;
  StagedFile() = default;
  StagedFile(StagedFile&& o) noexcept;
  StagedFile& operator=(StagedFile&& o) noexcept;
  ~StagedFile();
  Result<void> commit();
  void abandon();
};
Result<StagedFile> stage_file(const std::string& path, std::string_view bytes);
// The file is the pieces one after the other.
Result<StagedFile> stage_file(const std::string& path, const std::vector<std::string_view>& pieces);
// fsync of a folder (a "dirsync" step), after renames into it.
Result<void> sync_folder(const std::string& dir);

// Removes a file; a missing one counts as success when `missing_ok`.
Result<void> remove_file(const std::string& path, bool missing_ok = true);

// Names in a folder (without "." and ".."), or an error when it cannot be listed.
Result<std::vector<std::string>> list_folder(const std::string& path);

// ".writing-<16 hex>" names of atomic_write.
bool is_writing_name(std::string_view name);

// Test seam: called before each durable step of atomic_write ("create",
// "write", "fsync", "rename", "dirsync") with the target path, so a test can
// end the process at that point.
using StepHook = std::function<void(std::string_view step, const std::string& path)>;
void set_step_hook(StepHook hook);

std::string join_path(std::string_view a, std::string_view b);
std::string lower_hex(const void* data, std::size_t n);

}  // namespace quorvel::home
