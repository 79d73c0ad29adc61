#pragma once
// Records of the intent protocol: the request frame the runtime sends, the
// server frames it receives, and the text patterns both directions share.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/core/result.hpp"
#include "runtime/transport/vospex/wire/json_text.hpp"

namespace quorvel::vospex {

struct FrameMeta {
  std::optional<std::string> session_id;
  std::optional<std::string> device_id;
  std::optional<std::string> restore_token;
  std::optional<std::string> crypto_session;
  std::optional<std::string> outbox_id;
  std::optional<bool> optimistic;
  std::optional<std::int64_t> ttl_ms;
  std::optional<std::string> request_id;
  std::optional<std::int64_t> request_ts;
  std::optional<std::string> trace_id;
  std::optional<std::string> authorization;
  std::optional<std::string> auth_token;
  std::optional<std::string> kem_public_key;
  bool operator==(const FrameMeta&) const = default;
};

struct IntentRequestFrame {
  std::string type = "intent.request";
  std::string id;
  std::int64_t ts = 0;
  std::string intent;
  std::optional<std::string> command;
  std::optional<JsonValue> payload;
  std::optional<FrameMeta> meta;
  bool operator==(const IntentRequestFrame&) const = default;
};

struct ResolveError {
  std::string code;
  std::string message;
  std::optional<JsonValue> details;
  bool operator==(const ResolveError&) const = default;
};

// --- request side -------------------------------------------------------------
Result<std::string> encode_intent_request_frame(const IntentRequestFrame& frame);
// The same text in a wiping buffer, for frames that may carry passwords,
// recovery phrases or session tokens; no other copy of it is left behind.
Result<SecretString> encode_intent_request_frame_secret(const IntentRequestFrame& frame);
// Zeroes the strings of the payload and the meta tokens of a copy that may
// carry passwords or tokens, before it is freed.
void wipe_request_frame(IntentRequestFrame& frame);
void write_frame_meta(const FrameMeta& meta, std::string& out);
void write_resolve_error(const ResolveError& error, std::string& out);
Result<IntentRequestFrame> decode_intent_request_frame(std::string_view text);
Result<std::optional<FrameMeta>> decode_frame_meta(std::string_view text);
bool check_request_frame(const IntentRequestFrame& frame);

// "<prefix>_" and a random version-4 UUID in lower case.
std::string new_prefixed_id(std::string_view prefix);
bool is_identifier(std::string_view text);        // ^[A-Za-z0-9._:-]{1,160}$
bool is_error_code(std::string_view text);        // ^[A-Z][A-Z0-9_]{2,63}$
bool is_read_only_operation(std::string_view op); // ^(get|head):

// --- server frames --------------------------------------------------------------
struct ReconciliationChange {
  std::string key;
  std::string op;  // "set", "delete" or "rollback"
  std::optional<JsonValue> value;
  std::optional<std::string> reason;
};

struct ReconciliationPatch {
  std::string version;
  bool authoritative = false;
  std::vector<ReconciliationChange> changes;
};

struct IntentResponseFrame {
  std::string type;
  std::string id;
  std::int64_t ts = 0;
  bool ok = false;
  std::optional<std::string> intent;
  std::optional<std::string> command;
  std::optional<JsonValue> data;
  std::optional<ResolveError> error;
  std::optional<bool> authoritative;
  std::optional<ReconciliationPatch> reconciliation;
};

struct PendingActionFrame {
  std::string type;
  std::optional<std::string> id;
  std::int64_t ts = 0;
  std::optional<std::string> action;
  std::optional<std::string> code;
  std::string reason;
  std::optional<JsonValue> visual_hint;
  std::optional<std::int64_t> retry_after_ms;
  std::optional<double> progress;
  std::optional<JsonValue> details;
};

struct SystemEventFrame {
  std::string type;
  std::optional<std::string> id;
  std::int64_t ts = 0;
  std::string event;
  std::optional<JsonValue> data;
  std::optional<std::string> source;
};

enum class ServerFrameKind { intent_response, pending_action, system_event };

struct ServerFrame {
  std::variant<IntentResponseFrame, PendingActionFrame, SystemEventFrame> record;
  JsonValue json;  // the object as read, members in byte order of their keys

  ServerFrameKind kind() const { return static_cast<ServerFrameKind>(record.index()); }
  const IntentResponseFrame* response() const { return std::get_if<IntentResponseFrame>(&record); }
  const PendingActionFrame* pending() const { return std::get_if<PendingActionFrame>(&record); }
  const SystemEventFrame* event() const { return std::get_if<SystemEventFrame>(&record); }
  std::optional<std::string> id() const;
};

std::optional<ServerFrame> decode_server_frame(const JsonValue& value);
// Text form: plain JSON (a repeated key keeps its last value), nesting below 128.
std::optional<ServerFrame> decode_server_frame_text(std::string_view text);
bool is_optional_nonblank_text(const JsonValue* member);
bool is_optional_identifier(const JsonValue* member);

}  // namespace quorvel::vospex
