#pragma once
// Reading the service's authoritative answers, the stored events that tell
// the page how a command was settled, and the transactions that settle it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/clock.hpp"
#include "common/core/json.hpp"
#include "common/core/result.hpp"
#include "runtime/outbox/outbox_rows.hpp"
#include "runtime/store/encrypted_store.hpp"

namespace quorvel::outbox {

// --- answers ---------------------------------------------------------------------
enum class ReconciliationOp : std::uint8_t { set, remove, rollback };
std::string_view to_text(ReconciliationOp op);

struct ReconciliationChange {
  std::string key;
  ReconciliationOp op = ReconciliationOp::set;
  std::optional<Json> value;  // null reads as absent
  std::optional<std::string> reason;
};

struct ReconciliationPatch {
  std::string version;
  bool authoritative = false;
  std::vector<ReconciliationChange> changes;
};

bool is_ok_response(const Json& answer);
bool is_authoritative_response(const Json& answer);
std::string sanitize_rejection_code(std::string_view text);
std::string rejection_code(const Json& answer);
// Strict reading of a patch value (object or positional array); "RECONCILIATION_PATCH_INVALID".
Result<ReconciliationPatch> read_reconciliation_patch(const Json& value);
// none without a `reconciliation` member; else the validated patch or the first fault.
Result<std::optional<ReconciliationPatch>> take_reconciliation_patch(const Json& answer);
Result<void> validate_reconciliation_patch(const ReconciliationPatch& patch);
std::optional<Json> reconciliation_outcome(const Json& answer);
ReconciliationPatch empty_reconciliation_patch();

// --- events ----------------------------------------------------------------------
enum class PatchOutcome : std::uint8_t { confirmed, corrected, rolled_back };
std::string_view to_text(PatchOutcome o);
PatchOutcome patch_outcome(const std::vector<ReconciliationChange>& changes);

inline constexpr std::size_t kReconciliationEventCap = 512;
inline constexpr std::size_t kFrameMaxBytes = 262'144;

Json build_reconciliation_event(const ReconciliationPatch& patch, std::string_view command,
                                std::string_view request_id, std::optional<std::string_view> outbox_id,
                                PatchOutcome outcome, std::optional<std::string_view> reason,
                                const Clock& clock = system_clock());
Json queued_intent_event(const PendingIntent& row);
Json deferred_reconciliation_event(std::optional<std::string_view> outbox_id,
                                   std::optional<std::string_view> request_id, std::string_view code,
                                   const Clock& clock = system_clock());
bool is_valid_record_id(const std::optional<std::string_view>& text);
Result<void> validate_system_event(const Json& frame);
Result<std::string> reconciliation_event_id(const Json& frame);
// Inside the caller's transaction.
Result<void> store_reconciliation_event(store::Connection& c, const SecretBytes& master_key, const Json& event,
                                        const Clock& clock = system_clock());
Result<std::int64_t> count_reconciliation_events(store::Connection& c);
Result<bool> is_stored_reconciliation_event(const store::EncryptedStore& store, const Json& frame);
// A stored event that does not read, open or validate: kept out of every
// delivery, so that one damaged row never holds back the rows behind it.
struct SetAsideEvent {
  std::string id;
  std::string code;
};
struct StoredEvents {
  std::vector<Json> events;  // oldest first
  std::vector<SetAsideEvent> set_aside;
};
Result<StoredEvents> read_reconciliation_events(const store::EncryptedStore& store);
// The events that read; the rows set aside are logged by id, once each.
Result<std::vector<Json>> load_reconciliation_events(const store::EncryptedStore& store);
void collect_reconciliation_events(const store::EncryptedStore& store, std::vector<Json>& frames);

// --- settlement ------------------------------------------------------------------
Result<void> commit_outbox_reconciliation(const store::EncryptedStore& store, const PendingIntent& row,
                                          const ReconciliationPatch& patch, std::optional<std::string_view> reason);
Result<void> run_reconciliation_transaction(const store::EncryptedStore& store, std::string_view command,
                                            std::string_view request_id, const ReconciliationPatch& patch);
// These run inside the caller's transaction.
Result<void> correlate_pending_intent(store::Connection& c, const SecretBytes& master_key, const PendingIntent& row);
Result<void> apply_patch_changes(store::Connection& c, const SecretBytes& master_key,
                                 const std::vector<ReconciliationChange>& changes, const Clock& clock);
Result<void> set_reconciled_state(store::Connection& c, const SecretBytes& master_key, std::string_view key,
                                  const Json& value, const Clock& clock);
Result<void> clear_pending_intent(store::Connection& c, std::string_view row_id);
Result<void> roll_back_rejected_intent(store::Connection& c, const SecretBytes& master_key, const PendingIntent& row,
                                       std::string_view reason, const Clock& clock);
// One store operation around roll_back_rejected_intent.
Result<void> roll_back_outbox_intent(const store::EncryptedStore& store, const PendingIntent& row,
                                     std::string_view reason);

}  // namespace quorvel::outbox
