/*
 * Takes an exclusive lock by opening the file and locking its descriptor, and reports held, busy
 * or the failed step in one result.
 */
#include "common/core/lock_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace quorvel {

LockFileAttempt try_lock_file(const std::string& path) {
  LockFileAttempt a;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    a.step = "open";
    a.err = errno;
    return a;
  }
  int rc;
  do rc = ::flock(fd, LOCK_EX | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved first, as close may set errno itself.
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      a.busy = true;
    } else {
      a.step = "lock";
      a.err = err;
    }
    return a;
  }
  a.fd = fd;
  return a;
}

}  // namespace quorvel
