/*
 * Runs the server binary as a child with pipes on its stdin and stdout and talks to it in text
 * lines. The constructor waits for a line starting with "ready"; close_sessions writes a command
 * and takes the next line as its answer, so commands and replies must stay in step. Both read
 * through read_line, which keeps bytes past a newline in buffer_ for the next call. The destructor
 * ends the child's input first and kills it if it lingers.
 */
#include "tools/wt-server/testing/wt_server_process.hpp"

#include <csignal>
#include <stdexcept>
#include <vector>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quorvel::tools::testing {

WtServerProcess::WtServerProcess(WtServerOptions o) {
  std::vector<std::string> args{QUORVEL_WT_SERVER_BINARY, "--address", o.address, "--port",
                                std::to_string(o.port),   "--cert",    o.cert_file, "--key",
                                o.key_file,               "--idle-ms", std::to_string(o.idle_ms)};
  if (o.relay.empty()) {
    args.push_back("--echo");
  } else {
    args.push_back("--relay");
    args.push_back(o.relay);
  }
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    // While the child holds this write end, it cannot see end of input when the parent closes its
    // own.
    close(in[1]);
    close(out[0]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(in[0]);
  // With the parent's copy gone, a failed exec shows up as end of file in read_line.
  close(out[1]);
  to_child_ = in[1];
  from_child_ = out[0];
  auto line = read_line();
  if (line.rfind("ready", 0) != 0) throw std::runtime_error("wt-server did not start: " + line);
}

WtServerProcess::~WtServerProcess() {
  if (to_child_ >= 0) close(to_child_);  // end of input stops it
  int status = 0;
  // 100 tries of 20 ms give about two seconds to exit.
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    usleep(20000);
  }
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  if (from_child_ >= 0) close(from_child_);
}

int WtServerProcess::close_sessions() {
  std::string cmd = "close\n";
  if (write(to_child_, cmd.data(), cmd.size()) != static_cast<ssize_t>(cmd.size())) return -1;
  auto line = read_line();
  if (line.rfind("closed ", 0) != 0) return -1;
  return std::stoi(line.substr(7));
}

std::string WtServerProcess::read_line() {
  for (;;) {
    auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      auto line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    pollfd p{from_child_, POLLIN, 0};
    // Timeout, end of file and error all return an empty string, which fails both callers' prefix
    // checks.
    if (poll(&p, 1, 10000) <= 0) return {};
    char buf[512];
    auto n = read(from_child_, buf, sizeof buf);
    if (n <= 0) return {};
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace quorvel::tools::testing
