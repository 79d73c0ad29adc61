#pragma once
// The record of one alarm answer, kept in local_state until logout, so that a
// repeated answer gets the receipt of the first one.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/core/clock.hpp"
#include "common/core/json.hpp"
#include "common/core/result.hpp"
#include "runtime/outbox/outbox_rows.hpp"

namespace quorvel::outbox {

struct AlarmResponseLedger {
  std::string action_id;
  std::string request_id;
  std::string section;
  std::string outbox_id;
  std::string status;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::uint32_t retry_count = 0;
  bool operator==(const AlarmResponseLedger&) const = default;
};

struct AlarmResponseTarget {
  std::string action_id;
  std::string section;
};

struct AlarmResponseReceipt {
  std::optional<std::int64_t> expires_at;
  std::string outbox_id;
  std::string request_id;
  std::string status;
  std::uint32_t retry_count = 0;
  bool duplicate = false;
};

std::string alarm_response_ledger_key(std::string_view action_id);
Json alarm_ledger_json(const AlarmResponseLedger& ledger);
Result<AlarmResponseTarget> read_alarm_response_target(const Json& payload);
Result<void> check_alarm_response_idempotency(const PendingIntent& row, const SecretBytes& master_key,
                                              std::string_view action_id, std::string_view section);
Result<void> validate_alarm_response_ledger(const AlarmResponseLedger& ledger);
Result<std::optional<AlarmResponseLedger>> load_alarm_response_ledger(store::Connection& c, const SecretBytes& mk,
                                                                      std::string_view action_id);
Result<void> insert_alarm_response_ledger(store::Connection& c, const SecretBytes& mk,
                                          const AlarmResponseLedger& ledger);
Result<void> settle_alarm_response_ledger(store::Connection& c, const SecretBytes& mk, const PendingIntent& row,
                                          std::string_view status, const Clock& clock = system_clock());
Result<AlarmResponseReceipt> alarm_response_receipt(const AlarmResponseLedger& ledger,
                                                    const std::optional<PendingIntent>& row, bool duplicate,
                                                    const SecretBytes& mk);

}  // namespace quorvel::outbox
