#pragma once
// The file steps of the key files, behind a seam so that tests can fail any
// step or stop the process in the middle of one. Error texts are the system's
// message and number ("No such file or directory (os error 2)"); callers put
// their own code in front.
#include <filesystem>

#include "common/core/bytes.hpp"
#include "common/core/result.hpp"

namespace quorvel::store {

class FileOps {
 public:
  virtual ~FileOps() = default;
  // Something (file, folder, link) is at the path.
  virtual bool exists(const std::filesystem::path& p) = 0;
  virtual Result<Bytes> read_all(const std::filesystem::path& p) = 0;
  // O_CREAT|O_EXCL, mode 0600, all bytes, fsync, close. A partly written file stays.
  virtual Result<void> create_new_durable(const std::filesystem::path& p, ByteView bytes) = 0;
  // Created or truncated, mode 0600, all bytes, fsync, close.
  virtual Result<void> write_replace_durable(const std::filesystem::path& p, ByteView bytes) = 0;
  // Fails when the target exists; the folder is flushed after the move.
  virtual Result<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Replaces the target; the folder is flushed after the move.
  virtual Result<void> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // The folder and missing parents, each made 0700.
  virtual Result<void> create_folders(const std::filesystem::path& p) = 0;
};

FileOps& system_file_ops();

// "message (os error N)" for an errno value.
std::string os_error_text(int err);

}  // namespace quorvel::store
