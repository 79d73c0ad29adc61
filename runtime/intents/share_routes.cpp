/*
 * Lists received shares with their clean-up, emission and quarantine errors, and acknowledges a
 * share by id. The inbox, the completed ids and the error lists are in ShareState, each under a
 * lock of its own, while a store file may hold the lasting record. share_ack checks the id, takes
 * the operation lock and picks one of two paths: without a location the id moves from the inbox to
 * a capped list, and with one the share goes from pending_events through cleanup_pending to
 * completed_acks. The store is written before the spool is cleaned, so an interrupted
 * acknowledgement can be repeated.
 */
#include "runtime/intents/share_routes.hpp"

#include <algorithm>

#include "common/core/text.hpp"
#include "runtime/intents/answer_object.hpp"
#include "runtime/share/share_payload.hpp"
#include "runtime/share/share_store.hpp"

namespace quorvel::intents {
namespace {

using share::ShareStoreSnapshot;

// Inbox events with the id leave the inbox; answers the events left.
Result<std::size_t> drop_from_inbox(ShareState& state, std::string_view id, bool* found = nullptr) {
  auto g = state.inbox_lock.lock();
  if (!g) return std::move(g).error();
  const auto before = state.inbox.size();
  // Removes every event with the id, so a share delivered twice is gone after one acknowledgement.
  std::erase_if(state.inbox, [&](const share::QuorvelShareEvent& e) { return e.id == id; });
  if (found) *found = state.inbox.size() != before;
  return state.inbox.size();
}

Result<std::size_t> inbox_size(ShareState& state) {
  auto g = state.inbox_lock.lock();
  if (!g) return std::move(g).error();
  return state.inbox.size();
}

// Returns the first element with a matching `id`, or end(). Completed acknowledgements name the
// field share_id and are searched by hand instead.
template <class List>
auto find_id(List& list, std::string_view id) {
  return std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.id == id; });
}

Result<std::string> ack_without_location(ShareState& state, const std::string& id) {
  bool in_inbox = false;
  if (auto r = drop_from_inbox(state, id, &in_inbox); !r) return std::move(r).error();
  // The inbox lock was released when drop_from_inbox returned, so the two locks are never held
  // together here.
  auto g = state.completed_lock.lock();
  if (!g) return std::move(g).error();
  auto& done = state.completed;
  // Presence in the inbox wins over the completed list: an id that arrives again after its
  // acknowledgement is committed anew. Its older entry is erased first, so the list holds it once,
  // at the newest end, and the cap drops the oldest.
  if (in_inbox) {
    std::erase(done, id);
    done.push_back(id);
    while (done.size() > share::kShareCompletedCap) done.pop_front();
    return std::string("committed");
  }
  if (std::find(done.begin(), done.end(), id) != done.end()) return std::string("already_committed");
  return fail("SHARE_ACK_UNKNOWN");
}

// From the spool clean-up on: the share leaves cleanup_pending for completed_acks.
Result<void> finish_ack(const share::ShareStoreLocation& loc, const std::string& id, std::int64_t now_ms) {
  // A failed clean-up returns before the store is touched, so the share stays in cleanup_pending
  // for the next try.
  if (auto r = share::clean_share_private_spool(loc, id); !r) return r;
  auto snapshot = share::load_share_store(loc);
  if (!snapshot) return std::move(snapshot).error();
  auto it = find_id(snapshot->cleanup_pending, id);
  if (it == snapshot->cleanup_pending.end()) return fail("SHARE_ACK_CLEANUP_STATE_MISSING");
  // Checked before the cast below, where a negative time would wrap to a huge unsigned one.
  if (now_ms <= 0) return fail("SHARE_CLOCK_INVALID");
  snapshot->cleanup_pending.erase(it);
  snapshot->completed_acks.push_back({id, static_cast<std::uint64_t>(now_ms)});
  auto& acks = snapshot->completed_acks;
  // The newest entries are at the back, so the surplus goes from the front: one entry over the cap
  // erases just the first.
  if (acks.size() > share::kShareCompletedCap)
    acks.erase(acks.begin(), acks.begin() + static_cast<std::ptrdiff_t>(acks.size() - share::kShareCompletedCap));
  return share::write_share_store(loc, *snapshot);
}

// Has to run under the operation lock, because it loads the store, changes the copy and writes it
// back; two such runs at once could lose one's change.
Result<std::string> ack_with_location(ShareState& state, const share::ShareStoreLocation& loc, const std::string& id,
                                      std::int64_t now_ms) {
  auto snapshot = share::load_share_store(loc);
  if (!snapshot) return std::move(snapshot).error();
  for (const auto& a : snapshot->completed_acks)
    if (a.share_id == id) return std::string("already_committed");
  // An id already in cleanup_pending comes from an earlier attempt that failed later on, so the
  // move is skipped and the clean-up is tried again.
  if (find_id(snapshot->cleanup_pending, id) == snapshot->cleanup_pending.end()) {
    auto pending = find_id(snapshot->pending_events, id);
    if (pending == snapshot->pending_events.end()) return fail("SHARE_ACK_UNKNOWN");
    // The event is moved out first and the emptied element erased next. Growing one list leaves
    // the iterator into the other valid.
    snapshot->cleanup_pending.push_back(std::move(*pending));
    snapshot->pending_events.erase(pending);
    std::erase_if(snapshot->emission_debts, [&](const share::ShareEmissionDebt& d) { return d.share_id == id; });
    // Written before the inbox or the spool is touched: if this write fails, the event is still in
    // the inbox and its spool file is still there.
    if (auto w = share::write_share_store(loc, *snapshot); !w) return std::move(w).error();
  }
  if (auto r = drop_from_inbox(state, id); !r) return std::move(r).error();
  // The failure is noted for the inbox answer's cleanup_errors. Whether noting it works is
  // ignored, so the caller gets the clean-up's own error.
  if (auto done = finish_ack(loc, id, now_ms); !done) {
    (void)share::record_share_cleanup_error(state, id, done.error().text);
    return std::move(done).error();
  }
  return std::string("committed");
}

}  // namespace

Result<void> validate_share_id(std::string_view id) { return share::validate_share_id(id); }

// Each part is copied under its own lock, released before the next step, so an acknowledgement in
// between can show in some parts and not in others. The first part that fails makes the whole
// answer an error.
Result<Json> share_inbox(ShareState& state) {
  Json items = Json::array();
  {
    auto g = state.inbox_lock.lock();
    if (!g) return std::move(g).error();
    for (const auto& e : state.inbox) items.push_back(share::share_event_json(e));
  }
  // What comes back is the number of shares waiting for clean-up, not a snapshot.
  auto cleanup_pending = share::load_share_snapshot_locked(state);
  if (!cleanup_pending) return std::move(cleanup_pending).error();
  Json cleanup_errors = Json::array();
  {
    auto g = state.cleanup_errors_lock.lock();
    if (!g) return std::move(g).error();
    for (const auto& [id, err] : state.cleanup_errors)
      cleanup_errors.push_back(sorted_object({{"share_id", id}, {"error", err}}));
  }
  auto location = share::copy_share_location(state);
  if (!location) return std::move(location).error();
  // Stays empty without a location, so the debt and quarantine counts are 0 and their lists are
  // empty.
  ShareStoreSnapshot snapshot;
  if (*location) {
    auto loaded = share::load_share_store(**location);
    if (!loaded) return std::move(loaded).error();
    snapshot = std::move(*loaded);
  }
  Json emission_errors = Json::array();
  for (const auto& d : snapshot.emission_debts)
    emission_errors.push_back(sorted_object({{"error_code", d.error_code},
                                             {"attempts", d.attempts},
                                             {"next_retry_at", d.next_retry_at},
                                             {"quarantined", d.quarantined}}));
  Json quarantine_errors = Json::array();
  for (const auto& q : snapshot.quarantined_events)
    quarantine_errors.push_back(sorted_object({{"share_id", q.event.id},
                                               {"error_code", q.error_code},
                                               {"retryable", q.retryable},
                                               {"attempts", q.attempts},
                                               {"last_attempt_at", q.last_attempt_at}}));
  Json store_errors = Json::array();
  {
    auto g = state.store_errors_lock.lock();
    if (!g) return std::move(g).error();
    for (const auto& e : state.store_errors) store_errors.push_back(e);
  }
  // Taken before the array is moved into the answer, so it doesn't depend on the order of the
  // entries below.
  const std::size_t count = items.size();
  return sorted_object({{"count", count},
                        {"items", std::move(items)},
                        {"cleanup_pending", *cleanup_pending},
                        {"cleanup_errors", std::move(cleanup_errors)},
                        {"emission_debt", snapshot.emission_debts.size()},
                        {"emission_errors", std::move(emission_errors)},
                        {"quarantined", snapshot.quarantined_events.size()},
                        {"quarantine_errors", std::move(quarantine_errors)},
                        {"store_errors", std::move(store_errors)}});
}

Result<Json> share_ack(ShareState& state, const std::optional<Json>& params, std::int64_t now_ms) {
  if (!params) return fail("SHARE_ACK_PARAMS_REQUIRED");
  if (!params->is_object()) return fail("SHARE_ACK_PARAMS_INVALID");
  for (auto it = params->begin(); it != params->end(); ++it)
    if (it.key() != "share_id") return fail("SHARE_ACK_PARAMS_INVALID");
  // Stays empty when share_id is missing or not a string, and the id check then refuses it as
  // SHARE_ID_INVALID.
  std::string raw;
  if (auto it = params->find("share_id"); it != params->end() && it->is_string()) raw = it->get<std::string>();
  const std::string id(trim_white_space(raw));
  if (auto v = validate_share_id(id); !v) return std::move(v).error();

  // The inner scope ends the operation lock before the counts are read, so they may already
  // reflect another acknowledgement.
  std::string disposition;
  {
    auto op = state.operation_lock.lock();
    if (!op) return std::move(op).error();
    auto location = share::copy_share_location(state);
    if (!location) return std::move(location).error();
    auto d = *location ? ack_with_location(state, **location, id, now_ms) : ack_without_location(state, id);
    if (!d) return std::move(d).error();
    disposition = std::move(*d);
  }
  // Counted afresh, because the already_committed path with a store returns without looking at the
  // inbox.
  auto remaining = inbox_size(state);
  if (!remaining) return std::move(remaining).error();
  auto cleanup_pending = share::load_share_snapshot_locked(state);
  if (!cleanup_pending) return std::move(cleanup_pending).error();
  return sorted_object({{"acked", true},
                        {"disposition", disposition},
                        {"cleanup", "complete"},
                        {"share_id", id},
                        {"remaining", *remaining},
                        {"cleanup_pending", *cleanup_pending}});
}

}  // namespace quorvel::intents
