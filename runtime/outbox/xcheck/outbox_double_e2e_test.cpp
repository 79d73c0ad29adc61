// The double's "put:" answers through the real HTTPS transport and frame decoder,
// then read by the outbox's answer readers: each scripted outcome arrives as the
// result the drain acts on, and redeliveries are answered and counted per key.
#include <gtest/gtest.h>

#include <cstdlib>

#include "runtime/outbox/reconciliation.hpp"
#include "runtime/transport/testing/run.hpp"
#include "runtime/transport/testing/stream_double.hpp"
#include "runtime/transport/vospex/client.hpp"
#include "common/testing/test_net.hpp"

namespace quorvel::outbox {
namespace {

using nlohmann::json;
using vospex::testing::StreamDouble;

const std::string kAddress = quorvel::testing::test_address("127.0.9.3");

// Each call makes fresh frame and trace ids, while request_id and outbox_id come from the caller.
// Two calls with the same pair therefore stand for a redelivery of one row, not for a copied
// frame.
vospex::IntentRequestFrame put(const std::string& command, const Json& payload, const std::string& request_id,
                               const std::string& outbox_id) {
  vospex::IntentRequestFrame f;
  f.id = vospex::new_prefixed_id("intent");
  f.ts = 1'800'000'000'000;
  f.intent = command;
  f.command = command;
  f.payload = payload;
  vospex::FrameMeta m;
  m.outbox_id = outbox_id;
  m.optimistic = true;
  m.request_id = request_id;
  m.request_ts = f.ts;
  m.trace_id = vospex::new_prefixed_id("trace");
  f.meta = m;
  return f;
}

// One double serves the whole suite and is reset before each test, so tests do not depend on each
// other's scripts or log entries. The client and the io_context are new for each test.
class OutboxDoubleE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { double_ = new StreamDouble(kAddress); }
  static void TearDownTestSuite() {
    delete double_;
    double_ = nullptr;
  }
  void SetUp() override {
    double_->reset();
    // Maps the stream host to the double's address, while SSL_CERT_FILE points OpenSSL at the
    // double's certificate authority. Both are set before the client is created.
    setenv("QUORVEL_TEST_RESOLVE", (std::string("stream.quorvel.test:443:") + kAddress).c_str(), 1);
    setenv("SSL_CERT_FILE", StreamDouble::ca_file().c_str(), 1);
    client_ = *vospex::TransportClient::create(vospex::builtin_stream_endpoint());
  }
  // The answer frame as the drain reads it, or the send's error code.
  Result<Json> send(vospex::IntentRequestFrame f) {
    auto frames = vospex::testing::run(io_, client_->submit_request(std::move(f)));
    if (!frames) return std::move(frames).error();
    // Frames that are not responses are passed over; if none is a response, the send counts as
    // failed with NO_ANSWER.
    for (const auto& fr : *frames)
      if (fr.response() != nullptr) return fr.json;
    return fail("NO_ANSWER");
  }
  static StreamDouble* double_;
  boost::asio::io_context io_;
  std::shared_ptr<vospex::TransportClient> client_;
};
StreamDouble* OutboxDoubleE2e::double_ = nullptr;

// Pads the decimal number with zeros to 32 characters: 7 gives 31 zeros and a 7. Decimal digits
// are also hex digits, so the result has the shape of a hex id.
std::string outbox_id(int n) {
  std::string hex = std::to_string(n);
  return "outbox_1800000000000_" + std::string(32 - hex.size(), '0') + hex;
}

// What take_reconciliation_patch gives: "none", "patch:<changes>", or the code.
std::string patch_result(const Json& answer) {
  auto p = take_reconciliation_patch(answer);
  if (!p) return p.error().text;
  // No patch and a patch without changes are told apart: the first gives "none", the second
  // "patch:0", as in the alarm test.
  if (!*p) return "none";
  return "patch:" + std::to_string((*p)->changes.size());
}

TEST_F(OutboxDoubleE2e, EveryScriptedOutcomeReachesTheReaders) {
  // The patch text covers both ways a case can end; ok and authoritative are compared only when an
  // answer arrives.
  struct Case {
    json rule;
    const char* patch;     // take_reconciliation_patch, or the send's error code
    bool ok = true;
    bool authoritative = true;
  };
  const json changes = json::array({{{"key", "p.a"}, {"op", "set"}, {"value", {{"x", 1}}}},
                                    {{"key", "p.b"}, {"op", "delete"}},
                                    {{"key", "p.c"}, {"op", "rollback"}}});
  auto malformed = [](const char* m) { return json{{"outcome", "malformed_patch"}, {"malformed", m}}; };
  // A rejection may still carry a patch, so ok is false beside "patch:3". A malformed patch leaves
  // ok and authoritative true, because those two readers judge the answer and not its patch.
  const std::vector<Case> cases = {
      {json::object(), "none"},
      {{{"changes", changes}}, "patch:3"},
      {{{"outcome", "rejected"}, {"error_code", "NAME_TAKEN"}}, "none", false},
      {{{"outcome", "rejected"}, {"changes", changes}}, "patch:3", false},
      {{{"outcome", "not_authoritative"}, {"changes", changes}}, "RECONCILIATION_RESPONSE_NOT_AUTHORITATIVE", true, false},
      {malformed("reserved_key"), "RECONCILIATION_KEY_INVALID"},
      {malformed("session_key"), "RECONCILIATION_KEY_INVALID"},
      {malformed("auth_key"), "RECONCILIATION_KEY_INVALID"},
      {malformed("long_key"), "RECONCILIATION_KEY_INVALID"},
      {malformed("extra_member"), "RECONCILIATION_PATCH_INVALID"},
      {malformed("null"), "RECONCILIATION_PATCH_INVALID"},
      {malformed("duplicate_key"), "RECONCILIATION_DUPLICATE_KEY"},
      {malformed("set_without_value"), "RECONCILIATION_SET_VALUE_REQUIRED"},
      {malformed("delete_with_value"), "RECONCILIATION_DELETE_VALUE_FORBIDDEN"},
      {malformed("bad_version"), "RECONCILIATION_VERSION_INVALID"},
      {malformed("not_authoritative"), "RECONCILIATION_PATCH_NOT_AUTHORITATIVE"},
      {malformed("too_many_changes"), "RECONCILIATION_PATCH_TOO_LARGE"},
      {malformed("empty_reason"), "RECONCILIATION_REASON_INVALID"},
      // These break the frame itself: the transport refuses the whole answer.
      {malformed("no_changes"), "STREAM_RESPONSE_FRAME_INVALID"},
      {malformed("bad_op"), "STREAM_RESPONSE_FRAME_INVALID"},
      {{{"outcome", "drop"}}, "STREAM_FETCH_FAILED"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.rule.dump());
    json next = c.rule;
    // A different status for each case, such as 204 for the not_authoritative rule at index 4,
    // ties the outcome read below to this rule and not to an earlier one.
    next["upstream_status"] = 200 + static_cast<int>(i);
    double_->script({{"outbox", {{"next", json::array({next})}}}});
    const std::string key = "k-" + std::to_string(i);
    // Key, outbox id and payload all change with i, so no case passes for a redelivery of another
    // or for one command sent under two keys.
    auto answer = send(put("put:profile/name", Json{{"i", i}}, key, outbox_id(static_cast<int>(i))));
    // When the transport refuses the frame or the connection drops, the readers have nothing to
    // read, and the send's own code is the expected result.
    if (!answer) {
      EXPECT_EQ(answer.error().text, c.patch);
      continue;
    }
    EXPECT_EQ(patch_result(*answer), c.patch);
    EXPECT_EQ(is_ok_response(*answer), c.ok);
    EXPECT_EQ(is_authoritative_response(*answer), c.authoritative);
    // The upstream outcome must be there even when the patch was refused, so a bad patch does not
    // hide what became of the command.
    auto upstream = reconciliation_outcome(*answer);
    ASSERT_TRUE(upstream.has_value());
    EXPECT_EQ((*upstream)["status"], 200 + static_cast<int>(i));
    if (!c.ok) {
      // A rule without an error_code yields PUT_REJECTED, and the outcome must carry the same code
      // as the answer.
      EXPECT_EQ(rejection_code(*answer), c.rule.contains("error_code") ? "NAME_TAKEN" : "PUT_REJECTED");
      EXPECT_EQ((*upstream)["error"]["code"], rejection_code(*answer));
    }
  }
  // Gathers the faults of the logged requests into one array, so a failure prints them together.
  json summary_faults = json::array();
  for (const auto& e : double_->log()) {
    ASSERT_TRUE(e.contains("outbox"));
    for (const auto& f : e["outbox"]["faults"]) summary_faults.push_back(f);
  }
  EXPECT_EQ(summary_faults, json::array());
}

TEST_F(OutboxDoubleE2e, AlarmAcknowledgementsNameTheRow) {
  const Json payload = {{"action_id", "alarm-7"}, {"request_id", "alarm-7"}, {"section", "ga"},
                        {"source", "action_alarm"}, {"ts", 3}};
  auto good = send(put("put:alarm/response", payload, "alarm-7", outbox_id(7)));
  ASSERT_TRUE(good) << good.error().text;
  const Json& data = (*good)["data"];
  EXPECT_EQ(data["action_id"], "alarm-7");
  EXPECT_EQ(data["request_id"], "alarm-7");
  EXPECT_EQ(data["outbox_id"], outbox_id(7));
  EXPECT_EQ(data["section"], "ga");
  EXPECT_EQ(patch_result(*good), "patch:0");
  // An answer that names another command fails the transport's correlation check, so
  // the drain sees a failed send rather than a wrong acknowledgement.
  double_->script({{"outbox", {{"next", json::array({{{"alarm_ack", "other_command"}}})}}}});
  auto other = send(put("put:alarm/response", payload, "alarm-7", outbox_id(7)));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text, "STREAM_RESPONSE_CORRELATION_INVALID");
}

TEST_F(OutboxDoubleE2e, ALostAnswerIsReplayedForTheSameKeyAndAppliedOnce) {
  const Json payload = {{"name", "Ana"}};
  const json patch = json::array({{{"key", "profile.name"}, {"op", "set"}, {"value", "Ana"}}});
  // With drop_after the command is applied and then its answer is lost: the send fails although
  // the first log entry shows applied as true.
  double_->script({{"outbox", {{"next", json::array({{{"outcome", "drop_after"}, {"changes", patch}}})}}}});
  auto lost = send(put("put:profile/name", payload, "req-9", outbox_id(9)));
  ASSERT_FALSE(lost);
  // No new rule is scripted, so the patch in this answer is the one kept from the first delivery
  // under req-9.
  auto again = send(put("put:profile/name", payload, "req-9", outbox_id(9)));
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(patch_result(*again), "patch:1");
  EXPECT_EQ((*again)["reconciliation"]["changes"][0]["value"], "Ana");
  auto log = double_->log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["outbox"]["applied"], true);
  // The second delivery is counted but not applied again, and repeating the key is no fault.
  EXPECT_EQ(log[1]["outbox"]["applied"], false);
  EXPECT_EQ(log[1]["outbox"]["replayed"], true);
  EXPECT_EQ(log[1]["outbox"]["delivery"], 2);
  EXPECT_EQ(log[1]["outbox"]["faults"], json::array());
  // The same command under a new key is a client fault the double reports.
  auto twice = send(put("put:profile/name", payload, "req-10", outbox_id(10)));
  // The double still answers; the fault shows in its log, at index 2 for the third request.
  ASSERT_TRUE(twice);
  EXPECT_EQ(double_->log()[2]["outbox"]["faults"], json::array({"COMMAND_DELIVERED_UNDER_TWO_KEYS"}));
}

}  // namespace
}  // namespace quorvel::outbox
