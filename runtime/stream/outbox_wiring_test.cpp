// The stream's "put:" path over the real outbox: direct sends with their
// patches, queuing after a failed send under the same request id, drains
// ahead of new commands, the alarm answer, the retry run and the logout
// purge, against an in-process scripted service.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <boost/asio/io_context.hpp>

#include "runtime/outbox/alarm_ledger.hpp"
#include "runtime/outbox/outbox.hpp"
#include "runtime/stream/emission.hpp"
#include "runtime/stream/emission_debt.hpp"
#include "runtime/stream/exchange.hpp"
#include "runtime/stream/testing/stream_testing.hpp"
#include "runtime/transport/testing/fake_transport.hpp"
#include "runtime/transport/testing/run.hpp"

namespace quorvel::stream {
namespace {

using vospex::IntentRequestFrame;
using vospex::testing::run;

Json J(std::string_view t) { return *parse_json(t); }

std::string reply(const IntentRequestFrame& f, const std::string& rest) {
  return R"({"type":"intent.response","id":")" + f.id + R"(","ts":1,"intent":")" + f.intent + R"(","command":")" +
         f.intent + "\"," + rest + "}";
}

const char* kOk = R"("ok":true,"authoritative":true,"data":{"v":1})";

struct Fixture : testing::CoreFixture {
  using Handler = std::function<std::vector<std::string>(const IntentRequestFrame&)>;
  std::shared_ptr<vospex::testing::FakeTransport> transport = std::make_shared<vospex::testing::FakeTransport>();
  std::vector<IntentRequestFrame> seen;
  Handler handler = [](const IntentRequestFrame& f) { return std::vector<std::string>{reply(f, kOk)}; };
  boost::asio::io_context io;
  std::shared_ptr<StoreOutbox> outbox_service;

  Fixture() : testing::CoreFixture(*vospex::TransportClient::create(vospex::builtin_stream_endpoint())) {
    core->client().transport()->attach_transport(transport);
    transport->on_datagram = [this](const IntentRequestFrame& f) {
      seen.push_back(f);
      for (const auto& text : handler(f)) core->client().transport()->handle_inbound_text(text);
    };
    {
      auto g = core->client().session_lock.lock();
      core->client().session.session_id = SecretString("s1");
      core->client().session.device_id = SecretString("dev-1");
      core->client().session.restore_token = SecretString("v1.4102444800.sig");
      core->client().session.crypto_session = SecretString("cs-1");
    }
    core->client().session_confirmed = true;
    outbox_service = std::make_shared<StoreOutbox>(*core);
    core->outbox = outbox_service;
  }
  // A lost transport leaves the slot empty; the fake one comes back before each exchange.
  Result<RemoteOutcome> exchange(const std::string& command, std::optional<Json> payload = std::nullopt) {
    core->client().transport()->attach_transport(transport);
    return run(io, exchange_remote_command(*core, command, std::move(payload), core->epoch()));
  }
  void fail_sends() {
    handler = [this](const IntentRequestFrame&) {
      core->client().transport()->settle_pending_after_transport_loss();
      return std::vector<std::string>{};
    };
  }
  std::vector<outbox::PendingIntent> rows() {
    auto r = store::run_store_operation(*store, [](store::Connection& c, const SecretBytes&)
                                                    -> Result<std::vector<outbox::PendingIntent>> {
      auto st = store::Statement::prepare(c, "SELECT " + std::string(outbox::kPendingColumns) +
                                                 " FROM pending_intents ORDER BY created_at, id");
      if (!st) return std::move(st).error();
      return outbox::collect_pending_intents(*st, "ROWS: ");
    });
    EXPECT_TRUE(r) << (r ? "" : r.error().text);
    return r ? *r : std::vector<outbox::PendingIntent>{};
  }
  std::optional<Json> local(std::string_view key) { return store::read_local_state(*store, key).value(); }
};

std::vector<std::string> events_of(const std::vector<Json>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames)
    if (f.is_object() && f.contains("event")) out.push_back(f["event"].get<std::string>());
  return out;
}

TEST(OutboxWiring, DirectPutAppliesItsPatchUnderTheRequestIdItWasSentWith) {
  Fixture f;
  f.handler = [](const IntentRequestFrame& fr) {
    return std::vector<std::string>{reply(
        fr, R"("ok":true,"authoritative":true,"data":{"v":1},"upstream_status":201,)"
            R"("reconciliation":{"version":"v2","authoritative":true,"changes":[{"key":"item.value","op":"set","value":5}]})")};
  };
  auto r = f.exchange("put:brindlow/actions", J(R"({"request_id":" r-1 ","value":4})"));
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_FALSE(r->error) << *r->error;
  EXPECT_EQ(r->source, "stream_vospex");
  EXPECT_EQ(r->response, J(R"({"error":null,"status":201})"));
  ASSERT_EQ(f.seen.size(), 1u);
  EXPECT_EQ(f.seen[0].meta->request_id, "r-1");
  EXPECT_FALSE(f.seen[0].meta->outbox_id) << "a direct send names no row";
  EXPECT_FALSE(f.seen[0].meta->optimistic);
  EXPECT_EQ(f.local("item.value"), Json(5));
  EXPECT_TRUE(f.rows().empty());
  // The stored event comes back with the answer, settled under the sent id.
  ASSERT_EQ(events_of(r->frames), std::vector<std::string>{"reconciliation.corrected"});
  const Json& event = r->frames.back();
  EXPECT_EQ(event["data"]["request_id"], "r-1");
  EXPECT_FALSE(event["data"].contains("outbox_id"));
  EXPECT_EQ(f.outbox_service->is_stored_reconciliation_event(event).value(), true);
}

TEST(OutboxWiring, PatchesThatBreakARuleChangeNothing) {
  struct Case {
    const char* patch;
    const char* error;
  } cases[] = {
      {R"({"version":"v","authoritative":true,"changes":[{"key":"auth.subject","op":"set","value":"x"}]})",
       "RECONCILIATION_KEY_INVALID"},
      {R"({"version":"v","authoritative":true,"changes":[{"key":"runtime.internal.optimistic:x","op":"delete"}]})",
       "RECONCILIATION_KEY_INVALID"},
      {R"({"version":"v","authoritative":true,"changes":[{"key":"a.b","op":"set","value":1},{"key":"a.b","op":"delete"}]})",
       "RECONCILIATION_DUPLICATE_KEY"},
      {R"({"version":"v","authoritative":false,"changes":[]})", "RECONCILIATION_PATCH_NOT_AUTHORITATIVE"},
  };
  for (const auto& c : cases) {
    Fixture f;
    ASSERT_TRUE(store::store_local_state(*f.store, "a.b", Json(0)));
    std::string patch = c.patch;
    f.handler = [&](const IntentRequestFrame& fr) {
      return std::vector<std::string>{reply(fr, std::string(R"("ok":true,"authoritative":true,"data":{},"reconciliation":)") + patch)};
    };
    auto r = f.exchange("put:brindlow/actions", J(R"({"request_id":"r-1"})"));
    ASSERT_TRUE(r.ok()) << c.patch << ": " << r.error().text;
    EXPECT_EQ(r->error, std::optional<std::string>(c.error)) << c.patch;
    EXPECT_EQ(f.local("a.b"), Json(0)) << c.patch;
    EXPECT_EQ(f.outbox_service->load_reconciliation_events().value().size(), 0u) << c.patch;
  }
}

TEST(OutboxWiring, AFailedSendIsQueuedUnderItsRequestIdAndDeliveredAheadOfTheNextPut) {
  Fixture f;
  f.fail_sends();
  auto queued = f.exchange("put:brindlow/actions", J(R"({"request_id":"r-2","value":1})"));
  ASSERT_TRUE(queued.ok()) << queued.error().text;
  EXPECT_EQ(queued->source, "encrypted_outbox");
  EXPECT_EQ(queued->data["request_id"], "r-2");
  EXPECT_EQ(queued->data["optimistic"]["local_state"], J(R"({"request_id":"r-2","value":1})"));
  EXPECT_EQ(events_of(queued->frames), std::vector<std::string>{"runtime.intent.queued"});
  ASSERT_EQ(f.rows().size(), 1u);
  const std::string row_id = f.rows()[0].id;
  EXPECT_EQ(f.rows()[0].request_id, "r-2");
  EXPECT_EQ(f.seen.at(0).meta->request_id, "r-2") << "the row keeps the key its first send used";

  // Still unreachable: the row gets a failed attempt (never a quarantine for
  // an outage) and the next command waits behind it, unsent.
  f.clock.advance(std::chrono::milliseconds(10));  // rows of one millisecond have no fixed order
  auto behind = f.exchange("put:brindlow/context", J(R"({"request_id":"r-3"})"));
  ASSERT_TRUE(behind.ok()) << behind.error().text;
  EXPECT_EQ(behind->source, "encrypted_outbox");
  ASSERT_EQ(f.seen.size(), 2u);
  EXPECT_EQ(f.seen[1].meta->outbox_id, row_id);
  const Json& notice = behind->frames.at(0);
  EXPECT_EQ(notice["event"], "reconciliation.deferred");
  EXPECT_EQ(notice["data"]["code"], "OUTBOX_TRANSPORT_FAILED");
  EXPECT_EQ(notice["data"]["quarantined"], false);
  EXPECT_EQ(f.rows().size(), 2u);

  // Reachable again, once the back-off has passed: both rows go, oldest first,
  // each under its own id and key, and then the new command.
  f.handler = [](const IntentRequestFrame& fr) { return std::vector<std::string>{reply(fr, kOk)}; };
  f.clock.advance(std::chrono::seconds(1));
  auto sent = f.exchange("put:brindlow/message", J(R"({"request_id":"r-4"})"));
  ASSERT_TRUE(sent.ok()) << sent.error().text;
  EXPECT_EQ(sent->source, "stream_vospex");
  ASSERT_EQ(f.seen.size(), 5u);
  EXPECT_EQ(f.seen[2].meta->outbox_id, row_id);
  EXPECT_EQ(f.seen[2].meta->request_id, "r-2");
  EXPECT_EQ(f.seen[2].meta->optimistic, true);
  EXPECT_EQ(f.seen[3].meta->request_id, "r-3");
  EXPECT_EQ(f.seen[4].intent, "put:brindlow/message");
  EXPECT_FALSE(f.seen[4].meta->outbox_id);
  EXPECT_TRUE(f.rows().empty());
  EXPECT_FALSE(f.local(outbox::optimistic_state_key(row_id))) << "settled: the optimistic entry is gone";
}

TEST(OutboxWiring, AlarmAnswerIsQueuedFirstAndSettledByTheDrain) {
  Fixture f;
  f.handler = [](const IntentRequestFrame& fr) {
    Json data = Json::object();
    data["action_id"] = "a-1";
    data["request_id"] = *fr.meta->request_id;
    data["outbox_id"] = fr.meta->outbox_id.value_or("");
    data["section"] = "si";
    return std::vector<std::string>{reply(fr, R"("ok":true,"authoritative":true,"data":)" + *write_canonical_json(data) +
                                                  R"(,"reconciliation":{"version":"v","authoritative":true,"changes":[]})")};
  };
  auto r = f.exchange("put:alarm/response",
                      J(R"({"action_id":"a-1","request_id":"a-1","section":"si","source":"action_alarm","ts":0})"));
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_FALSE(r->error) << *r->error;
  EXPECT_EQ(r->data["durability"], "authoritative_remote");
  EXPECT_EQ(r->data["status"], "confirmed");
  ASSERT_EQ(f.seen.size(), 1u);
  EXPECT_EQ(f.seen[0].meta->optimistic, true);
  EXPECT_TRUE(f.seen[0].meta->outbox_id);
  auto ledger = store::run_store_operation(*f.store, [](store::Connection& c, const SecretBytes& mk) {
    return outbox::load_alarm_response_ledger(c, mk, "a-1");
  });
  ASSERT_TRUE(ledger && *ledger);
  EXPECT_EQ((*ledger)->status, "confirmed");
}

TEST(OutboxWiring, ARetryRunDrainsDueRowsAndEmitsTheirEventsDurably) {
  Fixture f;
  f.fail_sends();
  ASSERT_TRUE(f.exchange("put:brindlow/actions", J(R"({"request_id":"r-5"})")).ok());
  ASSERT_EQ(f.rows().size(), 1u);
  f.handler = [](const IntentRequestFrame& fr) { return std::vector<std::string>{reply(fr, kOk)}; };
  f.core->page_ready().store(true);
  f.core->client().transport()->attach_transport(f.transport);
  auto done = run(f.io, run_retry_work(*f.core));
  ASSERT_TRUE(done.ok()) << done.error().text;
  EXPECT_TRUE(f.rows().empty());
  // The drain's frames (the row's answer) went to the page durably.
  auto emitted = f.emitter->taken();
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(J(emitted[0].payload)["type"], "intent.response");
  EXPECT_EQ(load_emission_debts(*f.store).value().size(), 1u);
  // The stored events reach it with the next replay.
  auto replayed = run(f.io, replay_stream_frames(*f.core));
  ASSERT_TRUE(replayed.ok()) << replayed.error().text;
  std::vector<std::string> names;
  for (const auto& e : f.emitter->taken())
    if (J(e.payload).contains("event")) names.push_back(J(e.payload)["event"].get<std::string>());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"reconciliation.confirmed", "runtime.intent.queued"}));
  EXPECT_FALSE(f.core->retry->record().armed.empty()) << "the emission scheduled the next wake-up";
}

TEST(OutboxWiring, LogoutPurgeAdvancesTheRemoteDeliveryEpoch) {
  Fixture f;
  f.fail_sends();
  ASSERT_TRUE(f.exchange("put:brindlow/actions", J(R"({"request_id":"r-6"})")).ok());
  auto epoch = [&] {
    return store::run_store_operation(*f.store, [](store::Connection& c, const SecretBytes& mk) {
             return outbox::load_remote_delivery_epoch(c, mk);
           }).value();
  };
  EXPECT_EQ(epoch(), 0u);
  (void)purge_identity_state(*f.core, "TEST_PURGE");
  EXPECT_EQ(epoch(), 1u);
  EXPECT_TRUE(f.rows().empty());
  EXPECT_EQ(f.outbox_service->load_reconciliation_events().value().size(), 0u);
  (void)purge_identity_state(*f.core, "TEST_PURGE");
  EXPECT_EQ(epoch(), 2u);
}

// A stored event that no longer opens is set aside: the answer still carries
// the events behind it, the replay delivers them and their acknowledgement
// deletes them.
TEST(OutboxWiringConformance, ADamagedStoredEventHoldsBackNoOther) {
  Fixture f;
  auto exec = [&](const std::string& sql) {
    auto r = store::run_store_operation(*f.store, [&](store::Connection& c, const SecretBytes&) { return c.exec(sql); });
    ASSERT_TRUE(r) << r.error().text;
  };
  exec("INSERT INTO reconciliation_events (id, encrypted_payload, created_at) VALUES ('queued_damaged', x'00', 0)");
  f.handler = [](const IntentRequestFrame& fr) {
    return std::vector<std::string>{reply(fr, R"("ok":true,"authoritative":true,"data":{"v":1},)"
                                              R"("reconciliation":{"version":"v2","authoritative":true,"changes":[]})")};
  };
  auto r = f.exchange("put:brindlow/actions", J(R"({"request_id":"r-9"})"));
  ASSERT_TRUE(r.ok()) << r.error().text;
  ASSERT_EQ(events_of(r->frames), std::vector<std::string>{"reconciliation.confirmed"});
  const Json event = r->frames.back();

  ASSERT_TRUE(set_stream_delivery_ready(*f.core, true).ok());
  auto replayed = run(f.io, replay_stream_frames(*f.core));
  ASSERT_TRUE(replayed.ok()) << replayed.error().text;
  EXPECT_EQ((*replayed)["frame_count"], 1);
  auto emitted = f.emitter->taken();
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_TRUE(json_equal(J(emitted[0].payload), event));
  EXPECT_EQ(acknowledge_stream_frame(*f.core, event).value(), true);
  auto left = f.outbox_service->load_reconciliation_events();
  ASSERT_TRUE(left.ok()) << left.error().text;
  EXPECT_TRUE(left->empty());
}

// Rows a drain must skip for capacity do not wake the retry thread at the
// floor (250 ms) over and over: answers wait while the event table is full
// and are woken when room is made; sends wait for the budget's next token.
TEST(OutboxWiring, CapacityBlockedRowsDoNotSpinTheRetryTimer) {
  Fixture f;
  f.core->page_ready().store(true);
  const std::int64_t now = f.clock.now_ms();
  auto exec = [&](const std::string& sql) {
    auto r = store::run_store_operation(*f.store, [&](store::Connection& c, const SecretBytes&) { return c.exec(sql); });
    ASSERT_TRUE(r) << r.error().text;
  };
  auto row = [&](const std::string& id, const std::string& kind) {
    exec("INSERT INTO pending_intents (id, request_id, intent, encrypted_payload, created_at, next_retry_at, priority, kind) "
         "VALUES ('" + id + "', '" + id + "', 'put:x', x'00', " + std::to_string(now) + ", " + std::to_string(now - 1000) +
         ", 'normal', '" + kind + "')");
  };
  auto last_arm = [&]() -> std::optional<std::int64_t> {
    auto armed = f.core->retry->record().armed;
    if (armed.empty()) return std::nullopt;
    return armed.back();
  };
  // The event table full: the answer is not due.
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
       std::to_string(outbox::kReconciliationEventCap) +
       ") INSERT INTO reconciliation_events (id, encrypted_payload, created_at) SELECT 'e' || i, x'00', 0 FROM n");
  row("answer", "alarm_response");
  ASSERT_TRUE(schedule_retry_wakeup(*f.core).ok());
  EXPECT_FALSE(last_arm()) << "armed at " << *last_arm() - now << " ms";
  // An acknowledgement frees room: the answer is due at the floor.
  exec("DELETE FROM reconciliation_events WHERE id = 'e1'");
  ASSERT_TRUE(schedule_retry_wakeup(*f.core).ok());
  ASSERT_TRUE(last_arm());
  EXPECT_EQ(*last_arm(), now + 250);
  // A send with the budget spent waits for the next token (2 s at 0.5 a second).
  exec("DELETE FROM pending_intents");
  row("send", "runtime_event");
  auto& budget = f.outbox_service->runtime().budget;
  while (budget.try_spend(f.clock.monotonic())) {
  }
  ASSERT_TRUE(schedule_retry_wakeup(*f.core).ok());
  ASSERT_TRUE(last_arm());
  EXPECT_EQ(*last_arm(), now + 2000);
}

}  // namespace
}  // namespace quorvel::stream
