#include <gtest/gtest.h>

#include "common/crypto/sealed_blob.hpp"
#include "runtime/outbox/alarm_ledger.hpp"
#include "runtime/outbox/outbox.hpp"
#include "runtime/outbox/outbox_test_support.hpp"

namespace quorvel::outbox {
namespace {

using testing::TestStore;

Json j(std::string_view text) { return *parse_json(text); }

template <class F>
auto in_tx(TestStore& t, F&& f) {
  return t.with([&](store::Connection& c, const SecretBytes& mk) {
    auto tx = store::Transaction::begin(c);
    decltype(f(c, mk)) r = f(c, mk);
    if (r) {
      if (auto cm = tx->commit(); !cm) return decltype(r)(std::move(cm).error());
    }
    return r;
  });
}

// Rows written straight into the table, without their events.
void insert_rows(TestStore& t, int n, std::int64_t created_at = 10, const std::string& prefix = "outbox_r") {
  auto r = in_tx(t, [&](store::Connection& c, const SecretBytes& mk) -> Result<void> {
    for (int i = 0; i < n; ++i) {
      char id[64];
      std::snprintf(id, sizeof id, "%s%04d", prefix.c_str(), i);
      PendingIntent row{id, id, "put:device/event", "put:device/event", *encrypt_row_blob(mk.view(), Json::object()),
                        created_at, std::nullopt, 0, "normal", OutboxKind::runtime_event};
      if (auto s = insert_pending_intent(c, mk, row, Json::object()); !s) return s;
    }
    return {};
  });
  ASSERT_TRUE(r) << (r ? "" : r.error().text);
}

Result<std::size_t> step(TestStore& t) {
  return in_tx(t, [&](store::Connection& c, const SecretBytes& mk) { return backfill_queued_events(c, mk, t.clock); });
}

Result<std::uint64_t> purge(TestStore& t) {
  return in_tx(t, [&](store::Connection& c, const SecretBytes& mk) { return purge_on_logout(c, mk, t.clock); });
}

void put_epoch(TestStore& t, Json record) { t.put_local(kEpochKey, record); }

TEST(LogoutPurge, ClearsEverythingAndAdvancesTheEpoch) {
  TestStore t;
  EXPECT_EQ(*purge(t), 1u);
  EXPECT_EQ(t.scalar("SELECT count(*) FROM local_state"), 2);
  EXPECT_EQ((*t.local(kBackfillKey))["complete"], true);

  insert_rows(t, 3);
  t.fill_events(2);
  t.put_local("stream.session", j("{}"));
  t.put_local(kLogoutBarrierKey, j("{}"));
  t.exec("INSERT INTO sensor_events VALUES ('s', 'k', x'00', 0, 'p')");
  put_epoch(t, j(R"({"schema":"quorvel.runtime.remote_delivery_epoch","version":1,"epoch":41,"updated_at":5,"x":1})"));
  EXPECT_EQ(*purge(t), 42u);
  EXPECT_EQ(t.scalar("SELECT count(*) FROM pending_intents"), 0);
  EXPECT_EQ(t.scalar("SELECT count(*) FROM reconciliation_events"), 0);
  EXPECT_FALSE(t.local("stream.session"));
  EXPECT_FALSE(t.local(kLogoutBarrierKey));
  EXPECT_EQ(t.scalar("SELECT count(*) FROM sensor_events"), 1);
  EXPECT_EQ(*write_ordered_json(*t.local(kEpochKey)),
            R"({"epoch":42,"schema":"quorvel.runtime.remote_delivery_epoch","updated_at":1000000,"version":1})");
}

TEST(LogoutPurge, EpochLimits) {
  TestStore t;
  put_epoch(t, j(R"({"schema":"quorvel.runtime.remote_delivery_epoch","version":1,"epoch":9007199254740990,"updated_at":0})"));
  EXPECT_EQ(*purge(t), 9'007'199'254'740'991u);
  insert_rows(t, 1);
  EXPECT_EQ(purge(t).error().text, "REMOTE_DELIVERY_EPOCH_EXHAUSTED");
  EXPECT_EQ(t.scalar("SELECT count(*) FROM pending_intents"), 1);
  auto r = in_tx(t, [&](store::Connection& c, const SecretBytes& mk) {
    return store_remote_delivery_epoch(c, mk, 9'007'199'254'740'992ULL, t.clock);
  });
  EXPECT_EQ(r.error().text, "REMOTE_DELIVERY_EPOCH_INVALID");
}

TEST(LogoutPurge, DamagedEpochRecordIsReplacedInsteadOfBlockingEveryLogout) {
  for (const char* bad : {R"({"schema":"quorvel.runtime.remote_delivery_epoch","version":2,"epoch":3,"updated_at":0})",
                          R"({"schema":"QUORVEL.runtime.remote_delivery_epoch","version":1,"epoch":3,"updated_at":0})",
                          R"({"schema":"quorvel.runtime.remote_delivery_epoch","version":1,"epoch":3,"updated_at":-1})"}) {
    TestStore t;
    put_epoch(t, j(bad));
    EXPECT_EQ(*purge(t), 1u) << bad;
  }
}

TEST(QueuedEventBackfill, EmptyOutboxFinishesAtOnce) {
  TestStore t;
  EXPECT_EQ(*step(t), 0u);
  auto m = *t.local(kBackfillKey);
  EXPECT_EQ(*write_ordered_json(m),
            R"({"complete":true,"last_created_at":null,"last_id":null,"updated_at":1000000,"version":1})");
  t.clock.advance(std::chrono::milliseconds(5));
  EXPECT_EQ(*step(t), 0u);
  EXPECT_EQ((*t.local(kBackfillKey))["updated_at"], 1'000'000);
}

TEST(QueuedEventBackfill, WalksAFullOutboxAsEventsAreAcknowledged) {
  TestStore t;
  insert_rows(t, 600);
  EXPECT_EQ(*step(t), 512u);
  auto m = *t.local(kBackfillKey);
  EXPECT_EQ(m["complete"], false);
  EXPECT_EQ(m["last_id"], "outbox_r0511");
  for (int i = 0; i < 88; ++i) {
    t.exec("DELETE FROM reconciliation_events WHERE id = (SELECT id FROM reconciliation_events LIMIT 1)");
    ASSERT_EQ(*step(t), 1u) << i;
  }
  m = *t.local(kBackfillKey);
  EXPECT_EQ(m["last_id"], "outbox_r0599");
  EXPECT_EQ(m["complete"], true);
}

TEST(QueuedEventBackfill, AnnouncedRowsAndPages) {
  TestStore t;
  insert_rows(t, 513);
  // An event already stored for the first row: passed without counting.
  auto first = t.rows()[0];
  ASSERT_TRUE(in_tx(t, [&](store::Connection& c, const SecretBytes& mk) {
    return store_reconciliation_event(c, mk, queued_intent_event(first), t.clock);
  }));
  EXPECT_EQ(*step(t), 511u);
  EXPECT_EQ((*t.local(kBackfillKey))["last_id"], "outbox_r0511");
  t.exec("DELETE FROM reconciliation_events");
  EXPECT_EQ(*step(t), 1u);
  EXPECT_EQ((*t.local(kBackfillKey))["complete"], true);

}

TEST(QueuedEventBackfill, BadRowsAndMarkersNeverStallTheWalk) {
  TestStore t;
  insert_rows(t, 2);
  t.exec("UPDATE pending_intents SET created_at = -5 WHERE id = 'outbox_r0000'");
  t.exec("UPDATE pending_intents SET kind = 'bogus' WHERE id = 'outbox_r0001'");
  insert_rows(t, 1, 30, "outbox_z");
  EXPECT_EQ(*step(t), 1u);
  EXPECT_EQ((*t.local(kBackfillKey))["complete"], true);

  TestStore u;
  u.put_local(kBackfillKey, j(R"({"version":1,"complete":false,"last_id":"x","updated_at":1})"));
  insert_rows(u, 1);
  EXPECT_EQ(*step(u), 1u);  // an unreadable marker starts the walk afresh
  // A stored event with the row's id but other content counts as announced.
  TestStore w;
  insert_rows(w, 1);
  auto row = w.rows()[0];
  Json other = queued_intent_event(row);
  other["data"]["command"] = "put:other";
  ASSERT_TRUE(in_tx(w, [&](store::Connection& c, const SecretBytes& mk) {
    return store_reconciliation_event(c, mk, other, w.clock);
  }));
  EXPECT_EQ(*step(w), 0u);
  EXPECT_EQ((*w.local(kBackfillKey))["complete"], true);
}

// A step stores while the table holds fewer than 512 events, stops at 512,
// and refuses a table that holds more than it can.
TEST(QueuedEventBackfillConformance, StoredEventCountBounds) {
  struct Case {
    int stored_events;
    std::string result;  // events stored, or the code
    bool marker_written;
  } cases[] = {
      {511, "1", true},
      {512, "0", true},
      {513, "RECONCILIATION_EVENT_CAPACITY_INVALID", false},
      {600, "RECONCILIATION_EVENT_CAPACITY_INVALID", false},
  };
  for (const auto& c : cases) {
    TestStore t;
    insert_rows(t, 1);
    t.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
           std::to_string(c.stored_events) +
           ") INSERT INTO reconciliation_events (id, encrypted_payload, created_at) SELECT 'e' || i, x'00', 0 FROM n");
    auto r = step(t);
    EXPECT_EQ(r ? std::to_string(*r) : r.error().text, c.result) << c.stored_events;
    EXPECT_EQ(t.local(kBackfillKey).has_value(), c.marker_written) << c.stored_events;
    EXPECT_EQ(t.scalar("SELECT count(*) FROM reconciliation_events"), std::max(c.stored_events, 512)) << c.stored_events;
  }
}

TEST(QueuedEventBackfill, SavepointKeepsTheCallersWork) {
  TestStore t;
  insert_rows(t, 1);
  t.exec("INSERT INTO reconciliation_events VALUES ('queued_outbox_r0000', x'00', 0)");
  t.fill_events(0);
  auto r = t.with([&](store::Connection& c, const SecretBytes& mk) -> Result<void> {
    auto tx = store::Transaction::begin(c);
    if (auto d = c.exec("DELETE FROM reconciliation_events"); !d) return d;
    // Make the step fail: a marker that does not open.
    if (auto e = c.exec("INSERT INTO local_state VALUES ('runtime.internal.queued_event_backfill_v1', x'00', 0, 0)"); !e)
      return e;
    (void)backfill_in_savepoint(c, mk, t.clock);
    return tx->commit();
  });
  ASSERT_TRUE(r) << (r ? "" : r.error().text);
  EXPECT_EQ(t.scalar("SELECT count(*) FROM reconciliation_events"), 1);  // the step ran after the delete
  // The start-up step, as the runtime core runs it on the connection it brought the store up with.
  ASSERT_TRUE(t.with([&](store::Connection& c, const SecretBytes& mk) -> Result<void> {
    run_startup_backfill(c, mk, t.clock);  // never fails the start
    return {};
  }));
}

TEST(AlarmLedger, TargetsAndStoredRecords) {
  struct Case {
    std::string payload, result;
  };
  const Case cases[] = {
      {R"({"action_id":" a-1 ","section":" si "})", "a-1/si"},
      {R"({"action_id":"a","section":"SI"})", "ALARM_RESPONSE_SECTION_INVALID"},
      {R"({"action_id":"a","section":"xx"})", "ALARM_RESPONSE_SECTION_INVALID"},
      {R"({"action_id":"a"})", "ALARM_RESPONSE_SECTION_INVALID"},
      {R"({"action_id":5,"section":"si"})", "ALARM_RESPONSE_ACTION_ID_REQUIRED"},
      {R"({"action_id":")" + std::string(161, 'a') + R"(","section":"si"})", "ALARM_RESPONSE_ACTION_ID_INVALID"},
      {R"({"action_id":")" + std::string(160, 'a') + R"(","section":"om"})", std::string(160, 'a') + "/om"},
      {R"({"action_id":"a/b","section":"si"})", "ALARM_RESPONSE_ACTION_ID_INVALID"},
  };
  for (const auto& c : cases) {
    auto r = read_alarm_response_target(j(c.payload));
    EXPECT_EQ(r ? r->action_id + "/" + r->section : r.error().text, c.result) << c.payload;
  }
  TestStore t;
  auto load = [&](std::string_view action) {
    return t.with([&](store::Connection& c, const SecretBytes& mk) { return load_alarm_response_ledger(c, mk, action); });
  };
  const std::string good = R"({"action_id":"a","request_id":"a","section":"si","outbox_id":"o","status":"pending",)"
                           R"("created_at":1,"updated_at":2,"retry_count":0,"extra":true})";
  t.put_local(alarm_response_ledger_key("a"), j(good));
  EXPECT_TRUE(*load("a"));
  t.put_local(alarm_response_ledger_key("b"), j(good));
  EXPECT_EQ(load("b").error().text, "ALARM_RESPONSE_LEDGER_CORRELATION_MISMATCH");
  for (std::string bad : {std::string(R"("request_id":"x")"), std::string(R"("updated_at":0)"),
                          std::string(R"("status":"queued")")}) {
    Json v = j(good);
    Json patch = j("{" + bad + "}");
    for (auto it = patch.begin(); it != patch.end(); ++it) v[it.key()] = it.value();
    t.put_local(alarm_response_ledger_key("a"), v);
    EXPECT_EQ(load("a").error().text, "ALARM_RESPONSE_LEDGER_INVALID") << bad;
  }
}


TEST(AlarmLedger, SettlementRecreatesAMissingLedgerAndIsFinal) {
  TestStore t;
  PendingIntent row;
  auto setup = in_tx(t, [&](store::Connection& c, const SecretBytes& mk) -> Result<void> {
    Json params = j(R"({"action_id":"act","section":"ps"})");
    row = PendingIntent{"outbox_9_aa", "act", "put:alarm/response", "put:alarm/response",
                        *encrypt_row_blob(mk.view(), params), 77, std::nullopt, 4, "high", OutboxKind::alarm_response};
    return insert_pending_intent(c, mk, row, params, t.clock);
  });
  ASSERT_TRUE(setup);
  auto settle = [&](std::string_view status) {
    return in_tx(t, [&](store::Connection& c, const SecretBytes& mk) {
      return settle_alarm_response_ledger(c, mk, row, status, t.clock);
    });
  };
  ASSERT_TRUE(settle("confirmed"));
  auto ledger = *t.local(alarm_response_ledger_key("act"));
  EXPECT_EQ(ledger["status"], "confirmed");
  EXPECT_EQ(ledger["created_at"], 77);
  EXPECT_EQ(ledger["retry_count"], 4);
  EXPECT_EQ(settle("confirmed").error().text, "ALARM_RESPONSE_LEDGER_CORRELATION_MISMATCH");
  // A settled ledger whose row still exists is an inconsistency the receipt reports.
  auto receipt = t.with([&](store::Connection& c, const SecretBytes& mk) -> Result<AlarmResponseReceipt> {
    auto l = load_alarm_response_ledger(c, mk, "act");
    if (!l) return std::move(l).error();
    return alarm_response_receipt(**l, row, true, mk);
  });
  EXPECT_EQ(receipt.error().text, "ALARM_RESPONSE_LEDGER_TERMINAL_PENDING");
  auto settled = t.with([&](store::Connection& c, const SecretBytes& mk) -> Result<AlarmResponseReceipt> {
    auto l = load_alarm_response_ledger(c, mk, "act");
    if (!l) return std::move(l).error();
    return alarm_response_receipt(**l, std::nullopt, true, mk);
  });
  ASSERT_TRUE(settled);
  EXPECT_FALSE(settled->expires_at);
  EXPECT_EQ(settled->retry_count, 4u);
  EXPECT_EQ(settled->status, "confirmed");
}

}  // namespace
}  // namespace quorvel::outbox
