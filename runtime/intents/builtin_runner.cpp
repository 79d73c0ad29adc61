/*
 * Turns a runner command and its JSON params into an answer proposing one forwarding action, or
 * into an error code. The whole params pass size, depth and member-name checks before they are
 * read as a request. The event is then rebuilt from checked members, so members the normalisers do
 * not know are dropped, not forwarded. The command picks a table row, which decides the
 * normaliser, the reported source and the proposed action. No state is kept between calls, and the
 * time comes in as an argument.
 */
#include "runtime/intents/builtin_runner.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "common/core/json_record.hpp"
#include "common/core/text.hpp"
#include "runtime/intents/answer_object.hpp"

namespace quorvel::intents {
namespace {

// Entries must be lower case: member names go through folded_key before the lookup, so an entry
// with a capital letter would never match.
constexpr std::array<std::string_view, 12> kBlockedKeys = {
    "native", "window", "document", "fetch", "xmlhttprequest", "websocket",
    "eval",   "function", "import", "__proto__", "prototype", "constructor"};

constexpr std::array<std::string_view, 4> kSections = {"si", "ps", "ga", "om"};
constexpr std::array<std::string_view, 9> kSources = {"gyro.rotation",     "accelerometer.motion", "rotation.vector",
                                                      "significant.motion", "audio.sound",          "camera.motion",
                                                      "nfc.tag",           "touch",                "manual"};

struct RawAction {
  std::string_view raw, action, phase;
};
// Splits one raw word into an action and a phase: "holding" becomes action "hold" in phase "tick".
// The match is exact, so "HOLD" is refused.
constexpr std::array<RawAction, 8> kRawActions = {{{"press", "press", "single"},
                                                   {"tap", "tap", "single"},
                                                   {"hold", "hold", "start"},
                                                   {"holding", "hold", "tick"},
                                                   {"unhold", "hold", "end"},
                                                   {"keep", "keep", "start"},
                                                   {"keeping", "keep", "tick"},
                                                   {"unkeep", "keep", "end"}}};

constexpr std::string_view kScreenshotSource = "android_screen_capture_callback";

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// A missing member and one of another type look the same to the caller. For a required member both
// are refused; for an optional one both count as absent.
std::optional<std::string> text_member(const Json& obj, std::string_view name) {
  const Json* v = json_member(obj, name);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Needs a literal false. A missing member, null, 0 or the text "false" does not pass, so an event
// has to state the flag outright.
bool is_false(const Json* v) { return v != nullptr && v->is_boolean() && !v->get<bool>(); }

// An integer literal greater than 0.
std::optional<std::uint64_t> positive_integer(const Json* v) {
  if (v == nullptr || !v->is_number_integer()) return std::nullopt;
  // Unsigned values are read as such first, because one above the int64 range would come out wrong
  // through the signed read below. A float such as 5.0 has already been refused.
  if (v->is_number_unsigned()) {
    auto x = v->get<std::uint64_t>();
    return x > 0 ? std::optional(x) : std::nullopt;
  }
  auto x = v->get<std::int64_t>();
  return x > 0 ? std::optional(static_cast<std::uint64_t>(x)) : std::nullopt;
}

// Trims white space and lowers ASCII letters, so " Window " is looked up as "window". Other bytes
// stay as they are.
std::string folded_key(std::string_view name) {
  std::string k(trim_white_space(name));
  for (char& c : k)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return k;
}

// The event may be of any kind here, null included, which leaves it to run_builtin_routine to
// answer RUNNER_EVENT_REQUIRED when it is not an object.
constexpr FieldSpec kRequestFields[] = {
    {"routine", FieldKind::string, true},
    {"event", FieldKind::any, true, true},
};
constexpr RecordSpec kRequestSpec{.fields = kRequestFields, .refuse_unknown = true, .allow_positional = true};

struct Kind {
  std::string_view command, source, action;
};
// A new row needs two more edits in run_builtin_routine: the choice of normaliser, where an
// unknown source lands in the plovix branch, and the list of permitted action commands, which
// refuses what it does not name.
constexpr std::array<Kind, 3> kKinds = {{{"run:runner/on-screenshot", "screenshot", "put:screenshot/event"},
                                         {"run:runner/on-nfc", "nfc", "put:nfc/event"},
                                         {"run:runner/on-plovix", "plovix", "put:plovix/event"}}};

// The id is checked first, then source and flags under one shared code, then the time. Unlike a
// plovix event, a screenshot gets no replacement time: a missing or non-positive detected_at is an
// error. The id is written out under three names.
Result<Json> normalise_screenshot(const Json& event) {
  auto id = read_runner_event_id(event);
  if (!id) return std::move(id).error();
  if (text_member(event, "source") != std::optional<std::string>(kScreenshotSource) ||
      !is_false(json_member(event, "content_captured")) || !is_false(json_member(event, "raw_stored")))
    return fail("RUNNER_SCREENSHOT_EVENT_INVALID");
  auto detected = positive_integer(json_member(event, "detected_at"));
  if (!detected) return fail("RUNNER_EVENT_TIMESTAMP_INVALID");
  return sorted_object({{"event_id", *id},
                        {"id", *id},
                        {"request_id", *id},
                        {"source", std::string(kScreenshotSource)},
                        {"detected_at", *detected},
                        {"content_captured", false},
                        {"raw_stored", false}});
}

}  // namespace

bool is_identifier(std::string_view s) {
  // The limit counts bytes, which equal characters for any string that passes, since the loop
  // accepts ASCII only.
  if (s.empty() || s.size() > 160) return false;
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<void> require_identifier(std::string_view s, std::string_view code) {
  if (!is_identifier(s)) return fail(code);
  return {};
}

Result<std::string> read_runner_event_id(const Json& event) {
  const Json* v = json_member(event, "event_id");
  if (v == nullptr) v = json_member(event, "id");
  if (v == nullptr || !v->is_string()) return fail("RUNNER_EVENT_ID_REQUIRED");
  std::string id = v->get<std::string>();
  if (!is_identifier(id)) return fail("RUNNER_EVENT_ID_INVALID");
  return id;
}

// The checks run in a fixed order and the first failure gives the code, so reordering them changes
// what callers see for an event with several faults.
Result<Json> read_plovix_event(const Json& event, std::optional<std::string_view> expected_source,
                               std::int64_t now_ms) {
  auto id = read_runner_event_id(event);
  if (!id) return std::move(id).error();
  auto section = text_member(event, "section");
  if (!section || !one_of(kSections, *section)) return fail("RUNNER_PLOVIX_SECTION_INVALID");
  // The fallback is for a missing raw_action only. If it is present but not text, the event is
  // refused even when "action" holds a valid word.
  const Json* raw = json_member(event, "raw_action");
  if (raw == nullptr) raw = json_member(event, "action");
  if (raw == nullptr || !raw->is_string()) return fail("RUNNER_PLOVIX_ACTION_REQUIRED");
  const std::string raw_action = raw->get<std::string>();
  auto act = std::find_if(kRawActions.begin(), kRawActions.end(), [&](const RawAction& a) { return a.raw == raw_action; });
  if (act == kRawActions.end()) return fail("RUNNER_PLOVIX_ACTION_INVALID");
  auto source = text_member(event, "source");
  if (!source || !one_of(kSources, *source)) return fail("RUNNER_PLOVIX_SOURCE_INVALID");
  // Reached only by a source from the known list, so an unknown one reports SOURCE_INVALID even
  // when a particular source is expected.
  if (expected_source && *source != *expected_source) return fail("RUNNER_PLOVIX_SOURCE_MISMATCH");
  const Json* confidence = json_member(event, "confidence");
  if (confidence == nullptr || !confidence->is_number()) return fail("RUNNER_PLOVIX_CONFIDENCE_INVALID");
  // The double serves the range test alone. The answer copies the original JSON number, so an
  // integer 1 is not rewritten as 1.0.
  double c = confidence->get<double>();
  if (!std::isfinite(c) || c < 0.0 || c > 1.0) return fail("RUNNER_PLOVIX_CONFIDENCE_INVALID");
  if (!is_false(json_member(event, "raw_stored"))) return fail("RUNNER_PLOVIX_RAW_STORAGE_FORBIDDEN");
  const Json* ts_member = json_member(event, "ts");
  // detected_at is consulted only when ts is missing. With ts 0 and detected_at 7 the result is
  // now_ms, not 7, because a present but unusable ts goes straight to the clock.
  if (ts_member == nullptr) ts_member = json_member(event, "detected_at");
  auto ts = positive_integer(ts_member);
  // A negative clock value is raised to 0 first, as the cast to unsigned would otherwise turn it
  // into a huge time.
  std::uint64_t when = ts ? *ts : static_cast<std::uint64_t>(std::max<std::int64_t>(now_ms, 0));

  std::vector<std::pair<std::string, Json>> out = {{"event_id", *id},
                                                   {"id", *id},
                                                   {"request_id", *id},
                                                   {"ts", when},
                                                   {"section", *section},
                                                   {"raw_action", raw_action},
                                                   {"action", std::string(act->action)},
                                                   {"phase", std::string(act->phase)},
                                                   {"source", *source},
                                                   {"confidence", *confidence},
                                                   {"raw_stored", false}};
  // A gesture that is not text is dropped without an error, while an unknown text is refused. The
  // action_id below follows the same pattern.
  if (auto gesture = text_member(event, "gesture")) {
    if (*gesture != "tap" && *gesture != "swipe") return fail("RUNNER_PLOVIX_GESTURE_INVALID");
    out.emplace_back("gesture", *gesture);
    if (*gesture == "swipe") {
      const Json* dir = json_member(event, "swipe_direction");
      if (dir == nullptr || !dir->is_string()) return fail("RUNNER_PLOVIX_SWIPE_DIRECTION_REQUIRED");
      const std::string d = dir->get<std::string>();
      // Each direction belongs to one section, and the event must name that section: "up" with
      // section "si" is a mismatch, with "ps" it passes. For a tap, swipe_direction is neither
      // checked nor copied.
      std::string_view owner;
      if (d == "left") owner = "si";
      else if (d == "right") owner = "ga";
      else if (d == "up") owner = "ps";
      else if (d == "down") owner = "om";
      else return fail("RUNNER_PLOVIX_SWIPE_DIRECTION_INVALID");
      if (owner != *section) return fail("RUNNER_PLOVIX_SWIPE_SECTION_MISMATCH");
      out.emplace_back("swipe_direction", d);
    }
  }
  if (auto action_id = text_member(event, "action_id")) {
    if (!is_identifier(*action_id)) return fail("RUNNER_PLOVIX_ACTION_ID_INVALID");
    out.emplace_back("action_id", *action_id);
  }
  return sorted_object(std::move(out));
}

Result<void> check_sandbox_value(const Json& value, std::size_t depth) {
  // Tested before descending, which bounds the recursion. Scalars count as a level too: a number
  // inside 16 nested arrays sits at depth 16 and passes, one array more fails.
  if (depth > kSandboxMaxDepth) return fail("SANDBOX_POLICY_TOO_DEEP");
  if (value.is_string()) {
    // Bounds a single string in bytes. In run_builtin_routine the whole text has already met the
    // same limit, so this matters for callers that come here directly.
    if (value.get_ref<const std::string&>().size() > kSandboxMaxBytes) return fail("SANDBOX_VALUE_TOO_LARGE");
    return {};
  }
  if (value.is_array()) {
    for (const Json& e : value)
      if (auto r = check_sandbox_value(e, depth + 1); !r) return r;
    return {};
  }
  if (value.is_object()) {
    // Sorting by name makes the reported error independent of the order in which members are
    // stored. The views and pointers refer into value, which must stay unchanged during the walk.
    // Each name is checked before its value is entered.
    std::vector<std::pair<std::string_view, const Json*>> members;
    for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(it.key(), &it.value());
    std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [name, v] : members) {
      if (one_of(kBlockedKeys, folded_key(name))) return fail("SANDBOX_POLICY_BLOCKED");
      if (auto r = check_sandbox_value(*v, depth + 1); !r) return r;
    }
  }
  return {};
}

Result<BuiltInRunnerRequest> read_builtin_runner_request(const Json& params) {
  // Wrong array lengths get their own message here, but run_builtin_routine replaces both refusals
  // with RUNNER_DEFAULT_REQUEST_INVALID.
  if (params.is_array() && params.size() != 2)
    return fail("ARGUMENT_INVALID", "expected struct BuiltInRunnerRequest with 2 elements");
  auto rec = read_record_tree(params, kRequestSpec);
  if (!rec) return fail("ARGUMENT_INVALID", "expected struct BuiltInRunnerRequest");
  return BuiltInRunnerRequest{rec->get<std::string>("routine"), rec->value("event")};
}

Result<Json> run_builtin_routine(std::string_view command, const std::optional<Json>& params, std::int64_t now_ms) {
  auto kind = std::find_if(kKinds.begin(), kKinds.end(), [&](const Kind& k) { return k.command == command; });
  if (kind == kKinds.end()) return fail("UNSUPPORTED_RUNNER_COMMAND");
  if (!params) return fail("RUNNER_REQUEST_REQUIRED");
  // Written out only to measure it and to catch values that cannot be written, such as text with
  // the byte 0xff. Both this and the sandbox walk cover the full params, so a blocked name in an
  // unknown member is reported as blocked, not as a malformed request.
  auto text = write_ordered_json(*params);
  if (!text) return fail("SANDBOX_POLICY_INVALID");
  if (text->size() > kSandboxMaxBytes) return fail("SANDBOX_POLICY_TOO_LARGE");
  if (auto r = check_sandbox_value(*params, 0); !r) return std::move(r).error();
  auto request = read_builtin_runner_request(*params);
  if (!request) return fail("RUNNER_DEFAULT_REQUEST_INVALID");
  if (request->routine != "default") return fail("RUNNER_ROUTINE_UNSUPPORTED");
  if (!request->event.is_object()) return fail("RUNNER_EVENT_REQUIRED");

  // The nfc route accepts source "nfc.tag" alone, while the plovix route takes any known source,
  // "nfc.tag" included.
  Result<Json> normalised = kind->source == "screenshot" ? normalise_screenshot(request->event)
                            : kind->source == "nfc"      ? read_plovix_event(request->event, "nfc.tag", now_ms)
                                                         : read_plovix_event(request->event, std::nullopt, now_ms);
  if (!normalised) return std::move(normalised).error();
  // Looks at the rebuilt event, not the input. Both normalisers already write a valid event_id, so
  // these tests only start to matter if a normaliser changes.
  const Json* event_id = json_member(*normalised, "event_id");
  if (event_id == nullptr || !event_id->is_string()) return fail("RUNNER_EVENT_ID_REQUIRED");
  if (!is_identifier(event_id->get<std::string>())) return fail("RUNNER_EVENT_ID_INVALID");

  // The action is a proposal the page sends on; it may only name the three event commands.
  const std::string action_command(kind->action);
  if (action_command != "put:screenshot/event" && action_command != "put:nfc/event" &&
      action_command != "put:plovix/event")
    return fail("RUNNER_BUILT_IN_ACTION_FORBIDDEN");
  if (!normalised->is_object()) return fail("RUNNER_ACTION_PARAMS_INVALID");
  auto action_text = write_ordered_json(*normalised);
  if (!action_text) return fail("RUNNER_ACTION_PARAMS_INVALID");
  // The limit covers the params of the action, not the answer wrapped around them.
  if (action_text->size() > kSandboxMaxBytes) return fail("RUNNER_ACTION_PARAMS_TOO_LARGE");

  // event_id points into normalised, whose value is moved into the action next, so the id has to
  // be copied before that.
  Json id = *event_id;
  Json action = sorted_object({{"command", action_command}, {"params", std::move(normalised.value())},
                               {"continue_on_error", false}});
  return sorted_object({{"ok", true},
                        {"runner", "native_builtin_v1"},
                        {"source", std::string(kind->source)},
                        {"event_id", std::move(id)},
                        {"policy_id", "runtime.default.v1"},
                        {"matched", true},
                        {"direct_native_access", false},
                        {"direct_network_access", false},
                        {"actions", Json::array({std::move(action)})}});
}

}  // namespace quorvel::intents
