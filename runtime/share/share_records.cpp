/*
 * Turns share events and the store's bookkeeping records into JSON and back, and opens the older
 * encrypted record form. Each record reader gives its input and a field table to the record reader
 * library, which settles the shape, then copies the members into a struct and maps enum texts
 * through the name arrays. Lists go through read_list, so one bad element refuses the whole list.
 * Writers build objects member by member in table order, which keeps the written text repeatable.
 * Apart from the opening of encrypted records, the checks here cover form and enum names; limits
 * on times, attempts and ids belong to the store's validation.
 */
#include "runtime/share/share_records.hpp"

#include <array>

#include "common/core/json_record.hpp"
#include "common/core/secret_bytes.hpp"
#include "common/core/text.hpp"
#include "common/crypto/crypto.hpp"

namespace quorvel::share {
namespace {

// Position is meaning in these five arrays: value_of turns an index into an enum value and to_text
// goes the other way. A new name must take the same position as its enumerator, or stored records
// read back as something else. For example, "private_spool" is at index 2, the value of
// ShareItemStorage::private_spool.
constexpr std::array<std::string_view, 3> kSources{"android_share_sheet", "android_process_text",
                                                   "runtime_simulation"};
constexpr std::array<std::string_view, 3> kActions{"send", "send_multiple", "process_text"};
constexpr std::array<std::string_view, 9> kKinds{"text", "link", "image", "video", "audio",
                                                 "pdf",  "json", "archive", "file"};
// The first text differs from its enumerator: index 0 is "inline" in JSON and inline_text in C++.
constexpr std::array<std::string_view, 4> kStorages{"inline", "persisted_uri", "private_spool", "transient_uri"};
constexpr std::array<std::string_view, 2> kStates{"pending", "cleanup_pending"};

// Row order is also the order of values in the array form, so moving or inserting a row changes
// how existing array records are read. Rows marked true are required and fetched with get; the
// others are optional and fetched with find or guarded by has.
constexpr FieldSpec kEventFields[] = {
    {"id", FieldKind::string, true},        {"source", FieldKind::string, true},
    {"action", FieldKind::string, true},    {"received_at", FieldKind::u64, true},
    {"source_package", FieldKind::string},  {"mime_type", FieldKind::string},
    {"text", FieldKind::string},            {"items", FieldKind::array, true},
};
constexpr RecordSpec kEventSpec{.fields = kEventFields, .allow_positional = true};

constexpr FieldSpec kItemFields[] = {
    {"kind", FieldKind::string, true}, {"mime_type", FieldKind::string}, {"display_name", FieldKind::string},
    {"size_bytes", FieldKind::u64},    {"text", FieldKind::string},      {"links", FieldKind::array},
    {"uri_handle", FieldKind::string}, {"storage", FieldKind::string, true},
};
constexpr RecordSpec kItemSpec{.fields = kItemFields, .allow_positional = true};

constexpr FieldSpec kAckFields[] = {{"share_id", FieldKind::string, true}, {"completed_at", FieldKind::u64, true}};
constexpr RecordSpec kAckSpec{.fields = kAckFields, .allow_positional = true};

constexpr FieldSpec kDebtFields[] = {
    {"share_id", FieldKind::string, true},       {"error_code", FieldKind::string, true},
    {"attempts", FieldKind::u32, true},          {"first_failed_at", FieldKind::u64, true},
    {"last_attempt_at", FieldKind::u64, true},   {"next_retry_at", FieldKind::u64, true},
    {"quarantined", FieldKind::boolean, true},
};
constexpr RecordSpec kDebtSpec{.fields = kDebtFields, .allow_positional = true};

// The event is typed as any because read_share_event_tree checks it later and accepts both the
// object and the array form.
constexpr FieldSpec kQuarantineFields[] = {
    {"event", FieldKind::any, true},                {"state", FieldKind::string, true},
    {"error_code", FieldKind::string, true},        {"retryable", FieldKind::boolean, true},
    {"first_quarantined_at", FieldKind::u64, true}, {"last_attempt_at", FieldKind::u64, true},
    {"attempts", FieldKind::u32, true},
};
constexpr RecordSpec kQuarantineSpec{.fields = kQuarantineFields, .allow_positional = true};

// The outer wrapper of a sealed event. Its id stands in the clear and is compared with the id
// inside once the event is decrypted.
constexpr FieldSpec kRecordFields[] = {
    {"version", FieldKind::u8, true},
    {"id", FieldKind::string, true},
    {"nonce_hex", FieldKind::string, true},
    {"ciphertext_hex", FieldKind::string, true},
};
constexpr RecordSpec kRecordSpec{.fields = kRecordFields, .allow_positional = true};

// Finds the text by exact, case-sensitive match and casts its index to the enum: "send_multiple"
// is found at 1 and becomes ShareAction::send_multiple. E must therefore count from zero in the
// same order as the array. An unknown text fails with the member name and the quoted text, so old
// code refuses a newer value instead of mapping it to a default.
template <class E, std::size_t N>
Result<E> value_of(const std::array<std::string_view, N>& names, std::string_view text, std::string_view member) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == text) return static_cast<E>(i);
  return fail("RECORD_VALUE_UNKNOWN", std::string(member) + " " + quote_for_detail(text));
}

// Checks shape first, then the two enum texts, and returns at the first failure, so a half-filled
// item never leaves this function.
Result<QuorvelShareItem> read_item(const Json& raw) {
  auto r = read_record_tree(raw, kItemSpec);
  if (!r) return std::move(r).error();
  QuorvelShareItem item;
  auto kind = value_of<ShareItemKind>(kKinds, r->get<std::string_view>("kind"), "kind");
  if (!kind) return std::move(kind).error();
  item.kind = *kind;
  item.mime_type = r->find<std::string>("mime_type");
  item.display_name = r->find<std::string>("display_name");
  item.size_bytes = r->find<std::uint64_t>("size_bytes");
  item.text = r->find<std::string>("text");
  // An absent or null list leaves links unset, while an empty array gives a present, empty vector.
  // The writer keeps that difference, so both forms survive a round trip.
  if (r->has("links")) {
    std::vector<std::string> links;
    for (const Json& l : r->value("links")) {
      // The field table only says that links is an array, so the element type has to be checked
      // here before the string is taken out.
      if (!l.is_string()) return fail("RECORD_FIELD_TYPE", "links");
      links.push_back(l.get<std::string>());
    }
    item.links = std::move(links);
  }
  item.uri_handle = r->find<std::string>("uri_handle");
  auto storage = value_of<ShareItemStorage>(kStorages, r->get<std::string_view>("storage"), "storage");
  if (!storage) return std::move(storage).error();
  item.storage = *storage;
  return item;
}

// Applies read_one to each element in order and stops at the first error, returning it unchanged
// and dropping what was read so far. An empty array is a valid empty list.
template <class T, class F>
Result<std::vector<T>> read_list(const Json& raw, F&& read_one) {
  if (!raw.is_array()) return fail("RECORD_SHAPE", "expected an array");
  std::vector<T> out;
  out.reserve(raw.size());
  for (const Json& element : raw) {
    auto one = read_one(element);
    if (!one) return std::move(one).error();
    out.push_back(std::move(*one));
  }
  return out;
}

Result<CompletedShareAck> read_ack(const Json& raw) {
  auto r = read_record_tree(raw, kAckSpec);
  if (!r) return std::move(r).error();
  // Values are placed by position, so their order must follow the member order of
  // CompletedShareAck.
  return CompletedShareAck{r->get<std::string>("share_id"), r->get<std::uint64_t>("completed_at")};
}

Result<ShareEmissionDebt> read_debt(const Json& raw) {
  auto r = read_record_tree(raw, kDebtSpec);
  if (!r) return std::move(r).error();
  // Also filled by position: the three neighbouring times have the same type, so swapping two of
  // them would compile and silently mix up the record.
  return ShareEmissionDebt{r->get<std::string>("share_id"),        r->get<std::string>("error_code"),
                           r->get<std::uint32_t>("attempts"),       r->get<std::uint64_t>("first_failed_at"),
                           r->get<std::uint64_t>("last_attempt_at"), r->get<std::uint64_t>("next_retry_at"),
                           r->get<bool>("quarantined")};
}

Result<QuarantinedShareEvent> read_quarantined(const Json& raw) {
  auto r = read_record_tree(raw, kQuarantineSpec);
  if (!r) return std::move(r).error();
  // The nested event is read before the state, so when both are bad the caller sees the event's
  // error.
  auto event = read_share_event_tree(r->raw("event"));
  if (!event) return std::move(event).error();
  auto state = value_of<ShareQuarantineState>(kStates, r->get<std::string_view>("state"), "state");
  if (!state) return std::move(state).error();
  QuarantinedShareEvent q;
  q.event = std::move(*event);
  q.state = *state;
  q.error_code = r->get<std::string>("error_code");
  q.retryable = r->get<bool>("retryable");
  q.first_quarantined_at = r->get<std::uint64_t>("first_quarantined_at");
  q.last_attempt_at = r->get<std::uint64_t>("last_attempt_at");
  q.attempts = r->get<std::uint32_t>("attempts");
  return q;
}

// Gives 0 to 15 for a digit in either case, for example 'f' is 5 + 10 = 15, and -1 for anything
// else. Callers must test for the negative value before combining digits.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The to_text functions index without a range check, so the value must be a declared enumerator.
// The returned views point at string literals and stay valid for the whole run.
std::string_view to_text(ShareSource v) { return kSources[static_cast<std::size_t>(v)]; }
std::string_view to_text(ShareAction v) { return kActions[static_cast<std::size_t>(v)]; }
std::string_view to_text(ShareItemKind v) { return kKinds[static_cast<std::size_t>(v)]; }
std::string_view to_text(ShareItemStorage v) { return kStorages[static_cast<std::size_t>(v)]; }
std::string_view to_text(ShareQuarantineState v) { return kStates[static_cast<std::size_t>(v)]; }

// Shared by the text reader, the list reader and the quarantine reader, so an event obeys the same
// rules wherever it is stored. Items are read last, and one bad item refuses the event.
Result<QuorvelShareEvent> read_share_event_tree(const Json& raw) {
  auto r = read_record_tree(raw, kEventSpec);
  if (!r) return std::move(r).error();
  QuorvelShareEvent e;
  e.id = r->get<std::string>("id");
  auto source = value_of<ShareSource>(kSources, r->get<std::string_view>("source"), "source");
  if (!source) return std::move(source).error();
  e.source = *source;
  auto action = value_of<ShareAction>(kActions, r->get<std::string_view>("action"), "action");
  if (!action) return std::move(action).error();
  e.action = *action;
  e.received_at = r->get<std::uint64_t>("received_at");
  e.source_package = r->find<std::string>("source_package");
  e.mime_type = r->find<std::string>("mime_type");
  e.text = r->find<std::string>("text");
  auto items = read_list<QuorvelShareItem>(r->raw("items"), read_item);
  if (!items) return std::move(items).error();
  e.items = std::move(*items);
  return e;
}

Result<QuorvelShareEvent> read_share_event(std::string_view text) {
  // Repeated members are kept in the tree so that the record reader can still see them and refuse
  // the record.
  auto tree = parse_json(text, {.duplicates = DuplicateMembers::keep});
  if (!tree) return std::move(tree).error();
  return read_share_event_tree(*tree);
}

Result<std::vector<QuorvelShareEvent>> read_share_event_list(const Json& raw) {
  return read_list<QuorvelShareEvent>(raw, [](const Json& j) { return read_share_event_tree(j); });
}
Result<std::vector<CompletedShareAck>> read_completed_share_acks(const Json& raw) {
  return read_list<CompletedShareAck>(raw, read_ack);
}
Result<std::vector<ShareEmissionDebt>> read_share_emission_debts(const Json& raw) {
  return read_list<ShareEmissionDebt>(raw, read_debt);
}
Result<std::vector<QuarantinedShareEvent>> read_quarantined_share_events(const Json& raw) {
  return read_list<QuarantinedShareEvent>(raw, read_quarantined);
}

// The order of the assignments is the order in the text and must match kItemFields. Kind and
// storage are written even when they hold their default values, because the reader requires them.
Json share_item_json(const QuorvelShareItem& item) {
  Json j = Json::object();
  j["kind"] = to_text(item.kind);
  if (item.mime_type) j["mime_type"] = *item.mime_type;
  if (item.display_name) j["display_name"] = *item.display_name;
  if (item.size_bytes) j["size_bytes"] = *item.size_bytes;
  if (item.text) j["text"] = *item.text;
  // Tests for presence, not for content: an empty vector is written as an empty array.
  if (item.links) {
    Json links = Json::array();
    for (const auto& l : *item.links) links.push_back(l);
    j["links"] = std::move(links);
  }
  if (item.uri_handle) j["uri_handle"] = *item.uri_handle;
  j["storage"] = to_text(item.storage);
  return j;
}

Json share_event_json(const QuorvelShareEvent& event) {
  Json j = Json::object();
  j["id"] = event.id;
  j["source"] = to_text(event.source);
  j["action"] = to_text(event.action);
  j["received_at"] = event.received_at;
  if (event.source_package) j["source_package"] = *event.source_package;
  if (event.mime_type) j["mime_type"] = *event.mime_type;
  if (event.text) j["text"] = *event.text;
  Json items = Json::array();
  for (const auto& item : event.items) items.push_back(share_item_json(item));
  j["items"] = std::move(items);
  return j;
}

Json completed_ack_json(const CompletedShareAck& ack) {
  Json j = Json::object();
  j["share_id"] = ack.share_id;
  j["completed_at"] = ack.completed_at;
  return j;
}

Json emission_debt_json(const ShareEmissionDebt& d) {
  Json j = Json::object();
  j["share_id"] = d.share_id;
  j["error_code"] = d.error_code;
  j["attempts"] = d.attempts;
  j["first_failed_at"] = d.first_failed_at;
  j["last_attempt_at"] = d.last_attempt_at;
  j["next_retry_at"] = d.next_retry_at;
  j["quarantined"] = d.quarantined;
  return j;
}

// The event is nested as a full object made by share_event_json, the form read_quarantined hands
// back to the event reader.
Json quarantined_event_json(const QuarantinedShareEvent& q) {
  Json j = Json::object();
  j["event"] = share_event_json(q.event);
  j["state"] = to_text(q.state);
  j["error_code"] = q.error_code;
  j["retryable"] = q.retryable;
  j["first_quarantined_at"] = q.first_quarantined_at;
  j["last_attempt_at"] = q.last_attempt_at;
  j["attempts"] = q.attempts;
  return j;
}

Result<std::string> write_share_event(const QuorvelShareEvent& event) {
  return write_ordered_json(share_event_json(event));
}

Result<Bytes> decode_share_hex(std::string_view text) {
  std::string_view t = trim_white_space(text);
  // An even length is needed before the loop, which reads t[i + 1] without a further bounds check.
  // Empty input passes and gives empty bytes.
  if (t.size() % 2 != 0) return fail("SHARE_STORE_HEX_INVALID");
  Bytes out;
  out.reserve(t.size() / 2);
  for (std::size_t i = 0; i < t.size(); i += 2) {
    const int hi = hex_digit(t[i]);
    const int lo = hex_digit(t[i + 1]);
    if (hi < 0 || lo < 0) return fail("SHARE_STORE_HEX_INVALID");
    // The first digit is the high half: "fF" gives 15 * 16 + 15 = 255.
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

// Checks run from the cheapest to the dearest: record shape, version, nonce, ciphertext digits,
// decryption, event, id. Each stage has its own error code, and decode_share_hex supplies the one
// for bad digits, so the order decides which code a record with several faults gets.
Result<QuorvelShareEvent> open_share_record(ByteView key, std::string_view text) {
  auto r = read_record(text, kRecordSpec);
  if (!r) return fail("SHARE_STORE_RECORD_INVALID", r.error().text);
  // Comes before any hex is decoded, because another version may give those fields another
  // meaning.
  if (r->get<std::uint8_t>("version") != 1) return fail("SHARE_STORE_VERSION_UNSUPPORTED");
  auto nonce = decode_share_hex(r->get<std::string_view>("nonce_hex"));
  if (!nonce) return std::move(nonce).error();
  // The 12 bytes correspond to 24 hex digits; 22 digits decode well but give 11 bytes and stop
  // here.
  if (nonce->size() != 12) return fail("SHARE_STORE_NONCE_INVALID");
  auto sealed = decode_share_hex(r->get<std::string_view>("ciphertext_hex"));
  if (!sealed) return std::move(sealed).error();
  // The associated data is empty, so the seal covers the event text but not the version or id
  // around it.
  auto plain = crypto::aes256gcm_open_secret(key, *nonce, {}, *sealed);
  if (!plain) return fail("SHARE_STORE_DECRYPT_FAILED", plain.error().text);
  auto event = read_share_event(plain->text());
  if (!event) return fail("SHARE_STORE_EVENT_INVALID", event.error().text);
  // Ties the clear outer id to the sealed event: a record labelled "e2" around event "e1" is
  // refused although it decrypts.
  if (event->id != r->get<std::string_view>("id")) return fail("SHARE_STORE_RECORD_ID_MISMATCH");
  return event;
}

}  // namespace quorvel::share
