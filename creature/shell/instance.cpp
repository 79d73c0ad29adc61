#include "creature/shell/instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "creature/home/fsio.hpp"
#include "creature/home/log.hpp"

namespace quorvel::shell {
namespace {

// A folder of ours: made 0700 when missing, refused when another user owns it
// or others may write to it.
bool own_private_folder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

}  // namespace

InstanceClaim claim_instance(const std::string& fallback_folder) {
  InstanceClaim claim;
  claim.release = [] {};
  std::string folder;
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run == '/') {
    std::string candidate = home::join_path(run, "quorvel-brindlow");
    if (own_private_folder(candidate)) folder = candidate;
  }
  if (folder.empty()) folder = fallback_folder;
  std::string path = home::join_path(folder, "instance.lock");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    home::log_line("sem trava de instancia unica: " + std::string(std::strerror(errno)));
    return claim;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      claim.other_running = true;
      return claim;
    }
    home::log_line("sem trava de instancia unica: " + std::string(std::strerror(err)));
    return claim;
  }
  claim.release = [fd] { ::close(fd); };
  return claim;
}

}  // namespace quorvel::shell
