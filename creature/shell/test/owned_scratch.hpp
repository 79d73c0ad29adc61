#pragma once
// A scratch folder under /tmp held by a lock inside it for as long as its
// owner lives: removed when the owner ends normally, and by the next owner
// when it crashed or was killed, so large fixtures do not pile up.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "common/core/lock_file.hpp"

namespace quorvel::shell {

class OwnedScratch {
 public:
  static constexpr const char* kLock = "owner.lock";

  // `prefix` names the folders, "/tmp/quorvel-capture." say; the ones of
  // owners that are gone are swept first.
  explicit OwnedScratch(const std::string& prefix) {
    sweep(prefix);
    std::string t = prefix + "XXXXXX";
    if (::mkdtemp(t.data())) {
      path_ = t;
      lock_ = try_lock_file(path_ + "/" + kLock).fd;
    }
  }
  ~OwnedScratch() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    if (lock_ >= 0) ::close(lock_);
  }
  OwnedScratch(const OwnedScratch&) = delete;
  OwnedScratch& operator=(const OwnedScratch&) = delete;

  const std::string& path() const { return path_; }

  // Removes this user's folders named by `prefix` whose lock nobody holds,
  // and those without a lock (made before owners locked them) untouched for
  // `unlocked_age`, longer than any run. Returns how many went.
  static int sweep(const std::string& prefix, std::chrono::seconds unlocked_age = std::chrono::minutes(30)) {
    namespace fs = std::filesystem;
    fs::path p(prefix);
    std::string stem = p.filename().string();
    std::error_code ec;
    int removed = 0;
    for (const auto& e : fs::directory_iterator(p.parent_path(), ec)) {
      std::string name = e.path().filename().string();
      if (name.size() <= stem.size() || name.compare(0, stem.size(), stem) != 0) continue;
      struct stat st{};
      // Never through a link, never another user's.
      if (::lstat(e.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) continue;
      std::string lock = e.path().string() + "/" + kLock;
      struct stat ls{};
      bool gone = false;
      int held = -1;
      if (::lstat(lock.c_str(), &ls) == 0) {
        held = try_lock_file(lock).fd;
        gone = held >= 0;
      } else {
        auto age = std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(st.st_mtime);
        gone = age > unlocked_age;
      }
      if (gone) {
        std::error_code rm;
        if (fs::remove_all(e.path(), rm) > 0 && !rm) ++removed;
      }
      if (held >= 0) ::close(held);
    }
    return removed;
  }

 private:
  std::string path_;
  int lock_ = -1;
};

}  // namespace quorvel::shell
