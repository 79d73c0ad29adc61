#pragma once
// One window-mode copy per user: an exclusive flock on
// $XDG_RUNTIME_DIR/quorvel-brindlow/instance.lock (else the fallback folder).
// The holder listens on raise.sock beside it; a second copy asks it to bring
// its window forward and then ends.
#include <functional>
#include <memory>
#include <string>

namespace quorvel::shell {

struct InstanceClaim {
  bool other_running = false;
  std::function<void()> release;  // does nothing when no lock was taken
};

// `on_raise` runs on the listener's thread for each "raise" from a process
// of this user.
InstanceClaim claim_instance(const std::string& fallback_folder, std::function<void()> on_raise = {});

}  // namespace quorvel::shell
