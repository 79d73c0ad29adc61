#include "common/core/stop_signals.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace quorvel {
namespace {

int g_pipe[2] = {-1, -1};

extern "C" void on_stop_signal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  // Full pipe: a stop is already waiting to be read.
  [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &b, 1);
  errno = saved;
}

sigset_t stop_set() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGINT);
  sigaddset(&s, SIGTERM);
  return s;
}

}  // namespace

bool catch_stop_signals() {
  sigset_t s = stop_set();
  pthread_sigmask(SIG_BLOCK, &s, nullptr);
  if (g_pipe[0] < 0) {
    if (::pipe2(g_pipe, O_CLOEXEC) != 0) return false;
    // The handler must never block; the waiter may.
    ::fcntl(g_pipe[1], F_SETFL, ::fcntl(g_pipe[1], F_GETFL) | O_NONBLOCK);
  }
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  return ::sigaction(SIGINT, &sa, nullptr) == 0 && ::sigaction(SIGTERM, &sa, nullptr) == 0;
}

int wait_stop_signal() {
  sigset_t s = stop_set();
  if (g_pipe[0] < 0) {
    // Not caught: the blocked set is all there is.
    int sig = 0;
    while (::sigwait(&s, &sig) != 0) {
    }
    return sig;
  }
  pthread_sigmask(SIG_UNBLOCK, &s, nullptr);
  for (;;) {
    unsigned char b = 0;
    ssize_t n = ::read(g_pipe[0], &b, 1);
    if (n == 1) return b;
    if (n < 0 && errno == EINTR) continue;
    // Only a closed pipe gets here, which this process never does.
    ::pause();
  }
}

}  // namespace quorvel
