#include "platform/desktop/paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace quorvel::platform {

namespace fs = std::filesystem;

namespace {

Result<fs::path> home() {
  if (const char* h = std::getenv("HOME"); h && h[0] == '/') return fs::path(h);
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* out = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &out) == 0 && out && out->pw_dir &&
      out->pw_dir[0] == '/')
    return fs::path(out->pw_dir);
  return fail("HOME_UNAVAILABLE");
}

// An XDG variable counts only when it holds an absolute path.
std::optional<fs::path> xdg(const char* name) {
  const char* v = std::getenv(name);
  if (v && v[0] == '/') return fs::path(v);
  return std::nullopt;
}

Result<fs::path> xdg_or_home(const char* name, const char* fallback) {
  if (auto p = xdg(name)) return *p;
  auto h = home();
  if (!h) return h.error();
  return *h / fallback;
}

}  // namespace

Result<fs::path> current_exe_path() {
  std::vector<char> buf(4096);
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return fail("EXE_PATH_UNAVAILABLE");
  std::string s(buf.data(), static_cast<size_t>(n));
  return fs::path(s);
}

std::string user_identity() { return std::to_string(getuid()); }

Result<fs::path> app_data_dir(std::string_view bundle_id) {
  auto base = xdg_or_home("XDG_DATA_HOME", ".local/share");
  if (!base) return base.error();
  return *base / std::string(bundle_id);
}

Result<fs::path> config_home() { return xdg_or_home("XDG_CONFIG_HOME", ".config"); }

Result<void> ensure_private_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir.parent_path(), ec);
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail("PRIVATE_DIR_FAILED", std::strerror(errno));
  struct stat st{};
  if (lstat(dir.c_str(), &st) != 0) return fail("PRIVATE_DIR_FAILED", std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return fail("PRIVATE_DIR_FAILED", "not a folder");
  if (st.st_uid != getuid()) return fail("PRIVATE_DIR_FAILED", "owned by another user");
  if ((st.st_mode & 077) != 0 && chmod(dir.c_str(), 0700) != 0)
    return fail("PRIVATE_DIR_FAILED", std::strerror(errno));
  return {};
}

Result<fs::path> private_runtime_dir(std::string_view name) {
  std::vector<fs::path> bases;
  if (auto r = xdg("XDG_RUNTIME_DIR")) bases.push_back(*r);
  if (auto c = xdg_or_home("XDG_CACHE_HOME", ".cache")) bases.push_back(*c);
  Error last = fail("PRIVATE_DIR_FAILED", "no base folder");
  for (const auto& b : bases) {
    auto dir = b / std::string(name);
    auto r = ensure_private_dir(dir);
    if (r) return dir;
    last = r.error();
  }
  return last;
}

}  // namespace quorvel::platform
