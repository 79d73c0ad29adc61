/*
 * Checks UI deliveries of three kinds and records action alarms as pending events in local state.
 * A payload is first decoded into a normalised object of known members. The delivery id is then a
 * hash of its correlation id, and the fingerprint a hash of its canonical text, both tagged with
 * the kind. Storing uses the pair to tell a repeat from a conflict before it writes. Reading a
 * stored event back repeats the decoding and both hashes, so changing either can make existing
 * rows fail. The storing functions work on the caller's connection.
 */
#include "runtime/stream/ui_delivery.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include "common/core/encoding.hpp"
#include "common/core/text.hpp"
#include "common/crypto/crypto.hpp"
#include "common/crypto/sealed_blob.hpp"
#include "runtime/store/encrypted_store.hpp"
#include "runtime/stream/emission_debt.hpp"
#include "runtime/stream/stream_log.hpp"

namespace quorvel::stream {
namespace {

using store::Connection;
using store::Statement;

// 2^53 - 1, the end of the range in which a double holds each whole number exactly.
constexpr std::uint64_t kMaxSafeInteger = 9'007'199'254'740'991ULL;
// These are both the accepted section values and the option names a prompt must have. The prompt
// decoder also checks for a size of 4, which has to change together with this list.
constexpr std::string_view kSections[] = {"si", "ps", "ga", "om"};
// Names outside this list are dropped from target lists, whereas an unknown detection source below
// fails the whole payload.
constexpr std::string_view kSensorTargets[] = {"gyro",       "accelerometer", "rotation_vector", "significant_motion",
                                               "microphone", "camera",        "nfc"};
constexpr std::string_view kDetectionSources[] = {"gyro.rotation",   "accelerometer.motion", "rotation.vector",
                                                  "significant.motion", "audio.sound",       "camera.motion",
                                                  "nfc.tag"};

template <std::size_t N>
bool one_of(std::string_view s, const std::string_view (&set)[N]) {
  for (auto v : set)
    if (v == s) return true;
  return false;
}

// A missing member and one that is not text give the same nullopt. Empty text is returned as a
// value, so callers check for it themselves.
std::optional<std::string> text_member(const Json& o, const char* name) {
  const Json* m = json_member(o, name);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

bool is_section(const Json* m) { return m && m->is_string() && one_of(m->get_ref<const std::string&>(), kSections); }

// An integer written without sign, fraction or exponent, below 2^53.
bool is_bounded_timestamp(const Json* m) {
  if (!m) return false;
  // The unsigned test comes first because is_number_integer is true for unsigned values too. 5.0
  // is a float and passes neither.
  if (m->is_number_unsigned()) return m->get<std::uint64_t>() <= kMaxSafeInteger;
  if (m->is_number_integer()) return m->get<std::int64_t>() >= 0;
  return false;
}

bool is_plain_count(const Json* m, std::uint64_t max) {
  if (!m) return false;
  if (m->is_number_unsigned()) return m->get<std::uint64_t>() <= max;
  if (m->is_number_integer()) return m->get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(m->get<std::int64_t>()) <= max;
  return false;
}

// Accepts codes such as "NFC_OFF" and refuses free text such as "nfc off", so that an error
// message cannot travel in the place of a code.
bool is_error_word(std::string_view s) {
  if (s.empty() || s.size() > 64 || !(s[0] >= 'A' && s[0] <= 'Z')) return false;
  for (char c : s)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// Lenient on purpose of the lists: anything but an array gives an empty list, and unknown or
// repeated names are skipped in first-seen order. ["nfc", "gyro", "nfc", "x"] becomes ["nfc",
// "gyro"].
Json target_list(const Json* m) {
  Json out = Json::array();
  if (!m || !m->is_array()) return out;
  for (const auto& e : *m) {
    if (!e.is_string()) continue;
    const auto& name = e.get_ref<const std::string&>();
    if (!one_of(name, kSensorTargets)) continue;
    bool seen = false;
    for (const auto& t : out) seen = seen || t.get_ref<const std::string&>() == name;
    if (!seen) out.push_back(name);
  }
  return out;
}

Result<Json> decode_action_alarm(const Json& p) {
  if (!p.is_object()) return fail("UI_DELIVERY_ACTION_ALARM_PAYLOAD_INVALID");
  auto id = text_member(p, "action_id");
  if (!id || !is_delivery_identifier(*id)) return fail("UI_DELIVERY_ACTION_ALARM_ID_INVALID");
  if (!is_section(json_member(p, "section"))) return fail("UI_DELIVERY_ACTION_ALARM_SECTION_INVALID");
  // Copies the two known members, so others are dropped without an error:
  // {"action_id":"a1","section":"ps","x":1} loses `x`.
  Json out = Json::object();
  out["action_id"] = *id;
  out["section"] = *json_member(p, "section");
  return out;
}

Result<Json> decode_action_alarm_prompt(const Json& p) {
  // Three members in number and these three by name leave no room for an extra one. Unlike the
  // other kinds, a prompt with an unknown member is refused and not trimmed.
  if (!p.is_object() || p.size() != 3 || !p.contains("action_id") || !p.contains("title") || !p.contains("options"))
    return fail("UI_DELIVERY_ACTION_ALARM_PROMPT_PAYLOAD_INVALID");
  auto id = text_member(p, "action_id");
  if (!id || !is_delivery_identifier(*id)) return fail("UI_DELIVERY_ACTION_ALARM_PROMPT_ID_INVALID");
  auto title = text_member(p, "title");
  if (!title || !is_prompt_text(*title, 160)) return fail("UI_DELIVERY_ACTION_ALARM_PROMPT_TITLE_INVALID");
  const Json& options = p["options"];
  // The same counting works here: four members, and each section present, means no option beyond
  // the known ones.
  if (!options.is_object() || options.size() != 4) return fail("UI_DELIVERY_ACTION_ALARM_PROMPT_OPTIONS_INVALID");
  for (auto s : kSections)
    if (!options.contains(std::string(s))) return fail("UI_DELIVERY_ACTION_ALARM_PROMPT_OPTIONS_INVALID");
  Json norm_options = Json::object();
  for (auto s : kSections) {
    auto o = text_member(options, std::string(s).c_str());
    if (!o || !is_prompt_text(*o, 24)) return fail("UI_DELIVERY_ACTION_ALARM_PROMPT_OPTION_INVALID");
    norm_options[std::string(s)] = *o;
  }
  Json out = Json::object();
  out["action_id"] = *id;
  out["title"] = *title;
  out["options"] = std::move(norm_options);
  return out;
}

// Checks the members common to each event first, then branches on type and status. Members that
// identify the event must be valid, while optional ones are dropped or replaced by a default.
Result<Json> decode_ostwick(const Json& p) {
  if (!p.is_object()) return fail("UI_DELIVERY_OSTWICK_PAYLOAD_INVALID");
  auto event_id = text_member(p, "event_id");
  if (!event_id || !is_delivery_identifier(*event_id)) return fail("UI_DELIVERY_OSTWICK_EVENT_ID_INVALID");
  auto command = text_member(p, "command");
  if (!command || !(*command == "#always-armed" || *command == "run:diagnostics/ostwick/start" ||
                    *command == "run:diagnostics/ostwick/stop"))
    return fail("UI_DELIVERY_OSTWICK_COMMAND_INVALID");
  auto request_id = text_member(p, "request_id");
  if (!request_id || !is_delivery_identifier(*request_id)) return fail("UI_DELIVERY_OSTWICK_REQUEST_ID_INVALID");
  if (!is_bounded_timestamp(json_member(p, "detected_at"))) return fail("UI_DELIVERY_OSTWICK_TIMESTAMP_INVALID");
  auto status = text_member(p, "status");
  if (!status) return fail("UI_DELIVERY_OSTWICK_STATUS_INVALID");
  auto type = text_member(p, "type");
  if (!type) return fail("UI_DELIVERY_OSTWICK_TYPE_INVALID");
  const Json* raw = json_member(p, "raw_stored");
  // The flag has to be present and false; a payload that leaves it out is refused as well.
  if (!raw || !raw->is_boolean() || raw->get<bool>()) return fail("UI_DELIVERY_RAW_PAYLOAD_FORBIDDEN");

  Json out = Json::object();
  out["event_id"] = *event_id;
  out["command"] = *command;
  out["request_id"] = *request_id;
  out["status"] = *status;
  out["detected_at"] = *json_member(p, "detected_at");
  out["raw_stored"] = false;
  // An unusable `started_at` is left out of the result and does not fail the event.
  if (const Json* s = json_member(p, "started_at"); is_bounded_timestamp(s)) out["started_at"] = *s;
  const Json* err = json_member(p, "error");
  // A missing error becomes null and a code word is kept. Anything else is replaced by one general
  // code, so its text does not reach the output.
  if (!err || err->is_null()) out["error"] = nullptr;
  else if (err->is_string() && is_error_word(err->get_ref<const std::string&>())) out["error"] = *err;
  else out["error"] = "SENSORY_EVENT_FAILED";

  const std::string service_prefix = "ostwick.service.";
  // The type prefix is tested before the status because "error" belongs to both the service events
  // and the single events further down.
  if (type->rfind(service_prefix, 0) == 0) {
    // Type and status must agree: "ostwick.service.started" passes with "started" and fails with
    // "stopped".
    if (!(*status == "started" || *status == "stopped" || *status == "error") || *type != service_prefix + *status)
      return fail("UI_DELIVERY_OSTWICK_LIFECYCLE_INVALID");
    out["type"] = *type;
    for (const char* list : {"requested_targets", "active_targets", "starting_targets", "cleanup_targets"})
      out[list] = target_list(json_member(p, list));
    const Json* count = json_member(p, "cleanup_session_count");
    // 128 is kept; 129, a negative number or a missing member becomes 0.
    out["cleanup_session_count"] = is_plain_count(count, 128) ? *count : Json(0);
    const Json* running = json_member(p, "service_running");
    out["service_running"] = running && running->is_boolean() ? running->get<bool>() : false;
    return out;
  }
  if (*status == "detected") {
    if (*type != "ostwick.detected") return fail("UI_DELIVERY_OSTWICK_TYPE_INVALID");
    if (!is_section(json_member(p, "section"))) return fail("UI_DELIVERY_OSTWICK_SECTION_INVALID");
    auto action = text_member(p, "action");
    if (!action || !(*action == "tap" || *action == "hold" || *action == "press"))
      return fail("UI_DELIVERY_OSTWICK_ACTION_INVALID");
    auto source = text_member(p, "source");
    if (!source || !one_of(*source, kDetectionSources)) return fail("UI_DELIVERY_OSTWICK_SOURCE_INVALID");
    const Json* conf = json_member(p, "confidence");
    if (!conf || !conf->is_number()) return fail("UI_DELIVERY_OSTWICK_CONFIDENCE_INVALID");
    double c = conf->get<double>();
    // The isfinite test is needed for NaN, which would pass both range comparisons.
    if (!std::isfinite(c) || c < 0.0 || c > 1.0) return fail("UI_DELIVERY_OSTWICK_CONFIDENCE_INVALID");
    out["type"] = *type;
    out["section"] = *json_member(p, "section");
    out["action"] = *action;
    out["source"] = *source;
    out["confidence"] = c;
    if (const Json* r = json_member(p, "runner_enqueued"); r && r->is_boolean()) out["runner_enqueued"] = *r;
    // Just the display mode of the message is kept, with "in_app_panel" for a missing or unknown
    // mode. For other sources the whole message is dropped.
    if (*source == "nfc.tag") {
      if (const Json* om = json_member(p, "output_message"); om && om->is_object()) {
        auto mode = text_member(*om, "display_mode");
        bool known = mode && (*mode == "low_power_notification" || *mode == "in_app_panel");
        out["output_message"] = Json::object({{"display_mode", known ? *mode : std::string("in_app_panel")}});
      }
    }
    return out;
  }
  if (*status == "timeout" || *status == "error") {
    if (*type != (*status == "timeout" ? "ostwick.timeout" : "ostwick.error"))
      return fail("UI_DELIVERY_OSTWICK_TYPE_INVALID");
    out["type"] = *type;
    return out;
  }
  return fail("UI_DELIVERY_OSTWICK_STATUS_INVALID");
}

// Names the member whose value the delivery id is derived from. The decoder of each kind has
// already required it to be a valid identifier.
std::string_view correlation_member(UiDeliveryKind kind) {
  return kind == UiDeliveryKind::ostwick ? "event_id" : "action_id";
}

std::optional<std::int64_t> read_i64(const Json* m) {
  if (!m) return std::nullopt;
  if (m->is_number_unsigned()) {
    auto u = m->get<std::uint64_t>();
    // A value above 2^63 - 1 is refused here, since the cast would turn it into a negative number.
    // Floats are refused too, even whole ones.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (m->is_number_integer()) return m->get<std::int64_t>();
  return std::nullopt;
}

// Stricter than is_error_word: the code must begin with "UI_", as "UI_TIMEOUT" does.
bool is_ui_error_code(std::string_view s) {
  if (s.size() < 3 || s.size() > 64 || s.rfind("UI_", 0) != 0) return false;
  for (char c : s)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

}  // namespace

// These names are hashed into ids and fingerprints and stored in events, so renaming one makes
// rows already written fail validation.
std::string_view ui_delivery_kind_name(UiDeliveryKind kind) {
  switch (kind) {
    case UiDeliveryKind::ostwick: return "ostwick";
    case UiDeliveryKind::action_alarm: return "action_alarm";
    case UiDeliveryKind::action_alarm_prompt: return "action_alarm_prompt";
  }
  return "";
}

std::optional<UiDeliveryKind> ui_delivery_kind_from_name(std::string_view name) {
  // Searches through the forward mapping, so the spelling is kept in one place. A new kind must be
  // added to this list, or its stored events are refused.
  for (auto k : {UiDeliveryKind::ostwick, UiDeliveryKind::action_alarm, UiDeliveryKind::action_alarm_prompt})
    if (ui_delivery_kind_name(k) == name) return k;
  return std::nullopt;
}

// 1 to 160 ASCII bytes, beginning with a letter or digit: "a-1:x" passes and ":a" does not.
bool is_delivery_identifier(std::string_view s) {
  if (s.empty() || s.size() > 160) return false;
  auto alnum = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(s[0])) return false;
  for (char c : s)
    if (!(alnum(c) || c == '-' || c == '.' || c == ':' || c == '_')) return false;
  return true;
}

bool is_prompt_text(std::string_view s, std::size_t max_chars) {
  // Text with white space at either end is refused and not trimmed, so what was checked is exactly
  // what gets stored and hashed.
  if (!utf8_valid(s) || trim_white_space(s) != s) return false;
  auto n = scalar_count(s);
  // The limit counts characters and not bytes: 24 times "é" takes 48 bytes and still fits a limit
  // of 24.
  if (!n || *n < 1 || *n > max_chars) return false;
  return !has_control_char(s);
}

// Decoding a result again gives an equal object. validate_ui_delivery_event relies on this when it
// compares a stored payload with its own decoding.
Result<Json> decode_ui_delivery_action(UiDeliveryKind kind, const Json& payload) {
  switch (kind) {
    case UiDeliveryKind::action_alarm: return decode_action_alarm(payload);
    case UiDeliveryKind::action_alarm_prompt: return decode_action_alarm_prompt(payload);
    case UiDeliveryKind::ostwick: return decode_ostwick(payload);
  }
  return fail("UI_DELIVERY_EVENT_INVALID");
}

std::string hex_sha256_tagged(std::string_view tag, std::string_view text) {
  crypto::Sha256 h;
  h.update(as_bytes(tag));
  // The zero byte marks where the tag ends. Without it, "ab" with "c" and "a" with "bc" would give
  // the same digest.
  const std::uint8_t zero = 0;
  h.update(ByteView(&zero, 1));
  h.update(as_bytes(text));
  auto d = h.finish();
  return hex_encode(ByteView(d.data(), d.size()));
}

bool is_ui_delivery_id(std::string_view text) {
  // 3 characters of prefix and 64 hex digits make 67.
  return text.size() == 67 && text.rfind("ui_", 0) == 0 && is_hex_digest(text.substr(3));
}

// Depends on the kind and the correlation id alone. Answers for "a1" with section "ps" and with
// section "si" share one id, and it is the fingerprint that tells them apart.
Result<std::string> derive_ui_delivery_id(UiDeliveryKind kind, const Json& normalised) {
  if (!normalised.is_object()) return fail("UI_DELIVERY_CORRELATION_INVALID");
  auto id = text_member(normalised, std::string(correlation_member(kind)).c_str());
  if (!id || !is_delivery_identifier(*id)) return fail("UI_DELIVERY_CORRELATION_INVALID");
  return "ui_" + hex_sha256_tagged(ui_delivery_kind_name(kind), *id);
}

// Covers the whole payload, so it must be given the normalised form: a member that decoding drops
// would otherwise change the digest.
Result<std::string> fingerprint_ui_delivery(UiDeliveryKind kind, const Json& normalised) {
  auto text = write_canonical_json(normalised);
  if (!text) return fail("UI_DELIVERY_PAYLOAD_INVALID");
  return hex_sha256_tagged(ui_delivery_kind_name(kind), *text);
}

Json ui_delivery_event_to_json(const UiDeliveryEvent& e) {
  Json o = Json::object();
  o["attempts"] = e.attempts;
  o["created_at"] = e.created_at;
  o["delivery_id"] = e.delivery_id;
  o["fingerprint"] = e.fingerprint;
  o["kind"] = e.kind;
  o["last_error_code"] = e.last_error_code ? Json(*e.last_error_code) : Json(nullptr);
  o["next_retry_at"] = e.next_retry_at;
  o["payload"] = e.payload;
  o["quarantined"] = e.quarantined;
  o["updated_at"] = e.updated_at;
  return o;
}

// Checks presence, types and the range of `attempts`. Whether the values fit together is left to
// validate_ui_delivery_event, which callers must run before they rely on the event.
Result<UiDeliveryEvent> ui_delivery_event_from_json(const Json& v) {
  auto invalid = [] { return fail("UI_DELIVERY_EVENT_INVALID"); };
  if (!v.is_object()) return invalid();
  UiDeliveryEvent e;
  auto id = text_member(v, "delivery_id");
  auto kind = text_member(v, "kind");
  auto fp = text_member(v, "fingerprint");
  const Json* payload = json_member(v, "payload");
  if (!id || !kind || !fp || !payload) return invalid();
  e.delivery_id = *id;
  e.kind = *kind;
  e.fingerprint = *fp;
  e.payload = *payload;
  auto attempts = read_i64(json_member(v, "attempts"));
  // The upper bound keeps the cast below from cutting digits off: 4294967296 would become 0.
  if (!attempts || *attempts < 0 || *attempts > std::numeric_limits<std::uint32_t>::max()) return invalid();
  e.attempts = static_cast<std::uint32_t>(*attempts);
  const Json* q = json_member(v, "quarantined");
  if (!q || !q->is_boolean()) return invalid();
  e.quarantined = q->get<bool>();
  const Json* err = json_member(v, "last_error_code");
  // Null and a missing member both mean that no error is recorded; the writer stores null.
  if (err && !err->is_null()) {
    if (!err->is_string()) return invalid();
    e.last_error_code = err->get<std::string>();
  }
  auto next = read_i64(json_member(v, "next_retry_at"));
  auto created = read_i64(json_member(v, "created_at"));
  auto updated = read_i64(json_member(v, "updated_at"));
  if (!next || !created || !updated) return invalid();
  e.next_retry_at = *next;
  e.created_at = *created;
  e.updated_at = *updated;
  return e;
}

// Reads the shape alone. store_ui_delivery checks the id, the digest and the sign of the time
// afterwards.
Result<UiDeliveryAck> ui_delivery_ack_from_json(const Json& v) {
  auto invalid = [] { return fail("UI_DELIVERY_ACK_INVALID"); };
  if (!v.is_object()) return invalid();
  auto id = text_member(v, "delivery_id");
  auto kind = text_member(v, "kind");
  auto fp = text_member(v, "fingerprint");
  auto at = read_i64(json_member(v, "acked_at"));
  if (!id || !kind || !fp || !at) return invalid();
  return UiDeliveryAck{*id, *kind, *fp, *at};
}

// Proves an event from its own content: the payload is decoded again, and the id and fingerprint
// are computed anew and compared. It runs on events read from the store and on new ones before
// they are written.
Result<void> validate_ui_delivery_event(const UiDeliveryEvent& e) {
  auto invalid = [] { return fail("UI_DELIVERY_EVENT_INVALID"); };
  auto kind = ui_delivery_kind_from_name(e.kind);
  if (!kind) return invalid();
  auto normalised = decode_ui_delivery_action(*kind, e.payload);
  if (!normalised) return std::move(normalised).error();
  if (*kind == UiDeliveryKind::action_alarm_prompt) {
    // A prompt carries no retry history, so its counters stay at their first values and its three
    // times are equal.
    if (e.attempts != 0 || e.quarantined || e.last_error_code || e.next_retry_at != e.created_at ||
        e.next_retry_at != e.updated_at)
      return invalid();
  } else {
    // Up to 6 attempts are allowed, and a quarantined event must have exactly 6. Having 6 does not
    // by itself require quarantine.
    if (e.attempts > 6 || e.next_retry_at < e.updated_at || (e.quarantined && e.attempts != 6)) return invalid();
    if (e.last_error_code && !is_ui_error_code(*e.last_error_code)) return invalid();
  }
  if (!is_ui_delivery_id(e.delivery_id)) return invalid();
  // The stored payload must already be in normalised form; an extra member that decoding would
  // drop makes the event invalid.
  if (!json_equal(*normalised, e.payload)) return invalid();
  auto id = derive_ui_delivery_id(*kind, e.payload);
  if (!id || *id != e.delivery_id) return invalid();
  if (!is_hex_digest(e.fingerprint)) return invalid();
  auto fp = fingerprint_ui_delivery(*kind, e.payload);
  if (!fp || *fp != e.fingerprint) return invalid();
  // Together with the retry check above this orders the times, as in created 100, updated 200,
  // next retry 300.
  if (e.created_at < 0 || e.updated_at < e.created_at) return invalid();
  return {};
}

// Each status it is called with means that an event or an acknowledgement is in the store, hence
// the fixed `persisted`. `duplicate` tells the caller that this call wrote nothing.
Json ui_delivery_receipt(std::string_view delivery_id, std::string_view status, bool duplicate) {
  Json o = Json::object();
  o["schema"] = "quorvel.runtime.ui_delivery";
  o["version"] = 1;
  o["delivery_id"] = std::string(delivery_id);
  o["kind"] = "action_alarm";
  o["status"] = std::string(status);
  o["persisted"] = true;
  o["duplicate"] = duplicate;
  return o;
}

namespace {

// One row's sealed value, or none.
Result<std::optional<Bytes>> select_value(Connection& c, const std::string& key, std::string_view code) {
  // An error means that the query failed, and an empty optional that there is no such row. The
  // caller's code keeps event and acknowledgement failures apart.
  auto st = Statement::prepare(c, "SELECT encrypted_value FROM local_state WHERE key = ?1");
  if (!st) return fail(code, st.error().text);
  if (auto b = st->bind_text(1, key); !b) return fail(code, b.error().text);
  auto row = st->step();
  if (!row) return fail(code, row.error().text);
  if (!*row) return std::optional<Bytes>();
  return std::optional<Bytes>(st->column_blob(0));
}

// The oldest recorded delivery by `created_at` (an unreadable one first).
Result<std::optional<std::string>> oldest_delivery_key(Connection& c, const SecretBytes& mk) {
  auto st = Statement::prepare(c, "SELECT key, encrypted_value FROM local_state WHERE instr(key, ?1) = 1 ORDER BY key");
  if (!st) return fail("UI_DELIVERY_COUNT_FAILED", st.error().text);
  if (auto b = st->bind_text(1, kUiDeliveryPrefix); !b) return fail("UI_DELIVERY_COUNT_FAILED", b.error().text);
  std::optional<std::string> best;
  std::int64_t best_at = std::numeric_limits<std::int64_t>::max();
  for (;;) {
    auto row = st->step();
    if (!row) return fail("UI_DELIVERY_COUNT_FAILED", row.error().text);
    if (!*row) break;
    std::string key = st->column_text(0);
    // A row that cannot be opened or parsed keeps this lowest value and so sorts ahead of each
    // readable time above it.
    std::int64_t at = std::numeric_limits<std::int64_t>::min();
    if (auto v = decrypt_row_blob(mk.view(), st->column_blob(1)); v) {
      if (auto e = ui_delivery_event_from_json(*v); e) at = e->created_at;
    }
    // The strict comparison keeps the first of equal times, and rows come in key order, so ties go
    // to the smallest key.
    if (!best || at < best_at) {
      best = std::move(key);
      best_at = at;
    }
  }
  return best;
}

}  // namespace

// Looks up both possible earlier records before it writes. Sending "a1" with "ps" twice gives
// "pending" and then "already_pending"; sending "a1" with "si" after that is an idempotency
// conflict.
Result<Json> store_ui_delivery(Connection& c, const SecretBytes& mk, const Json& payload, const Clock& clock) {
  const UiDeliveryKind kind = UiDeliveryKind::action_alarm;
  auto normalised = decode_ui_delivery_action(kind, payload);
  if (!normalised) return std::move(normalised).error();
  auto id = derive_ui_delivery_id(kind, *normalised);
  if (!id) return std::move(id).error();
  auto fp = fingerprint_ui_delivery(kind, *normalised);
  if (!fp) return std::move(fp).error();
  if (!is_ui_delivery_id(*id)) return fail("UI_DELIVERY_ID_INVALID");
  const std::string event_key = std::string(kUiDeliveryPrefix) + *id;
  const std::string ack_key = std::string(kUiDeliveryAckPrefix) + *id;

  std::optional<UiDeliveryEvent> event;
  auto event_row = select_value(c, event_key, "UI_DELIVERY_QUERY_FAILED");
  if (!event_row) return std::move(event_row).error();
  if (*event_row) {
    auto v = decrypt_row_blob(mk.view(), **event_row);
    // A damaged record stops the call and is not overwritten, since it can no longer show whether
    // this answer is a repeat.
    if (!v) return fail("UI_DELIVERY_EVENT_INVALID");
    auto e = ui_delivery_event_from_json(*v);
    if (!e) return std::move(e).error();
    if (auto ok = validate_ui_delivery_event(*e); !ok) return std::move(ok).error();
    // The event is consistent in itself by now; this check ties it to the key it was found under.
    if (e->delivery_id != *id) return fail("UI_DELIVERY_CORRELATION_MISMATCH");
    event = std::move(*e);
  }
  std::optional<UiDeliveryAck> ack;
  auto ack_row = select_value(c, ack_key, "UI_DELIVERY_ACK_QUERY_FAILED");
  if (!ack_row) return std::move(ack_row).error();
  if (*ack_row) {
    auto v = decrypt_row_blob(mk.view(), **ack_row);
    if (!v) return fail("UI_DELIVERY_ACK_INVALID");
    auto a = ui_delivery_ack_from_json(*v);
    if (!a) return std::move(a).error();
    // An acknowledgement has no payload to hash again, so its fingerprint can be checked for form
    // alone.
    if (!is_ui_delivery_id(a->delivery_id) || !is_hex_digest(a->fingerprint) || a->acked_at < 0)
      return fail("UI_DELIVERY_ACK_INVALID");
    if (a->delivery_id != *id) return fail("UI_DELIVERY_CORRELATION_MISMATCH");
    ack = std::move(*a);
  }

  // An id is either pending or acknowledged. With both rows present neither answer would be right,
  // so none is given.
  if (event && ack) return fail("UI_DELIVERY_STATE_CONFLICT");
  if (ack) {
    // A repeat after the acknowledgement gets a receipt and does not put the delivery back to
    // pending.
    if (ack->kind == "action_alarm" && ack->fingerprint == *fp) return ui_delivery_receipt(*id, "already_acked", true);
    return fail("UI_DELIVERY_IDEMPOTENCY_CONFLICT");
  }
  if (event) {
    if (event->kind == "action_alarm" && json_equal(event->payload, *normalised) && event->fingerprint == *fp)
      return ui_delivery_receipt(*id, "already_pending", true);
    return fail("UI_DELIVERY_IDEMPOTENCY_CONFLICT");
  }

  // Counted after the repeat checks have returned, so sending a known delivery again never pushes
  // out another one.
  auto st = Statement::prepare(c, "SELECT count(*) FROM local_state WHERE instr(key, ?1) = 1");
  if (!st) return fail("UI_DELIVERY_COUNT_FAILED", st.error().text);
  if (auto b = st->bind_text(1, kUiDeliveryPrefix); !b) return fail("UI_DELIVERY_COUNT_FAILED", b.error().text);
  auto row = st->step();
  if (!row || !*row) return fail("UI_DELIVERY_COUNT_FAILED", row ? "no row" : row.error().text);
  std::int64_t count = st->column_int64(0);
  // Nothing ever removes a delivery but the logout purge, so a full store
  // would refuse every later alarm answer: the oldest record makes room.
  while (count >= static_cast<std::int64_t>(kUiDeliveryCapacity)) {
    auto oldest = oldest_delivery_key(c, mk);
    if (!oldest) return std::move(oldest).error();
    // With no key left to delete the count cannot fall any further, so the loop has to end here.
    if (!*oldest) break;
    auto n = store::delete_local_state(c, **oldest);
    if (!n) return fail("UI_DELIVERY_WRITE_FAILED", n.error().text);
    stream_log("oldest UI delivery dropped at capacity", "UI_DELIVERY_CAPACITY_EXCEEDED");
    // Counted down by hand in place of a new query. A store holding two more than the capacity
    // drops three records, which leaves room for the one written below.
    --count;
  }

  const std::int64_t now = clock.now_ms();
  UiDeliveryEvent e;
  e.delivery_id = *id;
  e.kind = "action_alarm";
  e.payload = *normalised;
  e.fingerprint = *fp;
  e.attempts = 0;
  // Equal times make the first attempt due at once and satisfy the order that validation asks for.
  e.next_retry_at = e.created_at = e.updated_at = now;
  // Checked by the same rules as a stored event, so a row that the next read would refuse is not
  // written; a clock reading below zero, for one, fails here.
  if (auto ok = validate_ui_delivery_event(e); !ok) return std::move(ok).error();
  if (auto w = store::upsert_local_state(c, mk, event_key, ui_delivery_event_to_json(e), false, clock); !w)
    return fail("UI_DELIVERY_WRITE_FAILED", w.error().text);
  return ui_delivery_receipt(*id, "pending", false);
}

}  // namespace quorvel::stream
