#include "runtime/outbox/alarm_ledger.hpp"

#include "common/core/json_record.hpp"
#include "common/core/text.hpp"
#include "common/crypto/sealed_blob.hpp"
#include "runtime/store/encrypted_store.hpp"

namespace quorvel::outbox {
namespace {

using store::Connection;
using store::Statement;

constexpr std::string_view kSections[] = {"si", "ps", "ga", "om"};
constexpr std::string_view kStatuses[] = {"pending", "confirmed", "corrected", "rolled_back"};

constexpr FieldSpec kLedgerFields[] = {
    {"action_id", FieldKind::string, true}, {"request_id", FieldKind::string, true},
    {"section", FieldKind::string, true},   {"outbox_id", FieldKind::string, true},
    {"status", FieldKind::string, true},    {"created_at", FieldKind::i64, true},
    {"updated_at", FieldKind::i64, true},   {"retry_count", FieldKind::u32, true},
};
constexpr RecordSpec kLedgerSpec{.fields = kLedgerFields, .allow_positional = true};

template <std::size_t N>
bool one_of(const std::string_view (&set)[N], std::string_view v) {
  for (auto s : set)
    if (s == v) return true;
  return false;
}

bool clean_unchanged(std::string_view v) {
  auto r = clean_request_id(v, "");
  return r && *r == v;
}

Result<void> write_ledger(Connection& c, const SecretBytes& mk, const AlarmResponseLedger& l, bool insert) {
  if (auto r = validate_alarm_response_ledger(l); !r) return r;
  auto sealed = encrypt_row_blob(mk.view(), alarm_ledger_json(l));
  if (!sealed) return std::move(sealed).error();
  const std::string key = alarm_response_ledger_key(l.action_id);
  if (insert) {
    auto st = Statement::prepare(
        c, "INSERT INTO local_state (key, encrypted_value, updated_at, optimistic) VALUES (?1, ?2, ?3, 0)");
    if (!st) return fail("ALARM_RESPONSE_LEDGER_INSERT_FAILED", st.error().text);
    for (auto r : {st->bind_text(1, key), st->bind_blob(2, *sealed), st->bind_int64(3, l.updated_at)})
      if (!r) return fail("ALARM_RESPONSE_LEDGER_INSERT_FAILED", r.error().text);
    if (auto r = st->step(); !r) return fail("ALARM_RESPONSE_LEDGER_INSERT_FAILED", r.error().text);
    return {};
  }
  auto st = Statement::prepare(c, "UPDATE local_state SET encrypted_value = ?1, updated_at = ?2, optimistic = 0 WHERE key = ?3");
  if (!st) return fail("ALARM_RESPONSE_LEDGER_UPDATE_FAILED", st.error().text);
  for (auto r : {st->bind_blob(1, *sealed), st->bind_int64(2, l.updated_at), st->bind_text(3, key)})
    if (!r) return fail("ALARM_RESPONSE_LEDGER_UPDATE_FAILED", r.error().text);
  if (auto r = st->step(); !r) return fail("ALARM_RESPONSE_LEDGER_UPDATE_FAILED", r.error().text);
  if (changed_rows(c) != 1) return fail("ALARM_RESPONSE_LEDGER_MISSING");
  return {};
}

}  // namespace

std::string alarm_response_ledger_key(std::string_view action_id) {
  return "runtime.internal.alarm_response:" + std::string(action_id);
}

Json alarm_ledger_json(const AlarmResponseLedger& l) {
  Json j = Json::object();
  j["action_id"] = l.action_id;
  j["created_at"] = l.created_at;
  j["outbox_id"] = l.outbox_id;
  j["request_id"] = l.request_id;
  j["retry_count"] = l.retry_count;
  j["section"] = l.section;
  j["status"] = l.status;
  j["updated_at"] = l.updated_at;
  return j;
}

Result<AlarmResponseTarget> read_alarm_response_target(const Json& payload) {
  const Json* action = nullptr;
  const Json* section = nullptr;
  if (payload.is_object()) {
    if (auto it = payload.find("action_id"); it != payload.end()) action = &*it;
    if (auto it = payload.find("section"); it != payload.end()) section = &*it;
  }
  if (!action || !action->is_string()) return fail("ALARM_RESPONSE_ACTION_ID_REQUIRED");
  auto id = clean_request_id(action->get_ref<const std::string&>(), "");
  if (!id) return fail("ALARM_RESPONSE_ACTION_ID_INVALID");
  if (!section || !section->is_string()) return fail("ALARM_RESPONSE_SECTION_INVALID");
  std::string_view s = trim_white_space(section->get_ref<const std::string&>());
  if (!one_of(kSections, s)) return fail("ALARM_RESPONSE_SECTION_INVALID");
  return AlarmResponseTarget{std::move(*id), std::string(s)};
}

Result<void> check_alarm_response_idempotency(const PendingIntent& row, const SecretBytes& mk,
                                              std::string_view action_id, std::string_view section) {
  const Error conflict = fail("ALARM_RESPONSE_IDEMPOTENCY_CONFLICT");
  if (row.kind != OutboxKind::alarm_response || row.effective_command() != "put:alarm/response" ||
      row.request_id != action_id)
    return conflict;
  auto payload = decrypt_row_blob(mk.view(), row.encrypted_payload);
  if (!payload) return conflict;
  auto target = read_alarm_response_target(*payload);
  if (!target || target->action_id != action_id || target->section != section) return conflict;
  return {};
}

Result<void> validate_alarm_response_ledger(const AlarmResponseLedger& l) {
  if (!clean_unchanged(l.action_id) || !clean_unchanged(l.outbox_id) || l.request_id != l.action_id ||
      !one_of(kSections, l.section) || !one_of(kStatuses, l.status) || l.created_at < 0 || l.updated_at < l.created_at)
    return fail("ALARM_RESPONSE_LEDGER_INVALID");
  return {};
}

Result<std::optional<AlarmResponseLedger>> load_alarm_response_ledger(Connection& c, const SecretBytes& mk,
                                                                      std::string_view action_id) {
  auto st = Statement::prepare(c, "SELECT encrypted_value FROM local_state WHERE key = ?1");
  if (!st) return fail("ALARM_RESPONSE_LEDGER_QUERY_FAILED", st.error().text);
  if (auto r = st->bind_text(1, alarm_response_ledger_key(action_id)); !r)
    return fail("ALARM_RESPONSE_LEDGER_QUERY_FAILED", r.error().text);
  auto row = st->step();
  if (!row) return fail("ALARM_RESPONSE_LEDGER_QUERY_FAILED", row.error().text);
  if (!*row) return std::optional<AlarmResponseLedger>{};
  auto value = decrypt_row_blob(mk.view(), st->column_blob(0));
  if (!value) return fail("ALARM_RESPONSE_LEDGER_INVALID");
  auto rec = read_record_tree(*value, kLedgerSpec);
  if (!rec) return fail("ALARM_RESPONSE_LEDGER_INVALID");
  AlarmResponseLedger l{rec->get<std::string>("action_id"), rec->get<std::string>("request_id"),
                        rec->get<std::string>("section"),   rec->get<std::string>("outbox_id"),
                        rec->get<std::string>("status"),    rec->get<std::int64_t>("created_at"),
                        rec->get<std::int64_t>("updated_at"), rec->get<std::uint32_t>("retry_count")};
  if (auto r = validate_alarm_response_ledger(l); !r) return std::move(r).error();
  if (l.action_id != action_id) return fail("ALARM_RESPONSE_LEDGER_CORRELATION_MISMATCH");
  return std::optional<AlarmResponseLedger>(std::move(l));
}

Result<void> insert_alarm_response_ledger(Connection& c, const SecretBytes& mk, const AlarmResponseLedger& l) {
  return write_ledger(c, mk, l, true);
}

Result<void> settle_alarm_response_ledger(Connection& c, const SecretBytes& mk, const PendingIntent& row,
                                          std::string_view status, const Clock& clock) {
  auto loaded = load_alarm_response_ledger(c, mk, row.request_id);
  if (!loaded) return std::move(loaded).error();
  AlarmResponseLedger l;
  if (*loaded) {
    l = **loaded;
  } else {
    auto payload = decrypt_row_blob(mk.view(), row.encrypted_payload);
    if (!payload) return fail("ALARM_RESPONSE_LEDGER_MISSING");
    auto target = read_alarm_response_target(*payload);
    if (!target) return fail("ALARM_RESPONSE_LEDGER_MISSING");
    if (target->action_id != row.request_id) return fail("ALARM_RESPONSE_LEDGER_CORRELATION_MISMATCH");
    l = AlarmResponseLedger{target->action_id, row.request_id, target->section, row.id, "pending",
                            row.created_at,    clock.now_ms(), row.retry_count};
    if (auto r = insert_alarm_response_ledger(c, mk, l); !r) return r;
  }
  if (l.status != "pending" || l.request_id != row.request_id || l.outbox_id != row.id ||
      row.kind != OutboxKind::alarm_response || row.effective_command() != "put:alarm/response")
    return fail("ALARM_RESPONSE_LEDGER_CORRELATION_MISMATCH");
  l.status = std::string(status);
  l.updated_at = clock.now_ms();
  l.retry_count = row.retry_count;
  return write_ledger(c, mk, l, false);
}

Result<AlarmResponseReceipt> alarm_response_receipt(const AlarmResponseLedger& l, const std::optional<PendingIntent>& row,
                                                    bool duplicate, const SecretBytes& mk) {
  if (auto r = validate_alarm_response_ledger(l); !r) return std::move(r).error();
  AlarmResponseReceipt out{std::nullopt, l.outbox_id, l.request_id, l.status, l.retry_count, duplicate};
  if (l.status == "pending") {
    if (!row) return fail("ALARM_RESPONSE_LEDGER_PENDING_MISSING");
    if (row->id != l.outbox_id) return fail("ALARM_RESPONSE_LEDGER_CORRELATION_MISMATCH");
    if (auto r = check_alarm_response_idempotency(*row, mk, l.action_id, l.section); !r) return std::move(r).error();
    out.expires_at = row->expires_at;
    out.retry_count = row->retry_count;
    return out;
  }
  if (row) return fail("ALARM_RESPONSE_LEDGER_TERMINAL_PENDING");
  return out;
}

}  // namespace quorvel::outbox
