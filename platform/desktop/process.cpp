#include "platform/desktop/process.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace quorvel::platform {

namespace fs = std::filesystem;

Result<pid_t> spawn_detached(const fs::path& exe, const fs::path& cwd) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t at;
  if (posix_spawn_file_actions_init(&fa) != 0) return fail("SPAWN_FAILED");
  if (posix_spawnattr_init(&at) != 0) {
    posix_spawn_file_actions_destroy(&fa);
    return fail("SPAWN_FAILED");
  }
  int rc = posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  // Signal mask and ignored signals survive exec: the child must not inherit
  // our ignored SIGPIPE or any blocked signal.
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&at, &empty);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&at, &all);
  if (rc == 0)
    rc = posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                           POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  std::string path = exe.native();
  std::vector<char*> argv{path.data(), nullptr};
  if (rc == 0) rc = posix_spawn(&pid, path.c_str(), &fa, &at, argv.data(), environ);
  posix_spawnattr_destroy(&at);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return fail("SPAWN_FAILED", std::strerror(rc));
  return pid;
}

bool is_running_in(const fs::path& proc_root, uid_t uid, std::string_view exe_name) {
  std::error_code ec;
  fs::directory_iterator it(proc_root, ec), end;
  if (ec) return false;
  for (; it != end; it.increment(ec)) {
    if (ec) return false;
    const std::string pid = it->path().filename().native();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat st{};
    if (stat(it->path().c_str(), &st) != 0 || st.st_uid != uid) continue;
    std::vector<char> buf(4096);
    ssize_t n = readlink((it->path() / "exe").c_str(), buf.data(), buf.size());
    if (n <= 0 || static_cast<size_t>(n) >= buf.size()) continue;
    std::string target(buf.data(), static_cast<size_t>(n));
    static constexpr std::string_view deleted = " (deleted)";
    if (target.size() > deleted.size() && target.ends_with(deleted))
      target.resize(target.size() - deleted.size());
    auto slash = target.rfind('/');
    std::string_view base = slash == std::string::npos ? std::string_view(target)
                                                       : std::string_view(target).substr(slash + 1);
    if (base == exe_name) return true;
  }
  return false;
}

bool is_running_for_user(std::string_view exe_name) {
  return is_running_in("/proc", getuid(), exe_name);
}

}  // namespace quorvel::platform
