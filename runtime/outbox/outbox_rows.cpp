#include "runtime/outbox/outbox_rows.hpp"

#include <sqlite3.h>

#include "common/core/encoding.hpp"
#include "common/core/random.hpp"
#include "common/core/text.hpp"
#include "runtime/store/encrypted_store.hpp"

static_assert(SQLITE_VERSION_NUMBER >= 3024000, "UPSERT needs SQLite 3.24 or later");

namespace quorvel::outbox {
namespace {

constexpr std::string_view kKinds[] = {"ui_command", "runtime_event", "ostwick_telemetry", "alarm_response",
                                       "screenshot_event"};

Error column_error(int col, std::string_view what) {
  return fail("column " + std::to_string(col) + " conversion failed", what);
}

}  // namespace

std::string_view to_text(OutboxKind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

Result<OutboxKind> parse_outbox_kind(std::string_view text) {
  for (std::size_t i = 0; i < std::size(kKinds); ++i)
    if (kKinds[i] == text) return static_cast<OutboxKind>(i);
  return fail("INVALID_OUTBOX_KIND");
}

OutboxKind outbox_kind_of(std::string_view command) {
  if (command == "put:metric/client") return OutboxKind::ostwick_telemetry;
  if (command == "put:alarm/response") return OutboxKind::alarm_response;
  if (command == "put:screenshot/event") return OutboxKind::screenshot_event;
  if (command.size() >= 6 && command.substr(command.size() - 6) == "/event") return OutboxKind::runtime_event;
  return OutboxKind::ui_command;
}

std::string_view priority_of(OutboxKind kind) {
  switch (kind) {
    case OutboxKind::ostwick_telemetry: return "ostwick";
    case OutboxKind::alarm_response: return "high";
    default: return "normal";
  }
}

bool has_optimistic_entry(OutboxKind k) { return k == OutboxKind::ui_command || k == OutboxKind::alarm_response; }
bool spends_send_token(OutboxKind k) { return !has_optimistic_entry(k); }

Result<EarliestRetry> earliest_retry_rows(store::Connection& c, std::int64_t now) {
  // The kind list follows spends_send_token, so the query cannot drift from it.
  std::string answers;
  for (std::size_t i = 0; i < std::size(kKinds); ++i) {
    if (spends_send_token(static_cast<OutboxKind>(i))) continue;
    if (!answers.empty()) answers += ", ";
    answers += "'" + std::string(kKinds[i]) + "'";
  }
  const std::string sql = "SELECT MIN(CASE WHEN kind IN (" + answers + ") THEN next_retry_at END), "
                          "MIN(CASE WHEN kind NOT IN (" + answers + ") THEN next_retry_at END) "
                          "FROM pending_intents " + std::string(kLiveRowsWhere);
  auto st = store::Statement::prepare(c, sql);
  if (!st) return fail("OUTBOX_RETRY_DUE_QUERY_FAILED", st.error().text);
  if (auto b = st->bind_int64(1, now); !b) return fail("OUTBOX_RETRY_DUE_QUERY_FAILED", b.error().text);
  auto row = st->step();
  if (!row) return fail("OUTBOX_RETRY_DUE_QUERY_FAILED", row.error().text);
  EarliestRetry out;
  if (!*row) return out;
  if (st->column_type(0) != SQLITE_NULL) out.answers = st->column_int64(0);
  if (st->column_type(1) != SQLITE_NULL) out.sends = st->column_int64(1);
  return out;
}

std::string new_outbox_id(std::int64_t created_at) {
  return "outbox_" + std::to_string(created_at) + "_" + hex_encode(random_bytes(16));
}

std::string optimistic_state_key(std::string_view outbox_id) { return std::string(kOptimisticPrefix) + std::string(outbox_id); }

bool is_request_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == ':' || c == '_';
}

Result<std::string> clean_request_id(std::optional<std::string_view> text, std::string_view fallback) {
  std::string_view t = trim_white_space(text ? *text : fallback);
  if (t.empty() || t.size() > 160) return fail("OUTBOX_REQUEST_ID_INVALID");
  for (char c : t)
    if (!is_request_id_char(c)) return fail("OUTBOX_REQUEST_ID_INVALID");
  return std::string(t);
}

int changed_rows(store::Connection& c) { return sqlite3_changes(c.get()); }

Result<void> check_sqlite_library() {
  if (sqlite3_libversion_number() < 3024000)
    return fail("SQLCIPHER_UNAVAILABLE", std::string("SQLite ") + sqlite3_libversion() + " lacks UPSERT");
  return {};
}

Result<void> insert_pending_intent(store::Connection& c, const SecretBytes& mk, const PendingIntent& row,
                                   const Json& payload, const Clock& clock) {
  auto st = store::Statement::prepare(
      c, "INSERT INTO pending_intents (id, request_id, intent, command, encrypted_payload, created_at, expires_at, "
         "retry_count, priority, kind) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
  if (!st) return fail("OUTBOX_INSERT_FAILED", st.error().text);
  Result<void> binds[] = {
      st->bind_text(1, row.id),
      st->bind_text(2, row.request_id),
      st->bind_text(3, row.intent),
      row.command ? st->bind_text(4, *row.command) : st->bind_null(4),
      st->bind_blob(5, row.encrypted_payload),
      st->bind_int64(6, row.created_at),
      row.expires_at ? st->bind_int64(7, *row.expires_at) : st->bind_null(7),
      st->bind_int64(8, row.retry_count),
      st->bind_text(9, row.priority),
      st->bind_text(10, to_text(row.kind)),
  };
  for (auto& b : binds)
    if (!b) return fail("OUTBOX_INSERT_FAILED", b.error().text);
  if (auto done = st->step(); !done) return fail("OUTBOX_INSERT_FAILED", done.error().text);
  if (!has_optimistic_entry(row.kind)) return {};
  Json entry = Json::object();
  entry["command"] = row.effective_command();
  entry["outbox_id"] = row.id;
  entry["payload"] = payload;
  entry["request_id"] = row.request_id;
  return store::upsert_local_state(c, mk, optimistic_state_key(row.id), entry, true, clock);
}

Result<PendingIntent> read_pending_intent(const store::Statement& st) {
  auto text = [&](int col) -> Result<std::string> {
    if (st.column_type(col) != SQLITE_TEXT) return column_error(col, "expected text");
    return st.column_text(col);
  };
  auto integer = [&](int col) -> Result<std::int64_t> {
    if (st.column_type(col) != SQLITE_INTEGER) return column_error(col, "expected an integer");
    return st.column_int64(col);
  };
  PendingIntent row;
  auto id = text(0), request_id = text(1), intent = text(2);
  if (!id) return std::move(id).error();
  if (!request_id) return std::move(request_id).error();
  if (!intent) return std::move(intent).error();
  row.id = std::move(*id);
  row.request_id = std::move(*request_id);
  row.intent = std::move(*intent);
  if (st.column_type(3) != SQLITE_NULL) {
    auto command = text(3);
    if (!command) return std::move(command).error();
    row.command = std::move(*command);
  }
  if (st.column_type(4) != SQLITE_BLOB) return column_error(4, "expected a blob");
  row.encrypted_payload = st.column_blob(4);
  auto created = integer(5);
  if (!created) return std::move(created).error();
  row.created_at = *created;
  if (st.column_type(6) != SQLITE_NULL) {
    auto expires = integer(6);
    if (!expires) return std::move(expires).error();
    row.expires_at = *expires;
  }
  auto retry = integer(7);
  if (!retry) return std::move(retry).error();
  if (*retry < 0 || *retry > 4'294'967'295LL) return column_error(7, "retry_count out of range");
  row.retry_count = static_cast<std::uint32_t>(*retry);
  auto priority = text(8);
  if (!priority) return std::move(priority).error();
  row.priority = std::move(*priority);
  auto kind_text = text(9);
  if (!kind_text) return std::move(kind_text).error();
  auto kind = parse_outbox_kind(*kind_text);
  if (!kind) return column_error(9, "INVALID_OUTBOX_KIND");
  row.kind = *kind;
  return row;
}

Result<std::vector<PendingIntent>> collect_pending_intents(store::Statement& st, std::string_view prefix) {
  std::vector<PendingIntent> rows;
  for (;;) {
    auto more = st.step();
    if (!more) return Error(std::string(prefix) + more.error().text);
    if (!*more) return rows;
    auto row = read_pending_intent(st);
    if (!row) return Error(std::string(prefix) + row.error().text);
    rows.push_back(std::move(*row));
  }
}

Result<std::optional<PendingIntent>> collect_one_pending_intent(store::Statement& st) {
  auto more = st.step();
  if (!more) return std::move(more).error();
  if (!*more) return std::optional<PendingIntent>{};
  auto row = read_pending_intent(st);
  if (!row) return std::move(row).error();
  return std::optional<PendingIntent>(std::move(*row));
}

}  // namespace quorvel::outbox
