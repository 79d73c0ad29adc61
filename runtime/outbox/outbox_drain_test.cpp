/*
 * Drives the outbox's queuing, failed-delivery, drain and reconciliation functions against a test
 * store, a manual clock and a sender that answers from a script. A typical test queues commands
 * through the fixture, pushes one answer per expected send, runs a drain to completion, and
 * compares the returned frames with the rows, events and local state left in the store. The script
 * has to be filled before the drain, because an exhausted script counts as a transport failure.
 * Store, clock and send budget belong to the fixture, so they carry over between drains of one
 * test and start fresh in the next.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <thread>
#include <deque>
#include <functional>

#include "runtime/outbox/alarm_ledger.hpp"
#include "runtime/outbox/outbox.hpp"
#include "runtime/outbox/outbox_test_support.hpp"

namespace quorvel::outbox {
namespace {

namespace asio = boost::asio;
using testing::TestStore;

// The parse result is dereferenced unchecked, so the text has to be valid JSON.
Json j(std::string_view text) { return *parse_json(text); }

// A service that answers from a script, one entry per send.
class ScriptedService final : public OutboxSender {
 public:
  struct Call {
    std::string command;
    Json params;
    OutboxCorrelation correlation;
    bool optimistic;
  };
  // Consumed from the front, one entry per send. The entry receives the recorded call, so an
  // answer can depend on what was sent.
  std::deque<std::function<Result<CommandExchange>(const Call&)>> script;
  std::vector<Call> calls;
  ManualClock* clock = nullptr;
  // How far each send moves the clock, in milliseconds. At 0 a whole drain happens at one instant,
  // which is why the tests can expect exact timestamps.
  std::int64_t ms_per_send = 0;

  asio::awaitable<Result<CommandExchange>> send_stream_command(std::string command, Json params,
                                                               OutboxCorrelation correlation, bool optimistic) override {
    // Recorded before the script is consulted, so calls also counts sends that fail. The arguments
    // are moved away here, which is why the script step is handed calls.back() below.
    calls.push_back({std::move(command), std::move(params), std::move(correlation), optimistic});
    if (clock) clock->advance(std::chrono::milliseconds(ms_per_send));
    // One send more than scripted shows up as a transport failure in the drain's outcome instead
    // of a crash on an empty deque.
    if (script.empty()) co_return fail("STREAM_TRANSPORT_UNAVAILABLE");
    auto step = std::move(script.front());
    script.pop_front();
    co_return step(calls.back());
  }
};

// The answer doubles as the exchange's single frame, so a drain that passes the exchange on
// returns one frame for it besides its own notices.
CommandExchange answer_of(Json answer) {
  CommandExchange x;
  x.answer = answer;
  x.frames = {answer};
  return x;
}

std::function<Result<CommandExchange>(const ScriptedService::Call&)> reply(std::string text) {
  return [text](const ScriptedService::Call&) -> Result<CommandExchange> { return answer_of(j(text)); };
}

// Members are initialised in declaration order: rt is built from t.store and service, so it has to
// stay below both.
struct Fixture {
  TestStore t;
  ScriptedService service;
  OutboxRuntime rt{t.store, service};
  Fixture() { service.clock = &t.clock; }

  // Runs the coroutine on the calling thread. io.run() returns once the drain has finished, so
  // f.get() does not block, and the new io_context per call lets a test drain several times.
  DrainOutcome drain() {
    asio::io_context io;
    auto f = asio::co_spawn(io, drain_outbox(rt), asio::use_future);
    io.run();
    return f.get();
  }
  // For commands that must be accepted. A refusal is reported without stopping the test and gives
  // a null Json; tests that expect a refusal call enqueue_outbox_command directly.
  Json enqueue(std::string command, std::optional<Json> params = std::nullopt) {
    auto r = enqueue_outbox_command(rt, command, params);
    EXPECT_TRUE(r) << command << ": " << (r ? "" : r.error().text);
    return r ? *r : Json();
  }
};

// Picks out the codes of the deferred notices in their order and ignores other frames, such as
// those of an exchange.
std::vector<std::string> codes(const std::vector<Json>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames)
    if (f.value("event", "") == "reconciliation.deferred") out.push_back(f["data"]["code"].get<std::string>());
  return out;
}

// --- enqueue ---------------------------------------------------------------------------

TEST(OutboxEnqueue, KindsPriorityExpiryAndReceipts) {
  struct Case {
    std::string command;
    OutboxKind kind;
    std::string priority;
    bool expires;
    bool optimistic;
  };
  // put:metric/clients differs from put:metric/client by one letter and must come out as an
  // ordinary UI command, which shows that the command is not matched by prefix.
  const Case cases[] = {
      {"put:screenshot/event", OutboxKind::screenshot_event, "normal", true, false},
      {"put:device/event", OutboxKind::runtime_event, "normal", true, false},
      {"put:metric/client", OutboxKind::ostwick_telemetry, "ostwick", false, false},
      {"put:metric/clients", OutboxKind::ui_command, "normal", true, true},
      {"put:profile/name", OutboxKind::ui_command, "normal", true, true},
  };
  for (const auto& c : cases) {
    Fixture f;
    Json receipt = f.enqueue(c.command, j(R"({"name":"x"})"));
    auto rows = f.t.rows();
    ASSERT_EQ(rows.size(), 1u) << c.command;
    const auto& row = rows[0];
    EXPECT_EQ(row.kind, c.kind) << c.command;
    EXPECT_EQ(row.priority, c.priority) << c.command;
    EXPECT_EQ(row.expires_at.has_value(), c.expires) << c.command;
    if (c.expires) {
      // The clock still stands at its starting 1,000,000 ms, so a lifetime of 300,000 ms (five
      // minutes) puts the expiry at 1,300,000.
      EXPECT_EQ(*row.expires_at, 1'000'000 + 300'000) << c.command;
    }
    // The params carry no request_id, so the row's own id serves as one.
    EXPECT_EQ(row.request_id, row.id) << c.command;
    EXPECT_EQ(row.id.size(), 7u + 7u + 1u + 32u) << c.command;
    EXPECT_EQ(receipt.contains("optimistic"), c.optimistic) << c.command;
    EXPECT_EQ(receipt["expires_at"].is_null(), !c.expires) << c.command;
    // An optimistic command also leaves an entry in local state under a key derived from the row
    // id; the event and telemetry kinds leave none.
    EXPECT_EQ(f.t.local(optimistic_state_key(row.id)).has_value(), c.optimistic) << c.command;
    auto events = f.t.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(json_equal(events[0], queued_intent_event(row)));
  }
}

TEST(OutboxEnqueue, RequestIdsAndRefusals) {
  Fixture f;
  EXPECT_EQ(f.enqueue("put:a/b", j(R"({"request_id":"  req-1  "})"))["request_id"], "req-1");
  // A request_id that is not a string is ignored, and the outbox id takes its place.
  Json numbered = f.enqueue("put:a/b", j(R"({"request_id":5})"));
  EXPECT_EQ(numbered["request_id"], numbered["outbox_id"]);
  // For ordinary commands a repeated request id is no duplicate: a further row is queued, which
  // makes three by now.
  Json twice = f.enqueue("put:a/b", j(R"({"request_id":"req-1"})"));
  EXPECT_EQ(twice["request_id"], "req-1");
  EXPECT_EQ(f.t.rows().size(), 3u);
  EXPECT_EQ(enqueue_outbox_command(f.rt, "put:a/b", j(R"({"request_id":")" + std::string(161, 'r') + "\"}"))
                .error().text, "OUTBOX_REQUEST_ID_INVALID");
  EXPECT_EQ(enqueue_outbox_command(f.rt, "get:a/b", std::nullopt).error().text, "OUTBOX_COMMAND_NOT_QUEUEABLE");
  // The id of an earlier direct send wins over the page's.
  EXPECT_EQ((*enqueue_outbox_command(f.rt, "put:a/b", j(R"({"request_id":"page"})"), std::string("frame-1")))["request_id"],
            "frame-1");
  // The barrier works by its presence, so an empty object is enough, and it stops alarm responses
  // as well as ordinary commands.
  f.t.put_local(kLogoutBarrierKey, j("{}"));
  EXPECT_EQ(enqueue_outbox_command(f.rt, "put:a/b", std::nullopt).error().text, "LOGOUT_PENDING");
  EXPECT_EQ(enqueue_outbox_command(f.rt, "put:alarm/response", j(R"({"action_id":"a","section":"si"})")).error().text,
            "LOGOUT_PENDING");
  // Three rows from the first calls plus the one named frame-1; none of the refused calls added a
  // row.
  EXPECT_EQ(f.t.rows().size(), 4u);
}

TEST(OutboxEnqueue, FullEventTableRefusesAndWritesNothing) {
  Fixture f;
  f.t.fill_events(512);
  EXPECT_EQ(enqueue_outbox_command(f.rt, "put:a/b", std::nullopt).error().text, "RECONCILIATION_EVENT_CAPACITY_EXCEEDED");
  EXPECT_TRUE(f.t.rows().empty());
  // Queuing a UI command also writes optimistic local state, so a refusal has to leave that table
  // empty along with the rows.
  EXPECT_EQ(f.t.scalar("SELECT count(*) FROM local_state"), 0);
}

TEST(AlarmEnqueue, IdempotentByActionAndSettledOnce) {
  Fixture f;
  // The padded values check that identity uses the trimmed text: the row's request id becomes
  // "a-1", while the receipt echoes " a-1 " as it was given.
  const Json params = j(R"({"action_id":" a-1 ","section":" si ","choice":"ok"})");
  Json first = f.enqueue("put:alarm/response", params);
  Json second = f.enqueue("put:alarm/response", params);
  EXPECT_EQ(first["outbox_id"], second["outbox_id"]);
  EXPECT_EQ(first["duplicate"], false);
  EXPECT_EQ(second["duplicate"], true);
  EXPECT_EQ(first["action_id"], " a-1 ");
  EXPECT_EQ(first["status"], "queued");
  EXPECT_EQ(first["durability"], "local_outbox");
  EXPECT_TRUE(first["expires_at"].is_null());
  ASSERT_EQ(f.t.rows().size(), 1u);
  EXPECT_EQ(f.t.rows()[0].request_id, "a-1");
  EXPECT_EQ(f.t.rows()[0].priority, "high");
  // The same action with another section is a conflict, not a duplicate, and the row already
  // queued stays as it is.
  EXPECT_EQ(enqueue_outbox_command(f.rt, "put:alarm/response", j(R"({"action_id":"a-1","section":"ps"})")).error().text,
            "ALARM_RESPONSE_IDEMPOTENCY_CONFLICT");
  // Without a UI delivery store the device-alarm source cannot be recorded.
  EXPECT_EQ(enqueue_outbox_command(f.rt, "put:alarm/response",
                                   j(R"({"action_id":"a-2","section":"om","source":"android_action_alarm"})")).error().text,
            "UI_DELIVERY_STORE_UNAVAILABLE");
  EXPECT_EQ(f.t.rows().size(), 1u);

  const std::string id = first["outbox_id"].get<std::string>();
  // A confirmation has to name the action, request, outbox id and section of this very row, so the
  // generated id is spliced into the scripted answer.
  f.service.script.push_back(reply(R"({"ok":true,"authoritative":true,"command":"put:alarm/response",)"
                                   R"("data":{"action_id":"a-1","request_id":"a-1","outbox_id":")" + id +
                                   R"(","section":"si"},"reconciliation":{"version":"v","authoritative":true,"changes":[]}})"));
  auto out = f.drain();
  EXPECT_TRUE(out.all_delivered) << ::testing::PrintToString(codes(out.frames));
  EXPECT_TRUE(f.t.rows().empty());
  // The row is gone by now, yet the action is still recognised: the receipt says confirmed and no
  // second row is queued.
  Json third = f.enqueue("put:alarm/response", params);
  EXPECT_EQ(third["status"], "confirmed");
  EXPECT_EQ(third["durability"], "authoritative_remote");
  EXPECT_EQ(third["duplicate"], true);
  EXPECT_TRUE(f.t.rows().empty());
}

// --- failed delivery ---------------------------------------------------------------------

TEST(OutboxNack, BackOffTableAndQuarantine) {
  // The notice expected after one more failure: the retry count, the delay in milliseconds added
  // to the current clock, and the quarantine state.
  struct Step {
    std::int64_t count, delay;
    bool quarantined;
    std::string code;
  };
  for (bool connectivity : {false, true}) {
    Fixture f;
    f.enqueue("put:a/b");
    const auto row = f.t.rows()[0];
    // The delay doubles from 250 ms to 4000 ms over five failures. A sixth ordinary failure
    // quarantines the row with no delay, whereas connectivity failures stay at count 5 and 4000 ms
    // however often they repeat here.
    const std::vector<Step> steps =
        connectivity ? std::vector<Step>{{1, 250, false, "X_FAIL"}, {2, 500, false, "X_FAIL"}, {3, 1000, false, "X_FAIL"},
                                         {4, 2000, false, "X_FAIL"}, {5, 4000, false, "X_FAIL"}, {5, 4000, false, "X_FAIL"},
                                         {5, 4000, false, "X_FAIL"}}
                     : std::vector<Step>{{1, 250, false, "X_FAIL"}, {2, 500, false, "X_FAIL"}, {3, 1000, false, "X_FAIL"},
                                         {4, 2000, false, "X_FAIL"}, {5, 4000, false, "X_FAIL"},
                                         {6, 0, true, "OUTBOX_QUARANTINED"}};
    for (const auto& s : steps) {
      std::vector<Json> frames;
      // The same row copy is passed each time although the count keeps rising, so the count comes
      // from the stored row and not from the argument.
      nack_pending_intent(f.t.store, row, frames, "X_FAIL", connectivity);
      ASSERT_EQ(frames.size(), 1u);
      const Json& d = frames[0]["data"];
      EXPECT_EQ(d["code"], s.code);
      EXPECT_EQ(d["retry_count"], s.count);
      // The clock does not move between steps, so each time is 1,000,000 plus that step's delay;
      // the fourth failure gives 1,002,000.
      EXPECT_EQ(d["next_retry_at"], 1'000'000 + s.delay);
      EXPECT_EQ(d["quarantined"], s.quarantined);
      EXPECT_EQ(f.t.scalar("SELECT quarantined FROM pending_intents"), s.quarantined ? 1 : 0);
    }
    // The stored code stays X_FAIL even after quarantine; OUTBOX_QUARANTINED appears in the notice
    // alone.
    EXPECT_EQ(f.t.scalar("SELECT count(*) FROM pending_intents WHERE last_error_code = 'X_FAIL'"), 1);
  }
  Fixture f;
  f.enqueue("put:a/b");
  auto row = f.t.rows()[0];
  struct Bad {
    std::string code;
    std::string expect;
  };
  // A lower-case code and a two-letter code are both refused. The notice then reports the failed
  // write and carries no retry count, since none was stored.
  for (const Bad& b : {Bad{"xx_lower", "OUTBOX_NACK_PERSIST_FAILED"}, Bad{"AB", "OUTBOX_NACK_PERSIST_FAILED"}}) {
    std::vector<Json> frames;
    nack_pending_intent(f.t.store, row, frames, b.code);
    EXPECT_EQ(codes(frames), std::vector<std::string>{b.expect});
    EXPECT_FALSE(frames[0]["data"].contains("retry_count"));
  }
  // A negative stored count is treated like a failed write instead of being counted up from.
  f.t.exec("UPDATE pending_intents SET retry_count = -1");
  std::vector<Json> frames;
  nack_pending_intent(f.t.store, row, frames, "X_FAIL");
  EXPECT_EQ(codes(frames), std::vector<std::string>{"OUTBOX_NACK_PERSIST_FAILED"});
  // A row that no longer exists gets a code of its own, so it can be told apart from a write that
  // failed.
  row.id = "outbox_gone";
  frames.clear();
  nack_pending_intent(f.t.store, row, frames, "X_FAIL");
  EXPECT_EQ(codes(frames), std::vector<std::string>{"OUTBOX_NACK_TARGET_MISSING"});
}

// --- drain -----------------------------------------------------------------------------------

TEST(OutboxDrain, PerRowOutcomes) {
  const std::string patch_set = R"("reconciliation":{"version":"v","authoritative":true,"changes":[{"key":"profile.name","op":"set","value":"srv"}]})";
  struct Case {
    const char* name;
    std::string command;
    std::optional<std::string> answer;  // none: the send fails
    bool row_left;
    std::vector<std::string> notices;
    std::string event;  // the settlement's stored event, besides the queued one ("" for none)
    bool all_delivered;
    std::size_t exchange_frames;
  };
  // UI commands settle only on an authoritative answer with a well-formed patch or none, and
  // otherwise keep their row. Event rows settle on either answer, even a plain rejection. A
  // rejection that brings a valid patch ends as corrected, not as rolled back, because the patch
  // decides the final state.
  const Case cases[] = {
      {"ui ok, no patch", "put:profile/name", R"({"ok":true,"authoritative":true})", false, {}, "reconciliation.confirmed",
       true, 1},
      {"ui ok, patch", "put:profile/name", R"({"ok":true,"authoritative":true,)" + patch_set + "}", false, {},
       "reconciliation.corrected", true, 1},
      {"ui not authoritative", "put:profile/name", R"({"ok":true})", true, {"OUTBOX_RESPONSE_NOT_AUTHORITATIVE"}, "", false, 0},
      {"ui malformed patch", "put:profile/name", R"({"ok":true,"authoritative":true,"reconciliation":{"version":"v"}})",
       true, {"OUTBOX_RECONCILIATION_PATCH_INVALID"}, "", false, 0},
      {"ui rejected", "put:profile/name", R"({"ok":false,"authoritative":true,"error":{"code":"NOPE"}})", false, {},
       "reconciliation.rolled_back", true, 1},
      {"ui rejected, bad patch", "put:profile/name",
       R"({"ok":false,"authoritative":true,"reconciliation":{"version":"v","authoritative":false,"changes":[]}})", true,
       {"OUTBOX_REJECTION_PATCH_INVALID"}, "", false, 0},
      {"ui rejected with patch", "put:profile/name", R"({"ok":false,"authoritative":true,"error":{"code":"E1"},)" + patch_set + "}",
       false, {}, "reconciliation.corrected", true, 1},
      {"event ok, not authoritative", "put:device/event", R"({"ok":true})", false, {}, "", true, 1},
      {"event rejected", "put:device/event", R"({"ok":false})", false, {}, "", true, 1},
      {"send fails", "put:profile/name", std::nullopt, true, {"OUTBOX_TRANSPORT_FAILED"}, "", false, 0},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.enqueue(c.command, j(R"({"name":"mine"})"));
    if (c.answer) f.service.script.push_back(reply(*c.answer));
    else f.service.script.push_back([](const auto&) -> Result<CommandExchange> { return fail("STREAM_REQUEST_TIMEOUT"); });
    auto out = f.drain();
    EXPECT_EQ(f.t.rows().size(), c.row_left ? 1u : 0u) << c.name;
    EXPECT_EQ(codes(out.frames), c.notices) << c.name;
    EXPECT_EQ(out.all_delivered, c.all_delivered) << c.name;
    // What remains after taking off the notices is the exchange's own frame: one for a settled
    // row, none for the rows kept in this table.
    EXPECT_EQ(out.frames.size() - c.notices.size(), c.exchange_frames) << c.name;
    auto events = f.t.events();
    std::vector<std::string> names;
    for (const auto& e : events)
      if (e["event"] != "runtime.intent.queued") names.push_back(e["event"].get<std::string>());
    EXPECT_EQ(names, c.event.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.event}) << c.name;
    if (c.event == "reconciliation.corrected") {
      // The service's value replaces the "mine" that was queued.
      EXPECT_EQ(*f.t.local("profile.name"), "srv") << c.name;
    }
    ASSERT_EQ(f.service.calls.size(), 1u);
    // The params have been through the encrypted payload and back by the time they are sent.
    EXPECT_EQ(f.service.calls[0].params["name"], "mine");
    EXPECT_EQ(f.service.calls[0].optimistic, c.command == "put:profile/name");
  }
}

TEST(OutboxDrain, EmptyOutboxDeliversEverything) {
  Fixture f;
  auto out = f.drain();
  EXPECT_TRUE(out.all_delivered);
  EXPECT_TRUE(out.frames.empty());
}

// Six event rows meet a budget that starts with four sends, so two rows are left waiting.
TEST(OutboxDrain, SendBudgetPacesEventRows) {
  Fixture f;
  for (int i = 0; i < 6; ++i) f.enqueue("put:device/event");
  for (int i = 0; i < 6; ++i) f.service.script.push_back(reply(R"({"ok":true})"));
  auto out = f.drain();
  EXPECT_EQ(f.service.calls.size(), 4u);
  EXPECT_FALSE(out.all_delivered);
  EXPECT_EQ(f.t.rows().size(), 2u);
  // Being skipped for lack of budget is not a failed attempt: no retry is counted and no back-off
  // starts.
  EXPECT_EQ(f.t.scalar("SELECT max(retry_count) FROM pending_intents"), 0);
  // Four seconds at 0.5 token per second buy two more sends.
  f.t.clock.advance(std::chrono::milliseconds(4000));
  out = f.drain();
  EXPECT_TRUE(out.all_delivered);
  EXPECT_TRUE(f.t.rows().empty());

  struct P {
    std::size_t n;
    double factor;
  };
  // The factor is 1 up to 16, then drops by 1/32 per step down to a floor of 0.5: 17 gives 1 -
  // 1/32 = 0.96875, 24 gives 1 - 8/32 = 0.75, and 32 or more gives 0.5.
  for (P p : {P{0, 1.0}, P{16, 1.0}, P{17, 0.96875}, P{24, 0.75}, P{32, 0.5}, P{33, 0.5}, P{1000, 0.5}})
    EXPECT_DOUBLE_EQ(SendBudget::pressure_for(p.n), p.factor) << p.n;
}

TEST(OutboxDrain, BudgetSkipsDoNotHoldBackCommandRows) {
  Fixture f;
  for (int i = 0; i < 40; ++i) f.enqueue("put:device/event");
  // The extra millisecond makes the command row the newest, so it is reached after all 40 event
  // rows.
  f.t.clock.advance(std::chrono::milliseconds(1));
  f.enqueue("put:profile/name");
  for (int i = 0; i < 5; ++i) f.service.script.push_back(reply(R"({"ok":true,"authoritative":true})"));
  auto out = f.drain();
  EXPECT_FALSE(out.all_delivered);
  // Four event rows use up the budget and the fifth send is the command, which goes out although
  // the budget is spent.
  ASSERT_EQ(f.service.calls.size(), 5u);
  EXPECT_EQ(f.service.calls.back().command, "put:profile/name");
  EXPECT_DOUBLE_EQ(f.rt.budget.pressure_factor(), 0.5);
}

TEST(OutboxDrain, TransportFailureStopsTheRunAfterOneAttempt) {
  Fixture f;
  for (int i = 0; i < 5; ++i) {
    f.enqueue("put:profile/name");
    // Separate creation times fix the order in which the five rows are tried.
    f.t.clock.advance(std::chrono::milliseconds(1));
  }
  f.service.script.push_back(reply(R"({"ok":true,"authoritative":true})"));
  f.service.script.push_back([](const auto&) -> Result<CommandExchange> { return fail("STREAM_TRANSPORT_DOWN"); });
  auto out = f.drain();
  EXPECT_FALSE(out.all_delivered);
  EXPECT_EQ(f.service.calls.size(), 2u);
  EXPECT_EQ(codes(out.frames), std::vector<std::string>{"OUTBOX_TRANSPORT_FAILED"});
  // The first row is delivered and the second fails and is charged one retry. The other three are
  // left untouched, since a broken transport would have failed them as well.
  EXPECT_EQ(f.t.scalar("SELECT count(*) FROM pending_intents WHERE retry_count = 1"), 1);
  EXPECT_EQ(f.t.scalar("SELECT count(*) FROM pending_intents WHERE retry_count = 0"), 3);
}

TEST(OutboxDrain, PriorityOrderAndCorrelation) {
  Fixture f;
  // Queued in the reverse of the expected sending order, each row later than the one before, so
  // sorting by age alone would fail the test.
  f.enqueue("put:profile/name");
  f.t.clock.advance(std::chrono::milliseconds(5));
  f.enqueue("put:alarm/response", j(R"({"action_id":"a","section":"ga"})"));
  f.t.clock.advance(std::chrono::milliseconds(5));
  f.enqueue("put:metric/client");
  for (int i = 0; i < 3; ++i) f.service.script.push_back(reply(R"({"ok":false,"authoritative":true})"));
  (void)f.drain();
  ASSERT_EQ(f.service.calls.size(), 3u);
  EXPECT_EQ(f.service.calls[0].command, "put:metric/client");
  EXPECT_EQ(f.service.calls[1].command, "put:alarm/response");
  EXPECT_EQ(f.service.calls[1].correlation.request_id, "a");
  EXPECT_EQ(f.service.calls[2].command, "put:profile/name");
  auto ledger = f.t.local(alarm_response_ledger_key("a"));
  // The rejection removes the alarm's row but is kept in its ledger entry as rolled_back.
  ASSERT_TRUE(ledger);
  EXPECT_EQ((*ledger)["status"], "rolled_back");
}

TEST(OutboxDrain, AlarmAcknowledgementMustNameTheRow) {
  Fixture f;
  f.enqueue("put:alarm/response", j(R"({"action_id":"a","section":"ga"})"));
  // Everything matches the queued row except the outbox id, so that mismatch alone makes the
  // acknowledgement invalid and keeps the row.
  f.service.script.push_back(reply(R"({"ok":true,"authoritative":true,"command":"put:alarm/response",)"
                                   R"("data":{"action_id":"a","request_id":"a","outbox_id":"outbox_other","section":"ga"},)"
                                   R"("reconciliation":{"version":"v","authoritative":true,"changes":[]}})"));
  auto out = f.drain();
  EXPECT_EQ(codes(out.frames), std::vector<std::string>{"ALARM_RESPONSE_ACK_INVALID"});
  EXPECT_EQ(out.frames.size(), 2u);  // the exchange's frame still reaches the page
  EXPECT_EQ(f.t.rows().size(), 1u);
}

TEST(OutboxDrain, ExpiryUnreadableRowsAndUnreadablePayloads) {
  Fixture f;
  f.enqueue("put:profile/name");
  f.t.exec("UPDATE pending_intents SET quarantined = 1");
  // One millisecond past the five-minute lifetime. The first row is quarantined as well, which
  // does not protect it from expiring.
  f.t.clock.advance(std::chrono::milliseconds(300'001));
  f.enqueue("put:profile/other");
  f.enqueue("put:device/event");
  // The stored kind no longer fits the command, so the row is set aside as unreadable. The damaged
  // payload below is handled differently: that row is settled with a rollback.
  f.t.exec("UPDATE pending_intents SET kind = 'UI_COMMAND' WHERE intent = 'put:device/event'");
  f.enqueue("put:profile/third");
  f.t.exec("UPDATE pending_intents SET encrypted_payload = x'0102' WHERE intent = 'put:profile/third'");
  f.service.script.push_back(reply(R"({"ok":true,"authoritative":true})"));
  auto out = f.drain();
  // The outcome is still all_delivered although the unreadable row stays in the table, because
  // quarantined rows do not count as waiting.
  EXPECT_TRUE(out.all_delivered) << ::testing::PrintToString(codes(out.frames));
  std::vector<std::string> reasons;
  for (const auto& e : f.t.events())
    if (e["event"] == "reconciliation.rolled_back") reasons.push_back(e["data"]["reason"].get<std::string>());
  std::sort(reasons.begin(), reasons.end());  // both settled in the same millisecond
  EXPECT_EQ(reasons, (std::vector<std::string>{"OUTBOX_EXPIRED", "OUTBOX_PAYLOAD_UNREADABLE"}));
  EXPECT_EQ(f.service.calls.size(), 1u);
  EXPECT_EQ(f.t.scalar("SELECT count(*) FROM pending_intents WHERE quarantined = 1 AND "
                       "last_error_code = 'OUTBOX_ROW_UNREADABLE'"), 1);
}

TEST(OutboxDrain, FullEventTableHoldsCommandRowsBack) {
  Fixture f;
  f.enqueue("put:profile/name");
  f.enqueue("put:device/event");
  // The two queued events and these 510 fill the table to 512.
  f.t.fill_events(510);
  f.service.script.push_back(reply(R"({"ok":true})"));
  auto out = f.drain();
  EXPECT_FALSE(out.all_delivered);
  EXPECT_EQ(codes(out.frames), std::vector<std::string>{"RECONCILIATION_EVENT_CAPACITY_EXCEEDED"});
  ASSERT_EQ(f.service.calls.size(), 1u);
  // The event row goes out because it stores no event when it settles. The command row would need
  // one, so it is held back before sending and is charged no retry.
  EXPECT_EQ(f.service.calls[0].command, "put:device/event");
  EXPECT_EQ(f.t.scalar("SELECT retry_count FROM pending_intents"), 0);
}

TEST(Reconciliation, SettlementIsAllOrNothing) {
  Fixture f;
  f.t.put_local("keep", j("1"));
  f.enqueue("put:profile/name");
  auto row = f.t.rows()[0];
  // The first change is valid and the second lacks its value. The whole patch has to fail, so
  // "keep" must survive the removal listed ahead of the bad entry.
  ReconciliationPatch bad_mid{"v", true, {{"keep", ReconciliationOp::remove, {}, {}}, {"x", ReconciliationOp::set, {}, {}}}};
  EXPECT_EQ(commit_outbox_reconciliation(f.t.store, row, bad_mid, std::nullopt).error().text,
            "RECONCILIATION_SET_VALUE_REQUIRED");
  EXPECT_TRUE(f.t.local("keep"));
  // With the one queued event this makes 512, leaving no room for the settlement's event.
  f.t.fill_events(511);
  ReconciliationPatch p{"v", true, {{"keep", ReconciliationOp::rollback, Json(7), {}}}};
  EXPECT_EQ(commit_outbox_reconciliation(f.t.store, row, p, std::nullopt).error().text,
            "RECONCILIATION_EVENT_CAPACITY_EXCEEDED");
  // Neither the patch nor the row's removal may outlast the refused event: "keep" still holds 1
  // and the row is still pending.
  EXPECT_EQ(*f.t.local("keep"), 1);
  EXPECT_EQ(f.t.rows().size(), 1u);
  // A purged row cannot be settled.
  f.t.exec("DELETE FROM reconciliation_events");
  f.t.exec("DELETE FROM pending_intents");
  EXPECT_EQ(commit_outbox_reconciliation(f.t.store, row, p, std::nullopt).error().text, "OUTBOX_PENDING_INTENT_MISSING");
  // A direct command's patch, twice: two events.
  ASSERT_TRUE(run_reconciliation_transaction(f.t.store, "put:x", "", p));
  ASSERT_TRUE(run_reconciliation_transaction(f.t.store, "put:x", "", p));
  EXPECT_EQ(f.t.events().size(), 2u);
  // A rollback that carries a value writes it, so "keep" goes from 1 to 7.
  EXPECT_EQ(*f.t.local("keep"), 7);
}


// The acknowledgement's store step (a backfill under its savepoint) on the
// window thread while a drain runs on the executor: both go through the store
// lock, and every row is still settled once (TSan target).
TEST(OutboxDrain, AcknowledgementStepDuringADrain) {
  Fixture f;
  for (int i = 0; i < 30; ++i) f.enqueue("put:profile/name");
  for (int i = 0; i < 30; ++i) f.service.script.push_back(reply(R"({"ok":true,"authoritative":true})"));
  // Read by the window thread and written by the test thread, hence atomic.
  std::atomic<bool> done{false};
  std::thread window([&] {
    while (!done) {
      auto r = f.t.with([&](store::Connection& c, const SecretBytes& mk) -> Result<void> {
        auto tx = store::Transaction::begin(c);
        if (!tx) return std::move(tx).error();
        (void)backfill_in_savepoint(c, mk, f.t.clock);
        return tx->commit();
      });
      EXPECT_TRUE(r);
    }
  });
  auto out = f.drain();
  // Set before the join, since the window thread loops until it sees the flag.
  done = true;
  // Joined before the events are read, so the counts below cannot change any more.
  window.join();
  EXPECT_TRUE(out.all_delivered);
  EXPECT_TRUE(f.t.rows().empty());
  int settled = 0;
  // Each comparison adds 0 or 1. A total of 30 for 30 commands shows that the concurrent backfill
  // neither lost nor repeated a settlement.
  for (const auto& e : f.t.events()) settled += e["event"] == "reconciliation.confirmed";
  EXPECT_EQ(settled, 30);
}

}  // namespace
}  // namespace quorvel::outbox
