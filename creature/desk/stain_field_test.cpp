/*
 * Runs the stain field against an in-memory store with a fixed clock, checking answers, stored
 * text and revision together. The fixture numbers its drops itself, so a test overrides the
 * sequence only when that is its subject. Reopening builds a new field from the same stored bytes,
 * which shows what survives a restart. Filling a being up to 16 stains is the usual way to force
 * the next drop into a merge.
 */
#include "creature/desk/stain_field.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "creature/desk/stain_test_support.hpp"

namespace quorvel::desk {
namespace {

using testing::being;
using testing::hex_id;
using testing::MemoryStainStore;

// Fixed, so that the landing time in the stored text can be compared exactly.
constexpr std::int64_t kNow = 1'800'000'000'000;
const std::string kMon(64, 'c');

struct FieldFixture {
  // Declared before the field, which keeps a reference to it and so must be destroyed first.
  MemoryStainStore store;
  std::unique_ptr<StainField> field;
  // One counter for all beings: each `make` uses up a number, even if its drop is then refused.
  std::uint64_t seq = 0;
  FieldFixture() { reopen(); }
  void reopen() {
    auto f = StainField::open(store, [] { return kNow; });
    EXPECT_TRUE(f.ok());
    if (f.ok()) field = std::move(*f);
  }
  StainDrop make(unsigned id, unsigned who, double mass = 0, double x = 0.5, double y = 0.5) {
    // The final 0 is the landing time, which makes the field take it from the clock.
    return {hex_id(id), being(who), mass, 7, "liquid", kMon, x, y, ++seq, 0};
  }
  DropAnswer put(unsigned id, unsigned who, double mass = 0, double x = 0.5, double y = 0.5) {
    return field->drop(make(id, who, mass, x, y));
  }
};

TEST(StainField, DropRulesInOrder) {
  // `before` prepares the field and may be empty; `drop` then builds the drop under test, so its
  // sequence number follows those used in the setup.
  struct Case {
    const char* name;
    std::function<void(FieldFixture&)> before;
    std::function<StainDrop(FieldFixture&)> drop;
    bool accepted;
    const char* reason;
    std::string holder;
  };
  // Rows follow the order of the checks in `drop`. "already, old sequence" repeats sequence 1 and
  // must still be accepted, as the id is looked up first. In the merge row the stains lie 0.05
  // apart, so x = 0.26 is nearest to the one at 0.25, i = 5, id 15. In the next row three beings
  // hold 16 stains each; the newcomer has none to merge into.
  const std::vector<Case> cases = {
      {"bad id", {}, [](FieldFixture& f) { auto d = f.make(1, 1); d.id[0] = 'A'; return d; }, false, "invalid", ""},
      {"short being", {}, [](FieldFixture& f) { auto d = f.make(1, 1); d.being.resize(63); return d; }, false, "invalid", ""},
      {"heavy", {}, [](FieldFixture& f) { return f.make(1, 1, 1.01); }, false, "invalid", ""},
      {"nan x", {}, [](FieldFixture& f) { return f.make(1, 1, 0, std::nan("")); }, false, "invalid", ""},
      {"phase", {}, [](FieldFixture& f) { auto d = f.make(1, 1); d.phase = "plasma"; return d; }, false, "invalid", ""},
      {"monitor", {}, [](FieldFixture& f) { auto d = f.make(1, 1); d.monitor.assign(129, 'c'); return d; }, false, "invalid", ""},
      {"sequence 0", {}, [](FieldFixture& f) { auto d = f.make(1, 1); d.sequence = 0; return d; }, false, "invalid", ""},
      {"sequence 2^53", {}, [](FieldFixture& f) { auto d = f.make(1, 1); d.sequence = kMaxSequence + 1; return d; }, false, "invalid", ""},
      {"cleaned away",
       [](FieldFixture& f) { f.put(1, 1); ASSERT_TRUE(f.field->clean(hex_id(1), 1).record); },
       [](FieldFixture& f) { return f.make(1, 1); }, true, "cleaned", ""},
      {"already, old sequence", [](FieldFixture& f) { f.put(1, 1); },
       [](FieldFixture& f) { auto d = f.make(1, 1); d.sequence = 1; return d; }, true, "already", hex_id(1)},
      {"stale", [](FieldFixture& f) { f.put(1, 1); },
       [](FieldFixture& f) { auto d = f.make(2, 1); d.sequence = 1; return d; }, false, "stale", ""},
      {"193rd being",
       [](FieldFixture& f) {
         // Cleaning empties the list but leaves all 192 beings in the sequence table, so the
         // refusal comes from that table and not from the stain limits.
         for (unsigned b = 0; b < 192; ++b) {
           ASSERT_EQ(f.put(100 + b, 1000 + b).reason, "");
           ASSERT_TRUE(f.field->clean(hex_id(100 + b), 1).record);  // keeps the list short
         }
         ASSERT_EQ(f.put(1, 1000).reason, "");  // beings in the table keep dropping
       },
       [](FieldFixture& f) { return f.make(2, 1); }, false, "full", ""},
      {"17th of one being merges",
       [](FieldFixture& f) { for (unsigned i = 0; i < 16; ++i) f.put(10 + i, 1, 0, 0.05 * i, 0.1); },
       [](FieldFixture& f) { return f.make(1, 1, 0, 0.26, 0.1); }, true, "", hex_id(15)},
      {"49th in all merges, a newcomer is full",
       [](FieldFixture& f) { for (unsigned i = 0; i < 48; ++i) f.put(10 + i, i % 3); },
       [](FieldFixture& f) { return f.make(1, 7); }, false, "full", ""},
      {"unsaved", [](FieldFixture& f) { f.store.fail_write = true; },
       [](FieldFixture& f) { return f.make(1, 1); }, false, "unsaved", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FieldFixture f;
    if (c.before) c.before(f);
    // Taken after the setup, so the comparisons below cover the tested drop alone.
    const std::string file = f.store.bytes;
    const auto before = f.field->all();
    const auto rev = f.field->revision();
    auto a = f.field->drop(c.drop(f));
    EXPECT_EQ(a.accepted, c.accepted);
    EXPECT_EQ(a.reason, c.reason);
    EXPECT_EQ(a.holder, c.holder);
    // Just a newly accepted drop may change anything. Refusals, and repeats answered "already" or
    // "cleaned", must leave file, list and revision as they were.
    if (!(a.accepted && a.reason.empty())) {
      EXPECT_EQ(f.store.bytes, file);
      EXPECT_EQ(f.field->all().size(), before.size());
      EXPECT_EQ(f.field->revision(), rev);
    } else {
      EXPECT_EQ(f.field->revision(), rev + 1);
    }
  }
}

TEST(StainField, MergesPreferTheOwnMonitorThenTheEarlierStain) {
  FieldFixture f;
  for (unsigned i = 0; i < 16; ++i) {
    // Stain 3 lies exactly where the later drop falls, but on another monitor: it counts as 0 +
    // 10, the rest as about 1.40. Those 15 tie, and the first one wins.
    auto d = f.make(10 + i, 1, 0, i == 3 ? 0.99 : 0.0, i == 3 ? 0.99 : 0.0);
    if (i == 3) d.monitor.assign(64, 'd');
    ASSERT_EQ(f.field->drop(d).holder, hex_id(10 + i));
  }
  auto d = f.make(1, 1, 0.2, 0.99, 0.99);
  auto a = f.field->drop(d);
  EXPECT_EQ(a.holder, hex_id(10));  // the spot on the other monitor counts 10 further
  auto all = f.field->all();
  EXPECT_EQ(all.size(), 16u);
  EXPECT_EQ(all[0].merged, std::vector<std::string>{hex_id(1)});
  EXPECT_EQ(all[0].place.x, 0.0);  // the target keeps its place
  // The drop's id now exists only in the target's merged list, and is found there.
  EXPECT_EQ(f.field->drop(d).reason, "already");
}

// The areas are about 0.2077 for the five full stains, 0.0247 for mass 0.5 and 0.0090 for mass
// 0.1, 0.2414 in all. Another 0.5 would pass 0.25, so it merges into stain 21 at the same spot.
// The full 0.6 does not fit there either, and the mass settles near 0.31.
TEST(StainField, BisectionStopsAtTheBeingCap) {
  FieldFixture f;
  for (unsigned i = 0; i < 5; ++i) f.put(10 + i, 1, 1, 0.1 * i, 0.9);
  f.put(20, 1, 0.5, 0.9, 0.9);
  f.put(21, 1, 0.1, 0.5, 0.1);
  ASSERT_EQ(f.field->all().size(), 7u);
  auto a = f.put(1, 1, 0.5, 0.5, 0.1);
  ASSERT_TRUE(a.accepted);
  EXPECT_EQ(a.holder, hex_id(21));
  const auto all = f.field->all();
  double others = 0;
  // Leaves out the last stain, which is the merge target.
  for (std::size_t i = 0; i + 1 < all.size(); ++i) others += stain_area(all[i].mass, all[i].cleaned);
  const double mine = stain_area(all.back().mass, all.back().cleaned);
  EXPECT_GT(all.back().mass, 0.1);
  EXPECT_LT(all.back().mass, 0.6);
  EXPECT_LE(others + mine, 0.25);
  // Close to the cap from below: the bisection must not stop early and waste room.
  EXPECT_GT(others + mine, 0.25 - 1e-9);
}

TEST(StainField, MergeRescalesTheCleanedFraction) {
  FieldFixture f;
  f.put(10, 1, 0.5, 0.5, 0.5);
  // Cleaning half of mass 0.5 removes an amount of 0.25 and gives no record, as the stain remains.
  ASSERT_FALSE(f.field->clean(hex_id(10), 0.5).record);
  // Brings the being to 16 stains, so the next drop has to merge; these lie along the edge, away
  // from the target.
  for (unsigned i = 1; i < 16; ++i) f.put(10 + i, 1, 0, 0.05 * i, 0.05);
  auto a = f.put(1, 1, 0.5, 0.5, 0.5);
  EXPECT_EQ(a.holder, hex_id(10));
  const Stain s = f.field->all()[0];
  EXPECT_DOUBLE_EQ(s.mass, 1.0);
  // The cleaned amount of 0.25 is now measured against a mass of 1.0.
  EXPECT_DOUBLE_EQ(s.cleaned, 0.25);
}

TEST(StainField, CleaningInStepsThenAway) {
  FieldFixture f;
  f.put(10, 1, 0.4);
  // Fifteen more in the corner fill the being's count and leave stain 10 nearest to the next drop.
  for (unsigned i = 1; i < 16; ++i) f.put(10 + i, 1, 0, 0.0, 0.0);
  f.put(2, 1, 0.1, 0.5, 0.5);  // merged into stain 10
  const auto rev = f.field->revision();
  for (int i = 1; i <= 3; ++i) {
    auto c = f.field->clean(hex_id(10), 0.3);
    EXPECT_FALSE(c.record);
    EXPECT_FALSE(c.error);
    EXPECT_NEAR(c.fraction, 0.3 * i, 1e-12);
  }
  // Three partial steps were saved, yet the revision stands still until the stain is gone.
  EXPECT_EQ(f.field->revision(), rev);
  // 0.9 + 0.3 is capped at 1, which removes the stain.
  auto c = f.field->clean(hex_id(10), 0.3);
  ASSERT_TRUE(c.record);
  EXPECT_EQ(c.record->event_id, hex_id(10) + "-clean");
  EXPECT_EQ(c.record->revision, rev + 1);
  // The record carries the merged mass, 0.4 + 0.1, not what was left to clean.
  EXPECT_DOUBLE_EQ(c.record->mass, 0.5);
  EXPECT_EQ(c.fraction, 1);
  // Stain 2 was never in the list by itself; its id reached the gone list through the merge.
  EXPECT_EQ(f.put(2, 1).reason, "cleaned");
  f.reopen();  // the gone list survives
  EXPECT_EQ(f.put(10, 1).reason, "cleaned");
  EXPECT_EQ(f.field->all().size(), 15u);
}

// Two kinds of failure: refused requests with the fixed text, and store errors, whose own text
// must come through.
TEST(StainField, CleanRefusalsAndFailedWrites) {
  FieldFixture f;
  f.put(10, 1);
  for (double bad : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()})
    EXPECT_EQ(f.field->clean(hex_id(10), bad).error->text, kCleanRefused);
  EXPECT_EQ(f.field->clean(hex_id(11), 0.5).error->text, kCleanRefused);
  f.store.fail_write = true;
  const std::string file = f.store.bytes;
  // 0.5 takes the partial path and 1.0 the removal path; both must leave file and memory alone
  // when the write fails.
  for (double amount : {0.5, 1.0}) {
    auto c = f.field->clean(hex_id(10), amount);
    EXPECT_EQ(c.error->text, "disk full");
    EXPECT_EQ(c.fraction, 0);
    EXPECT_FALSE(c.record);
  }
  EXPECT_EQ(f.store.bytes, file);
  EXPECT_EQ(f.field->all().at(0).cleaned, 0);
}

TEST(StainField, FileFormIsCompactOrderedAndRoundTrips) {
  FieldFixture f;
  // Being 2 drops first on purpose: stains keep the order of arrival, while the sequence table is
  // sorted by being.
  f.put(10, 2, 0.25, 0.1, 0.2);
  f.put(11, 1, 1, 0.3, 0.4);
  const std::string head = "{\"revision\":2,\"stains\":[{\"id\":\"" + hex_id(10) + "\",\"being\":\"" + being(2) +
                           "\",\"mass\":0.25,\"seed\":7,\"phase\":\"liquid\",\"place\":{\"monitor\":\"" + kMon +
                           "\",\"x\":0.1,\"y\":0.2},\"cleaned\":0.0,\"dropped_at\":1800000000000}";
  EXPECT_EQ(f.store.bytes.substr(0, head.size()), head);
  // The text runs from the end of the stains straight to the sequence, since an empty gone list is
  // not written.
  const std::string tail = "],\"sequence\":{\"" + being(1) + "\":2,\"" + being(2) + "\":1}}";
  EXPECT_EQ(f.store.bytes.substr(f.store.bytes.size() - tail.size()), tail);
  const std::string file = f.store.bytes;
  f.reopen();
  auto s = f.field->state(being(1));
  EXPECT_EQ(s.revision, 2u);
  EXPECT_EQ(s.count, 1u);
  // Mass 1, not cleaned, has a radius of 0.025 + 0.09 = 0.115.
  EXPECT_NEAR(s.area, std::numbers::pi * 0.115 * 0.115, 1e-12);
  EXPECT_EQ(f.put(12, 1).reason, "");  // the sequence came back: 3 > 2
  MemoryStainStore again;
  again.bytes = file;
  EXPECT_TRUE(StainField::open(again).ok());
}

TEST(StainField, FilesThatDoNotOpen) {
  const std::string s = "{\"id\":\"" + hex_id(1) + "\",\"being\":\"" + being(1) +
                        "\",\"mass\":0.5,\"seed\":1,\"phase\":\"gas\",\"place\":{\"monitor\":\"m\",\"x\":0.5,\"y\":0.5},"
                        "\"cleaned\":CLEANED,\"dropped_at\":5}";
  // Fills in the cleaned value as raw JSON text; "1" is a valid number but out of range, since a
  // stored stain must be below 1.
  auto stain = [&](const std::string& cleaned = "0") {
    std::string t = s;
    t.replace(t.find("CLEANED"), 7, cleaned);
    return t;
  };
  std::string many = "{\"revision\":1,\"stains\":[";
  for (int i = 0; i < 49; ++i) {
    std::string t = stain();
    // Each copy gets its own id, so that the count of 49 is the reason for the refusal and not a
    // duplicate.
    t.replace(t.find(hex_id(1)), 32, hex_id(100 + i));
    many += (i ? "," : "") + t;
  }
  many += "]}";
  struct Case { const char* name; std::string text; bool opens; };
  const std::vector<Case> cases = {
      {"empty list", "{\"revision\":0,\"stains\":null}", true},
      {"one stain", "{\"revision\":1,\"stains\":[" + stain() + "]}", true},
      {"49 stains", many, false},
      {"duplicate id", "{\"revision\":1,\"stains\":[" + stain() + "," + stain() + "]}", false},
      {"cleaned 1", "{\"revision\":1,\"stains\":[" + stain("1") + "]}", false},
      {"sequence 0", "{\"revision\":1,\"sequence\":{\"" + being(1) + "\":0}}", false},
      {"float revision", "{\"revision\":1.0}", false},
      {"repeated key", "{\"revision\":1,\"revision\":2}", false},
      {"gone id with newline", "{\"revision\":1,\"gone\":[\"" + hex_id(1) + "\\n\"]}", false},
      {"not json", "{", false},
  };
  for (const auto& c : cases) {
    MemoryStainStore st;
    st.bytes = c.text;
    auto f = StainField::open(st);
    EXPECT_EQ(f.ok(), c.opens) << c.name;
    // Opening must not write, whether it succeeds or fails, so a file that is refused stays as it
    // was.
    EXPECT_EQ(st.writes, 0) << c.name;
  }
  MemoryStainStore broken;
  // A read that fails is passed on as an error and not taken for an empty store.
  broken.fail_read = true;
  EXPECT_EQ(StainField::open(broken).error().text, "disk gone");
}

TEST(StainField, RadiusAndCorrosion) {
  EXPECT_DOUBLE_EQ(stain_radius(1, 0), 0.115);
  // Cleaning three quarters of the area halves the radius, from 0.025 to 0.0125.
  EXPECT_DOUBLE_EQ(stain_radius(0, 0.75), 0.0125);
  Stain s;
  s.mass = 0;  // T = 2.5 s
  s.dropped_at = 1000;
  const std::int64_t at = 1000 * 1'000'000LL;
  EXPECT_EQ(stain_corroded(s, at - 5), 0);
  EXPECT_EQ(stain_corroded(s, at), 0);
  // Half of T has passed, so 1 - 0.5^3 = 0.875.
  EXPECT_NEAR(stain_corroded(s, at + 1'250'000'000), 0.875, 1e-12);
  EXPECT_EQ(stain_corroded(s, at + 2'500'000'000), 1);
  EXPECT_EQ(stain_corroded(s, at + 9'000'000'000), 1);
  // The layer stops drawing at rest from this instant: never before the corrosion ends.
  for (double mass : {0.0, 0.37, 1.0}) {
    s.mass = mass;
    const auto rest = stain_rests_at(s);
    // A whole millisecond earlier, because one nanosecond would not show: the cubed remainder
    // would be too small for a double to tell from 1. With 1 ms and T = 7.5 s it is about 2.4e-12.
    EXPECT_LT(stain_corroded(s, rest - 1'000'000), 1) << mass;  // never early
    EXPECT_EQ(stain_corroded(s, rest), 1) << mass;
  }
  // Far above the limit that `open` and `drop` clamp to; in nanoseconds it would overflow, so the
  // result must stop at the maximum.
  s.dropped_at = std::numeric_limits<std::int64_t>::max() / 2;
  EXPECT_EQ(stain_rests_at(s), std::numeric_limits<std::int64_t>::max());
}

}  // namespace
}  // namespace quorvel::desk
