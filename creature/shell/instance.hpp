#pragma once
// One window-mode copy per user: an exclusive flock on
// $XDG_RUNTIME_DIR/quorvel-brindlow/instance.lock (else the machine folder).
#include <functional>
#include <string>

namespace quorvel::shell {

struct InstanceClaim {
  bool other_running = false;
  std::function<void()> release;  // does nothing when no lock was taken
};

// `fallback_folder`: where the lock lives without a usable runtime folder.
InstanceClaim claim_instance(const std::string& fallback_folder);

}  // namespace quorvel::shell
