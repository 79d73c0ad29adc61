#include "runtime/outbox/reconciliation.hpp"

#include <iostream>
#include <limits>
#include <mutex>
#include <set>

#include "common/core/encoding.hpp"
#include "common/core/random.hpp"
#include "common/core/text.hpp"
#include "common/crypto/sealed_blob.hpp"
#include "runtime/outbox/alarm_ledger.hpp"

namespace quorvel::outbox {
namespace {

using store::Connection;
using store::Statement;

bool is_true(const Json* j) { return j && j->is_boolean() && j->get<bool>(); }

bool fits_i64(const Json& j) {
  if (j.is_number_unsigned()) return j.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX);
  return j.is_number_integer();
}

std::optional<std::string> optional_text(const Json& v, bool& ok) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) ok = false;
  return ok ? std::optional<std::string>(v.get<std::string>()) : std::nullopt;
}

std::optional<ReconciliationOp> op_named(std::string_view s) {
  if (s == "set") return ReconciliationOp::set;
  if (s == "delete") return ReconciliationOp::remove;
  if (s == "rollback") return ReconciliationOp::rollback;
  return std::nullopt;
}

// "set", or {"set": null}.
std::optional<ReconciliationOp> read_op(const Json& v) {
  if (v.is_string()) return op_named(v.get_ref<const std::string&>());
  if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) return op_named(v.begin().key());
  return std::nullopt;
}

std::optional<ReconciliationChange> read_change(const Json& v) {
  const Json *key = nullptr, *op = nullptr, *value = nullptr, *reason = nullptr;
  if (v.is_array()) {
    if (v.size() != 4) return std::nullopt;
    key = &v[0], op = &v[1], value = &v[2], reason = &v[3];
  } else if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string& k = it.key();
      if (k == "key") key = &*it;
      else if (k == "op") op = &*it;
      else if (k == "value") value = &*it;
      else if (k == "reason") reason = &*it;
      else return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  if (!key || !key->is_string() || !op) return std::nullopt;
  ReconciliationChange c;
  c.key = key->get<std::string>();
  auto parsed = read_op(*op);
  if (!parsed) return std::nullopt;
  c.op = *parsed;
  if (value && !value->is_null()) c.value = *value;
  if (reason) {
    bool ok = true;
    c.reason = optional_text(*reason, ok);
    if (!ok) return std::nullopt;
  }
  return c;
}

bool key_char(char c) { return is_request_id_char(c); }

Json change_json(const ReconciliationChange& c) {
  Json j = Json::object();
  j["key"] = c.key;
  j["op"] = to_text(c.op);
  if (c.reason) j["reason"] = sanitize_rejection_code(*c.reason);
  if (c.value) j["value"] = *c.value;
  return j;
}

Result<std::optional<Bytes>> select_blob(Connection& c, std::string_view sql, std::string_view id) {
  auto st = Statement::prepare(c, sql);
  if (!st) return std::move(st).error();
  if (auto r = st->bind_text(1, id); !r) return std::move(r).error();
  auto row = st->step();
  if (!row) return std::move(row).error();
  if (!*row) return std::optional<Bytes>{};
  return std::optional<Bytes>(st->column_blob(0));
}

}  // namespace

std::string_view to_text(ReconciliationOp op) {
  switch (op) {
    case ReconciliationOp::set: return "set";
    case ReconciliationOp::remove: return "delete";
    case ReconciliationOp::rollback: return "rollback";
  }
  return "set";
}

std::string_view to_text(PatchOutcome o) {
  switch (o) {
    case PatchOutcome::confirmed: return "confirmed";
    case PatchOutcome::corrected: return "corrected";
    case PatchOutcome::rolled_back: return "rolled_back";
  }
  return "confirmed";
}

bool is_ok_response(const Json& answer) { return is_true(json_member(answer, "ok")); }
bool is_authoritative_response(const Json& answer) { return is_true(json_member(answer, "authoritative")); }

std::string sanitize_rejection_code(std::string_view text) {
  std::string kept;
  for (char c : text) {
    if (kept.size() == 160) break;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_')
      kept.push_back(c);
  }
  return kept.empty() ? "RECONCILIATION_REJECTED" : kept;
}

std::string rejection_code(const Json& answer) {
  const Json* error = json_member(answer, "error");
  const Json* code = error ? json_member(*error, "code") : nullptr;
  return sanitize_rejection_code(code && code->is_string() ? code->get_ref<const std::string&>()
                                                          : std::string("STREAM_INTENT_REJECTED"));
}

Result<ReconciliationPatch> read_reconciliation_patch(const Json& v) {
  const Error bad = fail("RECONCILIATION_PATCH_INVALID");
  const Json *version = nullptr, *authoritative = nullptr, *changes = nullptr;
  if (v.is_array()) {
    if (v.size() != 3) return bad;
    version = &v[0], authoritative = &v[1], changes = &v[2];
  } else if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it.key() == "version") version = &*it;
      else if (it.key() == "authoritative") authoritative = &*it;
      else if (it.key() == "changes") changes = &*it;
      else return bad;
    }
  } else {
    return bad;
  }
  if (!version || !version->is_string() || !authoritative || !authoritative->is_boolean() || !changes ||
      !changes->is_array())
    return bad;
  ReconciliationPatch p;
  p.version = version->get<std::string>();
  p.authoritative = authoritative->get<bool>();
  for (const Json& c : *changes) {
    auto change = read_change(c);
    if (!change) return bad;
    p.changes.push_back(std::move(*change));
  }
  return p;
}

Result<std::optional<ReconciliationPatch>> take_reconciliation_patch(const Json& answer) {
  const Json* patch = json_member(answer, "reconciliation");
  if (!patch) return std::optional<ReconciliationPatch>{};
  if (!is_authoritative_response(answer)) return fail("RECONCILIATION_RESPONSE_NOT_AUTHORITATIVE");
  auto p = read_reconciliation_patch(*patch);
  if (!p) return std::move(p).error();
  if (auto r = validate_reconciliation_patch(*p); !r) return std::move(r).error();
  return std::optional<ReconciliationPatch>(std::move(*p));
}

Result<void> validate_reconciliation_patch(const ReconciliationPatch& p) {
  if (!p.authoritative) return fail("RECONCILIATION_PATCH_NOT_AUTHORITATIVE");
  bool version_ok = !p.version.empty() && p.version.size() <= 64 && trim_white_space(p.version) == p.version;
  for (char c : p.version)
    version_ok = version_ok && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_');
  if (!version_ok) return fail("RECONCILIATION_VERSION_INVALID");
  if (p.changes.size() > 256) return fail("RECONCILIATION_PATCH_TOO_LARGE");
  std::set<std::string> seen;
  for (const auto& c : p.changes) {
    bool key_ok = !c.key.empty() && c.key.size() <= 256;
    for (char ch : c.key) key_ok = key_ok && key_char(ch);
    // Device-owned records are written only by the runtime itself.
    if (!key_ok || c.key == "stream.session" || c.key.starts_with("reconciliation.") ||
        c.key.starts_with("runtime.internal.") || c.key.starts_with("auth."))
      return fail("RECONCILIATION_KEY_INVALID");
    if (!seen.insert(c.key).second) return fail("RECONCILIATION_DUPLICATE_KEY");
    if (c.reason && (c.reason->empty() || c.reason->size() > 160)) return fail("RECONCILIATION_REASON_INVALID");
    if (c.op == ReconciliationOp::set && !c.value) return fail("RECONCILIATION_SET_VALUE_REQUIRED");
    if (c.op == ReconciliationOp::remove && c.value) return fail("RECONCILIATION_DELETE_VALUE_FORBIDDEN");
    if (c.value) {
      auto text = write_ordered_json(*c.value);
      if (!text) return fail("RECONCILIATION_VALUE_INVALID");
      if (text->size() > kFrameMaxBytes) return fail("RECONCILIATION_VALUE_TOO_LARGE");
    }
  }
  return {};
}

std::optional<Json> reconciliation_outcome(const Json& answer) {
  const Json* status = json_member(answer, "upstream_status");
  if (!status || !status->is_number_integer()) return std::nullopt;
  if (!status->is_number_unsigned() && status->get<std::int64_t>() < 0) return std::nullopt;
  const std::uint64_t code = status->get<std::uint64_t>();
  if (code < 100 || code > 599) return std::nullopt;
  const Json* error = json_member(answer, "error");
  Json out = Json::object();
  out["error"] = error && error->is_object() ? *error : Json(nullptr);
  out["status"] = code;
  return out;
}

ReconciliationPatch empty_reconciliation_patch() { return ReconciliationPatch{"runtime-v1", true, {}}; }

PatchOutcome patch_outcome(const std::vector<ReconciliationChange>& changes) {
  for (const auto& c : changes)
    if (c.op == ReconciliationOp::rollback) return PatchOutcome::rolled_back;
  return changes.empty() ? PatchOutcome::confirmed : PatchOutcome::corrected;
}

Json build_reconciliation_event(const ReconciliationPatch& patch, std::string_view command,
                                std::string_view request_id, std::optional<std::string_view> outbox_id,
                                PatchOutcome outcome, std::optional<std::string_view> reason, const Clock& clock) {
  const std::int64_t now = clock.now_ms();
  const std::string id = "reconciliation_" + std::to_string(now) + "_" + hex_encode(random_bytes(12));
  Json changes = Json::array();
  for (const auto& c : patch.changes) changes.push_back(change_json(c));
  Json data = Json::object();
  data["authoritative"] = true;
  data["changes"] = std::move(changes);
  data["command"] = std::string(command);
  data["event_id"] = id;
  if (outbox_id) data["outbox_id"] = std::string(*outbox_id);
  data["outcome"] = to_text(outcome);
  if (reason) data["reason"] = sanitize_rejection_code(*reason);
  data["request_id"] = std::string(request_id);
  data["version"] = patch.version;
  Json e = Json::object();
  e["data"] = std::move(data);
  e["event"] = "reconciliation." + std::string(to_text(outcome));
  e["id"] = id;
  e["source"] = "runtime_reconciliation";
  e["ts"] = now;
  e["type"] = "system.event";
  return e;
}

Json queued_intent_event(const PendingIntent& row) {
  Json data = Json::object();
  data["command"] = row.effective_command();
  data["durability"] = "local_outbox";
  data["expires_at"] = row.expires_at ? Json(*row.expires_at) : Json(nullptr);
  data["outbox_id"] = row.id;
  data["queued_at"] = row.created_at;
  data["request_id"] = row.request_id;
  Json e = Json::object();
  e["data"] = std::move(data);
  e["event"] = "runtime.intent.queued";
  e["id"] = "queued_" + row.id;
  e["source"] = "encrypted_outbox";
  e["ts"] = row.created_at;
  e["type"] = "system.event";
  return e;
}

Json deferred_reconciliation_event(std::optional<std::string_view> outbox_id,
                                   std::optional<std::string_view> request_id, std::string_view code,
                                   const Clock& clock) {
  Json data = Json::object();
  data["code"] = std::string(code);
  data["outbox_id"] = outbox_id ? Json(std::string(*outbox_id)) : Json(nullptr);
  data["request_id"] = request_id ? Json(std::string(*request_id)) : Json(nullptr);
  Json e = Json::object();
  e["data"] = std::move(data);
  e["event"] = "reconciliation.deferred";
  e["source"] = "runtime_reconciliation";
  e["ts"] = clock.now_ms();
  e["type"] = "system.event";
  return e;
}

bool is_valid_record_id(const std::optional<std::string_view>& text) {
  if (!text || text->empty() || text->size() > 160) return false;
  for (char c : *text)
    if (!is_request_id_char(c)) return false;
  return true;
}

Result<void> validate_system_event(const Json& f) {
  const Error bad = fail("RECONCILIATION_EVENT_INVALID");
  const Json *type = json_member(f, "type"), *id = json_member(f, "id"), *ts = json_member(f, "ts");
  if (!type || *type != "system.event") return bad;
  if (!id || !id->is_string() || id->get_ref<const std::string&>().empty() ||
      id->get_ref<const std::string&>().size() > 160)
    return bad;
  if (!ts || !fits_i64(*ts)) return bad;
  const Json *source = json_member(f, "source"), *event = json_member(f, "event");
  if (!source || !source->is_string() || !event || !event->is_string()) return bad;
  const std::string& src = source->get_ref<const std::string&>();
  const std::string& name = event->get_ref<const std::string&>();
  if (src == "runtime_reconciliation") return name.starts_with("reconciliation.") ? Result<void>{} : bad;
  if (src != "encrypted_outbox" || name != "runtime.intent.queued") return bad;
  const Json* data = json_member(f, "data");
  if (!data || !data->is_object() || data->size() != 6) return bad;
  auto text_member = [&](std::string_view n) -> std::optional<std::string_view> {
    const Json* m = json_member(*data, n);
    if (!m || !m->is_string()) return std::nullopt;
    return std::string_view(m->get_ref<const std::string&>());
  };
  if (!is_valid_record_id(text_member("outbox_id")) || !is_valid_record_id(text_member("request_id"))) return bad;
  auto command = text_member("command");
  if (!command || command->empty() || command->size() > 160) return bad;
  const Json* queued = json_member(*data, "queued_at");
  if (!queued || !fits_i64(*queued)) return bad;
  const Json* expires = json_member(*data, "expires_at");
  if (!expires || !(expires->is_null() || fits_i64(*expires))) return bad;
  if (text_member("durability") != std::optional<std::string_view>("local_outbox")) return bad;
  return {};
}

Result<std::string> reconciliation_event_id(const Json& frame) {
  auto text = write_ordered_json(frame);
  if (!text) return fail("RECONCILIATION_EVENT_INVALID");
  if (text->size() > kFrameMaxBytes) return fail("RECONCILIATION_EVENT_TOO_LARGE");
  if (auto r = validate_system_event(frame); !r) return std::move(r).error();
  const Json* id = json_member(frame, "id");
  if (!id || !id->is_string()) return fail("RECONCILIATION_EVENT_ID_REQUIRED");
  return id->get<std::string>();
}

Result<std::int64_t> count_reconciliation_events(Connection& c) {
  auto st = Statement::prepare(c, "SELECT count(*) FROM reconciliation_events");
  if (!st) return fail("RECONCILIATION_EVENT_COUNT_FAILED", st.error().text);
  auto row = st->step();
  if (!row || !*row) return fail("RECONCILIATION_EVENT_COUNT_FAILED", row ? "no row" : row.error().text);
  return st->column_int64(0);
}

Result<void> store_reconciliation_event(Connection& c, const SecretBytes& mk, const Json& event, const Clock& clock) {
  if (!validate_system_event(event)) return fail("RECONCILIATION_EVENT_INVALID");
  const Json* id = json_member(event, "id");
  if (!id || !id->is_string()) return fail("RECONCILIATION_EVENT_ID_REQUIRED");
  auto count = count_reconciliation_events(c);
  if (!count) return std::move(count).error();
  if (*count >= static_cast<std::int64_t>(kReconciliationEventCap)) return fail("RECONCILIATION_EVENT_CAPACITY_EXCEEDED");
  auto sealed = encrypt_row_blob(mk.view(), event);
  if (!sealed) return std::move(sealed).error();
  auto st = Statement::prepare(c, "INSERT INTO reconciliation_events (id, encrypted_payload, created_at) VALUES (?1, ?2, ?3)");
  if (!st) return fail("RECONCILIATION_EVENT_INSERT_FAILED", st.error().text);
  for (auto r : {st->bind_text(1, id->get_ref<const std::string&>()), st->bind_blob(2, *sealed),
                 st->bind_int64(3, clock.now_ms())})
    if (!r) return fail("RECONCILIATION_EVENT_INSERT_FAILED", r.error().text);
  if (auto r = st->step(); !r) return fail("RECONCILIATION_EVENT_INSERT_FAILED", r.error().text);
  return {};
}

Result<bool> is_stored_reconciliation_event(const store::EncryptedStore& store, const Json& frame) {
  auto id = reconciliation_event_id(frame);
  if (!id) return false;
  return store::run_store_operation(store, [&](Connection& c, const SecretBytes& mk) -> Result<bool> {
    auto blob = select_blob(c, "SELECT encrypted_payload FROM reconciliation_events WHERE id = ?1", *id);
    if (!blob) return fail("RECONCILIATION_EVENT_QUERY_FAILED", blob.error().text);
    if (!*blob) return false;
    auto stored = decrypt_row_blob(mk.view(), **blob);
    if (!stored) return std::move(stored).error();
    if (!validate_system_event(*stored)) return fail("RECONCILIATION_EVENT_INVALID");
    return json_equal(*stored, frame);
  });
}

Result<StoredEvents> read_reconciliation_events(const store::EncryptedStore& store) {
  return store::run_store_operation(store, [&](Connection& c, const SecretBytes& mk) -> Result<StoredEvents> {
    auto st = Statement::prepare(
        c, "SELECT id, encrypted_payload FROM reconciliation_events ORDER BY created_at ASC, id ASC");
    if (!st) return fail("RECONCILIATION_EVENT_QUERY_FAILED", st.error().text);
    StoredEvents out;
    for (;;) {
      auto row = st->step();
      if (!row) return fail("RECONCILIATION_EVENT_QUERY_FAILED", row.error().text);
      if (!*row) return out;
      auto set_aside = [&](std::string_view code) { out.set_aside.push_back({st->column_text(0), std::string(code)}); };
      if (st->column_type(1) != 4 /* SQLITE_BLOB */) {
        set_aside("RECONCILIATION_EVENT_ROW_FAILED");
        continue;
      }
      auto event = decrypt_row_blob(mk.view(), st->column_blob(1));
      if (!event) {
        set_aside(event.error().code());
        continue;
      }
      if (!validate_system_event(*event)) {
        set_aside("RECONCILIATION_EVENT_INVALID");
        continue;
      }
      out.events.push_back(std::move(*event));
    }
  });
}

namespace {

// Each set-aside row is logged once a process, not at every exchange that reads the table.
void log_set_aside(const std::vector<SetAsideEvent>& rows) {
  static std::mutex m;
  static std::set<std::string> logged;
  std::lock_guard l(m);
  for (const auto& r : rows) {
    if (logged.size() >= kReconciliationEventCap || !logged.insert(r.id).second) continue;
    std::cerr << "RECONCILIATION_EVENT_SET_ASIDE: " << (is_valid_record_id(r.id) ? r.id : "(id out of form)") << " (" << r.code << "), " << rows.size()
              << " set aside\n";
  }
}

}  // namespace

Result<std::vector<Json>> load_reconciliation_events(const store::EncryptedStore& store) {
  auto read = read_reconciliation_events(store);
  if (!read) return std::move(read).error();
  log_set_aside(read->set_aside);
  return std::move(read->events);
}

void collect_reconciliation_events(const store::EncryptedStore& store, std::vector<Json>& frames) {
  auto events = load_reconciliation_events(store);
  if (!events) {
    frames.push_back(deferred_reconciliation_event(std::nullopt, std::nullopt, "RECONCILIATION_EVENT_QUERY_FAILED",
                                                   store.clock()));
    return;
  }
  for (auto& e : *events) frames.push_back(std::move(e));
}

// --- settlement ------------------------------------------------------------------

Result<void> correlate_pending_intent(Connection& c, const SecretBytes& mk, const PendingIntent& row) {
  auto st = Statement::prepare(c, "SELECT request_id, COALESCE(command, intent) FROM pending_intents WHERE id = ?1");
  if (!st) return fail("OUTBOX_CORRELATION_QUERY_FAILED", st.error().text);
  if (auto r = st->bind_text(1, row.id); !r) return fail("OUTBOX_CORRELATION_QUERY_FAILED", r.error().text);
  auto found = st->step();
  if (!found) return fail("OUTBOX_CORRELATION_QUERY_FAILED", found.error().text);
  if (!*found) return fail("OUTBOX_PENDING_INTENT_MISSING");
  if (st->column_text(0) != row.request_id || st->column_text(1) != row.effective_command())
    return fail("RECONCILIATION_CORRELATION_MISMATCH");
  if (!has_optimistic_entry(row.kind)) return {};
  auto entry = Statement::prepare(c, "SELECT encrypted_value, optimistic FROM local_state WHERE key = ?1");
  if (!entry) return fail("OUTBOX_CORRELATION_STATE_QUERY_FAILED", entry.error().text);
  if (auto r = entry->bind_text(1, optimistic_state_key(row.id)); !r)
    return fail("OUTBOX_CORRELATION_STATE_QUERY_FAILED", r.error().text);
  auto has = entry->step();
  if (!has) return fail("OUTBOX_CORRELATION_STATE_QUERY_FAILED", has.error().text);
  if (!*has) return {};
  auto value = decrypt_row_blob(mk.view(), entry->column_blob(0));
  if (!value) return fail("RECONCILIATION_OPTIMISTIC_STATE_INVALID");
  auto text_is = [&](std::string_view name, std::string_view want) {
    const Json* m = json_member(*value, name);
    return m && m->is_string() && m->get_ref<const std::string&>() == want;
  };
  if (entry->column_int64(1) != 1 || !text_is("outbox_id", row.id) || !text_is("request_id", row.request_id) ||
      !text_is("command", row.effective_command()))
    return fail("RECONCILIATION_CORRELATION_MISMATCH");
  return {};
}

Result<void> set_reconciled_state(Connection& c, const SecretBytes& mk, std::string_view key, const Json& value,
                                  const Clock& clock) {
  if (auto r = store::upsert_local_state(c, mk, key, value, false, clock); !r)
    return fail("RECONCILIATION_SET_FAILED", r.error().text);
  return {};
}

Result<void> apply_patch_changes(Connection& c, const SecretBytes& mk, const std::vector<ReconciliationChange>& changes,
                                 const Clock& clock) {
  for (const auto& ch : changes) {
    if (ch.value && ch.op != ReconciliationOp::remove) {
      if (auto r = set_reconciled_state(c, mk, ch.key, *ch.value, clock); !r) return r;
      continue;
    }
    if (ch.op == ReconciliationOp::set) return fail("RECONCILIATION_SET_VALUE_REQUIRED");
    auto gone = store::delete_local_state(c, ch.key);
    if (!gone)
      return fail(ch.op == ReconciliationOp::remove ? "RECONCILIATION_DELETE_FAILED" : "RECONCILIATION_ROLLBACK_FAILED",
                  gone.error().text);
  }
  return {};
}

Result<void> clear_pending_intent(Connection& c, std::string_view row_id) {
  if (auto r = store::delete_local_state(c, optimistic_state_key(row_id)); !r)
    return fail("OUTBOX_OPTIMISTIC_STATE_CLEAR_FAILED", r.error().text);
  auto st = Statement::prepare(c, "DELETE FROM pending_intents WHERE id = ?1");
  if (!st) return fail("OUTBOX_DELETE_FAILED", st.error().text);
  if (auto r = st->bind_text(1, row_id); !r) return fail("OUTBOX_DELETE_FAILED", r.error().text);
  if (auto r = st->step(); !r) return fail("OUTBOX_DELETE_FAILED", r.error().text);
  if (changed_rows(c) != 1) return fail("OUTBOX_PENDING_INTENT_MISSING");
  return {};
}

Result<void> commit_outbox_reconciliation(const store::EncryptedStore& store, const PendingIntent& row,
                                          const ReconciliationPatch& patch, std::optional<std::string_view> reason) {
  if (auto r = validate_reconciliation_patch(patch); !r) return r;
  return store::run_store_operation(store, [&](Connection& c, const SecretBytes& mk) -> Result<void> {
    auto tx = store::Transaction::begin(c);
    if (!tx) return fail("RECONCILIATION_TRANSACTION_FAILED", tx.error().text);
    if (auto r = validate_reconciliation_patch(patch); !r) return r;
    if (auto r = correlate_pending_intent(c, mk, row); !r) return r;
    const PatchOutcome outcome = patch_outcome(patch.changes);
    if (row.kind == OutboxKind::alarm_response)
      if (auto r = settle_alarm_response_ledger(c, mk, row, to_text(outcome), store.clock()); !r) return r;
    Json event = build_reconciliation_event(patch, row.effective_command(), row.request_id, row.id, outcome, reason,
                                            store.clock());
    if (auto r = apply_patch_changes(c, mk, patch.changes, store.clock()); !r) return r;
    if (auto r = store_reconciliation_event(c, mk, event, store.clock()); !r) return r;
    if (auto r = clear_pending_intent(c, row.id); !r) return r;
    if (auto r = tx->commit(); !r) return fail("RECONCILIATION_COMMIT_FAILED", r.error().text);
    return {};
  });
}

Result<void> run_reconciliation_transaction(const store::EncryptedStore& store, std::string_view command,
                                            std::string_view request_id, const ReconciliationPatch& patch) {
  if (auto r = validate_reconciliation_patch(patch); !r) return r;
  const PatchOutcome outcome = patch_outcome(patch.changes);
  Json event = build_reconciliation_event(patch, command, request_id, std::nullopt, outcome, std::nullopt,
                                          store.clock());
  return store::run_store_operation(store, [&](Connection& c, const SecretBytes& mk) -> Result<void> {
    auto tx = store::Transaction::begin(c);
    if (!tx) return fail("RECONCILIATION_TRANSACTION_FAILED", tx.error().text);
    if (auto r = apply_patch_changes(c, mk, patch.changes, store.clock()); !r) return r;
    if (auto r = store_reconciliation_event(c, mk, event, store.clock()); !r) return r;
    if (auto r = tx->commit(); !r) return fail("RECONCILIATION_COMMIT_FAILED", r.error().text);
    return {};
  });
}

Result<void> roll_back_rejected_intent(Connection& c, const SecretBytes& mk, const PendingIntent& row,
                                       std::string_view reason, const Clock& clock) {
  if (auto r = correlate_pending_intent(c, mk, row); !r) return r;
  if (!has_optimistic_entry(row.kind)) return clear_pending_intent(c, row.id);
  if (row.kind == OutboxKind::alarm_response)
    if (auto r = settle_alarm_response_ledger(c, mk, row, "rolled_back", clock); !r) return r;
  Json event = build_reconciliation_event(empty_reconciliation_patch(), row.effective_command(), row.request_id, row.id,
                                          PatchOutcome::rolled_back, reason, clock);
  if (auto r = store_reconciliation_event(c, mk, event, clock); !r) return r;
  return clear_pending_intent(c, row.id);
}

Result<void> roll_back_outbox_intent(const store::EncryptedStore& store, const PendingIntent& row,
                                     std::string_view reason) {
  return store::run_store_operation(store, [&](Connection& c, const SecretBytes& mk) -> Result<void> {
    auto tx = store::Transaction::begin(c);
    if (!tx) return fail("OUTBOX_ROLLBACK_TRANSACTION_FAILED", tx.error().text);
    if (auto r = roll_back_rejected_intent(c, mk, row, reason, store.clock()); !r) return r;
    if (auto r = tx->commit(); !r) return fail("OUTBOX_ROLLBACK_COMMIT_FAILED", r.error().text);
    return {};
  });
}

}  // namespace quorvel::outbox
