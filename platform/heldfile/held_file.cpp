#include "platform/heldfile/held_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "common/core/random.hpp"

#ifndef FUSE_SUPER_MAGIC
#define FUSE_SUPER_MAGIC 0x65735546
#endif

namespace quorvel::platform {

namespace {

constexpr std::string_view kDeletedSuffix = " (deleted)";
constexpr std::size_t kPathMax = 4096;

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string open_error_code(int err) {
  if (err == ENOENT || err == ENOTDIR) return "gone";
  if (err == EACCES || err == EPERM) return "denied";
  return "unavailable";
}

std::string hex16() {
  std::array<unsigned char, 8> b{};
  random_fill(MutableByteView(b.data(), b.size()));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s += kHex[c >> 4];
    s += kHex[c & 15];
  }
  return s;
}

// Parent folder and last name of a canonical path.
bool split_path(const std::string& path, std::string& parent, std::string& name) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 >= path.size()) return false;
  parent = slash == 0 ? "/" : path.substr(0, slash);
  name = path.substr(slash + 1);
  return true;
}

}  // namespace

std::string descriptor_path(int fd) {
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string buf(kPathMax, '\0');
  ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  // A full buffer may be a cut path: too long to trust.
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return {};
  buf.resize(static_cast<std::size_t>(n));
  if (buf.front() != '/') return {};
  if (buf.ends_with(kDeletedSuffix)) {
    // The suffix is also a possible real name: the link count tells.
    struct stat st{};
    if (::fstat(fd, &st) != 0 || st.st_nlink == 0) return {};
  }
  return buf;
}

bool feeding_shortcut(std::string_view path) {
  auto sep = path.find_last_of("/\\");
  auto name = sep == std::string_view::npos ? path : path.substr(sep + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  auto ext = lower_ascii(name.substr(dot));
  return ext == ".lnk" || ext == ".pif" || ext == ".url" || ext == ".desktop";
}

bool under_protected_root(std::string_view path, const ProtectedRoots& roots) {
  for (const auto& r : roots) {
    if (r.empty()) continue;
    if (path == r) return true;
    if (r == "/") return true;
    if (path.size() > r.size() && path.starts_with(r) && path[r.size()] == '/') return true;
  }
  return false;
}

FeedingOpen open_for_feeding(std::string_view path, std::shared_ptr<const ProtectedRoots> roots) {
  FeedingOpen out;
  if (path.empty() || path.find('\0') != std::string_view::npos) {
    out.code = "virtual";
    return out;
  }
  if (feeding_shortcut(path)) {
    out.code = "shortcut";
    return out;
  }
  std::string p(path);
  // O_PATH: a FIFO is never opened for reading, a link is held itself.
  int fd = ::open(p.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    out.code = open_error_code(errno);
    return out;
  }
  auto refuse = [&](std::string code) {
    ::close(fd);
    out.code = std::move(code);
    return std::move(out);
  };
  struct stat st{};
  if (::fstat(fd, &st) != 0) return refuse("unavailable");
  if (S_ISDIR(st.st_mode)) return refuse("directory");
  if (S_ISLNK(st.st_mode)) return refuse("reparse");
  if (!S_ISREG(st.st_mode)) return refuse("virtual");
  struct statfs fs{};
  if (::fstatfs(fd, &fs) != 0) return refuse("unavailable");
  if (static_cast<unsigned long>(fs.f_type) == FUSE_SUPER_MAGIC) return refuse("virtual");
  struct statx sx{};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &sx) != 0) return refuse("unavailable");
  constexpr std::uint64_t kSealed = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
  if (sx.stx_attributes & sx.stx_attributes_mask & kSealed) return refuse("protected");
  if (!(st.st_mode & S_IWUSR)) return refuse("readonly");
  auto final_path = descriptor_path(fd);
  if (final_path.empty()) return refuse("unavailable");
  if (roots && under_protected_root(final_path, *roots)) return refuse("protected");
  out.file = std::make_unique<HandleFile>(fd, std::move(final_path), static_cast<std::uint64_t>(st.st_dev),
                                          static_cast<std::uint64_t>(st.st_ino), std::move(roots));
  return out;
}

HandleFile::HandleFile(int fd, std::string path, std::uint64_t volume, std::uint64_t index,
                       std::shared_ptr<const ProtectedRoots> roots)
    : fd_(fd), path_(std::move(path)), volume_(volume), index_(index), roots_(std::move(roots)) {}

HandleFile::~HandleFile() { release(); }

void HandleFile::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::uint64_t HandleFile::size() const {
  if (fd_ < 0) return 0;
  struct stat st{};
  if (::fstat(fd_, &st) != 0 || st.st_size < 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

Presence HandleFile::presence() const {
  struct stat st{};
  if (::lstat(path_.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR ? Presence::gone : Presence::unknown;
  bool same = static_cast<std::uint64_t>(st.st_dev) == volume_ && static_cast<std::uint64_t>(st.st_ino) == index_;
  return same ? Presence::present : Presence::gone;
}

// There is no deletion by descriptor: the held file's current name is moved
// aside without replacing anything, its identity checked, and only then unlinked.
RemoveOutcome HandleFile::remove() {
  if (fd_ < 0) return {"failed", "released"};
  struct Closer {
    HandleFile& f;
    ~Closer() { f.release(); }
  } closer{*this};
  auto now = descriptor_path(fd_);
  if (now.empty()) return {"failed", "refused"};
  if (roots_ && under_protected_root(now, *roots_)) return {"failed", "refused"};
  std::string parent, name;
  if (!split_path(now, parent, name)) return {"failed", "refused"};
  int dir = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return {"failed", errno == EACCES || errno == EPERM ? "denied" : "refused"};
  struct DirCloser {
    int fd;
    ~DirCloser() { ::close(fd); }
  } dir_closer{dir};
  // The folder reached may not be the one named (a link swapped in).
  auto dir_now = descriptor_path(dir);
  if (dir_now.empty() || (roots_ && under_protected_root(dir_now, *roots_))) return {"failed", "refused"};
  path_ = dir_now == "/" ? "/" + name : dir_now + "/" + name;
  auto aside = ".brindlow-eaten-" + hex16();
  if (::renameat2(dir, name.c_str(), dir, aside.c_str(), RENAME_NOREPLACE) != 0) {
    int e = errno;
    if (e == EACCES || e == EPERM) return {"failed", "denied"};
    if (e == EINVAL || e == ENOSYS) return {"failed", "unsupported"};
    return {"failed", "refused"};
  }
  struct stat st{};
  bool same = ::fstatat(dir, aside.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
              static_cast<std::uint64_t>(st.st_dev) == volume_ && static_cast<std::uint64_t>(st.st_ino) == index_;
  if (!same) {
    ::renameat2(dir, aside.c_str(), dir, name.c_str(), RENAME_NOREPLACE);
    return {"failed", "unconfirmed"};
  }
  if (::unlinkat(dir, aside.c_str(), 0) != 0) {
    int e = errno;
    ::renameat2(dir, aside.c_str(), dir, name.c_str(), RENAME_NOREPLACE);
    return {"failed", e == EACCES || e == EPERM ? "denied" : "refused"};
  }
  release();
  if (presence() == Presence::gone) return {"deleted", ""};
  return {"failed", "unconfirmed"};
}

namespace {

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  // Relative XDG values are invalid and ignored.
  if (v && *v == '/') return v;
  return fallback;
}

std::string canonical_root(const std::string& c) {
  if (c.empty() || c.front() != '/') return {};
  char buf[PATH_MAX];
  if (::realpath(c.c_str(), buf)) return buf;
  auto clean = std::filesystem::path(c).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean;
}

}  // namespace

RootSources process_root_sources() {
  RootSources s;
  const char* h = std::getenv("HOME");
  s.home = h && *h == '/' ? h : "";
  auto under_home = [&](const char* rest) { return s.home.empty() ? std::string() : s.home + rest; };
  s.xdg = {env_or("XDG_CONFIG_HOME", under_home("/.config")), env_or("XDG_DATA_HOME", under_home("/.local/share")),
           env_or("XDG_CACHE_HOME", under_home("/.cache")), env_or("XDG_STATE_HOME", under_home("/.local/state"))};
  if (!s.home.empty()) s.xdg.push_back(s.home + "/.quorvel");
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) {
    std::string exe(buf, static_cast<std::size_t>(n));
    auto slash = exe.rfind('/');
    if (slash != std::string::npos && slash > 0) s.program_dir = exe.substr(0, slash);
  }
  return s;
}

ProtectedRoots protected_roots(const RootSources& s) {
  std::vector<std::string> candidates;
  if (s.system) {
    for (const char* d : {"/usr", "/etc", "/opt", "/var", "/boot", "/bin", "/sbin", "/lib", "/lib32", "/lib64",
                          "/libx32", "/srv", "/proc", "/sys", "/dev", "/run"})
      candidates.emplace_back(d);
  }
  for (const auto& x : s.xdg) candidates.push_back(x);
  candidates.push_back(s.storage_root);
  candidates.push_back(s.program_dir);
  if (!s.home.empty()) {
    if (DIR* d = ::opendir(s.home.c_str())) {
      while (auto* e = ::readdir(d)) {
        std::string_view n(e->d_name);
        if (n.size() > 1 && n.front() == '.' && n != "..") candidates.push_back(s.home + "/" + std::string(n));
      }
      ::closedir(d);
    }
  }
  ProtectedRoots roots;
  for (const auto& c : candidates) {
    auto r = canonical_root(c);
    if (r.empty() || r == "/") continue;  // the whole tree is never one root
    bool known = false;
    for (const auto& k : roots) known = known || k == r;
    if (!known) roots.push_back(std::move(r));
  }
  return roots;
}

}  // namespace quorvel::platform
