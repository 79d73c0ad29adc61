#include "platform/desktop/instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "common/core/lock_file.hpp"

namespace quorvel::platform {

namespace fs = std::filesystem;

namespace {

Result<sockaddr_un> socket_address(const fs::path& p) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string& s = p.native();
  if (s.size() >= sizeof(a.sun_path)) return fail("INSTANCE_SOCKET_PATH_TOO_LONG");
  std::memcpy(a.sun_path, s.data(), s.size());
  return a;
}

// The holder answers once it has taken the request. A holder that is ending
// still has its socket queue connections but never answers: the connection
// ends when its last descriptor closes, and its lock is free then.
bool send_show(const sockaddr_un& a, std::chrono::steady_clock::time_point until) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0 ||
      send(fd, "show\n", 5, MSG_NOSIGNAL) != 5) {
    close(fd);
    return false;
  }
  std::string reply;
  char buf[16];
  while (reply.size() < 6) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return reply.rfind("shown\n", 0) == 0;
}

}  // namespace

struct InstanceClaim {
  static std::unique_ptr<InstanceGuard> make(int lock_fd, int listen_fd, fs::path sock) {
    return std::unique_ptr<InstanceGuard>(new InstanceGuard(lock_fd, listen_fd, std::move(sock)));
  }
};

InstanceGuard::InstanceGuard(int lock_fd, int listen_fd, fs::path sock)
    : lock_fd_(lock_fd), listen_fd_(listen_fd), sock_(std::move(sock)) {}

InstanceGuard::~InstanceGuard() {
  close(listen_fd_);
  unlink(sock_.c_str());
  close(lock_fd_);
}

bool InstanceGuard::accept_request() {
  int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return false;
  // The peer writes its line right after connecting; never stall the caller long.
  std::string line;
  char buf[16];
  while (line.size() < 5) {
    pollfd p{c, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) break;
    ssize_t n = recv(c, buf, sizeof(buf), 0);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  const bool show = line.rfind("show\n", 0) == 0;
  if (show) (void)send(c, "shown\n", 6, MSG_NOSIGNAL | MSG_DONTWAIT);
  close(c);
  return show;
}

Result<InstanceOutcome> claim_instance(const fs::path& dir, std::chrono::milliseconds retry) {
  const fs::path lock_path = dir / "instance.lock";
  const fs::path sock_path = dir / "instance.sock";
  auto addr = socket_address(sock_path);
  if (!addr) return addr.error();

  const auto until = std::chrono::steady_clock::now() + retry;
  for (;;) {
    const LockFileAttempt taken = try_lock_file(lock_path);
    if (taken.held()) {
      const int lock_fd = taken.fd;
      // We are first: a socket left by a crashed holder is stale.
      unlink(sock_path.c_str());
      int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (s < 0 || bind(s, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0 ||
          listen(s, 8) != 0) {
        std::string why = std::strerror(errno);
        if (s >= 0) close(s);
        close(lock_fd);
        return fail("INSTANCE_SOCKET_FAILED", why);
      }
      return InstanceOutcome(InstanceClaim::make(lock_fd, s, sock_path));
    }
    if (!taken.busy) return fail("INSTANCE_LOCK_FAILED", std::strerror(taken.err));
    // An ending holder lets go of the lock: try it again rather than report a
    // hand-over nobody will answer.
    if (send_show(*addr, until)) return InstanceOutcome(HandedOver{});
    if (std::chrono::steady_clock::now() >= until) return fail("INSTANCE_HANDOVER_FAILED");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace quorvel::platform
