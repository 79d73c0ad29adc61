#pragma once
// The loopback door of headless mode: an HTTP/1.1 server on 127.0.0.1 that
// runs each connection on a thread of its own (at most 64 at once) and hands
// requests to the host's door routes.
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/core/result.hpp"
#include "creature/home/host.hpp"

namespace quorvel::shell {

class Door {
 public:
  struct Limits {
    std::size_t connections = 64;
    int header_seconds = 5;
    int body_seconds = 120;
    int public_seconds = 10;  // writing the answer to a request without the key
  };

  // Listens on 127.0.0.1:0 and starts serving with the host's door routes.
  static Result<std::unique_ptr<Door>> open(home::Host& host, Limits limits);
  static Result<std::unique_ptr<Door>> open(home::Host& host) { return open(host, Limits{}); }
  ~Door();

  const std::string& address() const { return address_; }
  const std::string& key() const { return key_; }
  // "http://" + address + "/" + path + "#k=" + key
  std::string page(std::string_view path) const;

  // Stops accepting, lets requests in flight finish for up to `grace`, then
  // cuts the rest. Answers whether every connection had ended.
  bool close(std::chrono::milliseconds grace = std::chrono::seconds(3));

  struct State;

 private:
  Door() = default;
  std::shared_ptr<State> state_;
  std::string address_, key_;
  std::thread acceptor_;
  bool closed_ = false;
};

}  // namespace quorvel::shell
