#include "creature/shell/instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "common/core/lock_file.hpp"
#include "creature/home/fsio.hpp"
#include "creature/home/log.hpp"

namespace quorvel::shell {
namespace {

// A folder of ours: made 0700 when missing, refused when another user owns it
// or others may enter it.
bool own_private_folder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// sockaddr_un for `path`, or nothing when the path does not fit.
std::optional<sockaddr_un> unix_address(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) return std::nullopt;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  return a;
}

void send_raise(const std::string& sock) {
  auto a = unix_address(sock);
  if (!a) return;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&*a), sizeof *a) == 0) {
    ssize_t n = ::send(fd, "raise", 5, MSG_NOSIGNAL);
    (void)n;
  }
  ::close(fd);
}

struct RaiseListener {
  int listen_fd = -1;
  int stop_fd = -1;
  std::thread thread;
  std::string path;

  ~RaiseListener() {
    if (stop_fd >= 0) {
      std::uint64_t one = 1;
      ssize_t n = ::write(stop_fd, &one, sizeof one);
      (void)n;
    }
    if (thread.joinable()) thread.join();
    if (listen_fd >= 0) {
      ::close(listen_fd);
      ::unlink(path.c_str());
    }
    if (stop_fd >= 0) ::close(stop_fd);
  }
};

std::unique_ptr<RaiseListener> listen_for_raise(const std::string& path, std::function<void()> on_raise) {
  auto a = unix_address(path);
  if (!a) {
    home::log_line("sem pedido de frente: caminho longo demais: " + path);
    return nullptr;
  }
  auto l = std::make_unique<RaiseListener>();
  l->path = path;
  // Only the lock holder gets here, so an old socket file is stale.
  ::unlink(path.c_str());
  l->listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  l->stop_fd = ::eventfd(0, EFD_CLOEXEC);
  if (l->listen_fd < 0 || l->stop_fd < 0 || ::bind(l->listen_fd, reinterpret_cast<sockaddr*>(&*a), sizeof *a) != 0 ||
      ::listen(l->listen_fd, 4) != 0) {
    home::log_line("sem pedido de frente: " + std::string(std::strerror(errno)));
    if (l->listen_fd >= 0) ::close(l->listen_fd);
    l->listen_fd = -1;
    return l;
  }
  ::chmod(path.c_str(), 0600);
  int lfd = l->listen_fd, sfd = l->stop_fd;
  l->thread = std::thread([lfd, sfd, on_raise = std::move(on_raise)] {
    for (;;) {
      pollfd p[2] = {{lfd, POLLIN, 0}, {sfd, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents) return;
      int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ucred cred{};
      socklen_t len = sizeof cred;
      char buf[16] = {};
      pollfd pc{c, POLLIN, 0};
      if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid() &&
          ::poll(&pc, 1, 1000) == 1) {
        ssize_t n = ::recv(c, buf, sizeof buf - 1, 0);
        if (n == 5 && std::memcmp(buf, "raise", 5) == 0 && on_raise) on_raise();
      }
      ::close(c);
    }
  });
  return l;
}

}  // namespace

InstanceClaim claim_instance(const std::string& fallback_folder, std::function<void()> on_raise) {
  InstanceClaim claim;
  claim.release = [] {};
  std::string folder;
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run == '/') {
    std::string candidate = home::join_path(run, "quorvel-brindlow");
    if (own_private_folder(candidate)) folder = candidate;
  }
  if (folder.empty()) folder = fallback_folder;
  std::string path = home::join_path(folder, "instance.lock");
  std::string sock = home::join_path(folder, "raise.sock");
  const LockFileAttempt taken = try_lock_file(path);
  if (taken.busy) {
    send_raise(sock);
    claim.other_running = true;
    return claim;
  }
  if (!taken.held()) {
    home::log_line("sem trava de instancia unica: " + std::string(std::strerror(taken.err)));
    return claim;
  }
  const int fd = taken.fd;
  std::shared_ptr<RaiseListener> listener = listen_for_raise(sock, std::move(on_raise));
  claim.release = [fd, listener]() mutable {
    listener.reset();
    ::close(fd);
  };
  return claim;
}

}  // namespace quorvel::shell
