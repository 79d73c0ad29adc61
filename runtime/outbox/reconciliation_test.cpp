/*
 * Checks reading an answer into a patch, building and validating the events that report a
 * settlement, and storing and reading those events back. Answer and validity checks are mostly
 * tables: a JSON text or an altered event goes in, and an error code or a verdict is compared,
 * with the case name or input printed on failure. The storage tests give each scenario its own
 * TestStore, whose clock supplies the event and row times and whose key seals the rows. Stored
 * events are compared as whole JSON values, so a match on id alone does not pass.
 */
#include "runtime/outbox/reconciliation.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "runtime/outbox/outbox_test_support.hpp"

namespace quorvel::outbox {
namespace {

using testing::TestStore;

// The parse result is dereferenced unchecked, so the text must be valid JSON; use it only for
// inputs meant to parse.
Json j(std::string_view text) { return *parse_json(text); }

// Folds the three outcomes of take_reconciliation_patch into one string, so that a table can hold
// them in one column: the error text on a fault, "patch" when one was read, "none" when the answer
// has no reconciliation member.
std::string patch_result(const Json& answer) {
  auto r = take_reconciliation_patch(answer);
  if (!r) return r.error().text;
  return *r ? "patch" : "none";
}

TEST(AuthoritativeAnswers, OkAuthorityAndRejectionCodes) {
  // Only the JSON value true counts for either flag; the string "true" and the number 1 are both
  // refused.
  EXPECT_TRUE(is_ok_response(j(R"({"ok":true})")));
  EXPECT_FALSE(is_ok_response(j(R"({"ok":"true"})")));
  EXPECT_FALSE(is_ok_response(j(R"({"ok":1})")));
  EXPECT_FALSE(is_authoritative_response(j(R"({"authoritative":1})")));
  struct Case {
    std::string answer, code;
  };
  // Characters that are not allowed are dropped and the rest is kept, so "AUTH_REQUIRED: session"
  // loses its colon and space but not its last word. The result is cut at 160 characters. A code
  // that is text but has nothing left falls back to RECONCILIATION_REJECTED, while a missing code,
  // a number or an error that is not an object gives STREAM_INTENT_REJECTED.
  const Case cases[] = {
      {R"({"error":{"code":"AUTH_REQUIRED: session"}})", "AUTH_REQUIREDsession"},
      {R"({"error":{"code":")" + std::string(200, 'A') + R"("}})", std::string(160, 'A')},
      {R"({"error":{"code":" éé "}})", "RECONCILIATION_REJECTED"},
      {R"({"ok":false})", "STREAM_INTENT_REJECTED"},
      {R"({"error":{"code":5}})", "STREAM_INTENT_REJECTED"},
      {R"({"error":"X"})", "STREAM_INTENT_REJECTED"},
  };
  for (const auto& c : cases) EXPECT_EQ(rejection_code(j(c.answer)), c.code) << c.answer;
}

TEST(AuthoritativeAnswers, PatchReadingAndLimits) {
  // The flag set here belongs to the answer, not to the patch, which carries its own. Both have to
  // be true, and each has its own error code.
  auto answer = [](std::string patch, bool authoritative = true) {
    return j(std::string(R"({"ok":true,"authoritative":)") + (authoritative ? "true" : "false") +
             R"(,"reconciliation":)" + patch + "}");
  };
  // `rest` is spliced in as raw JSON members after the key, which is how cases add an unknown
  // member or leave out the value. Nothing is escaped, so keys must not hold quotes or
  // backslashes.
  auto change = [](std::string key, std::string rest = R"("op":"set","value":1)") {
    return R"({"key":")" + key + R"(",)" + rest + "}";
  };
  auto patch = [](std::string changes, std::string version = "v1") {
    return R"({"version":")" + version + R"(","authoritative":true,"changes":[)" + changes + "]}";
  };
  std::string many;
  // Makes 257 changes, k0 to k256, with distinct keys so that the duplicate check cannot be what
  // refuses them.
  for (int i = 0; i < 257; ++i) many += (i ? "," : "") + change("k" + std::to_string(i));
  // The last ",{" is the comma before the final change, because members inside a change are parted
  // by a comma and a quote. Cutting there drops k256 and leaves k0 to k255, exactly 256.
  std::string exactly256 = many.substr(0, many.rfind(",{"));
  // The limit applies to the value as written JSON, quotes included: 262'142 letters plus 2 quotes
  // make 262'144 bytes, which passes, and one more letter is refused.
  const std::string big_value = R"("op":"set","value":")" + std::string(262'142, 'v') + "\"";
  const std::string too_big = R"("op":"set","value":")" + std::string(262'143, 'v') + "\"";
  struct Case {
    const char* name;
    Json answer;
    std::string result;
  };
  // Some rows fix the order of checks. A null patch in a non-authoritative answer reports the
  // answer's missing authority, not the bad patch, and 257 changes with version "v 1" report the
  // version, not the size. Others fix how far a reserved name reaches: "stream.session" is refused
  // but "stream.session.x" passes, while "runtime.internal." is a prefix whose dot matters, so
  // "runtime.internals" passes. Null reads as absent, which is why a delete with null passes and a
  // set with null fails.
  const Case cases[] = {
      {"no member", j(R"({"ok":true})"), "none"},
      {"no member, not authoritative", j(R"({"ok":true,"authoritative":false})"), "none"},
      {"null, authoritative", answer("null"), "RECONCILIATION_PATCH_INVALID"},
      {"null, not authoritative", answer("null", false), "RECONCILIATION_RESPONSE_NOT_AUTHORITATIVE"},
      {"empty changes", answer(patch("")), "patch"},
      {"extra patch member", answer(R"({"version":"v","authoritative":true,"changes":[],"note":1})"),
       "RECONCILIATION_PATCH_INVALID"},
      {"extra change member", answer(patch(change("a", R"("op":"set","value":1,"x":1)"))), "RECONCILIATION_PATCH_INVALID"},
      {"unknown op", answer(patch(change("a", R"("op":"merge","value":1)"))), "RECONCILIATION_PATCH_INVALID"},
      {"op object", answer(patch(change("a", R"("op":{"set":null},"value":1)"))), "patch"},
      {"positional", answer(R"(["v1",true,[["a","set",1,null],["b","delete",null,"why"]]])"), "patch"},
      {"positional short", answer(R"(["v1",true])"), "RECONCILIATION_PATCH_INVALID"},
      {"patch not authoritative", answer(R"({"version":"v","authoritative":false,"changes":[]})"),
       "RECONCILIATION_PATCH_NOT_AUTHORITATIVE"},
      {"version space", answer(patch("", " v1")), "RECONCILIATION_VERSION_INVALID"},
      {"version 65", answer(patch("", std::string(65, 'v'))), "RECONCILIATION_VERSION_INVALID"},
      {"256 changes", answer(patch(exactly256)), "patch"},
      {"257 changes", answer(patch(many)), "RECONCILIATION_PATCH_TOO_LARGE"},
      {"257 changes and bad version", answer(patch(many, "v 1")), "RECONCILIATION_VERSION_INVALID"},
      {"stream.session", answer(patch(change("stream.session"))), "RECONCILIATION_KEY_INVALID"},
      {"stream.session.x", answer(patch(change("stream.session.x"))), "patch"},
      {"reconciliation.", answer(patch(change("reconciliation.x"))), "RECONCILIATION_KEY_INVALID"},
      {"runtime.internal.", answer(patch(change("runtime.internal.x"))), "RECONCILIATION_KEY_INVALID"},
      {"runtime.internals", answer(patch(change("runtime.internals"))), "patch"},
      {"auth.subject", answer(patch(change("auth.subject"))), "RECONCILIATION_KEY_INVALID"},
      {"runner policy", answer(patch(change("runner.task.policy.p1"))), "patch"},
      {"key 256", answer(patch(change(std::string(256, 'k')))), "patch"},
      {"key 257", answer(patch(change(std::string(257, 'k')))), "RECONCILIATION_KEY_INVALID"},
      {"key slash", answer(patch(change("a/b"))), "RECONCILIATION_KEY_INVALID"},
      {"duplicate key", answer(patch(change("a") + "," + change("a"))), "RECONCILIATION_DUPLICATE_KEY"},
      {"empty reason", answer(patch(change("a", R"("op":"rollback","reason":"")"))), "RECONCILIATION_REASON_INVALID"},
      {"bare rollback", answer(patch(change("a", R"("op":"rollback")"))), "patch"},
      {"delete null value", answer(patch(change("a", R"("op":"delete","value":null)"))), "patch"},
      {"delete with value", answer(patch(change("a", R"("op":"delete","value":1)"))),
       "RECONCILIATION_DELETE_VALUE_FORBIDDEN"},
      {"set null", answer(patch(change("a", R"("op":"set","value":null)"))), "RECONCILIATION_SET_VALUE_REQUIRED"},
      {"value at limit", answer(patch(change("a", big_value))), "patch"},
      {"value over limit", answer(patch(change("a", too_big))), "RECONCILIATION_VALUE_TOO_LARGE"},
  };
  for (const auto& c : cases) EXPECT_EQ(patch_result(c.answer), c.result) << c.name;
}

TEST(AuthoritativeAnswers, UpstreamOutcome) {
  // The status must be an integer from 100 to 599. The values just outside, a fraction and a
  // number in quotes each give no outcome at all.
  for (const char* bad : {"99", "600", "-1", "200.5", "\"200\""})
    EXPECT_FALSE(reconciliation_outcome(j(std::string(R"({"upstream_status":)") + bad + "}"))) << bad;
  // An error that is plain text becomes null in the outcome, whereas the object in the next case
  // is carried over unchanged. The two statuses are the inclusive ends of the range.
  auto low = reconciliation_outcome(j(R"({"upstream_status":100,"error":"x"})"));
  ASSERT_TRUE(low);
  EXPECT_EQ(*write_ordered_json(*low), R"({"error":null,"status":100})");
  auto high = reconciliation_outcome(j(R"({"upstream_status":599,"error":{"code":"E"}})"));
  ASSERT_TRUE(high);
  EXPECT_EQ(*write_ordered_json(*high), R"({"error":{"code":"E"},"status":599})");
}

TEST(ReconciliationEvents, BuiltEventsAndNotices) {
  ManualClock clock(1'234);
  // The blank reason on the first change has nothing left after sanitizing, so it comes out as
  // RECONCILIATION_REJECTED. The second change has neither value nor reason, and its op is written
  // "delete" although the enumerator is `remove`.
  ReconciliationPatch p{"v2", true, {{"a", ReconciliationOp::set, Json(1), "   "}, {"b", ReconciliationOp::remove, {}, {}}}};
  Json e1 = build_reconciliation_event(p, "put:x", "r-1", "outbox_1", patch_outcome(p.changes), std::nullopt, clock);
  Json e2 = build_reconciliation_event(p, "put:x", "r-1", "outbox_1", patch_outcome(p.changes), std::nullopt, clock);
  // Same patch, same request and same clock reading, yet the ids differ: the part after the time
  // must vary from one event to the next.
  EXPECT_NE(e1["id"], e2["id"]);
  const std::string id = e1["id"].get<std::string>();
  // "reconciliation_" is 15 characters and "1234_" is 5, which makes the prefix of 20; the suffix
  // adds 24 more.
  EXPECT_EQ(id.substr(0, 20), "reconciliation_1234_");
  EXPECT_EQ(id.size(), 20u + 24u);
  EXPECT_EQ(e1["event"], "reconciliation.corrected");
  // Ascending member order at every depth; absent value and reason are left out.
  EXPECT_EQ(*write_ordered_json(e1["data"]["changes"]),
            R"([{"key":"a","op":"set","reason":"RECONCILIATION_REJECTED","value":1},{"key":"b","op":"delete"}])");
  // Equal output means the event was built with its members already in canonical order, at the top
  // level as well as inside the changes.
  EXPECT_EQ(*write_ordered_json(e1), *write_canonical_json(e1));
  EXPECT_FALSE(e1["data"].contains("reason"));
  EXPECT_TRUE(validate_system_event(e1));

  // One rollback outweighs the set and the delete beside it, so the whole patch counts as rolled
  // back. A patch without changes confirms what the page already has.
  p.changes.push_back({"c", ReconciliationOp::rollback, {}, {}});
  EXPECT_EQ(patch_outcome(p.changes), PatchOutcome::rolled_back);
  EXPECT_EQ(patch_outcome({}), PatchOutcome::confirmed);

  // A notice has no id, so asking for one fails. An absent outbox id is written as null here,
  // unlike the absent reason of a built event, which is left out.
  Json notice = deferred_reconciliation_event(std::nullopt, "r", "OUTBOX_QUERY_FAILED", clock);
  EXPECT_EQ(*write_ordered_json(notice),
            R"({"data":{"code":"OUTBOX_QUERY_FAILED","outbox_id":null,"request_id":"r"},"event":"reconciliation.deferred",)"
            R"("source":"runtime_reconciliation","ts":1234,"type":"system.event"})");
  EXPECT_FALSE(reconciliation_event_id(notice));
}

TEST(ReconciliationEvents, Validity) {
  // The values 5 and 300'005 come out as queued_at and expires_at, and 5 is the event's ts as
  // well. The event id is "queued_" followed by the row id, so it is the same each time the row is
  // reported.
  PendingIntent row{"outbox_1", "r", "put:x", "put:x", {}, 5, 300'005, 0, "normal", OutboxKind::ui_command};
  const Json queued = queued_intent_event(row);
  EXPECT_TRUE(validate_system_event(queued));
  EXPECT_EQ(*write_ordered_json(queued),
            R"({"data":{"command":"put:x","durability":"local_outbox","expires_at":300005,"outbox_id":"outbox_1",)"
            R"("queued_at":5,"request_id":"r"},"event":"runtime.intent.queued","id":"queued_outbox_1",)"
            R"("source":"encrypted_outbox","ts":5,"type":"system.event"})");
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
  };
  // Each entry breaks one rule of a valid event. "expires missing" puts another member in place of
  // the one it removes, so data still has six members and a check on the count alone would not
  // catch it. The last entry changes the source as well, so that the event name is judged by the
  // rules for that source.
  const Case bad[] = {
      {"id 161", [](Json& e) { e["id"] = std::string(161, 'i'); }},
      {"ts fraction", [](Json& e) { e["ts"] = 1.5; }},
      {"ts text", [](Json& e) { e["ts"] = "1"; }},
      {"seventh member", [](Json& e) { e["data"]["extra"] = 1; }},
      {"durability", [](Json& e) { e["data"]["durability"] = "persisted"; }},
      {"expires missing", [](Json& e) { e["data"].erase("expires_at"); e["data"]["x"] = 1; }},
      {"bad outbox id", [](Json& e) { e["data"]["outbox_id"] = "a b"; }},
      {"reconciliation name", [](Json& e) { e["source"] = "runtime_reconciliation"; e["event"] = "other"; }},
  };
  for (const auto& c : bad) {
    // A fresh copy for each case, so that one change cannot hide or cause the failure of the next.
    Json e = queued;
    c.change(e);
    EXPECT_FALSE(validate_system_event(e)) << c.name;
  }
}

TEST(ReconciliationEvents, StoreCapacityOrderAndEquality) {
  TestStore t;
  t.fill_events(511);
  // This one row brings the table to kReconciliationEventCap. Filling up to 512 is allowed; the
  // store that follows would be number 513 and is refused with an error.
  t.fill_events(1);
  EXPECT_EQ(t.scalar("SELECT count(*) FROM reconciliation_events"), 512);
  auto r = t.with([&](store::Connection& c, const SecretBytes& mk) {
    auto e = build_reconciliation_event(empty_reconciliation_patch(), "put:x", "r", std::nullopt,
                                        PatchOutcome::confirmed, std::nullopt, t.clock);
    return store_reconciliation_event(c, mk, e, t.clock);
  });
  EXPECT_EQ(r.error().text, "RECONCILIATION_EVENT_CAPACITY_EXCEEDED");

  TestStore u;
  Json e = build_reconciliation_event(empty_reconciliation_patch(), "put:x", "r", std::nullopt,
                                      PatchOutcome::confirmed, std::nullopt, u.clock);
  ASSERT_TRUE(u.with([&](store::Connection& c, const SecretBytes& mk) { return store_reconciliation_event(c, mk, e, u.clock); }));
  EXPECT_TRUE(*is_stored_reconciliation_event(u.store, e));
  // The id is still that of the stored event, but the content differs, so the answer is false: the
  // frame is compared as a whole.
  Json changed = e;
  changed["data"]["command"] = "put:y";
  EXPECT_FALSE(*is_stored_reconciliation_event(u.store, changed));
  // A frame without an id gives a plain false, not an error.
  EXPECT_FALSE(*is_stored_reconciliation_event(u.store, deferred_reconciliation_event({}, {}, "X", u.clock)));
  // One damaged row: the collection still gives the stored event, and no notice.
  u.exec("INSERT INTO reconciliation_events VALUES ('zz', x'00', 0)");
  std::vector<Json> frames;
  collect_reconciliation_events(u.store, frames);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(json_equal(frames[0], e));
}

// A row that does not read, open or validate is set aside by id; the rows
// before and after it are still delivered, in order.
TEST(ReconciliationEventsConformance, UnreadableRowIsSetAsideAndTheRestDelivered) {
  struct Case {
    const char* name;
    std::function<Result<Bytes>(const SecretBytes& mk)> payload;  // none: a text value instead of a blob
    std::string code;
  };
  // The rows fail at successive stages: reading the column, recognising the sealed form, opening
  // it, and validating what was inside. Each payload gets past the stages before its own, so each
  // code points to one stage.
  const Case cases[] = {
      {"not a blob", nullptr, "RECONCILIATION_EVENT_ROW_FAILED"},
      {"not sealed", [](const SecretBytes&) -> Result<Bytes> { return Bytes{0x00}; }, "INVALID_OUTBOX_PAYLOAD"},
      {"sealed under another key",
       [](const SecretBytes&) { return encrypt_row_blob(ByteView(Bytes(32, 0x5a)), j(R"({"type":"x"})")); },
       "OUTBOX_DECRYPTION_FAILED"},
      {"not an event", [](const SecretBytes& mk) { return encrypt_row_blob(mk.view(), j(R"({"type":"other"})")); },
       "RECONCILIATION_EVENT_INVALID"},
  };
  int n = 0;
  for (const auto& c : cases) {
    TestStore t;
    // Each row is logged once a process: a fresh id a case.
    const std::string bad_id = "queued_bad_" + std::to_string(n++);
    auto event = [&] {
      return build_reconciliation_event(empty_reconciliation_patch(), "put:x", "r", std::nullopt,
                                        PatchOutcome::confirmed, std::nullopt, t.clock);
    };
    // Both events are built at the same clock reading and their ids end in varying text, so
    // neither ts nor id tells which is older. The order checked below comes from the times at
    // which the rows are stored.
    const Json first = event(), last = event();
    auto stored = t.with([&](store::Connection& conn, const SecretBytes& mk) -> Result<void> {
      if (auto r = store_reconciliation_event(conn, mk, first, t.clock); !r) return r;
      // One millisecond before and one after the damaged row give the three rows distinct times,
      // with the damaged one in the middle.
      t.clock.advance(std::chrono::milliseconds(1));
      // The placeholders are numbered out of column order: the id column takes ?3, the payload ?1
      // and the time ?2, and the binds below follow those numbers. Inserting by hand puts the
      // payload in as it is, with no sealing or validation on the way.
      auto st = store::Statement::prepare(conn, "INSERT INTO reconciliation_events VALUES (?3, ?1, ?2)");
      if (!st) return std::move(st).error();
      // An empty function stands for the case that binds text, which leaves a value of the wrong
      // type in the payload column.
      if (c.payload) {
        auto bytes = c.payload(mk);
        if (!bytes) return std::move(bytes).error();
        if (auto r = st->bind_blob(1, *bytes); !r) return r;
      } else if (auto r = st->bind_text(1, "text"); !r) {
        return r;
      }
      if (auto r = st->bind_int64(2, t.clock.now_ms()); !r) return r;
      if (auto r = st->bind_text(3, bad_id); !r) return r;
      if (auto r = st->step(); !r) return std::move(r).error();
      t.clock.advance(std::chrono::milliseconds(1));
      return store_reconciliation_event(conn, mk, last, t.clock);
    });
    ASSERT_TRUE(stored) << c.name << ": " << stored.error().text;

    // Damage to one row does not fail the read as a whole; the result still holds a value and
    // names the row with its code.
    auto read = read_reconciliation_events(t.store);
    ASSERT_TRUE(read) << c.name << ": " << read.error().text;
    ASSERT_EQ(read->set_aside.size(), 1u) << c.name;
    EXPECT_EQ(read->set_aside[0].id, bad_id) << c.name;
    EXPECT_EQ(read->set_aside[0].code, c.code) << c.name;
    ::testing::internal::CaptureStderr();
    std::vector<Json> frames;
    collect_reconciliation_events(t.store, frames);
    // Ends the capture before the next ASSERT, which returns from the test at once and would
    // otherwise leave stderr redirected.
    const std::string log = ::testing::internal::GetCapturedStderr();
    // Stops here on a wrong count, since the two comparisons below index into the vector.
    ASSERT_EQ(frames.size(), 2u) << c.name;
    EXPECT_TRUE(json_equal(frames[0], first)) << c.name;
    EXPECT_TRUE(json_equal(frames[1], last)) << c.name;
    EXPECT_NE(log.find("RECONCILIATION_EVENT_SET_ASIDE: " + bad_id), std::string::npos) << c.name << ": " << log;
    // The row stays, out of the way, and only the readable ones are asked about.
    EXPECT_EQ(t.scalar("SELECT count(*) FROM reconciliation_events"), 3) << c.name;
    EXPECT_TRUE(*is_stored_reconciliation_event(t.store, last)) << c.name;
  }
}

}  // namespace
}  // namespace quorvel::outbox
