/*
 * Pins the exact answers and error codes of the built-in runner, the plovix event reader and the
 * sandbox check. Two valid sample events serve as a base, and most refusal cases change one member
 * of a fresh copy, so the resulting code can be traced to that change. Time is a fixed constant,
 * which makes the clock fallback visible in the results. Tests call either the full route or one
 * of its checks directly, the latter to reach limits without the request around them.
 */
#include "runtime/intents/builtin_runner.hpp"

#include <gtest/gtest.h>

namespace quorvel::intents {
namespace {

// Differs from the times in both sample events, so a result equal to it shows that the clock was
// used.
constexpr std::int64_t kNow = 1'750'000'000'123;

Json J(std::string_view text) { return parse_json(text).value(); }
std::string text(const Json& v) { return write_ordered_json(v).value(); }

// Folds both outcomes into one string, the answer text after "ok:" or the bare error code, so one
// comparison covers either. The prefix keeps an answer from being mistaken for a code.
std::string run(std::string_view command, std::optional<Json> params) {
  auto r = run_builtin_routine(command, params, kNow);
  return r ? "ok:" + text(*r) : r.error().text;
}

Json request(const Json& event) { return Json::object({{"routine", "default"}, {"event", event}}); }

// The "extra" member is there to be dropped: it must not show up in the action's params.
const char* kShot =
    R"({"event_id":"E1","source":"android_screen_capture_callback","content_captured":false,"raw_stored":false,)"
    R"("detected_at":1700000000000,"extra":{"x":1}})";

TEST(BuiltInRunner, ScreenshotAnswer) {
  // Compared as whole text, so this also fixes the byte order of member names at every level and
  // the absence of added members. The single id E1 appears three times in params and once outside.
  EXPECT_EQ(run("run:runner/on-screenshot", request(J(kShot))),
            "ok:"
            R"({"actions":[{"command":"put:screenshot/event","continue_on_error":false,"params":)"
            R"({"content_captured":false,"detected_at":1700000000000,"event_id":"E1","id":"E1","raw_stored":false,)"
            R"("request_id":"E1","source":"android_screen_capture_callback"}}],"direct_native_access":false,)"
            R"("direct_network_access":false,"event_id":"E1","matched":true,"ok":true,"policy_id":"runtime.default.v1",)"
            R"("runner":"native_builtin_v1","source":"screenshot"})");
  // With event_id gone, "id" takes its place, and the answer still reports it under event_id.
  Json by_id = J(kShot);
  by_id.erase("event_id");
  by_id["id"] = "only-id";
  auto r = run_builtin_routine("run:runner/on-screenshot", request(by_id), kNow);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ((*r)["event_id"], "only-id");
  // The positional form reads the same.
  EXPECT_EQ(run("run:runner/on-screenshot", Json::array({"default", J(kShot)})),
            run("run:runner/on-screenshot", request(J(kShot))));
}

TEST(BuiltInRunner, RequestAndScreenshotRefusals) {
  // Builds a request around the sample with one member replaced, or removed when v is the
  // discarded value. Null could not serve as that signal, since it is a real JSON value a case
  // might want to set.
  auto shot_with = [](const char* member, Json v) {
    Json e = J(kShot);
    if (v.is_discarded()) e.erase(member);
    else e[member] = v;
    return request(e);
  };
  const Json gone(Json::value_t::discarded);
  struct Case {
    const char* name;
    const char* command;
    std::optional<Json> params;
    const char* code;
  };
  // Several rows break more than one rule and so depend on the order of the checks. The oversized
  // event is not an object either, the invalid text comes without an event, and the blocked-key
  // event has no id, yet the earlier check answers. The oversized string has 65505 bytes, which
  // with 32 around it makes 65537, one over the limit.
  const Case cases[] = {
      {"task command", "run:runner/task", request(J(kShot)), "UNSUPPORTED_RUNNER_COMMAND"},
      {"no params", "run:runner/on-screenshot", std::nullopt, "RUNNER_REQUEST_REQUIRED"},
      {"oversized", "run:runner/on-screenshot",
       Json::object({{"routine", "default"}, {"event", std::string(65537 - 32, 'x')}}), "SANDBOX_POLICY_TOO_LARGE"},
      {"invalid text", "run:runner/on-screenshot", Json::object({{"routine", std::string("\xff")}}),
       "SANDBOX_POLICY_INVALID"},
      {"blocked key", "run:runner/on-screenshot", Json::object({{"routine", "default"}, {"event", J(R"({"Window":1})")}}),
       "SANDBOX_POLICY_BLOCKED"},
      {"third member", "run:runner/on-screenshot",
       Json::object({{"routine", "default"}, {"event", J(kShot)}, {"more", 1}}), "RUNNER_DEFAULT_REQUEST_INVALID"},
      {"routine missing", "run:runner/on-screenshot", Json::object({{"event", J(kShot)}}),
       "RUNNER_DEFAULT_REQUEST_INVALID"},
      {"routine not text", "run:runner/on-screenshot", Json::object({{"routine", 1}, {"event", J(kShot)}}),
       "RUNNER_DEFAULT_REQUEST_INVALID"},
      {"array of three", "run:runner/on-screenshot", Json::array({"default", J(kShot), 1}),
       "RUNNER_DEFAULT_REQUEST_INVALID"},
      {"array of one", "run:runner/on-screenshot", Json::array({"default"}), "RUNNER_DEFAULT_REQUEST_INVALID"},
      {"other routine", "run:runner/on-screenshot", Json::object({{"routine", "custom"}, {"event", J(kShot)}}),
       "RUNNER_ROUTINE_UNSUPPORTED"},
      {"null event", "run:runner/on-screenshot", Json::object({{"routine", "default"}, {"event", nullptr}}),
       "RUNNER_EVENT_REQUIRED"},
      {"raw stored", "run:runner/on-screenshot", shot_with("raw_stored", true), "RUNNER_SCREENSHOT_EVENT_INVALID"},
      {"no content_captured", "run:runner/on-screenshot", shot_with("content_captured", gone),
       "RUNNER_SCREENSHOT_EVENT_INVALID"},
      {"other source", "run:runner/on-screenshot", shot_with("source", "camera"), "RUNNER_SCREENSHOT_EVENT_INVALID"},
      {"detected_at 0", "run:runner/on-screenshot", shot_with("detected_at", 0), "RUNNER_EVENT_TIMESTAMP_INVALID"},
      {"detected_at -5", "run:runner/on-screenshot", shot_with("detected_at", -5), "RUNNER_EVENT_TIMESTAMP_INVALID"},
      {"detected_at float", "run:runner/on-screenshot", shot_with("detected_at", 5.0),
       "RUNNER_EVENT_TIMESTAMP_INVALID"},
      {"event_id number", "run:runner/on-screenshot", shot_with("event_id", 7), "RUNNER_EVENT_ID_REQUIRED"},
      {"event_id bad", "run:runner/on-screenshot", shot_with("event_id", "a b"), "RUNNER_EVENT_ID_INVALID"},
  };
  // The case name is attached to a failure because several rows expect the same code.
  for (const Case& c : cases) EXPECT_EQ(run(c.command, c.params), c.code) << c.name;
}

// "holding" differs from both its action and its phase, so a mix-up of the three shows. "noise"
// must be dropped, and ts 42 must win over the clock.
const char* kPlovix =
    R"({"event_id":"e1","section":"si","raw_action":"holding","source":"touch","confidence":0.5,)"
    R"("raw_stored":false,"ts":42,"noise":true})";

TEST(PlovixEvent, Normalises) {
  auto r = read_plovix_event(J(kPlovix), std::nullopt, kNow);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(text(*r),
            R"({"action":"hold","confidence":0.5,"event_id":"e1","id":"e1","phase":"tick","raw_action":"holding",)"
            R"("raw_stored":false,"request_id":"e1","section":"si","source":"touch","ts":42})");
  Json with_action = J(kPlovix);
  // Without raw_action the reader takes the raw word from "action", so "unkeep" is looked up in
  // the table and yields phase "end".
  with_action.erase("raw_action");
  with_action["action"] = "unkeep";
  EXPECT_EQ((*read_plovix_event(with_action, std::nullopt, kNow))["phase"], "end");
  Json swipe = J(kPlovix);
  swipe["gesture"] = "swipe";
  swipe["swipe_direction"] = "up";
  // Needed for the swipe to pass: "up" belongs to "ps", while the sample says "si".
  swipe["section"] = "ps";
  swipe["action_id"] = "a.1";
  auto s = read_plovix_event(swipe, std::nullopt, kNow);
  ASSERT_TRUE(s) << s.error().text;
  EXPECT_EQ((*s)["swipe_direction"], "up");
  EXPECT_EQ((*s)["action_id"], "a.1");
}

TEST(PlovixEvent, TimeFallback) {
  struct Case {
    const char* ts;           // nullptr: absent
    const char* detected_at;  // nullptr: absent
    std::uint64_t expect;
  };
  // The rows separate a missing ts from an unusable one. Missing, it gives way to detected_at and
  // yields 7; present as 0, -3 or the text "123", it skips detected_at and yields the clock.
  const Case cases[] = {{"42", "7", 42},       {"0", "7", kNow},       {R"("123")", "7", kNow},
                        {nullptr, "7", 7},     {nullptr, nullptr, kNow}, {"1.5", nullptr, kNow},
                        {"-3", "7", kNow}};
  for (const Case& c : cases) {
    Json e = J(kPlovix);
    // Clears the sample's 42, otherwise the rows without a ts would still carry one.
    e.erase("ts");
    if (c.ts) e["ts"] = J(c.ts);
    if (c.detected_at) e["detected_at"] = J(c.detected_at);
    auto r = read_plovix_event(e, std::nullopt, kNow);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["ts"].get<std::uint64_t>(), c.expect) << (c.ts ? c.ts : "-");
  }
}

TEST(PlovixEvent, Refusals) {
  struct Case {
    const char* member;
    // Holds JSON text to be parsed, so a string needs its inner quotes: R"("0.5")" is text,
    // whereas "3" is the number 3.
    const char* value;  // nullptr: removed
    const char* code;
    // Set only in the mismatch row; the other rows leave it null and the reader then gets no
    // expected source.
    const char* expected_source = nullptr;
  };
  // The "touch" row changes nothing in the event, as the sample already has that source, and fails
  // only because "nfc.tag" is expected. The raw_stored row with 0 shows that a number does not
  // pass for false.
  const Case cases[] = {
      {"section", R"("xx")", "RUNNER_PLOVIX_SECTION_INVALID"},
      {"section", nullptr, "RUNNER_PLOVIX_SECTION_INVALID"},
      {"raw_action", nullptr, "RUNNER_PLOVIX_ACTION_REQUIRED"},
      {"raw_action", "3", "RUNNER_PLOVIX_ACTION_REQUIRED"},
      {"raw_action", R"("HOLD")", "RUNNER_PLOVIX_ACTION_INVALID"},
      {"source", R"("mouse")", "RUNNER_PLOVIX_SOURCE_INVALID"},
      {"source", R"("touch")", "RUNNER_PLOVIX_SOURCE_MISMATCH", "nfc.tag"},
      {"confidence", "1.0001", "RUNNER_PLOVIX_CONFIDENCE_INVALID"},
      {"confidence", "-0.1", "RUNNER_PLOVIX_CONFIDENCE_INVALID"},
      {"confidence", R"("0.5")", "RUNNER_PLOVIX_CONFIDENCE_INVALID"},
      {"raw_stored", nullptr, "RUNNER_PLOVIX_RAW_STORAGE_FORBIDDEN"},
      {"raw_stored", "true", "RUNNER_PLOVIX_RAW_STORAGE_FORBIDDEN"},
      {"raw_stored", "0", "RUNNER_PLOVIX_RAW_STORAGE_FORBIDDEN"},
      {"gesture", R"("pinch")", "RUNNER_PLOVIX_GESTURE_INVALID"},
      {"action_id", R"("a b")", "RUNNER_PLOVIX_ACTION_ID_INVALID"},
      {"event_id", nullptr, "RUNNER_EVENT_ID_REQUIRED"},
  };
  for (const Case& c : cases) {
    Json e = J(kPlovix);
    if (c.value) e[c.member] = J(c.value);
    else e.erase(c.member);
    std::optional<std::string_view> src;
    if (c.expected_source) src = c.expected_source;
    auto r = read_plovix_event(e, src, kNow);
    ASSERT_FALSE(r) << c.member;
    EXPECT_EQ(r.error().text, c.code) << c.member << "=" << (c.value ? c.value : "-");
  }
  // One event is carried through three refusals in the order of the checks: no direction, an
  // unknown one, then a known one in the wrong section.
  Json swipe = J(kPlovix);
  swipe["gesture"] = "swipe";
  EXPECT_EQ(read_plovix_event(swipe, std::nullopt, kNow).error().text, "RUNNER_PLOVIX_SWIPE_DIRECTION_REQUIRED");
  swipe["swipe_direction"] = "sideways";
  EXPECT_EQ(read_plovix_event(swipe, std::nullopt, kNow).error().text, "RUNNER_PLOVIX_SWIPE_DIRECTION_INVALID");
  swipe["swipe_direction"] = "up";  // belongs to "ps", the event says "si"
  EXPECT_EQ(read_plovix_event(swipe, std::nullopt, kNow).error().text, "RUNNER_PLOVIX_SWIPE_SECTION_MISMATCH");
  // Optional members of the wrong type are ignored, not refused, so this event still passes.
  Json other_types = J(kPlovix);
  other_types["gesture"] = 5;
  other_types["action_id"] = false;
  EXPECT_TRUE(read_plovix_event(other_types, std::nullopt, kNow));
}

TEST(BuiltInRunner, NfcAndPlovixRoutes) {
  Json nfc = J(kPlovix);
  nfc["source"] = "nfc.tag";
  auto r = run_builtin_routine("run:runner/on-nfc", request(nfc), kNow);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ((*r)["source"], "nfc");
  EXPECT_EQ((*r)["actions"][0]["command"], "put:nfc/event");
  // The sample's source is "touch", which is known but not the one this route demands.
  EXPECT_EQ(run("run:runner/on-nfc", request(J(kPlovix))), "RUNNER_PLOVIX_SOURCE_MISMATCH");
  auto p = run_builtin_routine("run:runner/on-plovix", request(J(kPlovix)), kNow);
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)["actions"][0]["command"], "put:plovix/event");
  EXPECT_FALSE((*p)["actions"][0]["params"].contains("noise"));
}

// Puts the number 1 inside the given count of arrays, so it sits at exactly that depth; nested(0)
// is the bare number.
Json nested(int levels) {
  Json v = 1;
  for (int i = 0; i < levels; ++i) v = Json::array({v});
  return v;
}

TEST(SandboxValue, Limits) {
  // The limit itself is allowed: at 16 levels the innermost number is at depth 16, and one more
  // array pushes it to 17. The string pair below tests its byte limit the same way.
  EXPECT_TRUE(check_sandbox_value(nested(16)));
  EXPECT_EQ(check_sandbox_value(nested(17)).error().text, "SANDBOX_POLICY_TOO_DEEP");
  EXPECT_TRUE(check_sandbox_value(Json(std::string(65536, 'a'))));
  EXPECT_EQ(check_sandbox_value(Json(std::string(65537, 'a'))).error().text, "SANDBOX_VALUE_TOO_LARGE");
  // Covers mixed case and surrounding white space, including the wide space U+3000. The key lies
  // inside an object within an array within an object, so the walk has to pass through both kinds
  // of container to find it.
  for (const char* key : {"eval", " eval\u3000", "Constructor", "__PROTO__", "XMLHttpRequest", "import"}) {
    Json v = Json::object({{"a", Json::array({Json::object({{key, 1}})})}});
    auto r = check_sandbox_value(v);
    ASSERT_FALSE(r) << key;
    EXPECT_EQ(r.error().text, "SANDBOX_POLICY_BLOCKED") << key;
  }
  // Names that merely contain a blocked word pass, because the whole folded name is compared.
  EXPECT_TRUE(check_sandbox_value(J(R"({"evaluation":1,"windows":[null,true,2.5]})")));
  // Members are walked in byte order of their names: the blocked "a" is met before the deep "b".
  Json order = Json::object({{"b", nested(20)}, {"a", Json::object({{"eval", 1}})}});
  EXPECT_EQ(check_sandbox_value(order).error().text, "SANDBOX_POLICY_BLOCKED");
}

TEST(BuiltInRunner, ParamsSizeLimitIsTheCompactText) {
  // {"routine":"default","event":"xxx"} is 32 bytes around the string.
  Json at_limit = Json::object({{"routine", "default"}, {"event", std::string(65536 - 32, 'x')}});
  // Guards the 32-byte count: if the written form changed, the next check would no longer be
  // exactly at the limit.
  ASSERT_EQ(write_ordered_json(at_limit)->size(), 65536u);
  // This code shows that the size check was passed, as it comes from the later test that the event
  // is an object. One more byte in the string and the size is refused first.
  EXPECT_EQ(run("run:runner/on-plovix", at_limit), "RUNNER_EVENT_REQUIRED");
  Json over = Json::object({{"routine", "default"}, {"event", std::string(65537 - 32, 'x')}});
  EXPECT_EQ(run("run:runner/on-plovix", over), "SANDBOX_POLICY_TOO_LARGE");
}

}  // namespace
}  // namespace quorvel::intents
