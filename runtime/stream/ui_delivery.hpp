#pragma once
// The UI delivery store: one durable record per alarm action, alarm prompt or
// watcher event owed to the user interface, keyed by kind and correlation id
// and pinned by a fingerprint of its normalised payload.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/core/clock.hpp"
#include "common/core/json.hpp"
#include "common/core/result.hpp"
#include "common/core/secret_bytes.hpp"
#include "runtime/store/database.hpp"

namespace quorvel::stream {

enum class UiDeliveryKind { ostwick, action_alarm, action_alarm_prompt };

inline constexpr std::string_view kUiDeliveryPrefix = "runtime.internal.ui_delivery:";
inline constexpr std::string_view kUiDeliveryAckPrefix = "runtime.internal.ui_delivery_ack:";
inline constexpr std::size_t kUiDeliveryCapacity = 128;

std::string_view ui_delivery_kind_name(UiDeliveryKind kind);
std::optional<UiDeliveryKind> ui_delivery_kind_from_name(std::string_view name);

// The shared value rules.
bool is_delivery_identifier(std::string_view text);
bool is_prompt_text(std::string_view text, std::size_t max_chars);

// The payload's normalised form under its kind's rules, or the first broken
// rule's code. The argument is never changed.
Result<Json> decode_ui_delivery_action(UiDeliveryKind kind, const Json& payload);

struct UiDeliveryEvent {
  std::string delivery_id;
  std::string kind;
  Json payload;
  std::string fingerprint;
  std::uint32_t attempts = 0;
  std::int64_t next_retry_at = 0;
  bool quarantined = false;
  std::optional<std::string> last_error_code;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};

struct UiDeliveryAck {
  std::string delivery_id;
  std::string kind;
  std::string fingerprint;
  std::int64_t acked_at = 0;
};

Json ui_delivery_event_to_json(const UiDeliveryEvent& e);
Result<UiDeliveryEvent> ui_delivery_event_from_json(const Json& v);  // "UI_DELIVERY_EVENT_INVALID"
Result<UiDeliveryAck> ui_delivery_ack_from_json(const Json& v);      // "UI_DELIVERY_ACK_INVALID"

std::string hex_sha256_tagged(std::string_view tag, std::string_view text);
bool is_ui_delivery_id(std::string_view text);
Result<std::string> derive_ui_delivery_id(UiDeliveryKind kind, const Json& normalised);
Result<std::string> fingerprint_ui_delivery(UiDeliveryKind kind, const Json& normalised);
Result<void> validate_ui_delivery_event(const UiDeliveryEvent& e);
Json ui_delivery_receipt(std::string_view delivery_id, std::string_view status, bool duplicate);

// Records an "action_alarm" delivery inside the caller's write transaction
// (the caller holds the store lock, commits and rolls back). At the cap the
// oldest recorded delivery makes room, so the cap never blocks new answers.
Result<Json> store_ui_delivery(store::Connection& c, const SecretBytes& master_key, const Json& payload,
                               const Clock& clock = system_clock());

}  // namespace quorvel::stream
