#include "creature/home/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>

namespace quorvel::home {
namespace {

std::atomic<int> log_fd{-1};

void write_all(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string log_format(std::string_view message) {
  std::time_t t = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&t, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line = stamp;
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  return line;
}

std::function<void()> start_log(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 1048576) ::unlink(path.c_str());
  return join_log(path);
}

std::function<void()> join_log(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return [] {};
  int old = log_fd.exchange(fd);
  if (old >= 0) ::close(old);
  return [fd] {
    int expected = fd;
    if (log_fd.compare_exchange_strong(expected, -1)) ::close(fd);
  };
}

void log_line(std::string_view message) {
  std::string line = log_format(message);
  int fd = log_fd.load();
  if (fd >= 0) write_all(fd, line);
  write_all(STDERR_FILENO, line);
}

void log_split(std::string_view full, std::string_view for_file) {
  write_all(STDERR_FILENO, log_format(full));
  int fd = log_fd.load();
  if (fd >= 0) write_all(fd, log_format(for_file));
}

}  // namespace quorvel::home
