#pragma once
// Rows of `pending_intents`: one "put:" command the runtime has promised to
// deliver, with its kind, priority, expiry and optimistic local-state entry.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/bytes.hpp"
#include "common/core/clock.hpp"
#include "common/core/json.hpp"
#include "common/core/result.hpp"
#include "common/core/secret_bytes.hpp"
#include "runtime/store/database.hpp"

namespace quorvel::outbox {

enum class OutboxKind : std::uint8_t {
  ui_command = 0,
  runtime_event = 1,
  ostwick_telemetry = 2,
  alarm_response = 3,
  screenshot_event = 4,
};

std::string_view to_text(OutboxKind kind);
Result<OutboxKind> parse_outbox_kind(std::string_view text);  // "INVALID_OUTBOX_KIND"
OutboxKind outbox_kind_of(std::string_view command);
std::string_view priority_of(OutboxKind kind);
bool has_optimistic_entry(OutboxKind kind);  // ui_command and alarm_response
bool spends_send_token(OutboxKind kind);     // runtime_event, ostwick_telemetry, screenshot_event

inline constexpr std::int64_t kOutboxLifetimeMs = 300'000;
inline constexpr std::string_view kOptimisticPrefix = "runtime.internal.optimistic:";

struct PendingIntent {
  std::string id;
  std::string request_id;
  std::string intent;
  std::optional<std::string> command;
  Bytes encrypted_payload;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> expires_at;
  std::uint32_t retry_count = 0;
  std::string priority;
  OutboxKind kind = OutboxKind::ui_command;

  const std::string& effective_command() const { return command ? *command : intent; }
};

// The ten columns, in the order read_pending_intent expects them.
inline constexpr std::string_view kPendingColumns =
    "id, request_id, intent, command, encrypted_payload, created_at, expires_at, retry_count, priority, kind";

// The rows a drain may still send at ?1: not expired, not quarantined.
inline constexpr std::string_view kLiveRowsWhere = "WHERE (expires_at IS NULL OR expires_at > ?1) AND quarantined = 0";

// The earliest next_retry_at among live rows, apart for the kinds that spend a
// send token and those that do not; "OUTBOX_RETRY_DUE_QUERY_FAILED" on failure.
struct EarliestRetry {
  std::optional<std::int64_t> answers;  // kinds with an optimistic entry
  std::optional<std::int64_t> sends;    // kinds that spend a send token
};
Result<EarliestRetry> earliest_retry_rows(store::Connection& c, std::int64_t now);

// "outbox_<created_at>_<32 lower hex>".
std::string new_outbox_id(std::int64_t created_at);
std::string optimistic_state_key(std::string_view outbox_id);
// Trimmed (Unicode White_Space) text or fallback: 1 to 160 of A-Z a-z 0-9 - . : _,
// else "OUTBOX_REQUEST_ID_INVALID".
Result<std::string> clean_request_id(std::optional<std::string_view> text, std::string_view fallback);
bool is_request_id_char(char c);

// Inside the caller's transaction: the row and, for ui_command and
// alarm_response, its optimistic entry.
Result<void> insert_pending_intent(store::Connection& c, const SecretBytes& master_key, const PendingIntent& row,
                                   const Json& payload, const Clock& clock = system_clock());
// The current row of a statement whose first ten columns are kPendingColumns.
Result<PendingIntent> read_pending_intent(const store::Statement& st);
// Every row of a prepared ten-column query; the first failure answers prefix + its text.
Result<std::vector<PendingIntent>> collect_pending_intents(store::Statement& st, std::string_view prefix);
// A single optional row.
Result<std::optional<PendingIntent>> collect_one_pending_intent(store::Statement& st);

// The linked SQLite must know UPSERT (3.24 or later); checked once at start.
Result<void> check_sqlite_library();

// Rows changed by the last statement on the connection.
int changed_rows(store::Connection& c);

}  // namespace quorvel::outbox
