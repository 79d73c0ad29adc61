#pragma once
// quorvel-wt-server as a child process of a test.
#include <cstdint>
#include <string>
#include <sys/types.h>

namespace quorvel::tools::testing {

struct WtServerOptions {
  std::string address;
  std::uint16_t port = 443;
  std::string cert_file;
  std::string key_file;
  // "host:port" of the stream double's control side; empty: echo mode.
  std::string relay;
  int idle_ms = 30000;
};

class WtServerProcess {
 public:
  // Starts the server and waits until it listens; throws when it does not.
  explicit WtServerProcess(WtServerOptions options);
  ~WtServerProcess();
  WtServerProcess(const WtServerProcess&) = delete;
  WtServerProcess& operator=(const WtServerProcess&) = delete;

  // Closes every open session from the server side; the number closed.
  int close_sessions();

 private:
  std::string read_line();
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string buffer_;
};

}  // namespace quorvel::tools::testing
