#pragma once
// A fresh folder of the temporary folder ($TMPDIR, else /tmp), removed with
// all it holds when its owner goes, a failing test's too. Only the process that
// made it removes it: a forked child ending never takes its parent's folder.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace quorvel::testing {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "quorvel-test-") {
    std::string t = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).native();
    if (!::mkdtemp(t.data())) {
      std::perror("mkdtemp");
      std::abort();
    }
    path_ = std::move(t);
  }
  ~TempDir() {
    if (::getpid() != owner_) return;
    std::error_code ec;
    if (std::filesystem::remove_all(path_, ec) != static_cast<std::uintmax_t>(-1) && !ec) return;
    // Tests take permissions away from folders; the owner's come back first.
    open_up(path_);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  const std::string& str() const { return path_.native(); }
  std::filesystem::path operator/(std::string_view rel) const { return path_ / rel; }

 private:
  static void open_up(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
      if (!e.is_symlink(ec) && e.is_directory(ec)) open_up(e.path());
  }

  std::filesystem::path path_;
  pid_t owner_ = ::getpid();
};

}  // namespace quorvel::testing
