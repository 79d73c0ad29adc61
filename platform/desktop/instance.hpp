#pragma once
// One runtime per user: the first start holds a lock and listens on a socket
// beside it; a later start tells it to show its window and ends.
#include <chrono>
#include <filesystem>
#include <memory>
#include <variant>

#include "common/core/result.hpp"

namespace quorvel::platform {

class InstanceGuard {
 public:
  ~InstanceGuard();
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;

  // Listening socket (non-blocking, close-on-exec) to watch for readability.
  int listen_fd() const { return listen_fd_; }
  // Accepts one waiting connection; true when it asked us to show ourselves.
  bool accept_request();

 private:
  friend struct InstanceClaim;
  InstanceGuard(int lock_fd, int listen_fd, std::filesystem::path sock);
  int lock_fd_;
  int listen_fd_;
  std::filesystem::path sock_;
};

// The outcome of a start: either we are the first instance, or the running
// one has been told to show itself.
struct HandedOver {};
using InstanceOutcome = std::variant<std::unique_ptr<InstanceGuard>, HandedOver>;

// Takes "instance.lock" in `dir` or hands over to its holder through
// "instance.sock" once the holder answers; for at most `retry`, while the
// holder starts listening or, ending, lets go of the lock.
Result<InstanceOutcome> claim_instance(const std::filesystem::path& dir,
                                       std::chrono::milliseconds retry = std::chrono::seconds(10));

}  // namespace quorvel::platform
