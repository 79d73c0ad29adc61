#include "runtime/outbox/outbox.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>

#include "common/core/json_record.hpp"
#include "common/crypto/sealed_blob.hpp"
#include "runtime/outbox/alarm_ledger.hpp"

namespace quorvel::outbox {
namespace {

using store::Connection;
using store::Statement;
namespace asio = boost::asio;



std::optional<std::string> text_member(const Json& j, std::string_view name) {
  const Json* m = json_member(j, name);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

Json plain_receipt(const PendingIntent& row, const std::optional<Json>& optimistic) {
  Json r = Json::object();
  r["expires_at"] = row.expires_at ? Json(*row.expires_at) : Json(nullptr);
  if (optimistic) r["optimistic"] = *optimistic;
  r["outbox_id"] = row.id;
  r["queued"] = true;
  r["request_id"] = row.request_id;
  r["retry_count"] = 0;
  return r;
}

Result<std::optional<PendingIntent>> select_row(Connection& c, std::string_view where, std::string_view value) {
  auto st = Statement::prepare(c, "SELECT " + std::string(kPendingColumns) + " FROM pending_intents " + std::string(where));
  if (!st) return std::move(st).error();
  if (auto r = st->bind_text(1, value); !r) return std::move(r).error();
  return collect_one_pending_intent(*st);
}

Result<Json> enqueue_alarm(OutboxRuntime& rt, const std::string& command, Json params) {
  const Json optimistic = optimistic_result_data(command, params);
  const Json* given_action = json_member(params, "action_id");
  const Json* given_section = json_member(params, "section");
  const Json action_echo = given_action ? *given_action : Json(nullptr);
  const Json section_echo = given_section ? *given_section : Json(nullptr);
  const Clock& clock = rt.clock();
  return store::run_store_operation(rt.store, [&](Connection& c, const SecretBytes& mk) -> Result<Json> {
    auto tx = store::Transaction::begin(c);
    if (!tx) return fail("OUTBOX_TRANSACTION_FAILED", tx.error().text);
    if (auto r = refuse_when_logout_pending(c); !r) return std::move(r).error();
    auto target = read_alarm_response_target(params);
    if (!target) return std::move(target).error();
    std::optional<Json> ui_delivery;
    if (text_member(params, "source") == std::optional<std::string>("android_action_alarm")) {
      Json d = Json::object();
      d["action_id"] = target->action_id;
      d["section"] = target->section;
      ui_delivery = std::move(d);
    }
    params["action_id"] = target->action_id;
    params["section"] = target->section;
    auto loaded = load_alarm_response_ledger(c, mk, target->action_id);
    if (!loaded) return std::move(loaded).error();
    AlarmResponseLedger ledger;
    std::optional<PendingIntent> row;
    bool duplicate = true;
    if (!*loaded) {
      auto existing = select_row(c, "WHERE request_id = ?1 ORDER BY created_at ASC, id ASC LIMIT 1", target->action_id);
      if (!existing) return fail("OUTBOX_IDEMPOTENCY_QUERY_FAILED", existing.error().text);
      if (!*existing) {
        const std::int64_t now = clock.now_ms();
        PendingIntent fresh;
        fresh.id = new_outbox_id(now);
        fresh.request_id = target->action_id;
        fresh.intent = command;
        fresh.command = command;
        auto sealed = encrypt_row_blob(mk.view(), params);
        if (!sealed) return std::move(sealed).error();
        fresh.encrypted_payload = std::move(*sealed);
        fresh.created_at = now;
        fresh.priority = std::string(priority_of(OutboxKind::alarm_response));
        fresh.kind = OutboxKind::alarm_response;
        if (auto r = insert_pending_intent(c, mk, fresh, params, clock); !r) return std::move(r).error();
        if (auto r = store_reconciliation_event(c, mk, queued_intent_event(fresh), clock); !r)
          return std::move(r).error();
        ledger = {target->action_id, target->action_id, target->section, fresh.id, "pending", now, now, 0};
        row = std::move(fresh);
        duplicate = false;
      } else {
        row = std::move(**existing);
        if (auto r = check_alarm_response_idempotency(*row, mk, target->action_id, target->section); !r)
          return std::move(r).error();
        if (row->expires_at) {
          auto st = Statement::prepare(c, "UPDATE pending_intents SET expires_at = NULL WHERE id = ?1");
          if (!st) return fail("OUTBOX_IDEMPOTENCY_UPDATE_FAILED", st.error().text);
          if (auto r = st->bind_text(1, row->id); !r) return fail("OUTBOX_IDEMPOTENCY_UPDATE_FAILED", r.error().text);
          if (auto r = st->step(); !r) return fail("OUTBOX_IDEMPOTENCY_UPDATE_FAILED", r.error().text);
          row->expires_at.reset();
        }
        ledger = {target->action_id, row->request_id, target->section, row->id, "pending",
                  row->created_at,   clock.now_ms(),   row->retry_count};
      }
      if (auto r = insert_alarm_response_ledger(c, mk, ledger); !r) return std::move(r).error();
    } else {
      ledger = **loaded;
      if (ledger.section != target->section) return fail("ALARM_RESPONSE_IDEMPOTENCY_CONFLICT");
      auto found = select_row(c, "WHERE id = ?1", ledger.outbox_id);
      if (!found) return fail("OUTBOX_IDEMPOTENCY_QUERY_FAILED", found.error().text);
      row = std::move(*found);
    }
    auto receipt = alarm_response_receipt(ledger, row, duplicate, mk);
    if (!receipt) return std::move(receipt).error();
    if (ui_delivery) {
      if (!rt.services.store_ui_delivery) return fail("UI_DELIVERY_STORE_UNAVAILABLE");
      if (auto r = rt.services.store_ui_delivery(c, mk, *ui_delivery); !r) return std::move(r).error();
    }
    if (auto r = tx->commit(); !r) return fail("OUTBOX_COMMIT_FAILED", r.error().text);
    const bool pending = receipt->status == "pending";
    Json out = Json::object();
    out["action_id"] = action_echo;
    out["duplicate"] = receipt->duplicate;
    out["durability"] = pending ? "local_outbox" : "authoritative_remote";
    out["expires_at"] = receipt->expires_at ? Json(*receipt->expires_at) : Json(nullptr);
    out["optimistic"] = optimistic;
    out["outbox_id"] = receipt->outbox_id;
    out["persisted"] = true;
    out["queued"] = true;
    out["request_id"] = receipt->request_id;
    out["retry_count"] = receipt->retry_count;
    out["section"] = section_echo;
    out["status"] = pending ? std::string("queued") : receipt->status;
    return out;
  });
}

// Rows of a ten-column query with rowid as the eleventh column. Rows that do
// not read are left out and their rowids reported, so that one damaged row
// never stops the rest.
Result<std::vector<PendingIntent>> select_readable(Connection& c, const std::string& sql, std::int64_t now,
                                                   std::vector<std::int64_t>& unreadable) {
  auto st = Statement::prepare(c, sql);
  if (!st) return std::move(st).error();
  if (auto r = st->bind_int64(1, now); !r) return std::move(r).error();
  std::vector<PendingIntent> rows;
  for (;;) {
    auto more = st->step();
    if (!more) return std::move(more).error();
    if (!*more) return rows;
    auto row = read_pending_intent(*st);
    if (row)
      rows.push_back(std::move(*row));
    else
      unreadable.push_back(st->column_int64(10));
  }
}

void quarantine_unreadable(const store::EncryptedStore& store, const std::vector<std::int64_t>& rowids) {
  if (rowids.empty()) return;
  (void)store::run_store_operation(store, [&](Connection& c, const SecretBytes&) -> Result<void> {
    for (std::int64_t rowid : rowids) {
      auto st = Statement::prepare(
          c, "UPDATE pending_intents SET quarantined = 1, last_error_code = 'OUTBOX_ROW_UNREADABLE' WHERE rowid = ?1");
      if (!st) return std::move(st).error();
      if (auto r = st->bind_int64(1, rowid); !r) return r;
      if (auto r = st->step(); !r) return std::move(r).error();
    }
    return {};
  });
}

// Accepted answer without a patch on a row that has no optimistic state.
Result<void> acknowledge_row(const store::EncryptedStore& store, const PendingIntent& row) {
  auto r = store::run_store_operation(store, [&](Connection& c, const SecretBytes&) -> Result<int> {
    auto tx = store::Transaction::begin(c);
    if (!tx) return std::move(tx).error();
    if (auto d = store::delete_local_state(c, optimistic_state_key(row.id)); !d) return std::move(d).error();
    auto st = Statement::prepare(c, "DELETE FROM pending_intents WHERE id = ?1");
    if (!st) return std::move(st).error();
    if (auto b = st->bind_text(1, row.id); !b) return std::move(b).error();
    if (auto s = st->step(); !s) return std::move(s).error();
    const int deleted = changed_rows(c);
    if (auto cm = tx->commit(); !cm) return std::move(cm).error();
    return deleted;
  });
  if (!r) return std::move(r).error();
  if (*r != 1) return fail("OUTBOX_PENDING_INTENT_MISSING");
  return {};
}

bool alarm_ack_matches(const Json& answer, const Json& payload, const PendingIntent& row) {
  const Json* data = json_member(answer, "data");
  if (!data || !data->is_object()) return false;
  bool named = false;
  for (const char* name : {"command", "intent"}) {
    const Json* m = json_member(answer, name);
    if (!m) continue;
    if (!m->is_string() || m->get_ref<const std::string&>() != "put:alarm/response") return false;
    named = true;
  }
  if (!named) return false;
  const Json* patch = json_member(answer, "reconciliation");
  if (!patch || !patch->is_object()) return false;
  if (text_member(*data, "action_id") != text_member(payload, "action_id")) return false;
  if (text_member(*data, "request_id") != std::optional<std::string>(row.request_id)) return false;
  if (text_member(*data, "outbox_id") != std::optional<std::string>(row.id)) return false;
  if (text_member(*data, "section") != text_member(payload, "section")) return false;
  return true;
}

void append(std::vector<Json>& to, std::vector<Json>& from) {
  for (auto& f : from) to.push_back(std::move(f));
}

}  // namespace

// --- send budget -------------------------------------------------------------------

double SendBudget::pressure_for(std::size_t n) {
  const double x = static_cast<double>(n) * 0.03125;
  if (x <= 0.5) return 1.0;
  if (x <= 1.0) return std::max(1.0 - (x - 0.5), 0.1);
  return 0.5;
}

void SendBudget::set_pressure_from_due_rows(std::size_t n) {
  std::lock_guard g(m_);
  pressure_factor_ = pressure_for(n);
}

bool SendBudget::try_spend(Clock::Monotonic now) {
  std::lock_guard g(m_);
  const double elapsed = now > last_refill_ ? std::chrono::duration<double>(now - last_refill_).count() : 0.0;
  last_refill_ = now;
  if (elapsed > 0) tokens_ = std::min(capacity_, tokens_ + elapsed * refill_per_second_ * pressure_factor_);
  if (tokens_ >= 1.0) {
    tokens_ -= 1.0;
    return true;
  }
  return false;
}

std::int64_t SendBudget::ms_until_token(Clock::Monotonic now) const {
  std::lock_guard g(m_);
  const double elapsed = now > last_refill_ ? std::chrono::duration<double>(now - last_refill_).count() : 0.0;
  const double rate = refill_per_second_ * pressure_factor_;
  const double have = std::min(capacity_, tokens_ + elapsed * rate);
  if (have >= 1.0 || rate <= 0) return 0;
  return static_cast<std::int64_t>(std::ceil((1.0 - have) / rate * 1000.0));
}

double SendBudget::tokens() const {
  std::lock_guard g(m_);
  return tokens_;
}
double SendBudget::pressure_factor() const {
  std::lock_guard g(m_);
  return pressure_factor_;
}

// --- enqueue -------------------------------------------------------------------------

Result<void> refuse_when_logout_pending(Connection& c) {
  auto st = Statement::prepare(c, "SELECT 1 FROM local_state WHERE key = ?1");
  if (!st) return fail("LOGOUT_BARRIER_QUERY_FAILED", st.error().text);
  if (auto r = st->bind_text(1, kLogoutBarrierKey); !r) return fail("LOGOUT_BARRIER_QUERY_FAILED", r.error().text);
  auto row = st->step();
  if (!row) return fail("LOGOUT_BARRIER_QUERY_FAILED", row.error().text);
  if (*row) return fail("LOGOUT_PENDING");
  return {};
}

Json optimistic_result_data(std::string_view command, const Json& value) {
  Json j = Json::object();
  j["authoritative"] = false;
  j["command"] = std::string(command);
  j["local_state"] = value;
  j["optimistic"] = true;
  return j;
}

Result<Json> enqueue_outbox_command(OutboxRuntime& rt, std::string_view command_view, const std::optional<Json>& params,
                                    const std::optional<std::string>& request_id) {
  const std::string command(command_view);
  if (rt.services.check_stream_command)
    if (auto r = rt.services.check_stream_command(command, params); !r) return std::move(r).error();
  if (command.rfind("put:", 0) != 0) return fail("OUTBOX_COMMAND_NOT_QUEUEABLE");
  const OutboxKind kind = outbox_kind_of(command);
  Json payload = params ? *params : Json::object();
  if (kind == OutboxKind::alarm_response) return enqueue_alarm(rt, command, std::move(payload));

  std::optional<std::string> candidate = request_id;
  if (!candidate) candidate = text_member(payload, "request_id");
  std::optional<Json> optimistic;
  if (kind == OutboxKind::ui_command) optimistic = optimistic_result_data(command, payload);
  const Clock& clock = rt.clock();
  const std::int64_t now = clock.now_ms();
  return store::run_store_operation(rt.store, [&](Connection& c, const SecretBytes& mk) -> Result<Json> {
    PendingIntent row;
    row.id = new_outbox_id(now);
    auto rid = clean_request_id(candidate ? std::optional<std::string_view>(*candidate) : std::nullopt, row.id);
    if (!rid) return std::move(rid).error();
    row.request_id = std::move(*rid);
    auto sealed = encrypt_row_blob(mk.view(), payload);
    if (!sealed) return std::move(sealed).error();
    row.intent = command;
    row.command = command;
    row.encrypted_payload = std::move(*sealed);
    row.created_at = now;
    if (kind != OutboxKind::ostwick_telemetry) row.expires_at = now + kOutboxLifetimeMs;
    row.priority = std::string(priority_of(kind));
    row.kind = kind;
    auto tx = store::Transaction::begin(c);
    if (!tx) return fail("OUTBOX_TRANSACTION_FAILED", tx.error().text);
    if (auto r = refuse_when_logout_pending(c); !r) return std::move(r).error();
    if (auto r = insert_pending_intent(c, mk, row, payload, clock); !r) return std::move(r).error();
    if (auto r = store_reconciliation_event(c, mk, queued_intent_event(row), clock); !r) return std::move(r).error();
    if (auto r = tx->commit(); !r) return fail("OUTBOX_COMMIT_FAILED", r.error().text);
    return plain_receipt(row, optimistic);
  });
}

// --- failed delivery -------------------------------------------------------------------

bool is_connectivity_failure(std::string_view code) {
  for (std::string_view c : {"STREAM_FETCH_FAILED", "STREAM_TRANSPORT_UNAVAILABLE", "STREAM_TRANSPORT_DOWN",
                             "STREAM_TRANSPORT_FAILED", "STREAM_MUTATION_ACK_UNAVAILABLE"})
    if (c == code) return true;
  return false;
}

void nack_pending_intent(const store::EncryptedStore& store, const PendingIntent& row, std::vector<Json>& frames,
                         std::string_view code, bool connectivity) {
  const Clock& clock = store.clock();
  bool code_ok = code.size() >= 3 && code.size() <= 96;
  for (char ch : code) code_ok = code_ok && ((ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_');
  if (!code_ok) {
    frames.push_back(deferred_reconciliation_event(row.id, row.request_id, "OUTBOX_NACK_PERSIST_FAILED", clock));
    return;
  }
  struct Recorded {
    bool missing = false;
    std::int64_t count = 0, next = 0;
    bool quarantined = false;
  };
  auto r = store::run_store_operation(store, [&](Connection& c, const SecretBytes&) -> Result<Recorded> {
    auto tx = store::Transaction::begin(c);
    if (!tx) return std::move(tx).error();
    auto st = Statement::prepare(c, "SELECT retry_count FROM pending_intents WHERE id = ?1");
    if (!st) return std::move(st).error();
    if (auto b = st->bind_text(1, row.id); !b) return std::move(b).error();
    auto found = st->step();
    if (!found) return std::move(found).error();
    if (!*found) return Recorded{.missing = true};
    if (st->column_type(0) != SQLITE_INTEGER) return fail("retry_count is not an integer");
    const std::int64_t stored = st->column_int64(0);
    if (stored < 0 || stored > 4'294'967'295LL) return fail("retry_count out of range");
    const std::int64_t attempts = std::min<std::int64_t>(stored + 1, 4'294'967'295LL);
    const std::int64_t now = clock.now_ms();
    Recorded out;
    if (connectivity) {
      // An unreachable service says nothing about the row: back off, never quarantine.
      out.count = std::min<std::int64_t>(attempts, 5);
      out.next = saturating_add_ms(now, 250LL << (out.count - 1));
    } else {
      out.count = std::min<std::int64_t>(attempts, 6);
      out.quarantined = attempts >= 6;
      out.next = attempts <= 5 ? saturating_add_ms(now, 250LL << (out.count - 1)) : now;
    }
    auto up = Statement::prepare(
        c, "UPDATE pending_intents SET retry_count = ?1, next_retry_at = ?2, quarantined = ?3, last_error_code = ?4 "
           "WHERE id = ?5");
    if (!up) return std::move(up).error();
    for (auto b : {up->bind_int64(1, out.count), up->bind_int64(2, out.next), up->bind_int64(3, out.quarantined ? 1 : 0),
                   up->bind_text(4, code), up->bind_text(5, row.id)})
      if (!b) return std::move(b).error();
    if (auto s = up->step(); !s) return std::move(s).error();
    if (changed_rows(c) != 1) return fail("changed rows");
    if (auto cm = tx->commit(); !cm) return std::move(cm).error();
    return out;
  });
  if (!r) {
    frames.push_back(deferred_reconciliation_event(row.id, row.request_id, "OUTBOX_NACK_PERSIST_FAILED", clock));
    return;
  }
  if (r->missing) {
    frames.push_back(deferred_reconciliation_event(row.id, row.request_id, "OUTBOX_NACK_TARGET_MISSING", clock));
    return;
  }
  Json notice = deferred_reconciliation_event(row.id, row.request_id, r->quarantined ? "OUTBOX_QUARANTINED" : code, clock);
  Json& data = notice["data"];
  Json sorted = Json::object();
  sorted["code"] = data["code"];
  sorted["next_retry_at"] = r->next;
  sorted["outbox_id"] = data["outbox_id"];
  sorted["quarantined"] = r->quarantined;
  sorted["request_id"] = data["request_id"];
  sorted["retry_count"] = r->count;
  data = std::move(sorted);
  frames.push_back(std::move(notice));
}

// --- drain ---------------------------------------------------------------------------------

asio::awaitable<DrainOutcome> drain_outbox(OutboxRuntime& rt) {
  auto guard = co_await rt.drain_lock.acquire();
  DrainOutcome out;
  const Clock& clock = rt.clock();
  const store::EncryptedStore& store = rt.store;
  const std::string cols = "SELECT " + std::string(kPendingColumns) + ", rowid FROM pending_intents ";

  // Expiry: each row in its own transaction, so that one row that cannot be
  // rolled back never holds up the others or the sending below.
  std::vector<std::int64_t> unreadable;
  auto expired = store::run_store_operation(store, [&](Connection& c, const SecretBytes&) {
    return select_readable(c, cols + "WHERE expires_at IS NOT NULL AND expires_at <= ?1 ORDER BY created_at ASC",
                           clock.now_ms(), unreadable);
  });
  if (!expired) {
    out.frames.push_back(deferred_reconciliation_event(std::nullopt, std::nullopt, "OUTBOX_EXPIRY_FAILED", clock));
    out.all_delivered = false;
    co_return out;
  }
  for (const auto& row : *expired) {
    if (auto r = roll_back_outbox_intent(store, row, "OUTBOX_EXPIRED"); !r) {
      out.frames.push_back(deferred_reconciliation_event(row.id, row.request_id, "OUTBOX_EXPIRY_FAILED", clock));
      out.all_delivered = false;
    }
  }

  auto due = store::run_store_operation(store, [&](Connection& c, const SecretBytes&) {
    return select_readable(c,
                           cols + std::string(kLiveRowsWhere) + " AND next_retry_at <= ?1 "
                                  "ORDER BY CASE priority WHEN 'ostwick' THEN 0 WHEN 'high' THEN 1 ELSE 2 END, "
                                  "created_at ASC",
                           clock.now_ms(), unreadable);
  });
  quarantine_unreadable(store, unreadable);
  if (!due) {
    out.frames.push_back(deferred_reconciliation_event(std::nullopt, std::nullopt, "OUTBOX_QUERY_FAILED", clock));
    out.all_delivered = false;
    co_return out;
  }
  rt.budget.set_pressure_from_due_rows(due->size());

  bool capacity_noticed = false;
  for (const PendingIntent& row : *due) {
    if (spends_send_token(row.kind)) {
      if (!rt.budget.try_spend(clock.monotonic())) {
        out.all_delivered = false;
        continue;
      }
    } else {
      // An answer that cannot be settled (the event table is full) is not asked for.
      auto count = store::run_store_operation(
          store, [&](Connection& c, const SecretBytes&) { return count_reconciliation_events(c); });
      if (count && *count >= static_cast<std::int64_t>(kReconciliationEventCap)) {
        out.all_delivered = false;
        if (!capacity_noticed)
          out.frames.push_back(deferred_reconciliation_event(std::nullopt, std::nullopt,
                                                             "RECONCILIATION_EVENT_CAPACITY_EXCEEDED", clock));
        capacity_noticed = true;
        continue;
      }
    }

    auto payload = store::run_store_operation(store, [&](Connection& c, const SecretBytes& mk) -> Result<Json> {
      auto st = Statement::prepare(c, "SELECT encrypted_payload FROM pending_intents WHERE id = ?1");
      if (!st) return std::move(st).error();
      if (auto b = st->bind_text(1, row.id); !b) return std::move(b).error();
      auto found = st->step();
      if (!found) return std::move(found).error();
      if (!*found) return fail("OUTBOX_PENDING_INTENT_MISSING");
      return decrypt_row_blob(mk.view(), st->column_blob(0));
    });
    if (!payload) {
      if (auto r = roll_back_outbox_intent(store, row, "OUTBOX_PAYLOAD_UNREADABLE"); r) continue;
      out.frames.push_back(deferred_reconciliation_event(row.id, row.request_id, "OUTBOX_PAYLOAD_ROLLBACK_FAILED", clock));
      out.all_delivered = false;
      break;
    }

    // Named locals: g++ 12 mishandles temporaries inside a co_await expression.
    std::string command = row.effective_command();
    Json params = *payload;
    OutboxCorrelation correlation{row.id, row.request_id};
    const bool optimistic = has_optimistic_entry(row.kind);
    auto pending = rt.sender.send_stream_command(std::move(command), std::move(params), std::move(correlation),
                                                 optimistic);
    auto sent = co_await std::move(pending);
    if (!sent) {
      nack_pending_intent(store, row, out.frames, "OUTBOX_TRANSPORT_FAILED", is_connectivity_failure(sent.error().code()));
      out.all_delivered = false;
      break;
    }
    const Json& answer = sent->answer;
    if (has_optimistic_entry(row.kind) && !is_authoritative_response(answer)) {
      nack_pending_intent(store, row, out.frames, "OUTBOX_RESPONSE_NOT_AUTHORITATIVE");
      out.all_delivered = false;
      continue;
    }
    if (is_ok_response(answer)) {
      if (row.kind == OutboxKind::alarm_response && !alarm_ack_matches(answer, *payload, row)) {
        nack_pending_intent(store, row, out.frames, "ALARM_RESPONSE_ACK_INVALID");
        append(out.frames, sent->frames);
        out.all_delivered = false;
        continue;
      }
      auto patch = take_reconciliation_patch(answer);
      if (!patch) {
        nack_pending_intent(store, row, out.frames, "OUTBOX_RECONCILIATION_PATCH_INVALID");
        out.all_delivered = false;
        continue;
      }
      Result<void> settled = Result<void>{};
      if (*patch)
        settled = commit_outbox_reconciliation(store, row, **patch, std::nullopt);
      else if (row.kind == OutboxKind::ui_command)
        settled = commit_outbox_reconciliation(store, row, empty_reconciliation_patch(), std::nullopt);
      else
        settled = acknowledge_row(store, row);
      if (!settled) {
        nack_pending_intent(store, row, out.frames, "OUTBOX_RECONCILIATION_COMMIT_FAILED");
        out.all_delivered = false;
        break;
      }
      append(out.frames, sent->frames);
      continue;
    }
    const std::string code = rejection_code(answer);
    auto patch = take_reconciliation_patch(answer);
    if (!patch) {
      nack_pending_intent(store, row, out.frames, "OUTBOX_REJECTION_PATCH_INVALID");
      out.all_delivered = false;
      continue;
    }
    auto rolled = *patch ? commit_outbox_reconciliation(store, row, **patch, code)
                         : roll_back_outbox_intent(store, row, code);
    if (!rolled) {
      nack_pending_intent(store, row, out.frames, "OUTBOX_ROLLBACK_COMMIT_FAILED");
      out.all_delivered = false;
      break;
    }
    append(out.frames, sent->frames);
  }
  co_return out;
}

// --- logout purge and delivery epoch ---------------------------------------------------

namespace {
constexpr std::string_view kEpochSchema = "quorvel.runtime.remote_delivery_epoch";
constexpr FieldSpec kEpochFields[] = {
    {"schema", FieldKind::string, true},
    {"version", FieldKind::u8, true},
    {"epoch", FieldKind::u64, true},
    {"updated_at", FieldKind::i64, true},
};
constexpr RecordSpec kEpochSpec{.fields = kEpochFields, .allow_positional = true};

constexpr FieldSpec kMarkerFields[] = {
    {"version", FieldKind::u8, true},     {"complete", FieldKind::boolean, true}, {"last_created_at", FieldKind::i64},
    {"last_id", FieldKind::string},       {"updated_at", FieldKind::i64, true},
};
constexpr RecordSpec kMarkerSpec{.fields = kMarkerFields, .allow_positional = true};

Result<std::optional<Bytes>> local_value(Connection& c, std::string_view key) {
  auto st = Statement::prepare(c, "SELECT encrypted_value FROM local_state WHERE key = ?1");
  if (!st) return std::move(st).error();
  if (auto r = st->bind_text(1, key); !r) return std::move(r).error();
  auto row = st->step();
  if (!row) return std::move(row).error();
  if (!*row) return std::optional<Bytes>{};
  return std::optional<Bytes>(st->column_blob(0));
}

Result<void> exec_code(Connection& c, std::string_view sql, std::string_view code) {
  if (auto r = c.exec(sql); !r) return fail(code, r.error().text);
  return {};
}
}  // namespace

Result<void> check_remote_delivery_epoch(std::uint64_t epoch) {
  if (epoch > kEpochMax) return fail("REMOTE_DELIVERY_EPOCH_INVALID");
  return {};
}

Result<void> store_remote_delivery_epoch(Connection& c, const SecretBytes& mk, std::uint64_t epoch, const Clock& clock) {
  if (auto r = check_remote_delivery_epoch(epoch); !r) return r;
  Json rec = Json::object();
  rec["epoch"] = epoch;
  rec["schema"] = kEpochSchema;
  rec["updated_at"] = clock.now_ms();
  rec["version"] = 1;
  if (auto r = store::upsert_local_state(c, mk, kEpochKey, rec, false, clock); !r)
    return fail("REMOTE_DELIVERY_EPOCH_WRITE_FAILED", r.error().text);
  return {};
}

Result<std::uint64_t> load_remote_delivery_epoch(Connection& c, const SecretBytes& mk, const Clock& clock) {
  auto blob = local_value(c, kEpochKey);
  if (!blob) return fail("REMOTE_DELIVERY_EPOCH_QUERY_FAILED", blob.error().text);
  if (*blob) {
    auto value = decrypt_row_blob(mk.view(), **blob);
    if (value) {
      auto rec = read_record_tree(*value, kEpochSpec);
      if (rec && rec->get<std::string_view>("schema") == kEpochSchema && rec->get<std::uint8_t>("version") == 1 &&
          check_remote_delivery_epoch(rec->get<std::uint64_t>("epoch")) && rec->get<std::int64_t>("updated_at") >= 0)
        return rec->get<std::uint64_t>("epoch");
    }
    // A damaged record must not block every purge and start-up for good.
    std::cerr << "REMOTE_DELIVERY_EPOCH_INVALID: registo substituido pela epoca 0\n";
  }
  if (auto r = store_remote_delivery_epoch(c, mk, 0, clock); !r) return std::move(r).error();
  return std::uint64_t{0};
}

Result<std::uint64_t> purge_on_logout(Connection& c, const SecretBytes& mk, const Clock& clock) {
  auto epoch = load_remote_delivery_epoch(c, mk, clock);
  if (!epoch) return std::move(epoch).error();
  if (*epoch >= kEpochMax) return fail("REMOTE_DELIVERY_EPOCH_EXHAUSTED");
  if (auto r = exec_code(c, "DELETE FROM pending_intents", "LOGOUT_PENDING_PURGE_FAILED"); !r) return std::move(r).error();
  if (auto r = exec_code(c, "DELETE FROM reconciliation_events", "LOGOUT_RECONCILIATION_PURGE_FAILED"); !r)
    return std::move(r).error();
  if (auto r = exec_code(c, "DELETE FROM local_state", "LOGOUT_LOCAL_STATE_PURGE_FAILED"); !r)
    return std::move(r).error();
  if (auto r = store_remote_delivery_epoch(c, mk, *epoch + 1, clock); !r) return std::move(r).error();
  QueuedEventBackfillMarker done{1, true, std::nullopt, std::nullopt, clock.now_ms()};
  if (auto r = store_backfill_marker(c, mk, done, clock); !r) return std::move(r).error();
  return *epoch + 1;
}

// --- backfill ------------------------------------------------------------------------------

Result<void> validate_backfill_marker(const QueuedEventBackfillMarker& m) {
  const bool position_ok = (!m.last_created_at && !m.last_id) ||
                           (m.last_created_at && m.last_id && *m.last_created_at >= 0 &&
                            is_valid_record_id(std::optional<std::string_view>(*m.last_id)));
  if (m.version != 1 || m.updated_at < 0 || !position_ok) return fail("OUTBOX_BACKFILL_MARKER_INVALID");
  return {};
}

Result<void> store_backfill_marker(Connection& c, const SecretBytes& mk, const QueuedEventBackfillMarker& m,
                                   const Clock& clock) {
  if (auto r = validate_backfill_marker(m); !r) return r;
  Json j = Json::object();
  j["complete"] = m.complete;
  j["last_created_at"] = m.last_created_at ? Json(*m.last_created_at) : Json(nullptr);
  j["last_id"] = m.last_id ? Json(*m.last_id) : Json(nullptr);
  j["updated_at"] = m.updated_at;
  j["version"] = m.version;
  return store::upsert_local_state(c, mk, kBackfillKey, j, false, clock);
}

Result<std::optional<QueuedEventBackfillMarker>> load_backfill_marker(Connection& c, const SecretBytes& mk) {
  auto blob = local_value(c, kBackfillKey);
  if (!blob) return fail("OUTBOX_BACKFILL_MARKER_QUERY_FAILED", blob.error().text);
  if (!*blob) return std::optional<QueuedEventBackfillMarker>{};
  auto value = decrypt_row_blob(mk.view(), **blob);
  if (!value) return std::move(value).error();
  auto rec = read_record_tree(*value, kMarkerSpec);
  if (!rec) return fail("OUTBOX_BACKFILL_MARKER_INVALID");
  QueuedEventBackfillMarker m{rec->get<std::uint8_t>("version"), rec->get<bool>("complete"),
                              rec->find<std::int64_t>("last_created_at"), rec->find<std::string>("last_id"),
                              rec->get<std::int64_t>("updated_at")};
  if (auto r = validate_backfill_marker(m); !r) return std::move(r).error();
  return std::optional<QueuedEventBackfillMarker>(std::move(m));
}

Result<std::size_t> backfill_queued_events(Connection& c, const SecretBytes& mk, const Clock& clock) {
  auto loaded = load_backfill_marker(c, mk);
  if (!loaded && loaded.error().code() == "OUTBOX_BACKFILL_MARKER_QUERY_FAILED") return std::move(loaded).error();
  QueuedEventBackfillMarker marker{1, false, std::nullopt, std::nullopt, clock.now_ms()};
  if (!loaded)
    std::cerr << "OUTBOX_BACKFILL_MARKER_INVALID: marcador substituido (" << loaded.error().text << ")\n";
  else if (*loaded)
    marker = **loaded;
  if (marker.complete) return std::size_t{0};

  auto st = Statement::prepare(c, "SELECT " + std::string(kPendingColumns) +
                                      " FROM pending_intents WHERE created_at > ?1 OR (created_at = ?1 AND id > ?2) "
                                      "ORDER BY created_at ASC, id ASC LIMIT ?3");
  if (!st) return fail("OUTBOX_BACKFILL_QUERY_FAILED", st.error().text);
  for (auto r : {st->bind_int64(1, marker.last_created_at.value_or(std::numeric_limits<std::int64_t>::min())),
                 st->bind_text(2, marker.last_id.value_or("")), st->bind_int64(3, 513)})
    if (!r) return fail("OUTBOX_BACKFILL_QUERY_FAILED", r.error().text);
  auto count = count_reconciliation_events(c);
  if (!count) return std::move(count).error();
  // More than the table can ever hold: something else wrote it; add nothing.
  if (*count > static_cast<std::int64_t>(kReconciliationEventCap)) return fail("RECONCILIATION_EVENT_CAPACITY_INVALID");

  std::size_t stored = 0, passed = 0, read = 0;
  bool stopped = false;
  for (;;) {
    auto more = st->step();
    if (!more) return fail("OUTBOX_BACKFILL_ROW_FAILED", more.error().text);
    if (!*more) break;
    ++read;
    auto row = read_pending_intent(*st);
    if (!row || row->created_at < 0 || !is_valid_record_id(std::optional<std::string_view>(row->id))) {
      // Skipped for good: it cannot be announced, and it must not stall the
      // walk. The position moves onto it when the marker can hold it.
      std::cerr << "OUTBOX_BACKFILL_PENDING_INVALID: linha ignorada\n";
      if (st->column_type(5) == SQLITE_INTEGER && st->column_int64(5) >= 0 && st->column_type(0) == SQLITE_TEXT) {
        std::string id = st->column_text(0);
        if (is_valid_record_id(std::optional<std::string_view>(id))) {
          marker.last_created_at = st->column_int64(5);
          marker.last_id = std::move(id);
        }
      }
      ++passed;
      continue;
    }
    Json event = queued_intent_event(*row);
    const std::string event_id = event["id"].get<std::string>();
    auto found = Statement::prepare(c, "SELECT encrypted_payload FROM reconciliation_events WHERE id = ?1");
    if (!found) return fail("OUTBOX_BACKFILL_EVENT_QUERY_FAILED", found.error().text);
    if (auto b = found->bind_text(1, event_id); !b) return fail("OUTBOX_BACKFILL_EVENT_QUERY_FAILED", b.error().text);
    auto has = found->step();
    if (!has) return fail("OUTBOX_BACKFILL_EVENT_QUERY_FAILED", has.error().text);
    // A stored event under the row's id counts as announced, whatever it holds.
    if (!*has) {
      if (*count >= static_cast<std::int64_t>(kReconciliationEventCap)) {
        stopped = true;
        break;
      }
      if (auto r = store_reconciliation_event(c, mk, event, clock); !r) return std::move(r).error();
      ++*count;
      ++stored;
    }
    marker.last_created_at = row->created_at;
    marker.last_id = row->id;
    ++passed;
  }
  marker.complete = !stopped && read < 513 && passed == read;
  marker.updated_at = clock.now_ms();
  if (auto r = store_backfill_marker(c, mk, marker, clock); !r) return std::move(r).error();
  return stored;
}

void run_startup_backfill(Connection& c, const SecretBytes& mk, const Clock& clock) {
  auto r = [&]() -> Result<void> {
    auto tx = store::Transaction::begin(c);
    if (!tx) return fail("OUTBOX_BACKFILL_TRANSACTION_FAILED", tx.error().text);
    if (auto step = backfill_queued_events(c, mk, clock); !step) return std::move(step).error();
    if (auto cm = tx->commit(); !cm) return fail("OUTBOX_BACKFILL_COMMIT_FAILED", cm.error().text);
    return {};
  }();
  if (!r) std::cerr << "OUTBOX_BACKFILL_DEFERRED: " << r.error().code() << "\n";
}

Result<std::size_t> backfill_in_savepoint(Connection& c, const SecretBytes& mk, const Clock& clock) {
  if (auto r = c.exec("SAVEPOINT backfill"); !r) return fail("OUTBOX_BACKFILL_TRANSACTION_FAILED", r.error().text);
  auto step = backfill_queued_events(c, mk, clock);
  if (!step) {
    (void)c.exec("ROLLBACK TO backfill");
    (void)c.exec("RELEASE backfill");
    std::cerr << "OUTBOX_BACKFILL_DEFERRED: " << step.error().code() << "\n";
    return step;
  }
  if (auto r = c.exec("RELEASE backfill"); !r) return fail("OUTBOX_BACKFILL_COMMIT_FAILED", r.error().text);
  return step;
}

}  // namespace quorvel::outbox
