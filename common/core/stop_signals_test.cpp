#include "common/core/stop_signals.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <pthread.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace quorvel {
namespace {

// A child whose stray thread blocks nothing, as a library's can, must still
// hear a stop signal as a wait and exit on its own terms.
int child(int ready_fd, int signal_to_expect) {
  if (!catch_stop_signals()) return 10;
  int hold[2];
  if (::pipe(hold) != 0) return 11;
  std::thread stray([fd = hold[0]] {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_UNBLOCK, &all, nullptr);
    char c;
    [[maybe_unused]] ssize_t n = ::read(fd, &c, 1);
  });
  stray.detach();
  // The waiter is not the main thread, which the kernel would try first.
  std::thread([signal_to_expect] { ::_exit(wait_stop_signal() == signal_to_expect ? 0 : 13); }).detach();
  char ok = 'r';
  if (::write(ready_fd, &ok, 1) != 1) return 12;
  for (;;) ::pause();
}

TEST(StopSignals, AStrayThreadWithNothingBlockedNeverTakesTheStop) {
  for (int sig : {SIGTERM, SIGINT, SIGTERM, SIGINT, SIGTERM, SIGINT, SIGTERM, SIGINT}) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      ::_exit(child(ready[1], sig));
    }
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(::kill(pid, sig), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    if (WIFEXITED(status)) {
      EXPECT_EQ(WEXITSTATUS(status), 0);
    }
  }
}

TEST(StopSignals, ASignalBeforeTheWaitIsKept) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (!catch_stop_signals()) ::_exit(10);
    ::raise(SIGTERM);
    ::_exit(wait_stop_signal() == SIGTERM ? 0 : 13);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace quorvel
