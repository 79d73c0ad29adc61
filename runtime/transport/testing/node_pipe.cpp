/*
 * Runs a Node script as a child process and exchanges text lines with it over two pipes. The
 * constructor forks, ties the child's stdin and stdout to the pipes and keeps the other ends for
 * the parent. Writes loop until the whole line is out, and reads gather bytes until a line is
 * complete.
 */
#include "runtime/transport/testing/node_pipe.hpp"

#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace quorvel::vospex::testing {

std::string stream_double_dir() { return QUORVEL_STREAM_DOUBLE_DIR; }

std::string test_ca_dir() {
  const char* d = std::getenv("QUORVEL_TEST_CA_DIR");
  return d ? d : "";
}

NodeProcess::NodeProcess(const std::string& script, const std::vector<std::string>& args) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[0]); close(in[1]); close(out[0]); close(out[1]);
    std::string path = stream_double_dir() + "/" + script;
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(QUORVEL_NODE_EXECUTABLE));
    argv.push_back(path.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(QUORVEL_NODE_EXECUTABLE, argv.data());
    // Reached only when execv fails; _exit keeps the forked copy from running on into the test
    // code.
    _exit(127);
  }
  close(in[0]);
  // While the parent held this write end, a read could never see end of file after the child
  // exits.
  close(out[1]);
  to_child_ = in[1];
  from_child_ = out[0];
}

NodeProcess::~NodeProcess() {
  if (to_child_ >= 0) close(to_child_);
  if (from_child_ >= 0) close(from_child_);
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    // Collects the exit status so that no zombie process is left behind.
    waitpid(pid_, &status, 0);
  }
}

void NodeProcess::write_line(const std::string& line) {
  std::string l = line + "\n";
  std::size_t off = 0;
  while (off < l.size()) {
    ssize_t n = ::write(to_child_, l.data() + off, l.size() - off);
    if (n <= 0) throw std::runtime_error("write to node failed");
    off += static_cast<std::size_t>(n);
  }
}

std::string NodeProcess::read_line() {
  for (;;) {
    auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      // Bytes after the line break stay for the next call: "a\nb" returns "a" and keeps "b".
      buffer_.erase(0, nl + 1);
      return line;
    }
    char buf[65536];
    ssize_t n = ::read(from_child_, buf, sizeof buf);
    if (n <= 0) return {};
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace quorvel::vospex::testing
