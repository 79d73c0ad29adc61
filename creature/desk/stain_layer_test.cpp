/*
 * Runs the stain layer headless against fake monitors, overlays, renderer, cursor, sound and
 * window, with a test clock moved by hand. A fixture owns the fakes and a layer built over them;
 * tests feed it page texts or put stains straight into its field, call reconcile and frame, then
 * read what the fakes recorded. reconcile settles which overlays exist, while frame carries falls
 * and the vacuum forward, so the clock must advance before a test can expect motion. The vacuum's
 * step and the GPU block are also tested directly, without a layer.
 */
#include "creature/desk/stain_layer.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "creature/desk/stain_test_support.hpp"

namespace quorvel::desk {
namespace {

using testing::being;
using testing::hex_id;
using testing::MemoryStainStore;
using namespace std::chrono_literals;
using namespace testing;

// The two work areas touch at x 1000 and differ in height, so the shorter side is 800 px here and
// 600 px on kB. A position or radius computed for the wrong monitor therefore gives a different
// number.
const StainMonitor kA{"A", std::string(64, 'a'), {0, 0, 1000, 800}, true};
const StainMonitor kB{"B", std::string(64, 'b'), {1000, 0, 2000, 600}, false};

// The layer refers to these fakes and its log callback captures this, so a fixture must stay where
// it was built. Members are destroyed in reverse order: layer is declared after the ports and so
// goes before them. Keep new fakes above it.
struct LayerFixture {
  TestClock clock;
  MemoryStainStore store;
  FakeMonitors monitors;
  FakeOverlays overlays;
  FakeRenderer renderer;
  FakeCursor cursor;
  FakeSound sound;
  FakeWindow window;
  std::vector<std::string> logs;
  std::unique_ptr<StainLayer> layer;
  std::uint64_t seq = 0;

  LayerFixture() {
    monitors.list = {kA, kB};
    renderer.overlays = &overlays;
    open();
  }
  // Calling this again reopens from whatever the store holds now, which is how tests load an
  // edited file. layer is null afterwards when opening fails.
  void open() {
    StainPorts ports{monitors, overlays, renderer, cursor, sound, window, clock,
                     [this](std::string_view l) { logs.emplace_back(l); }};
    layer = StainLayer::open(&store, ports, "device-seed");
  }
  // A page text as the window's router hands it over.
  bool hear(std::string_view text) { return hear_stain_text(layer.get(), text); }
  // Needs an open layer when host is left empty, because it then borrows the layer's own host.
  // Each call takes a fresh sequence, so two texts with the same id still differ.
  std::string drop_text(unsigned id, double x, double y, double mass = 0.5, std::string host = "") {
    Json j = Json::object();
    // op has to be the first member: stain_prefix compares the opening bytes of the text and does
    // not search for the key.
    j["op"] = "stain_drop";
    j["id"] = hex_id(id);
    j["host"] = host.empty() ? layer->host() : host;
    j["sequence"] = ++seq;
    j["mass"] = mass;
    j["seed"] = 77;
    j["phase"] = "liquid";
    j["x"] = x;
    j["y"] = y;
    j["muted"] = false;
    return write_ordered_json(j).value();
  }
  // A landed, fully corroded stain of `who` at fractions of a monitor.
  void put(unsigned id, const StainMonitor& m, double x, double y, double mass, unsigned who = 1) {
    // Goes straight into the field, past the message checks and the fall, so the stain is at rest
    // at once. The seed 5 and the landing time 1 are relied on by later expectations.
    StainDrop d{hex_id(id), being(who), mass, 5, "solid", m.id, x, y, ++seq, 1};
    // A failed ASSERT returns from this helper only; the calling test goes on without the stain.
    ASSERT_TRUE(layer->field().drop(d).accepted);
    layer->reconcile();
  }
  // Rounds up to whole frames: 300 ms gives 18 frames and 1 s gives 60. The clock moves before
  // each frame, so the first one already sees time passed.
  void frames(std::chrono::nanoseconds total) {
    for (std::chrono::nanoseconds t{0}; t < total; t += frame_time) {
      clock.advance(frame_time);
      layer->frame();
    }
  }
  static constexpr std::chrono::nanoseconds frame_time{16'666'667};
  // Needs at least one draw on that monitor, since back() on an empty vector is undefined.
  const GpuBlock& last(const StainMonitor& m) { return renderer.drawn[m.id].back(); }
  // Searches backwards because a stain_state follows the receipt. A receipt without a reason reads
  // as "accepted", and "none" means no receipt was told.
  std::string last_reason() {
    for (auto it = window.told.rbegin(); it != window.told.rend(); ++it) {
      auto j = parse_json(*it).value();
      if (j["op"] == "stain_receipt") return j.contains("reason") ? j["reason"].get<std::string>() : "accepted";
    }
    return "none";
  }
};

TEST(StainLayer, ProbesAndDropAnswers) {
  LayerFixture f;
  ASSERT_TRUE(f.layer);
  EXPECT_TRUE(f.hear(R"({"op":"stain_probe"})"));
  EXPECT_EQ(f.window.ops(), (std::vector<std::string>{"stain_ready", "stain_state"}));
  // One space after the colon breaks the byte-exact prefix, so the text is not taken for a stain
  // message although it is valid JSON.
  EXPECT_FALSE(f.hear(R"({"op": "stain_probe"})"));
  // Any op starting with stain_ is consumed, even one the layer has no action for.
  EXPECT_TRUE(f.hear(R"({"op":"stain_whatever"})"));

  // setup changes the fake window before the drop is heard. An empty host stands for the layer's
  // own, and x alone decides the two edge cases, because one pixel of overshoot is allowed.
  struct Case { const char* name; std::function<void(LayerFixture&)> setup; double x; std::string host; const char* reason; };
  const std::vector<Case> cases = {
      {"not resident", [](LayerFixture& l) { l.window.resident = false; }, 50, "", "residence"},
      {"no residence test", [](LayerFixture& l) { l.window.resident.reset(); }, 50, "", "residence"},
      {"no being", [](LayerFixture& l) { l.window.owner.clear(); }, 50, "", "identity"},
      {"2 px left", {}, -2, "", "invalid"},
      {"other host", {}, 50, std::string(64, 'e'), "other_host"},
      {"1 px left", {}, -1, "", "accepted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LayerFixture l;
    if (c.setup) c.setup(l);
    const int reads = l.window.owner_reads;
    EXPECT_TRUE(l.hear(l.drop_text(1, c.x, 20, 0.5, c.host)));
    EXPECT_EQ(l.last_reason(), c.reason);
    EXPECT_EQ(l.window.ops().back(), "stain_state");
    // Residence is tested before the owner is looked up, so a drop refused for it must cost no
    // owner read.
    if (std::string(c.reason) == "residence") {
      EXPECT_EQ(l.window.owner_reads, reads);
    }
    EXPECT_EQ(l.layer->falls(), std::string(c.reason) == "accepted" ? 1u : 0u);
  }

  EXPECT_TRUE(f.hear(f.drop_text(9, 50, 20)));
  // Same id with a higher sequence: the id alone makes it a repeat, and no second fall starts.
  const auto again = f.drop_text(9, 50, 20);
  EXPECT_TRUE(f.hear(again));
  EXPECT_EQ(f.last_reason(), "already");
  EXPECT_EQ(f.layer->falls(), 1u);

  // With no layer a stain message still counts as consumed, while other ops are left to the
  // caller.
  EXPECT_TRUE(hear_stain_text(nullptr, R"({"op":"stain_probe"})"));
  EXPECT_FALSE(hear_stain_text(nullptr, R"({"op":"feed"})"));
}

TEST(StainLayer, AFallLandsSmallAndReportsItsImpactWithSoundOff) {
  for (bool sound : {false, true}) {
    SCOPED_TRACE(sound);
    LayerFixture f;
    f.window.sound = sound;
    ASSERT_TRUE(f.hear(f.drop_text(1, 50, 20, 1)));
    ASSERT_TRUE(f.layer->has_overlay(kA.id));
    f.clock.advance(f.frame_time);
    // About 17 ms into a flight that lasts at least 180 ms, so the drop cannot have landed yet.
    f.layer->frame();
    EXPECT_EQ(f.last(kA)[kGpuView + 3], 0);  // still in the air
    EXPECT_EQ(f.last(kA)[kGpuFall + 3], 1);
    EXPECT_GT(f.last(kA)[kGpuFall + 2], 0);
    EXPECT_EQ(f.overlays.log[kA.id].shows, 1);
    EXPECT_EQ(f.overlays.log[kA.id].restacks, 1);
    f.window.told.clear();
    // Brings the time since the drop to about 317 ms. At 0.18 s plus 0.012 s times the root of the
    // distance, that covers a fall of up to about 130 px.
    f.frames(300ms);
    ASSERT_FALSE(f.window.told.empty());
    auto marker = parse_json(f.window.told.front()).value();
    EXPECT_EQ(marker["op"], "act_marker");
    EXPECT_EQ(marker["marker_id"], hex_id(1) + ":impact");
    EXPECT_EQ(f.layer->falls(), 0u);
    // The impact marker is told either way; the sound switch only decides whether the effects
    // reach the mixer.
    EXPECT_EQ(f.sound.effects.size(), sound ? 2u : 0u);
    // Just landed: about a third of its full size (0.115 of the shorter side, 800).
    const auto& b = f.last(kA);
    ASSERT_EQ(b[kGpuView + 3], 1);
    // The full radius is 0.115 * 800 = 92 px, so the bounds are 32.2 and 41.4 px.
    EXPECT_GE(b[kGpuShape + 2], 0.35 * 0.115 * 800 - 1e-3);
    EXPECT_LE(b[kGpuShape + 2], 0.45 * 0.115 * 800);
    EXPECT_FALSE(f.overlays.log[kA.id].input.empty());
  }
}

TEST(StainLayer, MonitorsComeAndGo) {
  LayerFixture f;
  f.put(1, kB, 0.5, 0.25, 0.5);
  ASSERT_TRUE(f.layer->has_overlay(kB.id));
  EXPECT_FALSE(f.layer->has_overlay(kA.id));
  f.monitors.list = {kA};  // unplugged
  f.layer->reconcile();
  EXPECT_FALSE(f.layer->has_overlay(kB.id));
  ASSERT_TRUE(f.layer->has_overlay(kA.id));
  f.clock.advance(f.frame_time);
  f.layer->frame();
  // Stains are stored as fractions, so (0.5, 0.25) from the missing kB becomes 0.5 * 1000 and 0.25
  // * 800 on kA.
  EXPECT_FLOAT_EQ(f.last(kA)[kGpuShape + 0], 500);
  EXPECT_FLOAT_EQ(f.last(kA)[kGpuShape + 1], 200);
  const int restacks = f.overlays.log[kA.id].restacks;
  f.layer->reconcile();
  EXPECT_EQ(f.overlays.log[kA.id].restacks, restacks + 1);
  f.monitors.list = {kA, kB};
  f.layer->reconcile();
  EXPECT_TRUE(f.layer->has_overlay(kB.id));
  EXPECT_FALSE(f.layer->has_overlay(kA.id));
  EXPECT_FALSE(f.overlays.log[kA.id].alive);
  // A taller taskbar: that monitor's overlay is made again at the new size.
  f.monitors.list[1].work.bottom = 560;
  f.layer->reconcile();
  // Opened at first, again when kB came back, and again for the new height.
  EXPECT_EQ(f.overlays.log[kB.id].opened, 3);
  EXPECT_EQ(f.overlays.log[kB.id].work.bottom, 560);
}

struct VacuumRun {
  double seconds = 0;
  bool gone = false;
};

// Holds the button on the stain's centre and runs frames until the vacuum ends. gone stays false
// when the press caught nothing or the stain is still stored; seconds stays 0 if about 20 s pass
// without an end.
VacuumRun vacuum_until_gone(LayerFixture& f, unsigned id, const StainMonitor& m, double x, double y) {
  f.cursor.at = {static_cast<std::int32_t>(m.work.left + x * m.work.width()),
                 static_cast<std::int32_t>(m.work.top + y * m.work.height())};
  f.layer->press(m.id);
  VacuumRun run;
  if (!f.layer->vacuum()) return run;
  for (int i = 1; i < 60 * 20; ++i) {
    f.clock.advance(f.frame_time);
    f.layer->frame();
    if (!f.layer->vacuum()) {
      run.seconds = i / 60.0;
      break;
    }
  }
  // The vacuum can end without finishing the stain, so the field decides whether it is gone.
  for (const auto& s : f.layer->field().all()) if (s.id == hex_id(id)) return run;
  run.gone = true;
  return run;
}

TEST(StainLayer, VacuumCleansAwayInTheExpectedTime) {
  struct Case { double mass, seconds; };
  for (const Case c : {Case{0, 2.25}, Case{1, 5.45}}) {
    SCOPED_TRACE(c.mass);
    LayerFixture f;
    f.clock.advance(10s);
    f.put(1, kA, 0.5, 0.5, c.mass);
    f.window.told.clear();
    auto run = vacuum_until_gone(f, 1, kA, 0.5, 0.5);
    EXPECT_TRUE(run.gone);
    // The tolerance is a little over one frame of 16.7 ms, the finest step the helper can measure.
    EXPECT_NEAR(run.seconds, c.seconds, 0.02);
    EXPECT_EQ(f.overlays.log[kA.id].grabs, 1);
    EXPECT_EQ(f.overlays.log[kA.id].releases, 1);
    EXPECT_EQ(f.sound.vacuums, 1);
    ASSERT_GE(f.sound.effects.size(), 2u);
    EXPECT_EQ(f.sound.effects[0].name, "slurp");
    EXPECT_EQ(f.sound.effects[1].seed, 5u ^ 1540483477u);
    EXPECT_EQ(f.window.ops(), (std::vector<std::string>{"stain_cleaned", "stain_state"}));
    // The id of a cleaned stain stays in the store's gone list after the stain itself has left.
    EXPECT_NE(f.store.bytes.find("\"gone\":[\"" + hex_id(1) + "\"]"), std::string::npos);
    // The burst is drawn, then leaves after 480 ms and the overlay goes with it.
    f.clock.advance(f.frame_time);
    f.layer->frame();
    EXPECT_GT(f.last(kA)[kGpuState + 3], 0);
    f.frames(500ms);
    f.layer->reconcile();
    EXPECT_EQ(f.layer->overlay_count(), 0u);
  }
}

TEST(StainLayer, PartialCleanIsStoredAndContinued) {
  LayerFixture f;
  f.clock.advance(10s);
  f.put(1, kA, 0.3, 0.3, 1);
  // The stain's centre: 0.3 of 1000 and 0.3 of 800.
  f.cursor.at = {300, 240};
  f.layer->press(kA.id);
  ASSERT_TRUE(f.layer->vacuum());
  f.frames(1s);
  f.layer->release(true);
  const double kept = f.layer->field().all().at(0).cleaned;
  EXPECT_GT(kept, 0.02);
  EXPECT_LT(kept, 0.2);
  f.layer->press(kA.id);
  ASSERT_TRUE(f.layer->vacuum());
  // The second press must start from exactly the stored share, otherwise letting go would lose or
  // invent progress.
  EXPECT_EQ(f.layer->vacuum()->base, kept);
  f.layer->grab_broken(kB.id);  // another overlay's grab: nothing
  EXPECT_TRUE(f.layer->vacuum());
  f.frames(100ms);
  f.layer->grab_broken(kA.id);
  EXPECT_FALSE(f.layer->vacuum());
  EXPECT_GT(f.layer->field().all().at(0).cleaned, kept);
}

TEST(StainLayer, WanderingSucksAtTwelvePercent) {
  StainVacuum v;
  v.mass = 1;
  auto t = StainVacuum::Time{};
  v.started = v.last = t;
  // Ten seconds of frames with the cursor off the stain, long enough for flow to settle at its
  // lower level.
  for (int i = 0; i < 600; ++i) v.step(t += 16'666'667ns, false);
  EXPECT_NEAR(v.flow, 0.12, 1e-6);
  const double before = v.taken;
  v.step(t += 400ms, true);  // a stalled frame counts as no time
  EXPECT_EQ(v.taken, before);
}

TEST(StainLayer, CleanedIsToldOnlyForTheOwnerAtHome) {
  // The stain is cleaned in all three cases. The page hears of it only when the stain belongs to
  // the current being and that being is resident.
  struct Case { unsigned who; bool resident; bool told; };
  for (const Case c : {Case{1, true, true}, Case{2, true, false}, Case{1, false, false}}) {
    LayerFixture f;
    f.clock.advance(10s);
    f.put(1, kA, 0.5, 0.5, 0, c.who);
    f.window.resident = c.resident;
    f.window.told.clear();
    auto run = vacuum_until_gone(f, 1, kA, 0.5, 0.5);
    EXPECT_TRUE(run.gone);
    EXPECT_EQ(!f.window.told.empty(), c.told) << c.who << c.resident;
  }
}

TEST(StainLayer, FailuresKeepTheStainsStored) {
  {
    LayerFixture f;
    f.renderer.fail_open = true;
    f.put(1, kA, 0.5, 0.5, 0.5);
    EXPECT_TRUE(f.layer->failed());
    EXPECT_EQ(f.logs.back(), "os residuos ficam sem desenho: no OpenGL ES 3.0 device");
    EXPECT_TRUE(f.hear(f.drop_text(2, 50, 20)));
    EXPECT_EQ(f.last_reason(), "accepted");
    EXPECT_EQ(f.layer->field().all().size(), 2u);
  }
  {
    LayerFixture f;
    // The device opens but gives no surface. The window just made is destroyed, yet this is not
    // final: the next reconcile tries again.
    f.renderer.fail_surface = true;
    f.put(1, kA, 0.5, 0.5, 0.5);
    EXPECT_EQ(f.layer->overlay_count(), 0u);
    EXPECT_FALSE(f.overlays.log[kA.id].alive);
    f.renderer.fail_surface = false;
    f.layer->reconcile();
    EXPECT_EQ(f.layer->overlay_count(), 1u);
    f.renderer.lost = true;
    f.layer->reconcile();
    EXPECT_EQ(f.renderer.devices, 2);
    // The failed attempt, the retry and the rebuild after the lost device each opened a window.
    EXPECT_EQ(f.overlays.log[kA.id].opened, 3);
  }
  {
    LayerFixture f;
    // A repeated member makes the stored field unreadable, so no layer is returned.
    f.store.bytes = "{\"revision\":1,\"revision\":1}";
    f.open();
    EXPECT_FALSE(f.layer);
    EXPECT_TRUE(f.logs.back().starts_with("os residuos nao abriram e ficam parados: "));
  }
}

// A device whose context never opens stops the layer once, like a device that
// does not open: one line, no overlay left, no retry; the stains stay stored.
TEST(StainLayerConformance, ADeviceThatCannotDrawStopsTheLayerOnce) {
  LayerFixture f;
  // Here the device opens and only later reports that it cannot draw, unlike fail_open above.
  f.renderer.broken = true;
  f.put(1, kA, 0.5, 0.5, 0.5);
  for (int i = 0; i < 5; ++i) f.layer->reconcile();
  f.frames(1s);
  EXPECT_TRUE(f.layer->failed());
  EXPECT_EQ(f.logs, std::vector<std::string>{"os residuos ficam sem desenho: no OpenGL ES 3.0 device"});
  EXPECT_EQ(f.overlays.log[kA.id].opened, 1);
  EXPECT_FALSE(f.overlays.log[kA.id].alive);
  EXPECT_EQ(f.layer->overlay_count(), 0u);
  EXPECT_TRUE(f.hear(f.drop_text(2, 50, 20)));
  EXPECT_EQ(f.last_reason(), "accepted");
  EXPECT_EQ(f.layer->field().all().size(), 2u);
}

// Any integer of a hand-edited stains.json is a landing time the layer can draw.
TEST(StainLayerConformance, FarLandingTimesInTheFileAreHeldAtTheEdge) {
  // A landing time is in milliseconds and is later scaled to nanoseconds. 9223372036854 * 1000000
  // still fits a signed 64-bit integer and is kept as stored; the larger values would overflow and
  // are held at the limit, as are their negative counterparts.
  struct Case {
    std::string stored;
    std::int64_t held;
  } cases[] = {
      {"9300000000000", kDroppedAtLimit},
      {"9223372036854775807", kDroppedAtLimit},
      {"-9300000000000", -kDroppedAtLimit},
      {"-9223372036854775808", -kDroppedAtLimit},
      {"9223372036854", 9223372036854},
      {"1800000000000", 1800000000000},
  };
  for (const auto& c : cases) {
    LayerFixture f;
    f.put(1, kA, 0.5, 0.5, 0.5);
    // Matches the time put stored, as the last member of its record. If the store's member order
    // changes, the find below fails instead of the test passing on an unedited file.
    const std::string landed = "\"dropped_at\":1}";
    auto at = f.store.bytes.find(landed);
    ASSERT_NE(at, std::string::npos);
    f.store.bytes.replace(at, landed.size(), "\"dropped_at\":" + c.stored + "}");
    f.open();
    ASSERT_TRUE(f.layer) << c.stored;
    EXPECT_EQ(f.layer->field().all().at(0).dropped_at, c.held) << c.stored;
    f.layer->reconcile();
    f.frames(100ms);  // draws with the time of landing
  }
}

TEST(StainLayer, StillDesktopDrawsNothingAndExitLogs) {
  LayerFixture f;
  f.put(1, kA, 0.5, 0.5, 0.5);
  f.frames(6s);  // corroded through
  const auto n = f.renderer.drawn[kA.id].size();
  f.frames(1s);
  // Once corrosion is over nothing on the overlay changes, so a further second of frames must not
  // add a draw.
  EXPECT_EQ(f.renderer.drawn[kA.id].size(), n);
  EXPECT_EQ(f.renderer.exposures, 1);  // shown once, drawn whole once
  // A window that lost its contents is drawn again, once.
  f.layer->exposed(kA.id);
  f.frames(1s);
  EXPECT_EQ(f.renderer.drawn[kA.id].size(), n + 1);
  EXPECT_EQ(f.renderer.exposures, 2);
  f.layer->hide();
  EXPECT_EQ(f.overlays.log[kA.id].hides, 1);
  f.clock.advance(f.frame_time);
  f.layer->frame();  // back from the full window: shown again, whole
  EXPECT_EQ(f.overlays.log[kA.id].shows, 2);
  EXPECT_EQ(f.renderer.exposures, 3);
  f.layer->close();
  EXPECT_TRUE(f.logs.back().starts_with("residuos: backend=warp quadros=" + std::to_string(f.layer->frames()) +
                                        " custo_medio_ms="));
}

TEST(StainLayer, ActMarkersPlayThroughTheBodysPan) {
  LayerFixture f;
  const std::string act = "0000000a" + std::string(24, 'b');
  const std::string text = R"({"op":"act_marker","act_id":")" + act + R"(","marker_id":")" + act +
                           R"(:effort","kind":"laying","phase":"effort","intensity":0.5,"muted":false})";
  EXPECT_TRUE(f.hear(text));
  ASSERT_EQ(f.sound.effects.size(), 1u);
  EXPECT_EQ(f.sound.effects[0].name, "strain");
  // The first eight digits give 10, and 10 xor 6, the length of "effort", is 12.
  EXPECT_EQ(f.sound.effects[0].seed, 12u);
  EXPECT_DOUBLE_EQ(f.sound.effects[0].pan, -0.6);  // centre 200 of 1000
  EXPECT_TRUE(f.window.told.empty());
}

TEST(StainGpu, BlockLayout) {
  // Two more than the block's 48 slots, so the count is cut to 48 and index 47, marked with 99,
  // must be the last one kept.
  std::vector<GpuStain> many(50, GpuStain{1, 2, 3, 4, 5, 6, 7, 8});
  many[47].x = 99;
  auto b = gpu_controls(many, 48, {{9, 10, 11, 12}}, 800, 600, 3600.5, 13, 14, 0.7f);
  EXPECT_EQ(sizeof(b), kGpuBlockBytes);
  // 32 bytes of header, 48 shapes and 48 states of 16 bytes each, then 64 bytes of falls: 32 + 768
  // + 768 + 64 = 1632. A shader reading the block depends on these offsets.
  EXPECT_EQ(kGpuBlockBytes, 1632u);
  EXPECT_EQ(kGpuShape * 4, 32u);
  EXPECT_EQ(kGpuState * 4, 800u);
  EXPECT_EQ(kGpuFall * 4, 1568u);
  // The time 3600.5 arrives as 0.5: it is wrapped so that a float keeps its fine steps.
  EXPECT_FLOAT_EQ(b[2], 0.5f);
  EXPECT_EQ(b[3], 48);
  EXPECT_EQ(b[kGpuCursor + 3], -1);  // pulled index out of range
  EXPECT_EQ(b[kGpuShape + 4 * 47], 99);
  EXPECT_EQ(b[kGpuState + 4 * 47 + 3], 8);
  EXPECT_EQ(b[kGpuFall + 3], 12);
  EXPECT_EQ(b[kGpuFall + 4], 0);
  EXPECT_EQ(gpu_controls({}, -1, {}, 1, 1, 0, 0, 0, 0)[kGpuCursor + 3], -1);
}

}  // namespace
}  // namespace quorvel::desk
