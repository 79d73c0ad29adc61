#pragma once
// Emission debts: the durable record of one frame the runtime owes its page,
// kept sealed in `local_state` until the page acknowledges that very frame.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/clock.hpp"
#include "common/core/json.hpp"
#include "common/core/result.hpp"
#include "common/core/secret_bytes.hpp"
#include "runtime/store/database.hpp"
#include "runtime/store/encrypted_store.hpp"

namespace quorvel::stream {

inline constexpr std::string_view kStreamFrameEvent = "quorvel://stream-frame";
inline constexpr std::string_view kEmissionDebtPrefix = "runtime.internal.emission_debt:";
inline constexpr std::size_t kEmissionDebtCapacity = 256;
inline constexpr std::uint32_t kEmissionDebtMaxAttempts = 6;
inline constexpr std::int64_t kEmissionBackoffBaseMs = 250;
inline constexpr std::size_t kEmissionPayloadMaxBytes = 262'144;

inline constexpr std::string_view kAckPending = "NATIVE_STREAM_ACK_PENDING";
inline constexpr std::string_view kUiNotReady = "NATIVE_STREAM_UI_NOT_READY";
inline constexpr std::string_view kLocalEmitFailed = "NATIVE_STREAM_LOCAL_EMIT_FAILED";
inline constexpr std::string_view kEmitFailed = "NATIVE_STREAM_EMIT_FAILED";
inline constexpr std::string_view kPipeDeferred = "BRINDLOW_NATIVE_DELIVERY_DEFERRED";

struct EmissionDebt {
  std::string delivery_key;
  std::string event_name;
  Json payload;
  std::uint32_t attempts = 1;
  std::int64_t next_retry_at = 0;
  bool quarantined = false;
  std::string error_code;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};

// Pure helpers.
Result<std::string> derive_emission_key(std::string_view event_name, const Json& payload);
std::string emission_debt_key(std::string_view delivery_key);
bool is_hex_digest(std::string_view text);
bool is_never_quarantined_code(std::string_view code);
Result<std::string> check_emission_event_name(std::string_view name);
Result<std::string> check_emission_error_code(std::string_view code);
Result<void> check_emission_debt(const EmissionDebt& debt);
Result<EmissionDebt> advance_emission_debt(EmissionDebt debt, std::string_view code, std::int64_t now);
// A fresh debt for a frame (attempts 1, due 250 ms later).
Result<EmissionDebt> new_emission_debt(const Json& frame, std::string_view code, std::int64_t now);

Json emission_debt_to_json(const EmissionDebt& debt);
Result<EmissionDebt> emission_debt_from_json(const Json& value);  // "EMISSION_DEBT_INVALID"

// Equality of frames as the page hands them back through JavaScript: numbers
// compare by their double value, everything else as json_equal does.
bool json_equal_by_number_value(const Json& a, const Json& b);

// Inside a caller's transaction.
Result<void> write_emission_debt(store::Connection& c, const SecretBytes& master_key, const EmissionDebt& debt);
Result<std::optional<EmissionDebt>> load_emission_debt(store::Connection& c, const SecretBytes& master_key,
                                                       std::string_view delivery_key);

// A damaged row found by a full load: its key, and why it was refused.
struct DamagedDebtRow {
  std::string key;
  std::string code;
};
struct LoadedDebts {
  std::vector<EmissionDebt> debts;  // replay order
  std::vector<DamagedDebtRow> damaged;
};
// Reads every debt of the stream-frame event inside the caller's transaction.
// Rows that do not open, read, validate or correlate are listed apart
// instead of failing the whole read.
Result<LoadedDebts> read_emission_debts(store::Connection& c, const SecretBytes& master_key);

// Each in a store operation and transaction of its own.
struct RecordedDebt {
  std::optional<EmissionDebt> debt;  // none when the store was full of live debts
  bool capacity_exceeded = false;    // the frame went without a debt
};
// At the cap, the oldest quarantined debt makes room; when none is
// quarantined the answer carries no debt and `capacity_exceeded`.
Result<RecordedDebt> record_emission_debt_at(const store::EncryptedStore& store, const Json& payload,
                                             std::string_view code, const Clock& clock);
// The strict form: a full store is the error "EMISSION_DEBT_CAPACITY_EXCEEDED".
Result<EmissionDebt> record_emission_debt(const store::EncryptedStore& store, const Json& payload,
                                          std::string_view code, const Clock& clock = system_clock());
Result<EmissionDebt> reschedule_emission_debt(const store::EncryptedStore& store, std::string_view delivery_key,
                                              std::string_view code, const Clock& clock = system_clock());
// Skips damaged rows (they are reported in `damaged`, and logged).
Result<LoadedDebts> load_emission_debts_report(const store::EncryptedStore& store);
Result<std::vector<EmissionDebt>> load_emission_debts(const store::EncryptedStore& store);
// The writes of one replay pass, in one store operation and transaction:
// the damaged rows are deleted (a failure there is logged and undone on its
// own), then each listed debt is advanced from its stored state with its
// code. The answer holds the advanced debts in the order given.
struct DebtUpdate {
  std::string delivery_key;
  std::string code;
};
Result<std::vector<EmissionDebt>> apply_replay_writes(const store::EncryptedStore& store,
                                                      const std::vector<DamagedDebtRow>& damaged,
                                                      const std::vector<DebtUpdate>& updates,
                                                      const Clock& clock = system_clock());
// Deletes the listed damaged rows in one transaction.
Result<void> delete_damaged_debts(const store::EncryptedStore& store, const std::vector<DamagedDebtRow>& rows);

}  // namespace quorvel::stream
