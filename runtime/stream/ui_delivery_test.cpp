// UI delivery records: payload rules of the three kinds and the store.
#include "runtime/stream/ui_delivery.hpp"

#include <gtest/gtest.h>

#include "common/crypto/sealed_blob.hpp"
#include "runtime/stream/testing/stream_testing.hpp"

namespace quorvel::stream {
namespace {

using testing::StoreFixture;

// The parse result is dereferenced unchecked, so every literal passed in has to be valid JSON.
Json J(const char* text) { return *parse_json(text); }

// The kinds treat surplus and bad input differently. An action_alarm payload loses its extra keys,
// while a prompt with the extra key x is refused outright. Watcher events are partly repaired: the
// error "9X" becomes SENSORY_EVENT_FAILED, repeated or unknown targets drop out, missing target
// lists become empty, and a cleanup_session_count of 129 becomes 0. Identity, status, timestamp,
// confidence and the raw_stored flag are not repaired, and a bad one gives a code.
TEST(UiDeliveryRules, PayloadsOfTheThreeKinds) {
  struct Case {
    UiDeliveryKind kind;
    const char* payload;
    // Null asks only that decoding succeeds. The row that uses it holds a run of accented letters,
    // each two bytes in UTF-8 and together longer than the 25 ASCII letters refused in the next
    // row, which shows that the option limit counts characters and not bytes.
    const char* expect;  // normalised text, or the code
  } cases[] = {
      {UiDeliveryKind::action_alarm, R"({"action_id":"a1","section":"ps","request_id":"a1","source":"x","ts":1})",
       R"({"action_id":"a1","section":"ps"})"},
      {UiDeliveryKind::action_alarm, R"([])", "UI_DELIVERY_ACTION_ALARM_PAYLOAD_INVALID"},
      {UiDeliveryKind::action_alarm, R"({"action_id":"-a","section":"ps"})", "UI_DELIVERY_ACTION_ALARM_ID_INVALID"},
      {UiDeliveryKind::action_alarm, R"({"action_id":"a/b","section":"ps"})", "UI_DELIVERY_ACTION_ALARM_ID_INVALID"},
      {UiDeliveryKind::action_alarm, R"({"action_id":"a1","section":"PS"})", "UI_DELIVERY_ACTION_ALARM_SECTION_INVALID"},
      {UiDeliveryKind::action_alarm_prompt,
       R"({"action_id":"a1","title":"T","options":{"si":"s","ps":"p","ga":"g","om":"o"}})",
       R"({"action_id":"a1","title":"T","options":{"si":"s","ps":"p","ga":"g","om":"o"}})"},
      {UiDeliveryKind::action_alarm_prompt,
       R"({"action_id":"a1","title":"T","options":{"si":"s","ps":"p","ga":"g","om":"o"},"x":1})",
       "UI_DELIVERY_ACTION_ALARM_PROMPT_PAYLOAD_INVALID"},
      {UiDeliveryKind::action_alarm_prompt, R"({"action_id":"a1","title":"T","options":{"si":"s","ps":"p","ga":"g"}})",
       "UI_DELIVERY_ACTION_ALARM_PROMPT_OPTIONS_INVALID"},
      {UiDeliveryKind::action_alarm_prompt,
       R"({"action_id":"a1","title":"T","options":{"si":"s ","ps":"p","ga":"g","om":"o"}})",
       "UI_DELIVERY_ACTION_ALARM_PROMPT_OPTION_INVALID"},
      {UiDeliveryKind::action_alarm_prompt,
       R"({"action_id":"a1","title":"T","options":{"si":"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9","ps":"p","ga":"g","om":"o"}})",
       nullptr},
      {UiDeliveryKind::action_alarm_prompt,
       R"({"action_id":"a1","title":"T","options":{"si":"abcdefghijklmnopqrstuvwxy","ps":"p","ga":"g","om":"o"}})",
       "UI_DELIVERY_ACTION_ALARM_PROMPT_OPTION_INVALID"},
      {UiDeliveryKind::ostwick,
       R"({"event_id":"e1","command":"#always-armed","request_id":"r1","detected_at":5,"status":"detected","type":"ostwick.detected","raw_stored":false,"section":"si","action":"tap","source":"nfc.tag","confidence":1,"output_message":{"display_mode":"other","text":"t"},"error":"9X"})",
       R"({"event_id":"e1","command":"#always-armed","request_id":"r1","status":"detected","detected_at":5,"raw_stored":false,"error":"SENSORY_EVENT_FAILED","type":"ostwick.detected","section":"si","action":"tap","source":"nfc.tag","confidence":1.0,"output_message":{"display_mode":"in_app_panel"}})"},
      {UiDeliveryKind::ostwick,
       R"({"event_id":"e1","command":"#always-armed","request_id":"r1","detected_at":5,"status":"started","type":"ostwick.service.started","raw_stored":false,"requested_targets":["nfc","gyro","nfc",7,"x"],"cleanup_session_count":129,"error":"E"})",
       R"({"event_id":"e1","command":"#always-armed","request_id":"r1","status":"started","detected_at":5,"raw_stored":false,"error":"E","type":"ostwick.service.started","requested_targets":["nfc","gyro"],"active_targets":[],"starting_targets":[],"cleanup_targets":[],"cleanup_session_count":0,"service_running":false})"},
      {UiDeliveryKind::ostwick,
       R"({"event_id":"e1","command":"#always-armed","request_id":"r1","detected_at":5,"status":"stopped","type":"ostwick.service.started","raw_stored":false})",
       "UI_DELIVERY_OSTWICK_LIFECYCLE_INVALID"},
      {UiDeliveryKind::ostwick,
       R"({"event_id":"e1","command":"#always-armed","request_id":"r1","detected_at":5,"status":"started","type":"ostwick.other","raw_stored":false})",
       "UI_DELIVERY_OSTWICK_STATUS_INVALID"},
      {UiDeliveryKind::ostwick,
       R"({"event_id":"e1","command":"#always-armed","request_id":"r1","detected_at":1.5,"status":"timeout","type":"ostwick.timeout","raw_stored":false})",
       "UI_DELIVERY_OSTWICK_TIMESTAMP_INVALID"},
      {UiDeliveryKind::ostwick,
       R"({"event_id":"e1","command":"#always-armed","request_id":"r1","detected_at":9007199254740992,"status":"timeout","type":"ostwick.timeout","raw_stored":false})",
       "UI_DELIVERY_OSTWICK_TIMESTAMP_INVALID"},
      {UiDeliveryKind::ostwick,
       R"({"event_id":"e1","command":"#always-armed","request_id":"r1","detected_at":5,"status":"timeout","type":"ostwick.timeout"})",
       "UI_DELIVERY_RAW_PAYLOAD_FORBIDDEN"},
      {UiDeliveryKind::ostwick,
       R"({"event_id":"e1","command":"#always-armed","request_id":"r1","detected_at":5,"status":"detected","type":"ostwick.detected","raw_stored":false,"section":"si","action":"tap","source":"camera.motion","confidence":1.01})",
       "UI_DELIVERY_OSTWICK_CONFIDENCE_INVALID"},
  };
  // Among the timestamp rows, 1.5 fails for not being whole, and 9007199254740992, which is 2 to
  // the 53rd, fails as one past the largest integer that a double holds without gaps.
  for (const auto& c : cases) {
    auto r = decode_ui_delivery_action(c.kind, J(c.payload));
    if (!c.expect) {
      EXPECT_TRUE(r.ok()) << c.payload;
    } else if (c.expect[0] == '{') {
      // A fatal check, because the next line dereferences the result. A failure here ends the
      // test, so the rows after it are not tried.
      ASSERT_TRUE(r.ok()) << c.payload << " -> " << r.error().text;
      EXPECT_TRUE(json_equal(*r, J(c.expect))) << *write_canonical_json(*r);
    } else {
      // The word "ok" matches no code, so a payload that is wrongly accepted shows up as a
      // readable mismatch and its error is never read.
      EXPECT_EQ(r.ok() ? "ok" : r.error().text, c.expect) << c.payload;
    }
  }
  // The two lengths pin the limit from both sides: 160 characters is the longest identifier
  // accepted.
  EXPECT_TRUE(is_delivery_identifier(std::string(160, 'a')));
  EXPECT_FALSE(is_delivery_identifier(std::string(161, 'a')));
}

TEST(UiDeliveryStore, RecordDuplicateConflictAndAck) {
  StoreFixture f;
  // Plays the caller that store_ui_delivery expects: it runs inside a store operation, opens the
  // write transaction and commits only on success. A refused delivery leaves the transaction
  // uncommitted, so the steps below build only on answers that were accepted.
  auto in_tx = [&](auto work) {
    return store::run_store_operation(*f.store, [&](store::Connection& c, const SecretBytes& mk) -> Result<Json> {
      auto tx = store::Transaction::begin(c);
      auto r = work(c, mk);
      if (r) (void)tx->commit();
      return r;
    });
  };
  // Only action_id and section survive normalisation. The other three keys therefore have no
  // effect on the fingerprint.
  Json answer = J(R"({"action_id":"a1","section":"ps","request_id":"a1","source":"android_action_alarm","ts":3})");
  auto first = in_tx([&](auto& c, auto& mk) { return store_ui_delivery(c, mk, answer, f.clock); });
  ASSERT_TRUE(first.ok()) << first.error().text;
  EXPECT_EQ((*first)["status"], "pending");
  EXPECT_EQ((*first)["duplicate"], false);
  const std::string id = (*first)["delivery_id"];
  // The id comes from the kind and the action_id alone. The section is left out, which is why a
  // changed section further down meets the same record instead of making a new one.
  EXPECT_EQ(id, "ui_" + hex_sha256_tagged("action_alarm", "a1"));
  auto again = in_tx([&](auto& c, auto& mk) { return store_ui_delivery(c, mk, answer, f.clock); });
  EXPECT_EQ((*again)["status"], "already_pending");
  EXPECT_EQ((*again)["duplicate"], true);
  Json other = answer;
  other["section"] = "si";
  // Same id, but the section is now "si" instead of "ps", so the fingerprint differs from the
  // stored one and the call fails rather than overwriting the first answer.
  EXPECT_EQ(in_tx([&](auto& c, auto& mk) { return store_ui_delivery(c, mk, other, f.clock); }).error().text,
            "UI_DELIVERY_IDEMPOTENCY_CONFLICT");
  // Neither the repeat nor the conflicting answer added a row.
  EXPECT_EQ(f.count_prefix(std::string(kUiDeliveryPrefix)), 1u);

  // A stored acknowledgement for another answer.
  Json b = J(R"({"action_id":"b1","section":"om"})");
  const std::string bid = "ui_" + hex_sha256_tagged("action_alarm", "b1");
  // The fingerprint is taken over the normalised payload. This literal already has that form, with
  // just the two keys, so it can be passed without decoding it first.
  auto fp = fingerprint_ui_delivery(UiDeliveryKind::action_alarm, b);
  Json ack = Json::object({{"delivery_id", bid}, {"kind", "action_alarm"}, {"fingerprint", *fp}, {"acked_at", 1}});
  // The row has to be sealed under the store's own master key, which is handed out inside a store
  // operation. Nothing is written here, so no transaction is opened.
  auto sealed = store::run_store_operation(*f.store, [&](store::Connection&, const SecretBytes& mk) {
    return encrypt_row_blob(mk.view(), ack);
  });
  f.put_raw(std::string(kUiDeliveryAckPrefix) + bid, *sealed);
  // No delivery was ever recorded for b1, so this status can come only from the acknowledgement
  // row.
  EXPECT_EQ((*in_tx([&](auto& c, auto& mk) { return store_ui_delivery(c, mk, b, f.clock); }))["status"], "already_acked");
  // A damaged stored record makes every later attempt for it fail.
  auto bad = store::run_store_operation(*f.store, [&](store::Connection&, const SecretBytes& mk) {
    // The id, kind, payload and fingerprint all agree with the answer, and the blob is sealed with
    // the right key. What fails is the check of the record's remaining fields, not decryption or
    // the fingerprint comparison.
    Json rec = Json::object({{"delivery_id", id}, {"kind", "action_alarm"}, {"payload", J(R"({"action_id":"a1","section":"ps"})")},
                             {"fingerprint", *fingerprint_ui_delivery(UiDeliveryKind::action_alarm, J(R"({"action_id":"a1","section":"ps"})"))},
                             {"attempts", 7}, {"next_retry_at", 1}, {"quarantined", false}, {"created_at", 1}, {"updated_at", 1}});
    return encrypt_row_blob(mk.view(), rec);
  });
  f.put_raw(std::string(kUiDeliveryPrefix) + id, *bad);
  // The same answer gave already_pending earlier. With the damaged row under its id it is neither
  // taken as a duplicate nor recorded afresh.
  EXPECT_EQ(in_tx([&](auto& c, auto& mk) { return store_ui_delivery(c, mk, answer, f.clock); }).error().text,
            "UI_DELIVERY_EVENT_INVALID");
}

TEST(UiDeliveryStore, AtTheCapTheOldestRecordMakesRoom) {
  StoreFixture f;
  // The id follows from the number, so calling this twice with the same number offers the same
  // delivery again.
  auto store_one = [&](int i) {
    return store::run_store_operation(*f.store, [&](store::Connection& c, const SecretBytes& mk) -> Result<Json> {
      auto tx = store::Transaction::begin(c);
      auto r = store_ui_delivery(c, mk, Json::object({{"action_id", "a" + std::to_string(i)}, {"section", "ga"}}), f.clock);
      if (r) (void)tx->commit();
      return r;
    });
  };
  // The count matches kUiDeliveryCapacity and has to change with it. The clock moves 1 ms before
  // each call, so every record has its own time and a0 is clearly the oldest.
  for (int i = 0; i < 128; ++i) {
    f.clock.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(store_one(i).ok());
  }
  // A full store still recognises an answer it already holds.
  EXPECT_EQ((*store_one(5))["status"], "already_pending");
  // Keeps a500 newer than a127, the last record of the loop.
  f.clock.advance(std::chrono::milliseconds(1));
  auto fresh = store_one(500);
  ASSERT_TRUE(fresh.ok()) << fresh.error().text;
  EXPECT_EQ((*fresh)["status"], "pending");
  // One record came in and one went out, so the total stays at the cap.
  EXPECT_EQ(f.count_prefix(std::string(kUiDeliveryPrefix)), 128u);
  // Had a0 still been stored, the status would be already_pending. The call also records a0 again
  // in a full store, so a further record has to make room for it.
  EXPECT_EQ((*store_one(0))["status"], "pending");  // a0 was the oldest and was dropped
}

}  // namespace
}  // namespace quorvel::stream
