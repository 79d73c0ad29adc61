/*
 * Carries out the store's file steps with POSIX calls and reports each failure as the system's
 * message plus its errno. The writers sync a file's contents before closing it, and the renames
 * sync the folder that holds the new name. A caller replaces a file by writing a side file first
 * and renaming it over the old one, so the final name refers to either the old or the new
 * contents.
 */
#include "runtime/store/file_ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/core/files.hpp"

namespace quorvel::store {
namespace {

namespace fs = std::filesystem;

Error os_error(int err) { return Error(os_error_text(err)); }

// Takes over the descriptor and closes it on every path. The first error wins: if the write fails
// with ENOSPC and close then fails too, ENOSPC is reported. The sync is skipped after a failed
// write.
Result<void> write_sync_close(int fd, ByteView bytes) {
  Result<void> w;
  if (int err = write_all(fd, bytes)) w = os_error(err);
  if (w && ::fsync(fd) != 0) w = os_error(errno);
  if (::close(fd) != 0 && w) w = os_error(errno);
  return w;
}

// A rename changes the folder, not the file, so the folder needs its own sync to survive a crash.
// A bare file name has an empty parent, which stands for the current folder.
Result<void> sync_folder(const fs::path& file) {
  fs::path dir = file.parent_path();
  if (dir.empty()) dir = ".";
  if (int r = real_file_ops().fsync_dir(dir.c_str()); r < 0) return os_error(-r);
  return {};
}

class SystemFileOps final : public FileOps {
 public:
  bool exists(const fs::path& p) override {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
  }

  Result<Bytes> read_all(const fs::path& p) override {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return os_error(errno);
    Bytes out;
    std::uint8_t buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Saved first, because close may overwrite errno.
        int err = errno;
        ::close(fd);
        return os_error(err);
      }
      if (n == 0) break;
      out.insert(out.end(), buf, buf + n);
    }
    ::close(fd);
    return out;
  }

  Result<void> create_new_durable(const fs::path& p, ByteView bytes) override {
    // O_EXCL makes an existing name fail with EEXIST, leaving that file untouched.
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return os_error(errno);
    return write_sync_close(fd, bytes);
  }

  Result<void> write_replace_durable(const fs::path& p, ByteView bytes) override {
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return os_error(errno);
    ::fchmod(fd, 0600);  // a leftover file may have been made with other bits
    return write_sync_close(fd, bytes);
  }

  Result<void> rename_no_replace(const fs::path& from, const fs::path& to) override {
#ifdef SYS_renameat2
    long rc = ::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 1 /* RENAME_NOREPLACE */);
    if (rc != 0) {
      int err = errno;
      // EINVAL and ENOSYS mean that the filesystem or kernel lacks the flag, and only these lead
      // to the fallback. An existing target gives EEXIST and is reported at once.
      if (err != EINVAL && err != ENOSYS) return os_error(err);
      if (auto r = link_then_unlink(from, to); !r) return r;
    }
#else
    if (auto r = link_then_unlink(from, to); !r) return r;
#endif
    return sync_folder(to);
  }

  Result<void> rename_replace(const fs::path& from, const fs::path& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return os_error(errno);
    return sync_folder(to);
  }

  Result<void> create_folders(const fs::path& p) override {
    if (p.empty()) return {};
    fs::path current;
    for (const auto& part : p) {
      // For "/a/b" this tries "/", "/a" and "/a/b" in turn, and folders that already exist are
      // passed over.
      current /= part;
      if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) return os_error(errno);
    }
    // EEXIST also occurs when a regular file has the name, so the final path is checked to be a
    // folder.
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) return os_error(errno);
    if (!S_ISDIR(st.st_mode)) return os_error(ENOTDIR);
    return {};
  }

 private:
  // Filesystems without RENAME_NOREPLACE: a crash between the two steps leaves
  // both names, which the key set loader accepts as a candidate.
  static Result<void> link_then_unlink(const fs::path& from, const fs::path& to) {
    // Unlike rename, link refuses an existing target, which keeps the promise not to replace it.
    if (::link(from.c_str(), to.c_str()) != 0) return os_error(errno);
    if (::unlink(from.c_str()) != 0) return os_error(errno);
    return {};
  }
};

}  // namespace

std::string os_error_text(int err) {
  char buf[256];
  // The GNU strerror_r may return a fixed string and leave `buf` unused, so the returned pointer
  // is the one to read. Error 2 gives "No such file or directory (os error 2)".
  const char* msg = strerror_r(err, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(err) + ")";
}

FileOps& system_file_ops() {
  static SystemFileOps ops;
  return ops;
}

}  // namespace quorvel::store
