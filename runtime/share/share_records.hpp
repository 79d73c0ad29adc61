#pragma once
// Share events and the store's bookkeeping records, with their JSON form.
//
// Reading: members in any order, unknown members skipped, a repeated member
// refuses the record, null on an optional member means absent; the record may
// also be an array of all its values in declaration order. Writing: members in
// declaration order, absent optional members left out, compact.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/bytes.hpp"
#include "common/core/json.hpp"
#include "common/core/result.hpp"

namespace quorvel::share {

enum class ShareSource : std::uint8_t { android_share_sheet, android_process_text, runtime_simulation };
enum class ShareAction : std::uint8_t { send, send_multiple, process_text };
enum class ShareItemKind : std::uint8_t { text, link, image, video, audio, pdf, json, archive, file };
enum class ShareItemStorage : std::uint8_t { inline_text, persisted_uri, private_spool, transient_uri };
enum class ShareQuarantineState : std::uint8_t { pending, cleanup_pending };

std::string_view to_text(ShareSource v);
std::string_view to_text(ShareAction v);
std::string_view to_text(ShareItemKind v);
std::string_view to_text(ShareItemStorage v);
std::string_view to_text(ShareQuarantineState v);

struct QuorvelShareItem {
  ShareItemKind kind = ShareItemKind::text;
  std::optional<std::string> mime_type;
  std::optional<std::string> display_name;
  std::optional<std::uint64_t> size_bytes;
  std::optional<std::string> text;
  std::optional<std::vector<std::string>> links;
  std::optional<std::string> uri_handle;
  ShareItemStorage storage = ShareItemStorage::inline_text;
  bool operator==(const QuorvelShareItem&) const = default;
};

struct QuorvelShareEvent {
  std::string id;
  ShareSource source = ShareSource::runtime_simulation;
  ShareAction action = ShareAction::send;
  std::uint64_t received_at = 0;
  std::optional<std::string> source_package;
  std::optional<std::string> mime_type;
  std::optional<std::string> text;
  std::vector<QuorvelShareItem> items;
  bool operator==(const QuorvelShareEvent&) const = default;
};

struct CompletedShareAck {
  std::string share_id;
  std::uint64_t completed_at = 0;
  bool operator==(const CompletedShareAck&) const = default;
};

struct ShareEmissionDebt {
  std::string share_id;
  std::string error_code;
  std::uint32_t attempts = 0;
  std::uint64_t first_failed_at = 0;
  std::uint64_t last_attempt_at = 0;
  std::uint64_t next_retry_at = 0;
  bool quarantined = false;
  bool operator==(const ShareEmissionDebt&) const = default;
};

struct QuarantinedShareEvent {
  QuorvelShareEvent event;
  ShareQuarantineState state = ShareQuarantineState::pending;
  std::string error_code;
  bool retryable = false;
  std::uint64_t first_quarantined_at = 0;
  std::uint64_t last_attempt_at = 0;
  std::uint32_t attempts = 0;
  bool operator==(const QuarantinedShareEvent&) const = default;
};

// Readers answer the reader's message (callers put their own code in front).
Result<QuorvelShareEvent> read_share_event(std::string_view text);
Result<QuorvelShareEvent> read_share_event_tree(const Json& raw);
Result<std::vector<QuorvelShareEvent>> read_share_event_list(const Json& raw);
Result<std::vector<CompletedShareAck>> read_completed_share_acks(const Json& raw);
Result<std::vector<ShareEmissionDebt>> read_share_emission_debts(const Json& raw);
Result<std::vector<QuarantinedShareEvent>> read_quarantined_share_events(const Json& raw);

Json share_event_json(const QuorvelShareEvent& event);
Json share_item_json(const QuorvelShareItem& item);
Json completed_ack_json(const CompletedShareAck& ack);
Json emission_debt_json(const ShareEmissionDebt& debt);
Json quarantined_event_json(const QuarantinedShareEvent& entry);
// The compact text of the event; fails only on texts that are not UTF-8.
Result<std::string> write_share_event(const QuorvelShareEvent& event);

// Hex with white space trimmed at both ends, either letter case; "SHARE_STORE_HEX_INVALID".
Result<Bytes> decode_share_hex(std::string_view text);
// Opens one legacy line (an EncryptedShareRecord) with the 32-byte store key.
Result<QuorvelShareEvent> open_share_record(ByteView key, std::string_view text);

}  // namespace quorvel::share
