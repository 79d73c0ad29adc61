/*
 * Sets and copies the store location, empties the share state, and deletes the spool files of a
 * share that waits for clean-up. A reset holds the operation lock throughout, works on the store
 * file first and clears the in-memory parts last, so a failure in the store leaves memory as it
 * was. Spool deletion reads the share back from the store file, so a share has to be written to
 * cleanup_pending before its files can go.
 */
#include "runtime/share/share_ingress.hpp"

#include <set>

#include "runtime/share/share_payload.hpp"
#include "runtime/store/file_ops.hpp"

namespace quorvel::share {

Result<std::optional<ShareStoreLocation>> copy_share_location(ShareIngress& state) {
  auto guard = state.store_lock.lock();
  if (!guard) return std::move(guard).error();
  return state.location;
}

// Waits for a running reset, which holds the same operation lock, so the location does not change
// between its steps.
Result<void> set_share_store_location(ShareIngress& state, ShareStoreLocation location) {
  auto op = state.operation_lock.lock();
  if (!op) return std::move(op).error();
  auto guard = state.store_lock.lock();
  if (!guard) return std::move(guard).error();
  state.location = std::move(location);
  return {};
}

// Stops at the first item that fails; files of earlier items stay deleted.
Result<void> clean_share_private_spool(const ShareStoreLocation& location, std::string_view share_id) {
  auto snapshot = load_share_store(location);
  if (!snapshot) return std::move(snapshot).error();
  const QuorvelShareEvent* event = nullptr;
  for (const auto& e : snapshot->cleanup_pending)
    if (e.id == share_id) {
      event = &e;
      break;
    }
  if (!event) return fail("SHARE_ACK_CLEANUP_STATE_MISSING");
  for (const auto& item : event->items) {
    switch (item.storage) {
      case ShareItemStorage::inline_text: break;
      case ShareItemStorage::private_spool: {
        if (!item.uri_handle) return fail("SHARE_PRIVATE_SPOOL_HANDLE_REQUIRED");
        // The handle becomes a path component below, so a value with a slash or ".." must stop
        // here.
        if (!is_share_id(*item.uri_handle)) return fail("SHARE_PRIVATE_SPOOL_HANDLE_INVALID");
        const auto parent = location.store_file.parent_path();
        if (parent.empty()) return fail("SHARE_STORE_PARENT_REQUIRED");
        const auto spool = parent / kShareSpoolFolder / *item.uri_handle;
        const int rc = location.ops().unlink(spool.c_str());
        // A file that is already gone counts as deleted, so a clean-up that stopped halfway can be
        // repeated.
        if (rc != 0 && rc != -ENOENT) return fail("SHARE_PRIVATE_SPOOL_REMOVE_FAILED", store::os_error_text(-rc));
        break;
      }
      case ShareItemStorage::persisted_uri:
      case ShareItemStorage::transient_uri: return fail("SHARE_PERSISTED_URI_CLEANUP_ANDROID_REQUIRED");
    }
  }
  return {};
}

Result<void> reset_share_state(ShareIngress& state) {
  auto op = state.operation_lock.lock();
  if (!op) return std::move(op).error();
  auto location = copy_share_location(state);
  if (!location) return std::move(location).error();
  if (*location) {
    const ShareStoreLocation& loc = **location;
    auto snapshot = load_share_store(loc);
    if (!snapshot) return std::move(snapshot).error();
    // Seeded with the ids already waiting, so an id in both lists is kept once: cleanup a with
    // pending a, b gives a, b.
    std::set<std::string> ids;
    for (const auto& e : snapshot->cleanup_pending) ids.insert(e.id);
    for (auto& e : snapshot->pending_events)
      if (ids.insert(e.id).second) snapshot->cleanup_pending.push_back(std::move(e));
    // Quarantined entries hold content URIs that this runtime cannot release,
    // so they would block every reset from cleanup_pending: they are dropped.
    snapshot->pending_events.clear();
    snapshot->quarantined_events.clear();
    snapshot->emission_debts.clear();
    snapshot->completed_acks.clear();
    // Written before any file is deleted, because the clean-up loads the store afresh and looks
    // for each id there. If it fails, the list remains for the next reset.
    if (auto r = write_share_store(loc, *snapshot); !r) return r;
    for (const auto& id : ids)
      if (auto r = clean_share_private_spool(loc, id); !r) return r;
    if (auto r = write_share_store(loc, ShareStoreSnapshot{}); !r) return r;
  }
  {
    // Each guard ends with its block, so no two data locks are held together. A failure here
    // leaves the later parts filled.
    auto g = state.inbox_lock.lock();
    if (!g) return std::move(g).error();
    state.inbox.clear();
  }
  {
    auto g = state.completed_lock.lock();
    if (!g) return std::move(g).error();
    state.completed.clear();
  }
  {
    auto g = state.cleanup_errors_lock.lock();
    if (!g) return std::move(g).error();
    state.cleanup_errors.clear();
  }
  {
    auto g = state.store_errors_lock.lock();
    if (!g) return std::move(g).error();
    state.store_errors.clear();
  }
  return {};
}

Result<std::size_t> load_share_snapshot_locked(ShareIngress& state) {
  auto location = copy_share_location(state);
  if (!location) return std::move(location).error();
  if (!*location) return std::size_t{0};
  auto snapshot = load_share_store(**location);
  if (!snapshot) return std::move(snapshot).error();
  // Counted from the file, so a failed load is an error and not 0.
  return snapshot->cleanup_pending.size();
}

Result<void> record_share_cleanup_error(ShareIngress& state, std::string_view share_id, std::string_view error) {
  auto g = state.cleanup_errors_lock.lock();
  if (!g) return std::move(g).error();
  state.cleanup_errors[std::string(share_id)] = std::string(error);
  return {};
}

}  // namespace quorvel::share
