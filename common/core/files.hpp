#pragma once
// Whole-file writes that land completely or not at all, bounded reads, private
// folders. Every system call goes through FileOps so that tests can make any
// single step fail and check what is left on disk. I/O failures never throw.
//
// Error codes: "FILE_EXISTS", "FILE_NOT_FOUND", "FILE_TOO_LARGE",
// "FILE_NOT_PRIVATE: owner" / "FILE_NOT_PRIVATE: mode 0755",
// "FILE_IO: <errno text>" (e.g. "FILE_IO: No space left on device").
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/bytes.hpp"
#include "common/core/clock.hpp"
#include "common/core/result.hpp"
#include "common/core/secret_bytes.hpp"

namespace quorvel {

// The system calls used below. Each answers like the call it wraps, except that
// a failure comes back as -errno (errno itself is not relied on).
class FileOps {
 public:
  virtual ~FileOps() = default;
  virtual int open(const char* path, int flags, mode_t mode) = 0;  // descriptor or -errno
  virtual ssize_t read(int fd, void* buf, std::size_t n) = 0;
  virtual ssize_t write(int fd, const void* buf, std::size_t n) = 0;
  virtual int fstat(int fd, struct stat& st) = 0;
  virtual int stat(const char* path, struct stat& st) = 0;  // follows links
  virtual int lstat(const char* path, struct stat& st) = 0;
  virtual int fsync(int fd) = 0;
  virtual int close(int fd) = 0;  // the descriptor is released even when this fails
  virtual int rename(const char* from, const char* to) = 0;
  // renameat2(RENAME_NOREPLACE): -EINVAL or -ENOSYS where the filesystem or kernel lacks it.
  virtual int rename_noreplace(const char* from, const char* to) = 0;
  virtual int link(const char* from, const char* to) = 0;
  virtual int unlink(const char* path) = 0;
  virtual int mkdir(const char* path, mode_t mode) = 0;
  virtual int fsync_dir(const char* path) = 0;  // open O_DIRECTORY, fsync, close
};

FileOps& real_file_ops();

// Writes all of `bytes` to an open descriptor, riding out EINTR and short
// writes: 0, or the errno that stopped it.
int write_all(int fd, ByteView bytes, FileOps& ops = real_file_ops());

// Test seam: forwards to another FileOps, failing chosen calls and recording
// every call in order. Not thread-safe.
class FaultyFileOps final : public FileOps {
 public:
  enum class Op {
    open, read, write, fstat, stat, lstat, fsync, close,
    rename, rename_noreplace, link, unlink, mkdir, fsync_dir,
  };

  explicit FaultyFileOps(FileOps& inner = real_file_ops()) : inner_(inner) {}

  // The nth call of `op` from now (0 = the next one) answers -err without being
  // performed (a failing close still releases the descriptor). One-shot;
  // several rules may be pending.
  void fail(Op op, int err, int nth = 0);
  // The nth call of any kind from now answers -err.
  void fail_call(int nth, int err);
  // Each write passes at most `max_bytes` (short writes).
  void limit_writes(std::size_t max_bytes) { max_write_ = max_bytes; }

  const std::vector<Op>& trace() const { return trace_; }
  int calls(Op op) const;
  void clear_trace() { trace_.clear(); }

  int open(const char* path, int flags, mode_t mode) override;
  ssize_t read(int fd, void* buf, std::size_t n) override;
  ssize_t write(int fd, const void* buf, std::size_t n) override;
  int fstat(int fd, struct stat& st) override;
  int stat(const char* path, struct stat& st) override;
  int lstat(const char* path, struct stat& st) override;
  int fsync(int fd) override;
  int close(int fd) override;
  int rename(const char* from, const char* to) override;
  int rename_noreplace(const char* from, const char* to) override;
  int link(const char* from, const char* to) override;
  int unlink(const char* path) override;
  int mkdir(const char* path, mode_t mode) override;
  int fsync_dir(const char* path) override;

 private:
  struct Rule {
    bool any;
    Op op;
    std::size_t at;  // index into trace_ (any) or into this op's own calls
    int err;
  };
  int check(Op op);  // records the call; answers the errno to inject, or 0

  FileOps& inner_;
  std::vector<Op> trace_;
  std::vector<Rule> rules_;
  std::size_t max_write_ = 0;
};

std::string_view op_name(FaultyFileOps::Op op);

// Creates `path` with `bytes` (mode 0600) only if nothing has that name:
// temporary sibling "<name>.tmp-<16 hex>" opened O_EXCL, write, fsync, moved
// into place without replacing (renameat2 RENAME_NOREPLACE, else link+unlink),
// fsync of the folder. An existing target answers FILE_EXISTS. On any error
// neither the temporary nor the target is left behind (a failed folder fsync
// removes the new file again).
Result<void> create_new_file(const std::filesystem::path& path, ByteView bytes,
                             FileOps& ops = real_file_ops());

struct ReplaceOptions {
  // Marker of the temporary sibling, e.g. ".next" gives "<name>.next-<16 hex>"
  // (opened O_EXCL; another writer's temporary is never touched). Empty:
  // "<name>.tmp-<16 hex>".
  std::string temp_suffix;
  bool sync_file = true;  // fsync the new content before the move
  bool sync_dir = true;   // fsync the folder after the move
};

// Writes `bytes` to a temporary sibling (mode 0600) and renames it over `path`.
// Failure before the rename leaves `path` as it was and no temporary; a failed
// folder fsync after the rename is reported with the new content in place.
Result<void> replace_file(const std::filesystem::path& path, ByteView bytes,
                          const ReplaceOptions& options = {}, FileOps& ops = real_file_ops());

// rename that never replaces: FILE_EXISTS when `to` exists, FILE_NOT_FOUND when
// `from` is missing. No folder fsync.
Result<void> move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to,
                             FileOps& ops = real_file_ops());

// "<name>.<label>-<16 lower-case hex random characters>".
std::string quarantine_name(std::string_view name, std::string_view label);

// Renames a damaged file (or folder) to quarantine_name() in the same folder,
// never replacing anything (a taken name is retried with a new suffix), then
// fsyncs the folder. Answers the new path. `label` must not contain '/'.
Result<std::filesystem::path> move_aside(const std::filesystem::path& path, std::string_view label,
                                         FileOps& ops = real_file_ops());

enum class DirCheck {
  none,
  private_owner,  // owned by the effective uid, no group/other permission bits
};

// Creates `dir` and any missing parents with mode 0700 (existing ones are left
// as they are), fsyncing each parent after a creation. With private_owner the
// final folder is checked: FILE_NOT_PRIVATE otherwise.
Result<void> ensure_private_dir(const std::filesystem::path& dir, DirCheck check = DirCheck::none,
                                FileOps& ops = real_file_ops());

// Reads a regular file of at most `max_bytes` (FILE_TOO_LARGE past that, even
// when it grows while being read). Anything but a regular file (folder, FIFO,
// device) answers "FILE_IO: not a regular file" without blocking.
Result<Bytes> read_file(const std::filesystem::path& path, std::size_t max_bytes,
                        FileOps& ops = real_file_ops());
// The same, read straight into wiping memory.
Result<SecretBytes> read_secret_file(const std::filesystem::path& path, std::size_t max_bytes,
                                     FileOps& ops = real_file_ops());

// Matches the temporaries create_new_file/replace_file leave after a crash.
inline constexpr std::string_view kTempFilePattern = "*.tmp-????????????????";

// Removes regular files directly in `dir` whose name matches the fnmatch(3)
// `pattern` and whose mtime is more than `older_than` before clock.now_ms().
// Answers how many were removed; a file that cannot be removed is skipped.
// FILE_NOT_FOUND / FILE_IO only when the folder itself cannot be listed.
Result<std::size_t> remove_stale_temp_files(const std::filesystem::path& dir,
                                            std::chrono::seconds older_than,
                                            std::string_view pattern = kTempFilePattern,
                                            const Clock& clock = system_clock(),
                                            FileOps& ops = real_file_ops());

}  // namespace quorvel
