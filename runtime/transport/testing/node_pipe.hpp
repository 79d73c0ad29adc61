#pragma once
// A Node child process spoken to by lines on its stdin and stdout (tests only).
#include <string>
#include <sys/types.h>
#include <vector>

namespace quorvel::vospex::testing {

class NodeProcess {
 public:
  // `script` is relative to the stream double's folder.
  NodeProcess(const std::string& script, const std::vector<std::string>& args = {});
  ~NodeProcess();
  NodeProcess(const NodeProcess&) = delete;
  NodeProcess& operator=(const NodeProcess&) = delete;

  void write_line(const std::string& line);
  // Empty when the child closed its output.
  std::string read_line();
  std::string request(const std::string& line) {
    write_line(line);
    return read_line();
  }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string buffer_;
};

std::string stream_double_dir();
std::string test_ca_dir();

}  // namespace quorvel::vospex::testing
