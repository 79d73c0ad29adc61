#pragma once
// The runtime's in-memory share state: six parts, each behind its own lock.
// The operation lock serialises the operations that change the store and is
// always taken first; the store lock is held only to copy the location; the
// four data locks are taken one at a time.
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/locks.hpp"
#include "common/core/result.hpp"
#include "runtime/share/share_store.hpp"

namespace quorvel::share {

struct ShareIngress {
  PoisonableMutex operation_lock{"SHARE_OPERATION_LOCK_POISONED"};
  PoisonableMutex store_lock{"SHARE_STORE_LOCK_POISONED"};
  PoisonableMutex inbox_lock{"SHARE_INBOX_LOCK_POISONED"};
  PoisonableMutex completed_lock{"SHARE_COMPLETED_LOCK_POISONED"};
  PoisonableMutex cleanup_errors_lock{"SHARE_CLEANUP_ERRORS_LOCK_POISONED"};
  PoisonableMutex store_errors_lock{"SHARE_STORE_ERRORS_LOCK_POISONED"};

  std::optional<ShareStoreLocation> location;         // store lock; never set on the desktop
  std::deque<QuorvelShareEvent> inbox;                // inbox lock; front first
  std::deque<std::string> completed;                  // completed lock; oldest first, at most 256
  std::map<std::string, std::string> cleanup_errors;  // cleanup-errors lock; by byte order of the id
  std::vector<std::string> store_errors;              // store-errors lock
};

// A copy of the location taken under the store lock.
Result<std::optional<ShareStoreLocation>> copy_share_location(ShareIngress& state);
// For hosts that receive shares (and the tests): gives the state a location.
Result<void> set_share_store_location(ShareIngress& state, ShareStoreLocation location);

// Empties the store (when there is a location) and every in-memory part.
// Shares still in the store move through cleanup_pending and have their
// private spool cleaned; quarantined entries are dropped.
Result<void> reset_share_state(ShareIngress& state);
// The logout and start-up name for the same reset: a logout must not bring
// back the shares of the user who left.
inline Result<void> reload_share_state(ShareIngress& state) { return reset_share_state(state); }

// Entries of the store's cleanup_pending; 0 without a location.
Result<std::size_t> load_share_snapshot_locked(ShareIngress& state);
Result<void> record_share_cleanup_error(ShareIngress& state, std::string_view share_id, std::string_view error);
// Deletes the private spool files of one share that waits in cleanup_pending.
Result<void> clean_share_private_spool(const ShareStoreLocation& location, std::string_view share_id);

}  // namespace quorvel::share
