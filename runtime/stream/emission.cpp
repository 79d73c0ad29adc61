/*
 * Hands stream frames to the page and, for durable ones, keeps a stored debt until the page
 * acknowledges them. emit_stream_frames stores the debt before the hand-over,
 * replay_emission_debts hands due debts over again, and acknowledge_stream_frame deletes the debt
 * together with the matching reconciliation event. These three and the readiness switch run under
 * the emission delivery lock. The retry timer has its own mutex and is set from the stored state,
 * not from what a caller believes. Where both locks are held, the delivery lock is taken first.
 */
#include "runtime/stream/emission.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <limits>

#include "common/crypto/sealed_blob.hpp"
#include "runtime/outbox/reconciliation.hpp"
#include "runtime/stream/emission_debt.hpp"
#include "runtime/stream/stream_log.hpp"

namespace quorvel::stream {
namespace {

using store::Connection;
using store::Statement;
using store::Transaction;

// A clock before the epoch counts as 0, so retry times are not compared with a negative now.
std::int64_t now_clamped(const StreamCore& core) { return std::max<std::int64_t>(core.clock().now_ms(), 0); }

// The debt stored for a frame, checked against it, in a store operation of its own.
Result<std::optional<EmissionDebt>> find_debt(StreamCore& core, const std::string& key, const Json& frame) {
  return store::run_store_operation(*core.store(), [&](Connection& c, const SecretBytes& mk)
                                                       -> Result<std::optional<EmissionDebt>> {
    auto tx = Transaction::begin(c);
    if (!tx) return fail("EMISSION_DEBT_TRANSACTION_FAILED", tx.error().text);
    auto debt = load_emission_debt(c, mk, key);
    if (!debt) return std::move(debt).error();
    // A debt under this key with another event name or payload is an error; treating it as this
    // frame's debt would leave the frame undelivered and unnoticed.
    if (*debt && ((*debt)->event_name != kStreamFrameEvent || !json_equal((*debt)->payload, frame)))
      return fail("EMISSION_DEBT_CORRELATION_MISMATCH");
    auto commit = tx->commit();
    if (!commit) return fail("EMISSION_DEBT_COMMIT_FAILED", commit.error().text);
    return std::move(debt).value();
  });
}

// Picks the code stored after a failed hand-over, depending on whether the frame is also kept as a
// reconciliation event. A failed lookup is returned as an error rather than guessed.
Result<std::string_view> failure_code_for(StreamCore& core, const Json& frame) {
  auto stored = core.outbox->is_stored_reconciliation_event(frame);
  if (!stored) return std::move(stored).error();
  return *stored ? kLocalEmitFailed : kEmitFailed;
}

// SQLite's changes() reports the latest completed insert, update or delete of the connection, so
// this must follow the delete directly, before another write.
Result<std::int64_t> rows_changed(Connection& c) {
  auto st = Statement::prepare(c, "SELECT changes()");
  if (!st) return Error(st.error().text);
  auto row = st->step();
  if (!row) return Error(row.error().text);
  if (!*row) return Error("no row");
  return st->column_int64(0);
}

// Page commands waiting for the emission delivery lock, counted per lock in
// a few shared slots; two locks sharing a slot only make a pass wait for the
// other lock's short command too.
std::atomic<int>& page_command_waiters(StreamCore& core) {
  static std::array<std::atomic<int>, 64> slots{};
  const auto p = reinterpret_cast<std::uintptr_t>(&core.emission_delivery());
  // Dividing drops low address bits that alignment leaves with little variety, which spreads locks
  // better over the slots. With an alignment of 16, address 0x1230 gives 291, and 291 % 64 is slot
  // 35.
  return slots[(p / alignof(std::max_align_t)) % slots.size()];
}

}  // namespace

// Quarantine outranks the rest: its code replaces an earlier error, while a deferral fills in a
// code only when none is set. A deferral and then a quarantine therefore report the quarantine,
// and so does the reverse order. The flags add up independently of the code.
void note_emission_outcome(EmissionSummary& s, bool quarantined) {
  if (quarantined) {
    s.quarantined = true;
    s.error = "NATIVE_STREAM_EMISSION_QUARANTINED";
  } else {
    s.deferred = true;
    if (!s.error) s.error = "NATIVE_STREAM_EMISSION_DEFERRED";
  }
}

void note_emission_degraded(EmissionSummary& s, std::string_view code) {
  s.degraded = true;
  if (!s.error) s.error = std::string(code);
}

Result<PoisonableMutex::Guard> lock_emission_delivery(StreamCore& core) { return core.emission_delivery().lock(); }

Result<PoisonableMutex::Guard> lock_emission_delivery_for_page(StreamCore& core) {
  // The count goes up before the lock is awaited and down whether or not locking succeeded; a
  // count left behind would hold replay passes back for good. notify_all is needed because several
  // passes may wait on one slot.
  auto& waiting = page_command_waiters(core);
  waiting.fetch_add(1);
  auto guard = lock_emission_delivery(core);
  waiting.fetch_sub(1);
  waiting.notify_all();
  return guard;
}

// Blocks until the slot's count is 0. A drop from 2 to 1 wakes the loop, which then waits on 1.
// Call it before taking the delivery lock: a waiter holding that lock would keep out the very
// commands it waits for.
void let_page_commands_pass(StreamCore& core) {
  auto& waiting = page_command_waiters(core);
  for (int n = waiting.load(); n > 0; n = waiting.load()) waiting.wait(n);
}

Result<void> emit_stream_frame_event(StreamCore& core, const Json& frame) {
  auto key = derive_emission_key(kStreamFrameEvent, frame);
  if (!key) return std::move(key).error();
  auto text = write_canonical_json(frame);
  if (!text) return fail("EMISSION_DEBT_PAYLOAD_INVALID");
  // A missing emitter counts as a failed hand-over. Success means the frame was passed on, not
  // that the page has acknowledged it.
  if (!core.emitter || !core.emitter->emit_stream_frame(*text, *key)) return fail("NATIVE_STREAM_EMIT_FAILED");
  return {};
}

// Hands over the debts that are due and stores their new state in one write. With force, debts
// that wait for an acknowledgement or for the page are taken before their time; failed hand-overs
// keep their delay. The returned frames tell the caller what has already gone out.
Result<ReplayOutcome> replay_emission_debts(StreamCore& core, bool force) {
  // std::mutex is not fair: back-to-back passes could keep a waiting
  // acknowledgement out for many passes, so a pass lets it go first.
  let_page_commands_pass(core);
  auto guard = lock_emission_delivery(core);
  if (!guard) return std::move(guard).error();
  const std::int64_t now = now_clamped(core);
  ReplayOutcome out;
  auto loaded = load_emission_debts_report(*core.store());
  if (!loaded) return std::move(loaded).error();
  // Every write of the pass goes into one store operation: opening one per
  // debt made a pass over a full store take seconds.
  std::vector<DebtUpdate> updates;
  std::vector<std::optional<Json>> emitted;  // per update: the frame handed over
  // With the session blocked or the page not ready nothing is handed over, but the debts still
  // count in the summary and damaged rows are still deleted.
  if (!core.session_blocked() && core.page_ready().load()) {
    for (const auto& debt : loaded->debts) {
      const bool waits_for_page = debt.error_code == kAckPending || debt.error_code == kUiNotReady;
      // Example: at now 3000 a debt due at 5000 is passed over. With force it goes out if its code
      // is kAckPending or kUiNotReady, and a quarantined debt stays back in either case.
      if (debt.quarantined || (debt.next_retry_at > now && !(force && waits_for_page))) {
        note_emission_outcome(out.summary, debt.quarantined);
        continue;
      }
      // A successful hand-over does not clear the debt; it is written back as awaiting
      // acknowledgement.
      std::string_view code = kAckPending;
      const bool ok = emit_stream_frame_event(core, debt.payload).ok();
      if (!ok) {
        auto c = failure_code_for(core, debt.payload);
        if (!c) return std::move(c).error();
        code = *c;
      }
      updates.push_back({debt.delivery_key, std::string(code)});
      // Both lists grow together, so index i means the same debt in the updates, the emitted
      // frames and the written results below.
      emitted.push_back(ok ? std::optional<Json>(debt.payload) : std::nullopt);
    }
  } else {
    for (const auto& debt : loaded->debts) note_emission_outcome(out.summary, debt.quarantined);
  }
  // One damaged row must not stop every later replay until logout.
  auto written = apply_replay_writes(*core.store(), loaded->damaged, updates, core.clock());
  if (!written) {
    // Without updates only the removal of damaged rows was at stake, so the failure is logged and
    // the outcome stands. With updates the new debt states were not stored, and the caller must
    // learn of it.
    if (updates.empty()) {
      stream_log("damaged emission debts not deleted", written.error().code());
      return out;
    }
    return std::move(written).error();
  }
  for (std::size_t i = 0; i < written->size(); ++i) {
    if (emitted[i]) out.frames.push_back(std::move(*emitted[i]));
    note_emission_outcome(out.summary, (*written)[i].quarantined);
  }
  return out;
}

// Frames in replayed, and frames that already have a debt, are not sent again here. A durable
// frame gets its debt first; a non-durable one gets a single attempt and no record.
Result<void> emit_stream_frames(StreamCore& core, const std::vector<Json>& frames, EmissionSummary& summary,
                                bool durable, std::uint64_t expected_epoch, const std::vector<Json>& replayed) {
  auto guard = lock_emission_delivery(core);
  if (!guard) return std::move(guard).error();
  // The caller read its epoch before waiting for the lock, and the session may have changed since.
  // A durable batch then fails, while a non-durable one is dropped and reported as degraded.
  if (core.epoch() != expected_epoch) {
    if (durable) return fail("STREAM_SESSION_INVALIDATED");
    note_emission_degraded(summary, "STREAM_SESSION_INVALIDATED");
    return {};
  }
  // One reading serves the whole batch, because set_stream_delivery_ready changes the flag under
  // the lock held here.
  const bool ready = core.page_ready().load();
  for (const auto& frame : frames) {
    if (std::any_of(replayed.begin(), replayed.end(), [&](const Json& r) { return json_equal(r, frame); })) continue;
    auto key = derive_emission_key(kStreamFrameEvent, frame);
    if (!key) return std::move(key).error();
    auto existing = find_debt(core, *key, frame);
    if (!existing) return std::move(existing).error();
    if (*existing) {
      note_emission_outcome(summary, (*existing)->quarantined);
      continue;
    }
    if (!durable) {
      if (ready) {
        if (!emit_stream_frame_event(core, frame)) note_emission_degraded(summary, "LOGOUT_STREAM_EMISSION_FAILED");
      } else {
        note_emission_degraded(summary, kUiNotReady);
      }
      continue;
    }
    // The debt is stored before the hand-over, so if the process stops in between, a later replay
    // can still deliver the frame.
    auto recorded = record_emission_debt_at(*core.store(), frame, kAckPending, core.clock());
    if (!recorded) return std::move(recorded).error();
    if (recorded->capacity_exceeded) {
      // Every slot holds a live debt: hand the frame over once, untracked,
      // rather than fail a command the service already carried out.
      if (ready) (void)emit_stream_frame_event(core, frame);
      note_emission_degraded(summary, "EMISSION_DEBT_CAPACITY_EXCEEDED");
      continue;
    }
    if (ready) {
      if (emit_stream_frame_event(core, frame)) {
        // Even a successful hand-over is noted as deferred, since the acknowledgement is still to
        // come.
        note_emission_outcome(summary, recorded->debt->quarantined);
        continue;
      }
      auto code = failure_code_for(core, frame);
      if (!code) return std::move(code).error();
      auto again = record_emission_debt(*core.store(), frame, *code, core.clock());
      if (!again) return std::move(again).error();
      note_emission_outcome(summary, again->quarantined);
    } else {
      // The debt was just stored as awaiting an acknowledgement, but nothing was sent; the code is
      // changed to say that the page was not ready.
      auto next = reschedule_emission_debt(*core.store(), recorded->debt->delivery_key, kUiNotReady, core.clock());
      if (!next) return std::move(next).error();
      note_emission_outcome(summary, next->quarantined);
    }
  }
  // New debts may be due before the armed wake-up. The delivery lock is still held here, so the
  // scheduling must not take it.
  return schedule_retry_wakeup(core);
}

// frame_count is the number of events considered, not of frames handed over; the error member is
// left out when there is none.
Json stream_replay_result(std::size_t frame_count, const EmissionSummary& summary) {
  Json o = Json::object();
  o["frame_count"] = frame_count;
  o["delivery"] = std::string(intents::delivery_status_word(summary));
  if (summary.error) o["delivery_error"] = *summary.error;
  return o;
}

boost::asio::awaitable<Result<Json>> replay_stream_frames(StreamCore& core) {
  AsyncLockGuard lock = co_await core.exchange_lock().acquire();
  if (core.session_blocked()) co_return fail("STREAM_SESSION_BLOCKED");
  // Read after the exchange lock is acquired, so waiting for that lock cannot make the epoch
  // stale.
  const std::uint64_t epoch = core.epoch();
  auto replay = replay_emission_debts(core, true);
  if (!replay) co_return std::move(replay).error();
  auto events = core.outbox->load_reconciliation_events();
  if (!events) co_return std::move(events).error();
  // The replay's summary is carried on, and its frames are passed along so that an event replayed
  // a moment ago is not sent twice.
  auto emitted = emit_stream_frames(core, *events, replay->summary, true, epoch, replay->frames);
  if (!emitted) co_return std::move(emitted).error();
  co_return stream_replay_result(events->size(), replay->summary);
}

// Deletes the reconciliation event and the debt of a frame in one transaction and tells whether
// anything was deleted. Acknowledging a frame that has neither gives false, not an error.
Result<bool> acknowledge_stream_frame(StreamCore& core, const Json& frame, const std::optional<std::string>& given_key) {
  auto guard = lock_emission_delivery_for_page(core);
  if (!guard) return std::move(guard).error();
  std::string key;
  if (given_key) {
    if (!is_hex_digest(*given_key)) return fail("EMISSION_DEBT_KEY_INVALID");
    key = *given_key;
  } else {
    auto derived = derive_emission_key(kStreamFrameEvent, frame);
    if (!derived) return std::move(derived).error();
    key = std::move(*derived);
  }
  // Through JavaScript the page cannot hand back 5.0 or 2^53+1 as they were
  // emitted; with the key it names the frame, and numbers compare by value.
  auto same = [&](const Json& stored) {
    return given_key ? json_equal_by_number_value(stored, frame) : json_equal(stored, frame);
  };
  auto acked = store::run_store_operation(*core.store(), [&](Connection& c, const SecretBytes& mk) -> Result<bool> {
    auto tx = Transaction::begin(c);
    if (!tx) return fail("RECONCILIATION_EVENT_ACK_TRANSACTION_FAILED", tx.error().text);
    bool deleted = false;
    // A frame that yields no event id goes straight on to its debt.
    if (auto id = core.outbox->reconciliation_event_id(frame); id) {
      auto st = Statement::prepare(c, "SELECT encrypted_payload FROM reconciliation_events WHERE id = ?1");
      if (!st) return fail("RECONCILIATION_EVENT_ACK_QUERY_FAILED", st.error().text);
      if (auto b = st->bind_text(1, *id); !b) return fail("RECONCILIATION_EVENT_ACK_QUERY_FAILED", b.error().text);
      auto row = st->step();
      if (!row) return fail("RECONCILIATION_EVENT_ACK_QUERY_FAILED", row.error().text);
      if (*row) {
        auto stored = decrypt_row_blob(mk.view(), st->column_blob(0));
        if (!stored) return std::move(stored).error();
        if (auto v = core.outbox->validate_system_event(*stored); !v) return std::move(v).error();
        // The stored event is compared before the delete, so an id alone cannot remove an event
        // whose content differs. Returning here skips the commit.
        if (!same(*stored)) return fail("RECONCILIATION_EVENT_ACK_MISMATCH");
        auto del = Statement::prepare(c, "DELETE FROM reconciliation_events WHERE id = ?1");
        if (!del) return fail("RECONCILIATION_EVENT_ACK_FAILED", del.error().text);
        if (auto b = del->bind_text(1, *id); !b) return fail("RECONCILIATION_EVENT_ACK_FAILED", b.error().text);
        if (auto s = del->step(); !s) return fail("RECONCILIATION_EVENT_ACK_FAILED", s.error().text);
        auto n = rows_changed(c);
        if (!n) return fail("RECONCILIATION_EVENT_ACK_FAILED", n.error().text);
        if (*n != 1) return fail("RECONCILIATION_EVENT_ACK_TARGET_MISSING");
        deleted = true;
      }
    }
    auto debt = load_emission_debt(c, mk, key);
    if (!debt) return std::move(debt).error();
    if (*debt) {
      const bool matches = (*debt)->event_name == kStreamFrameEvent && same((*debt)->payload);
      // A key derived from the frame must lead to that same frame, so a mismatch is an error. With
      // a given key the debt is merely left in place, and the answer depends on whether the event
      // above was deleted.
      if (!matches && !given_key) return fail("EMISSION_DEBT_CORRELATION_MISMATCH");
      if (matches) {
        auto n = store::delete_local_state(c, emission_debt_key(key));
        if (!n) return fail("EMISSION_DEBT_ACK_FAILED", n.error().text);
        if (*n != 1) return fail("EMISSION_DEBT_ACK_TARGET_MISSING");
        deleted = true;
      }
    }
    // One bad outbox row must not block every acknowledgement: the backfill
    // step runs in a savepoint of its own and its failure only undoes itself.
    if (auto sp = c.exec("SAVEPOINT ack_backfill"); !sp) return fail("RECONCILIATION_EVENT_ACK_FAILED", sp.error().text);
    if (auto b = core.outbox->backfill_queued_events(c, mk); !b) {
      stream_log("queued-event backfill skipped in acknowledgement", b.error().code());
      if (auto rb = c.exec("ROLLBACK TO ack_backfill"); !rb)
        return fail("RECONCILIATION_EVENT_ACK_FAILED", rb.error().text);
    }
    // ROLLBACK TO undoes the work but leaves the savepoint open, so the release is needed after a
    // failure as well as after success.
    if (auto rel = c.exec("RELEASE ack_backfill"); !rel) return fail("RECONCILIATION_EVENT_ACK_FAILED", rel.error().text);
    auto commit = tx->commit();
    if (!commit) return fail("RECONCILIATION_EVENT_ACK_COMMIT_FAILED", commit.error().text);
    return deleted;
  });
  // Released before the timer work, which reads the debts again and need not keep other deliveries
  // waiting.
  guard->unlock();
  if (!acked) return acked;
  // The deletions are committed: a wake-up failure is logged, not answered.
  if (auto w = schedule_retry_wakeup(core); !w) stream_log("retry wake-up after acknowledgement failed", w.error().code());
  return acked;
}

Result<bool> acknowledge_stream_frame_args(StreamCore& core, const Json& args) {
  if (!args.is_object() || !args.contains("frame")) return fail("NATIVE_COMMAND_ARGUMENTS_INVALID");
  std::optional<std::string> key;
  // A null delivery_key counts as absent, and the key is then derived from the frame; another
  // non-string value is refused.
  if (auto it = args.find("delivery_key"); it != args.end() && !it->is_null()) {
    if (!it->is_string()) return fail("EMISSION_DEBT_KEY_INVALID");
    key = it->get<std::string>();
  }
  return acknowledge_stream_frame(core, args["frame"], key);
}

Result<bool> set_stream_delivery_ready(StreamCore& core, bool ready) {
  {
    // Waits for a running batch or pass to finish, so the flag does not change halfway through
    // one. The inner scope frees the lock before the wake-up is scheduled.
    auto guard = lock_emission_delivery_for_page(core);
    if (!guard) return std::move(guard).error();
    core.page_ready().store(ready);
  }
  // The wake-up follows the flag as it stands under the scheduling mutex, not
  // the value stored here: a later change may already have overtaken it.
  if (auto w = schedule_retry_wakeup(core); !w) stream_log("retry wake-up after readiness failed", w.error().code());
  return ready;
}

void disarm_retry_timer(StreamCore& core) {
  // The mutex keeps this from falling between another thread's calculation of a wake-up and its
  // arming.
  std::lock_guard<std::mutex> g(core.retry_schedule());
  core.retry->disarm();
}

// Recomputes the wake-up from the current flags and stored debts and replaces what was armed.
// Reading and arming under one mutex keeps an older result from overwriting a newer one when
// callers overlap.
Result<void> schedule_retry_wakeup(StreamCore& core) {
  std::lock_guard<std::mutex> g(core.retry_schedule());
  outbox::RetryWakeupInputs in;
  in.delivery_ready = core.page_ready().load();
  in.session_blocked = core.session_blocked();
  in.earliest_debt = [&]() -> Result<std::optional<std::int64_t>> {
    auto debts = load_emission_debts(*core.store());
    if (!debts) return std::move(debts).error();
    std::optional<std::int64_t> earliest;
    // Quarantined debts are left out because a replay does not send them. Debts due at 9000 and
    // 4000 with a quarantined one at 1000 give 4000.
    for (const auto& d : *debts)
      if (!d.quarantined && (!earliest || d.next_retry_at < *earliest)) earliest = d.next_retry_at;
    return earliest;
  };
  in.send_token_wait_ms = [&] { return core.outbox->send_token_wait_ms(); };
  auto at = outbox::next_retry_wakeup(*core.store(), core.clock().now_ms(), in);
  if (!at) return std::move(at).error();
  // No time means nothing to wait for, and an earlier wake-up must not stay armed.
  if (!*at) {
    core.retry->disarm();
    return {};
  }
  return core.retry->arm(**at);
}

}  // namespace quorvel::stream
