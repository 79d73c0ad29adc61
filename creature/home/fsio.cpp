/*
 * Reads, lists, removes and replaces files so that a crash leaves either the old or the new
 * content under a name. New bytes go to a temporary in the target's own folder, are fsynced, and
 * are then renamed over the target; an fsync of the folder makes the rename last. stage_file and
 * commit are separate so that several files can be prepared before the first rename, with
 * sync_folder to finish, while atomic_write does the whole sequence for one file. Failures are
 * returned as HOME_IO errors, and a hook, when set, is told of each write stage before it runs.
 */
#include "creature/home/fsio.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include "common/core/files.hpp"
#include "common/core/random.hpp"

namespace quorvel::home {
namespace {

std::mutex hook_mu;
StepHook step_hook;

void step(std::string_view name, const std::string& path) {
  // The hook is copied and then called without hook_mu, so it may call set_step_hook itself. The
  // call lock is recursive so that a hook can also write files through these functions.
  StepHook h;
  {
    std::lock_guard<std::mutex> g(hook_mu);
    h = step_hook;
  }
  if (!h) return;
  // Packs are written on two threads; a hook counting steps sees them one at a time.
  static std::recursive_mutex call_mu;
  std::lock_guard<std::recursive_mutex> g(call_mu);
  h(name, path);
}

// "a/b" gives "a", "b" gives "." and "/b" gives "/". Both "." and "/" are their own parent, which
// ends the recursion in make_private_dirs.
std::string parent_of(const std::string& path) {
  auto p = path.find_last_of('/');
  if (p == std::string::npos) return ".";
  if (p == 0) return "/";
  return path.substr(0, p);
}

Result<void> fsync_folder(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return io_error("open", dir, errno);
  int rc = ::fsync(fd);
  // Saved at once, because close may overwrite errno.
  int err = errno;
  ::close(fd);
  // Some file systems refuse fsync on folders; the rename already happened.
  if (rc != 0 && err != EINVAL && err != EROFS) return io_error("fsync", dir, err);
  return {};
}

}  // namespace

Error io_error(std::string_view op, const std::string& path, int err) {
  return fail("HOME_IO", std::string(op) + " " + path + ": " + std::strerror(err));
}

void set_step_hook(StepHook hook) {
  std::lock_guard<std::mutex> g(hook_mu);
  step_hook = std::move(hook);
}

std::string join_path(std::string_view a, std::string_view b) {
  std::string out(a);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(b);
  return out;
}

std::string lower_hex(const void* data, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 15]);
  }
  return out;
}

// Must match the prefix stage_file uses, since the name is all that marks a leftover temporary.
bool is_writing_name(std::string_view name) { return name.starts_with(".writing-"); }

Result<std::optional<std::string>> read_optional(const std::string& path, std::size_t limit) {
  // A link planted in the home is never followed.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    // Only a missing file gives an empty optional; every other failure is an error, so callers can
    // tell "not there" from "not readable".
    if (errno == ENOENT) return std::optional<std::string>();
    return io_error("open", path, errno);
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return io_error("stat", path, err);
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return io_error("read", path, EISDIR);
  }
  if (static_cast<std::uint64_t>(st.st_size) > limit) {
    ::close(fd);
    return fail("HOME_IO", "read " + path + ": file too large");
  }
  std::string out;
  out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  for (;;) {
    // The size from fstat is only a first guess, as the file may grow while it is read. The buffer
    // may reach limit + 1 bytes, and that extra byte reveals an oversized file. With a limit of
    // 100 and a file of 100 bytes, the buffer grows to 101, the next read gives 0 and the file is
    // accepted; had the file grown, byte 101 would arrive and the check after the loop would
    // refuse it.
    if (got == out.size()) {
      if (out.size() >= limit + 1) break;
      out.resize(std::min<std::size_t>(limit + 1, out.size() + 65536));
    }
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return io_error("read", path, err);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got > limit) return fail("HOME_IO", "read " + path + ": file too large");
  out.resize(got);
  return std::optional<std::string>(std::move(out));
}

Result<void> check_own_folder(const std::string& path, bool follow) {
  struct stat st{};
  // Without follow, a link in the last place is examined itself and refused with ELOOP. Mode 0755
  // passes the test below, while 0775 fails on the group's write bit.
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return io_error("stat", path, errno);
  if (!S_ISDIR(st.st_mode)) return io_error("open", path, S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR);
  // Another user's folder, or one others may write in, could be made to
  // redirect or replace what the home reads and writes.
  if (st.st_uid != ::geteuid() || (st.st_mode & 022) != 0)
    return fail("HOME_IO", "folder " + path + ": not private to this user");
  return {};
}

Result<void> make_private_dirs(const std::string& path) {
  if (path.empty()) return {};
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return io_error("mkdir", path, ENOTDIR);
  }
  if (errno != ENOENT) return io_error("stat", path, errno);
  std::string parent = parent_of(path);
  if (parent != path) {
    auto r = make_private_dirs(parent);
    if (!r) return r;
  }
  if (::mkdir(path.c_str(), 0700) != 0) {
    // Another thread or process may have made the folder since the stat above; that counts as
    // success.
    if (errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return io_error("mkdir", path, errno);
  }
  // Without this a crash could lose the new folder's entry, along with whatever was written in it.
  return fsync_folder(parent);
}

namespace {

// 0 or the errno of the failed write.
int write_pieces(int fd, const std::vector<std::string_view>& pieces) {
  // One writev takes at most 64 pieces and may stop inside one. With pieces of 3, 4 and 5 bytes
  // and 5 bytes written, the first piece is done, skip becomes 2, and the next round starts at the
  // third byte of the second piece. Empty pieces are passed over because 0 >= 0 holds, so they
  // cannot stall the loop.
  std::size_t i = 0, skip = 0;  // the next piece, and the bytes of it already written
  while (i < pieces.size()) {
    iovec iov[64];
    int n = 0;
    for (std::size_t k = i; k < pieces.size() && n < 64; ++k, ++n) {
      std::size_t off = k == i ? skip : 0;
      iov[n] = iovec{const_cast<char*>(pieces[k].data()) + off, pieces[k].size() - off};
    }
    ssize_t w = ::writev(fd, iov, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return errno;
    auto left = static_cast<std::size_t>(w);
    while (i < pieces.size() && left >= pieces[i].size() - skip) {
      left -= pieces[i].size() - skip;
      skip = 0;
      ++i;
    }
    if (i < pieces.size()) skip += left;
  }
  return 0;
}

}  // namespace

Result<StagedFile> stage_file(const std::string& path, std::string_view bytes) {
  return stage_file(path, std::vector<std::string_view>{bytes});
}

Result<StagedFile> stage_file(const std::string& path, const std::vector<std::string_view>& pieces) {
  // The temporary shares the target's folder because rename cannot cross file systems.
  std::string dir = parent_of(path);
  if (auto r = make_private_dirs(dir); !r) return r.error();
  StagedFile f;
  f.path = path;
  step("create", path);
  // O_EXCL never opens an existing file, so a name already taken leads to another random one; any
  // other error ends the attempt at once.
  for (int attempt = 0; attempt < 8 && f.fd < 0; ++attempt) {
    std::uint64_t v = random_u64();
    f.tmp = join_path(dir, ".writing-" + lower_hex(&v, sizeof v));
    f.fd = ::open(f.tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (f.fd < 0 && errno != EEXIST) return io_error("create", f.tmp, errno);
  }
  if (f.fd < 0) return io_error("create", f.tmp, EEXIST);
  step("write", path);
  if (int err = write_pieces(f.fd, pieces)) {
    Error e = io_error("write", f.tmp, err);
    f.abandon();
    return e;
  }
  return f;
}

// The fsync has to precede the rename, or a crash could leave the final name on incomplete data.
// On any failure the temporary is removed and the target stays as it was. The folder is not synced
// here; that is left to the caller.
Result<void> StagedFile::commit() {
  auto abandon_with = [&](std::string_view op, int err) -> Result<void> {
    // Built before abandon, which clears the tmp name that the message uses.
    Error e = io_error(op, tmp, err);
    abandon();
    return e;
  };
  step("fsync", path);
  if (::fsync(fd) != 0) return abandon_with("fsync", errno);
  int rc = ::close(fd);
  // Cleared even when close fails, so abandon cannot close a number that may by then belong to
  // another file.
  fd = -1;
  if (rc != 0) return abandon_with("close", errno);
  step("rename", path);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error e = io_error("rename", path, errno);
    abandon();
    return e;
  }
  // The temporary name no longer exists after the rename; clearing it leaves the destructor
  // nothing to unlink.
  tmp.clear();
  return {};
}

void StagedFile::abandon() {
  if (fd >= 0) ::close(fd);
  fd = -1;
  if (!tmp.empty()) ::unlink(tmp.c_str());
  tmp.clear();
}

// The source is left with no descriptor and no temporary name, so its destructor does not touch
// the file now owned here.
StagedFile::StagedFile(StagedFile&& o) noexcept
    : path(std::move(o.path)), tmp(std::exchange(o.tmp, {})), fd(std::exchange(o.fd, -1)) {}

StagedFile& StagedFile::operator=(StagedFile&& o) noexcept {
  if (this != &o) {
    // A file already staged here is discarded before the new one is taken over.
    abandon();
    path = std::move(o.path);
    tmp = std::exchange(o.tmp, {});
    fd = std::exchange(o.fd, -1);
  }
  return *this;
}

StagedFile::~StagedFile() { abandon(); }

Result<void> sync_folder(const std::string& dir) {
  step("dirsync", dir);
  return fsync_folder(dir);
}

Result<void> atomic_write(const std::string& path, std::string_view bytes) {
  auto staged = stage_file(path, bytes);
  if (!staged.ok()) return staged.error();
  if (auto c = staged->commit(); !c) return c;
  // The new content is already in place by now, so an error from here means only that it may not
  // survive a crash.
  step("dirsync", path);
  return fsync_folder(parent_of(path));
}

Result<void> remove_file(const std::string& path, bool missing_ok) {
  if (::unlink(path.c_str()) == 0) return {};
  if (errno == ENOENT && missing_ok) return {};
  return io_error("remove", path, errno);
}

Result<std::vector<std::string>> list_folder(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (!d) return io_error("list", path, errno);
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only errno, zeroed beforehand, tells them
  // apart.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return io_error("list", path, err);
  return names;
}

}  // namespace quorvel::home
