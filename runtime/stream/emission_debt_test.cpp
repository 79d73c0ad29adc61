// Emission debts on a real encrypted store: keys, schedule, capacity and
// damaged rows.
#include "runtime/stream/emission_debt.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <set>

#include "common/crypto/sealed_blob.hpp"
#include "runtime/stream/testing/stream_testing.hpp"

namespace quorvel::stream {
namespace {

using testing::StoreFixture;

Json frame(int n) { return Json::object({{"type", "system.event"}, {"event", "test"}, {"n", n}}); }

// Writes debts straight into one transaction (faster than one operation each).
void write_all(StoreFixture& f, const std::vector<EmissionDebt>& debts) {
  auto r = store::run_store_operation(*f.store, [&](store::Connection& c, const SecretBytes& mk) -> Result<void> {
    auto tx = store::Transaction::begin(c);
    if (!tx) return std::move(tx).error();
    for (const auto& d : debts)
      if (auto w = write_emission_debt(c, mk, d); !w) return w;
    return tx->commit();
  });
  ASSERT_TRUE(r.ok()) << r.error().text;
}

EmissionDebt quarantined_debt(int n, std::int64_t at) {
  auto d = new_emission_debt(frame(n), kEmitFailed, at);
  for (int i = 0; i < 5; ++i) d = advance_emission_debt(std::move(*d), kEmitFailed, at);
  return *d;
}

TEST(EmissionKey, CanonicalTextAndLimits) {
  // Member order does not change the key; integer and float differ.
  auto a = derive_emission_key(kStreamFrameEvent, *parse_json(R"({"b":1,"a":{"y":2,"x":[1,2]}})"));
  auto b = derive_emission_key(kStreamFrameEvent, *parse_json(R"({"a":{"x":[1,2],"y":2},"b":1})"));
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, *b);
  EXPECT_TRUE(is_hex_digest(*a));
  auto whole = parse_json(R"({"v":5.0})");
  auto integer = parse_json(R"({"v":5})");
  EXPECT_NE(*derive_emission_key(kStreamFrameEvent, *whole), *derive_emission_key(kStreamFrameEvent, *integer));

  // {"p":"..."} is 8 bytes around the text.
  Json at_limit = Json::object({{"p", std::string(kEmissionPayloadMaxBytes - 8, 'x')}});
  Json over = Json::object({{"p", std::string(kEmissionPayloadMaxBytes - 7, 'x')}});
  EXPECT_TRUE(derive_emission_key(kStreamFrameEvent, at_limit).ok());
  EXPECT_EQ(derive_emission_key(kStreamFrameEvent, over).error().text, "EMISSION_DEBT_PAYLOAD_TOO_LARGE");
  EXPECT_EQ(derive_emission_key("bad name", frame(1)).error().text, "EMISSION_DEBT_EVENT_NAME_INVALID");
  EXPECT_EQ(derive_emission_key("", frame(1)).error().text, "EMISSION_DEBT_EVENT_NAME_INVALID");
  EXPECT_EQ(derive_emission_key(kStreamFrameEvent, Json(std::nan(""))).error().text, "EMISSION_DEBT_PAYLOAD_INVALID");
  // An array has a key but is no debt.
  EXPECT_TRUE(derive_emission_key(kStreamFrameEvent, Json::array({1})).ok());
}

TEST(EmissionSchedule, AdvanceRule) {
  const std::int64_t t0 = 1'000'000;
  auto d = new_emission_debt(frame(1), kEmitFailed, t0);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->attempts, 1u);
  EXPECT_EQ(d->next_retry_at, t0 + 250);
  struct Step {
    std::uint32_t attempts;
    std::int64_t delay;
    bool quarantined;
  } steps[] = {{2, 500, false}, {3, 1000, false}, {4, 2000, false}, {5, 4000, false}, {6, 0, true}};
  std::int64_t now = t0;
  for (const auto& s : steps) {
    now += 10;
    d = advance_emission_debt(std::move(*d), kEmitFailed, now);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->attempts, s.attempts);
    EXPECT_EQ(d->quarantined, s.quarantined);
    EXPECT_EQ(d->next_retry_at, now + s.delay);
    EXPECT_TRUE(check_emission_debt(*d).ok());
  }
  // A quarantined debt never changes again.
  auto frozen = advance_emission_debt(*d, kAckPending, now + 99);
  EXPECT_EQ(frozen->updated_at, d->updated_at);
  EXPECT_EQ(frozen->error_code, kEmitFailed);

  // A never-quarantined code holds at 6 attempts and 8 s.
  auto p = new_emission_debt(frame(2), kAckPending, t0);
  for (int i = 0; i < 8; ++i) p = advance_emission_debt(std::move(*p), kAckPending, t0 + i);
  EXPECT_EQ(p->attempts, 6u);
  EXPECT_FALSE(p->quarantined);
  EXPECT_EQ(p->next_retry_at, t0 + 7 + 8000);

  // Saturating times, and a clock that stepped back keeps the order.
  auto late = new_emission_debt(frame(3), kAckPending, std::numeric_limits<std::int64_t>::max() - 10);
  EXPECT_EQ(late->next_retry_at, std::numeric_limits<std::int64_t>::max());
  auto back = advance_emission_debt(*new_emission_debt(frame(4), kEmitFailed, t0), kEmitFailed, t0 - 5000);
  EXPECT_TRUE(check_emission_debt(*back).ok());
  EXPECT_EQ(advance_emission_debt(*d, "lower", now).ok(), true);  // quarantined: left alone
  EXPECT_EQ(advance_emission_debt(*p, "lower", now).error().text, "EMISSION_DEBT_ERROR_CODE_INVALID");
}

TEST(EmissionDebtCheck, Invariants) {
  auto good = *new_emission_debt(frame(1), kEmitFailed, 1000);
  ASSERT_TRUE(check_emission_debt(good).ok());
  struct Case {
    const char* what;
    std::function<void(EmissionDebt&)> damage;
  } cases[] = {
      {"upper-case key", [](EmissionDebt& d) { for (auto& c : d.delivery_key) c = static_cast<char>(std::toupper(c)); }},
      {"key of another frame", [](EmissionDebt& d) { d.payload["n"] = 2; }},
      {"array payload", [](EmissionDebt& d) { d.payload = Json::array(); }},
      {"attempts 0", [](EmissionDebt& d) { d.attempts = 0; }},
      {"attempts 7", [](EmissionDebt& d) { d.attempts = 7; }},
      {"negative creation", [](EmissionDebt& d) { d.created_at = -1; }},
      {"updated before created", [](EmissionDebt& d) { d.updated_at = d.created_at - 1; }},
      {"due before update", [](EmissionDebt& d) { d.next_retry_at = d.updated_at - 1; }},
      {"quarantined early", [](EmissionDebt& d) { d.quarantined = true; }},
      {"attempts 6 not quarantined", [](EmissionDebt& d) { d.attempts = 6; }},
      {"never-quarantined code quarantined", [](EmissionDebt& d) { d.error_code = std::string(kAckPending); d.attempts = 6; d.quarantined = true; }},
      {"bad code", [](EmissionDebt& d) { d.error_code = "ab"; }},
      {"bad event name", [](EmissionDebt& d) { d.event_name = "with space"; }},
  };
  for (const auto& c : cases) {
    EmissionDebt d = good;
    c.damage(d);
    EXPECT_EQ(check_emission_debt(d).error().text, "EMISSION_DEBT_INVALID") << c.what;
  }
}

TEST(EmissionDebtStore, RecordTwiceIsOneDebtAndSurvivesReopen) {
  StoreFixture f;
  auto first = record_emission_debt(*f.store, frame(1), kAckPending, f.clock);
  ASSERT_TRUE(first.ok()) << first.error().text;
  f.clock.advance(std::chrono::milliseconds(7));
  auto second = record_emission_debt(*f.store, frame(1), kAckPending, f.clock);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->attempts, 2u);
  EXPECT_EQ(second->next_retry_at, f.clock.now_ms() + 500);
  EXPECT_EQ(f.count_prefix(std::string(kEmissionDebtPrefix)), 1u);

  // A second handle on the same files (a restart) reads the same debt.
  store::EncryptedStore again(f.dir.path, store::testing::fixed_kek(), nullptr, &f.clock);
  auto loaded = load_emission_debts(again);
  ASSERT_TRUE(loaded.ok());
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_TRUE(json_equal((*loaded)[0].payload, frame(1)));
  EXPECT_EQ((*loaded)[0].attempts, 2u);

  EXPECT_EQ(record_emission_debt(*f.store, Json::array({1}), kAckPending, f.clock).error().text, "EMISSION_DEBT_INVALID");
  EXPECT_EQ(reschedule_emission_debt(*f.store, std::string(64, 'A'), kAckPending).error().text, "EMISSION_DEBT_KEY_INVALID");
  EXPECT_EQ(reschedule_emission_debt(*f.store, std::string(64, 'a'), kAckPending).error().text, "EMISSION_DEBT_TARGET_MISSING");
}

TEST(EmissionDebtStore, ReplayOrderAndOtherEvents) {
  StoreFixture f;
  auto a = *new_emission_debt(frame(1), kAckPending, 5000);
  auto b = *new_emission_debt(frame(2), kAckPending, 1000);
  auto c = *new_emission_debt(frame(3), kAckPending, 1000);
  c.next_retry_at = 900'000;
  EmissionDebt other = a;
  other.event_name = "other:event";
  other.payload = frame(9);
  other.delivery_key = *derive_emission_key(other.event_name, other.payload);
  write_all(f, {a, b, c, other});
  auto loaded = load_emission_debts(*f.store);
  ASSERT_TRUE(loaded.ok());
  ASSERT_EQ(loaded->size(), 3u);
  EXPECT_EQ((*loaded)[0].payload["n"], 2);
  EXPECT_EQ((*loaded)[1].payload["n"], 1);
  EXPECT_EQ((*loaded)[2].payload["n"], 3);
  EXPECT_EQ(f.count_prefix(std::string(kEmissionDebtPrefix)), 4u);  // the other event's debt stays
}

TEST(EmissionDebtStore, DamagedRowsAreSkippedAndReported) {
  StoreFixture f;
  write_all(f, {*new_emission_debt(frame(1), kAckPending, 1000), *new_emission_debt(frame(2), kAckPending, 1000)});
  auto key3 = *derive_emission_key(kStreamFrameEvent, frame(3));
  f.put_raw(emission_debt_key(key3), Bytes{1, 2, 3});                         // does not open
  auto key4 = *derive_emission_key(kStreamFrameEvent, frame(4));
  // Opens, but belongs to another key.
  auto sealed = store::run_store_operation(*f.store, [&](store::Connection&, const SecretBytes& mk) {
    return encrypt_row_blob(mk.view(), emission_debt_to_json(*new_emission_debt(frame(5), kAckPending, 1)));
  });
  f.put_raw(emission_debt_key(key4), *sealed);
  auto report = load_emission_debts_report(*f.store);
  ASSERT_TRUE(report.ok()) << report.error().text;
  EXPECT_EQ(report->debts.size(), 2u);
  ASSERT_EQ(report->damaged.size(), 2u);
  std::set<std::string> codes{report->damaged[0].code, report->damaged[1].code};
  EXPECT_EQ(codes, (std::set<std::string>{"EMISSION_DEBT_INVALID", "EMISSION_DEBT_CORRELATION_MISMATCH"}));
  ASSERT_TRUE(delete_damaged_debts(*f.store, report->damaged).ok());
  EXPECT_EQ(f.count_prefix(std::string(kEmissionDebtPrefix)), 2u);
  // The single lookup refuses the damaged row outright.
  f.put_raw(emission_debt_key(key3), Bytes{1, 2, 3});
  EXPECT_EQ(record_emission_debt(*f.store, frame(3), kAckPending, f.clock).error().text, "EMISSION_DEBT_INVALID");
}

TEST(EmissionDebtStore, CapacityMakesRoomFromQuarantineOnly) {
  StoreFixture f;
  std::vector<EmissionDebt> debts;
  for (int i = 0; i < 256; ++i) debts.push_back(quarantined_debt(i, 10'000 + (i == 17 ? -5000 : i)));
  write_all(f, debts);
  // Full of quarantined debts: the oldest (n = 17) goes, the new one comes in.
  auto fresh = record_emission_debt_at(*f.store, frame(1000), kAckPending, f.clock);
  ASSERT_TRUE(fresh.ok()) << fresh.error().text;
  ASSERT_TRUE(fresh->debt.has_value());
  EXPECT_EQ(f.count_prefix(std::string(kEmissionDebtPrefix)), 256u);
  auto left = load_emission_debts(*f.store);
  for (const auto& d : *left) EXPECT_NE(d.payload["n"], 17);

  // Full of live debts: no debt, the frame goes untracked; advancing still works.
  StoreFixture g;
  debts.clear();
  for (int i = 0; i < 256; ++i) debts.push_back(*new_emission_debt(frame(i), kAckPending, 1000));
  write_all(g, debts);
  auto over = record_emission_debt_at(*g.store, frame(1000), kAckPending, g.clock);
  ASSERT_TRUE(over.ok());
  EXPECT_TRUE(over->capacity_exceeded);
  EXPECT_FALSE(over->debt.has_value());
  EXPECT_EQ(record_emission_debt(*g.store, frame(1000), kAckPending, g.clock).error().text,
            "EMISSION_DEBT_CAPACITY_EXCEEDED");
  auto again = record_emission_debt(*g.store, frame(3), kAckPending, g.clock);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->attempts, 2u);
  EXPECT_EQ(g.count_prefix(std::string(kEmissionDebtPrefix)), 256u);
}

TEST(EmissionDebtJson, ReaderRefusesMistypedMembers) {
  Json good = emission_debt_to_json(*new_emission_debt(frame(1), kAckPending, 1000));
  ASSERT_TRUE(emission_debt_from_json(good).ok());
  good["extra"] = "ignored";
  EXPECT_TRUE(emission_debt_from_json(good).ok());
  for (const char* name : {"delivery_key", "event_name", "payload", "attempts", "next_retry_at", "quarantined",
                           "error_code", "created_at", "updated_at"}) {
    Json missing = good;
    missing.erase(name);
    EXPECT_FALSE(emission_debt_from_json(missing).ok()) << name;
  }
  Json float_attempts = good;
  float_attempts["attempts"] = 1.0;
  EXPECT_FALSE(emission_debt_from_json(float_attempts).ok());
  Json text_flag = good;
  text_flag["quarantined"] = "false";
  EXPECT_FALSE(emission_debt_from_json(text_flag).ok());
}

}  // namespace
}  // namespace quorvel::stream
