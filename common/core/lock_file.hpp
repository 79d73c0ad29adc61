#pragma once
// A lock file held with an exclusive flock(2) for as long as its descriptor
// stays open, so a crashed holder never leaves it taken.
#include <string>

namespace quorvel {

struct LockFileAttempt {
  int fd = -1;          // held: the caller owns it and closes it to let go
  bool busy = false;    // another process holds it
  const char* step = nullptr;  // on failure: "open" or "lock"
  int err = 0;                 // on failure: the errno of that step

  bool held() const { return fd >= 0; }
};

// Opens `path` (created 0600, never through a link) and tries to lock it
// without waiting.
LockFileAttempt try_lock_file(const std::string& path);

}  // namespace quorvel
