#include "creature/shell/companion.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <numbers>
#include <thread>
#include <tuple>

#include "creature/shell/creature_window.hpp"
#include "platform/creaturewindow/fake_window_port.hpp"

namespace quorvel::shell {
namespace {

using namespace std::chrono_literals;
using platform::FakeWindowPort;
using platform::PixelRect;

const CompanionTime t0 = CompanionTime{} + 1000s;

TEST(BodyBox, SettlesSmallAndHugeBodies) {
  struct Case {
    std::int32_t body, box, shape;
  } cases[] = {{0, 251, 179}, {159, 251, 179}, {160, 251, 179}, {4096, 6423, 4588}};
  for (auto c : cases) {
    BodyBox b;
    b.body = c.body;
    EXPECT_EQ(b.settle(t0), (BodyBox::Change{true, true})) << c.body;
    EXPECT_EQ(b.box, c.box) << c.body;
    EXPECT_EQ(b.shape, c.shape) << c.body;
    EXPECT_EQ(b.settle(t0), (BodyBox::Change{false, false})) << c.body;
  }
}

TEST(BodyBox, ShrinksOnlyAfterThirtySecondsOfContinuousLooseness) {
  BodyBox b;
  b.body = 1000;
  b.settle(t0);
  ASSERT_EQ(b.box, 1568);
  b.body = 160;  // needs 251: loose
  EXPECT_FALSE(b.settle(t0).box);
  EXPECT_FALSE(b.settle(t0 + 29s).box);
  EXPECT_EQ(b.box, 1568);
  EXPECT_TRUE(b.settle(t0 + 30s).box);
  EXPECT_EQ(b.box, 251);
  EXPECT_EQ(b.shape, 179);

  // A report in between that is not loose starts the wait again.
  BodyBox c;
  c.body = 1000;
  c.settle(t0);
  c.body = 160;
  c.settle(t0);
  c.body = 900;  // target 1411 >= 0.6 x 1568
  EXPECT_FALSE(c.settle(t0 + 10s).box);
  c.body = 160;
  EXPECT_FALSE(c.settle(t0 + 20s).box);
  EXPECT_FALSE(c.settle(t0 + 49s).box);
  EXPECT_TRUE(c.settle(t0 + 50s).box);
}

TEST(BodyBox, ReshapesOnlyBeyondThreePercent) {
  struct Case {
    std::int32_t body;
    bool shape_changed;
    std::int32_t shape;
  } cases[] = {{163, false, 179}, {164, false, 179}, {165, true, 185}, {150, false, 179}};
  for (auto c : cases) {
    BodyBox b;
    b.settle(t0);
    b.body = c.body;
    auto ch = b.settle(t0);
    EXPECT_FALSE(ch.box) << c.body;
    EXPECT_EQ(ch.shape, c.shape_changed) << c.body;
    EXPECT_EQ(b.shape, c.shape) << c.body;
  }
}

TEST(Drift, AxisClampsAtTheEdgeAndHabituatesFasterThere) {
  auto edge = drift_axis(0.999, 0.12, 1, 0, 0.25);
  EXPECT_EQ(edge.p, 1.0);
  EXPECT_EQ(edge.v, 0.0);
  auto low = drift_axis(-0.999, -0.12, -1, 0, 0.25);
  EXPECT_EQ(low.p, -1.0);
  EXPECT_EQ(low.v, 0.0);
  // Pressing outward at an edge: a 3 s time constant; elsewhere 300 s.
  EXPECT_NEAR(drift_axis(0.96, 0, 1, 0, 0.25).h, 1 - std::exp(-0.25 / 3), 1e-15);
  EXPECT_NEAR(drift_axis(0.0, 0, 1, 0, 0.25).h, 0.25 / 300, 1e-15);
  // At the edge but pressing inward: the slow habit.
  EXPECT_NEAR(drift_axis(0.96, 0, -1, 0, 0.25).h, -0.25 / 300, 1e-15);
  // The speed never passes 0.12.
  EXPECT_EQ(drift_axis(0, 0.12, 10, -10, 0.25).v, 0.12);
}

TEST(Drift, StepIgnoresNoTimeAndCapsAStall) {
  Drift d;
  d.feel(0, 0);
  d.feel(0.4, -0.2);
  Drift zero = d;
  zero.step(0);
  zero.step(-1);
  EXPECT_EQ(zero.x, d.x);
  EXPECT_EQ(zero.urge_x, d.urge_x);
  Drift stall = d, quarter = d;
  stall.step(10);
  quarter.step(0.25);
  EXPECT_EQ(stall.x, quarter.x);
  EXPECT_EQ(stall.y, quarter.y);
  EXPECT_GT(stall.x, 0);
  EXPECT_LT(stall.y, 0);
}

TEST(Drift, FirstPushSetsUrgeAndHabitAndNaNIsIgnored) {
  Drift d;
  d.feel(std::nan(""), 0.3);
  d.feel(0.3, INFINITY);
  EXPECT_FALSE(d.felt);
  d.feel(0.3, -0.1);
  EXPECT_TRUE(d.felt);
  EXPECT_EQ(d.urge_x, 0.3);
  EXPECT_EQ(d.habit_x, 0.3);
  EXPECT_EQ(d.habit_y, -0.1);
  d.feel(0.5, 0.5);
  EXPECT_EQ(d.push_x, 0.5);
  EXPECT_EQ(d.urge_x, 0.3);
  // A first push that equals its habit does not move the body at all.
  Drift still;
  still.feel(0.8, 0);
  for (int i = 0; i < 60; ++i) still.step(1.0 / 60);
  EXPECT_EQ(still.vx, 0);
}

TEST(Drift, ConstantPushFadesAsTheHabitFollows) {
  Drift d;
  d.feel(0, 0);
  d.feel(0.4, 0);
  for (int i = 0; i < 60 * 5; ++i) d.step(1.0 / 60);
  double early = d.x;
  EXPECT_GT(early, 0.1);
  for (int i = 0; i < 60 * 1200; ++i) d.step(1.0 / 60);
  EXPECT_NEAR(d.habit_x, 0.4, 0.01);
  EXPECT_LT(std::abs(d.vx), 0.01);
}

TEST(Drift, OriginCentresAnAxisWithNoRoom) {
  Drift d;
  d.x = 1;
  d.y = -1;
  PixelRect work{100, 0, 1920, 1040};
  EXPECT_EQ(drift_origin(work, 251, d), (Point{100 + 1920 - 251, 0}));
  // Box at least the work area: centred whatever the drift says.
  EXPECT_EQ(drift_origin({0, 0, 300, 200}, 300, d), (Point{0, -50}));
  EXPECT_EQ(drift_origin({0, 0, 300, 200}, 400, d), (Point{-50, -100}));
  // Halves round away from zero.
  d = {};
  EXPECT_EQ(drift_origin({0, 0, 1920, 1040}, 251, d), (Point{835, 395}));
}

TEST(Drift, CentreStartPutsTheBodyAtTheMonitorsCentre) {
  platform::MonitorArea a{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}};
  auto [x, y] = centre_start(a, 251);
  EXPECT_EQ(x, 0);
  EXPECT_DOUBLE_EQ(y, 20 / 394.5);
  Drift d;
  d.y = y;
  EXPECT_EQ(drift_origin(a.work, 251, d).y, 540 - 125);  // 414.5 rounds up
  auto none = centre_start({{0, 0, 300, 300}, {0, 40, 300, 200}}, 251);
  EXPECT_EQ(none.second, 0);
}

TEST(Ellipse, RowsSpanTheShapeAndCoverItsArea) {
  for (auto [box, shape] : {std::pair{251, 179}, std::pair{470, 336}, std::pair{6423, 4588}}) {
    auto rows = ellipse_rows(box, shape);
    int inset = (box - shape) / 2;
    int minx = INT32_MAX, maxx = INT32_MIN, miny = INT32_MAX, maxy = INT32_MIN;
    double area = 0;
    for (auto& r : rows) {
      minx = std::min(minx, r.x);
      maxx = std::max(maxx, r.x + r.width);
      miny = std::min(miny, r.y);
      maxy = std::max(maxy, r.y + r.height);
      area += double(r.width) * r.height;
    }
    EXPECT_EQ(minx, inset);
    EXPECT_EQ(miny, inset);
    EXPECT_EQ(maxx - minx, shape);
    EXPECT_EQ(maxy - miny, shape);
    EXPECT_NEAR(area / (std::numbers::pi * shape * shape / 4), 1.0, 0.01) << shape;
  }
  EXPECT_TRUE(ellipse_rows(251, 0).empty());
}

// --- pacing ---

// A window thread that takes its time over each tick.
struct SlowSink {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::uint64_t> queue;
  std::size_t most_pending = 0;
  bool post(std::uint64_t g) {
    std::lock_guard<std::mutex> l(mu);
    queue.push_back(g);
    most_pending = std::max(most_pending, queue.size());
    cv.notify_all();
    return true;
  }
  std::uint64_t take() {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return !queue.empty(); });
    auto g = queue.front();
    queue.pop_front();
    return g;
  }
};

TEST(DriftPacer, ASlowWindowLeavesAtMostOneTickPending) {
  SlowSink sink;
  DriftPacer pacer([&](std::uint64_t g) { return sink.post(g); });
  auto g = pacer.start(200us);
  for (int i = 0; i < 1000; ++i) {
    EXPECT_EQ(sink.take(), g);
    // The window's work runs longer than a frame.
    std::this_thread::sleep_for(300us);
    EXPECT_TRUE(pacer.received(g));
  }
  pacer.stop();
  EXPECT_TRUE(pacer.wait_threads_ended(10s));
  EXPECT_EQ(sink.most_pending, 1u);
}

TEST(DriftPacer, NoTickOfAnOldGenerationAfterStop) {
  SlowSink sink;
  std::atomic<std::uint64_t> stopped_at{0};
  std::atomic<int> late{0};
  DriftPacer pacer([&](std::uint64_t g) {
    if (g <= stopped_at.load()) ++late;
    return sink.post(g);
  });
  for (int round = 0; round < 50; ++round) {
    auto g = pacer.start(100us);
    pacer.received(sink.take());
    pacer.stop();
    stopped_at = g;
    // Restarted at once: the old thread may still be awake.
    auto g2 = pacer.start(100us);
    while (true) {
      auto got = sink.take();
      if (got == g2) {
        EXPECT_TRUE(pacer.received(got));
        break;
      }
      EXPECT_FALSE(pacer.received(got));
    }
    pacer.stop();
    stopped_at = g2;
  }
  EXPECT_TRUE(pacer.wait_threads_ended(10s));
  EXPECT_EQ(late.load(), 0);
  EXPECT_EQ(pacer.threads(), 0);
}

TEST(DriftPacer, RestsUntilItsEndOrAWakeAndStopsMidRest) {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::int64_t> at;  // when each tick was posted
  DriftPacer pacer([&](std::uint64_t) {
    std::lock_guard<std::mutex> l(mu);
    at.push_back(monotonic_ns());
    cv.notify_all();
    return true;
  });
  auto take = [&] {
    std::unique_lock<std::mutex> l(mu);
    bool got = cv.wait_for(l, 60s, [&] { return !at.empty(); });
    std::int64_t t = got ? at.front() : -1;
    if (got) at.pop_front();
    return t;
  };
  auto g = pacer.start(1ms);
  ASSERT_GT(take(), 0);
  // A rest: the next tick comes no earlier than its end.
  std::int64_t end = monotonic_ns() + 150'000'000;
  pacer.rest_until(end);
  EXPECT_TRUE(pacer.received(g));
  EXPECT_GE(take(), end);
  EXPECT_TRUE(pacer.received(g));
  // A long rest ends at a wake from another thread.
  pacer.rest_until(monotonic_ns() + std::int64_t(3600) * 1'000'000'000);
  std::thread([&] { pacer.wake(); }).join();
  EXPECT_GT(take(), 0);
  EXPECT_TRUE(pacer.received(g));
  // A stop ends a resting thread.
  pacer.rest_until(monotonic_ns() + std::int64_t(3600) * 1'000'000'000);
  pacer.stop();
  EXPECT_TRUE(pacer.wait_threads_ended(30s));
}

TEST(DriftPacer, FramePeriodFollowsTheMonitor) {
  EXPECT_EQ(frame_period(0), std::chrono::nanoseconds(16'666'666));
  EXPECT_EQ(frame_period(144000), std::chrono::nanoseconds(6'944'444));
}

// --- on the window ---

struct Stage {
  FakeWindowPort port;
  CompanionTime now = t0;
  DriftCompanion companion{port, [this] { return now; }};
  std::unique_ptr<CreatureWindow> window;
  Stage() {
    CreatureWindowOptions o;
    o.log = [](std::string_view) {};
    window = std::make_unique<CreatureWindow>(port, std::move(o), companion);
    companion.attach(*window);
    window->show();
  }
  ~Stage() { companion.stop_drift(); }
  void hear(std::string_view t) { port.events.page_text(t); }
  void frames(double seconds) {
    for (int i = 0; i < static_cast<int>(seconds * 60); ++i) {
      now += 16'666'667ns;
      companion.drift_tick(companion.pacer().generation());
    }
  }
};

// A stage whose frames tick only when the pacer would post one (every frame
// when not `resting`), on a fake clock that the rests follow.
struct PacedStage : Stage {
  bool resting;
  int ticks = 0;
  explicit PacedStage(bool r = true) : resting(r) {
    companion.rest_clock = [this] { return clock(); };
  }
  std::int64_t clock() const { return std::chrono::nanoseconds(now.time_since_epoch()).count(); }
  bool in_rest() { return companion.pacer().rest() > clock(); }
  void frame() {
    now += 16'666'666ns;
    if (!resting || companion.pacer().rest() <= clock()) {
      companion.drift_tick(companion.pacer().generation());
      ++ticks;
    }
  }
};

// The pacer's rests skip only ticks that would move nothing: a window ticked
// only when its pacer would post ends every frame where one ticked every
// frame does, through pushes, a stop and the body at rest.
TEST(DriftCompanion, RestsSkipOnlyTicksThatMoveNothing) {
  struct Run {
    PacedStage s;
    int still_ticks = 0;
    int& ticks = s.ticks;
    std::vector<std::tuple<int, int, int>> trace;
    explicit Run(bool r) : s(r) {}
    void frames(int n) {
      for (int i = 0; i < n; ++i) {
        s.frame();
        trace.emplace_back(s.port.placed.x, s.port.placed.y, s.port.moves);
      }
    }
    void script() {
      s.hear("opened");
      frames(3600);  // unpushed, the body settles from the monitor's centre
      still_ticks = ticks;
      s.hear("push:0,0");
      s.hear("push:0.4,-0.2");
      frames(300);
      s.hear("push:0,0");
      frames(1500);
      s.hear("push:-0.3,0.1");  // mid-rest
      frames(900);
      s.companion.stop_drift();  // as hiding does
      s.companion.start_drift();
      frames(3600);
    }
  };
  Run every(false), paced(true);
  every.script();
  paced.script();
  ASSERT_EQ(every.trace.size(), paced.trace.size());
  for (std::size_t i = 0; i < every.trace.size(); ++i) {
    ASSERT_EQ(every.trace[i], paced.trace[i]) << "frame " << i;
  }
  EXPECT_GT(std::get<2>(every.trace.back()), 20);
  // Settling from the monitor's centre moves the body a few pixels only.
  EXPECT_LT(paced.still_ticks * 10, every.still_ticks) << paced.still_ticks;
  EXPECT_LT(paced.ticks, every.ticks);
}

// A rest ends for a text that may need frames, and outlasts the capture's
// acknowledgements and the page's repeats of the push and body it has.
TEST(DriftCompanion, OnlyTextsThatMayChangeSomethingEndARest) {
  struct Case {
    const char* text;
    bool ends;
  } cases[] = {
      {"output:received:1:7", false}, {"push:0.00000,0.00000", false}, {"body:300", false},
      {"body:abc", false},            {"push:0.1,0", true},            {"body:600", true},
      {"title:x", true},  // other texts may start eggs or stains
  };
  for (const auto& c : cases) {
    PacedStage s;
    s.hear("opened");
    s.hear("body:300");
    s.hear("push:0,0");
    for (int i = 0; i < 600 || !s.in_rest(); ++i) s.frame();
    auto rest = s.companion.pacer().rest();
    s.hear(c.text);
    EXPECT_EQ(s.companion.pacer().rest() != rest, c.ends) << c.text;
  }
}

// A body that has come to rest in a box that fits ticks about once a minute;
// a loose box still shrinks 30 s after the report that made it loose.
TEST(DriftCompanion, ASettledBodyRestsAMinuteAndALooseBoxShrinksOnTime) {
  PacedStage s;
  s.hear("opened");
  for (int i = 0; i < 600 * 60; ++i) s.frame();  // ten minutes: settled
  int ticks = s.ticks, moves = s.port.moves;
  for (int i = 0; i < 300 * 60; ++i) s.frame();
  EXPECT_LE(s.ticks - ticks, 6);
  EXPECT_EQ(s.port.moves, moves);
  s.hear("body:1000");
  EXPECT_EQ(s.port.placed.width, 1568);  // grown at once
  for (int i = 0; i < 600; ++i) s.frame();
  s.hear("body:160");  // needs 251: loose
  auto loose_at = s.now;
  while (s.port.placed.width == 1568 && s.now - loose_at < 60s) s.frame();
  EXPECT_EQ(s.port.placed.width, 251);
  EXPECT_GE(s.now - loose_at, 30s);
  EXPECT_LE(s.now - loose_at, 31s);
}

TEST(DriftCompanion, OpenedCollapsesTheWholeScreenToTheBody) {
  Stage s;
  EXPECT_TRUE(s.port.has_call("place:0,0,1920x1079"));
  EXPECT_FALSE(s.port.shape);
  EXPECT_FALSE(s.companion.pacer().running());
  s.hear("opened");
  EXPECT_TRUE(s.companion.collapsed());
  EXPECT_TRUE(s.port.has_call("place:835,415,251x251"));
  ASSERT_TRUE(s.port.shape);
  EXPECT_EQ(s.port.shape->front().y, 36);
  EXPECT_EQ(s.port.shape->size(), 179u);
  EXPECT_TRUE(s.companion.pacer().running());
  s.hear("body:300");
  EXPECT_EQ(s.port.placed.width, 470);
  EXPECT_EQ(s.port.shape->front().y, 67);
  EXPECT_EQ(s.port.shape->size(), 336u);
  // Garbage is taken and ignored.
  for (auto t : {"body:-4", "body:abc", "body:", "push:1,2,3", "push:a,b", "push:1"}) {
    EXPECT_TRUE(s.companion.hear(t)) << t;
  }
  EXPECT_EQ(s.companion.frame().body, 300);
  EXPECT_FALSE(s.companion.drift().felt);
  s.hear("body:5000");
  EXPECT_EQ(s.companion.frame().body, 4096);
}

TEST(DriftCompanion, PushDriftsTheBodyRightInsideTheWorkArea) {
  Stage s;
  s.hear("opened");
  s.hear("push:0,0");
  s.hear("push:0.4,0");
  int x0 = s.port.placed.x;
  s.frames(5);
  int x5 = s.port.placed.x;
  s.frames(5);
  int x10 = s.port.placed.x;
  EXPECT_LT(x0, x5);
  EXPECT_LT(x5, x10);
  EXPECT_LE(x10 + 251, 1920);
  // Hidden, a tick changes nothing.
  s.port.unseen = true;
  s.port.tick(2);
  EXPECT_TRUE(s.window->hidden());
  int moves = s.port.moves;
  s.frames(1);
  EXPECT_EQ(s.port.moves, moves);
  // Back on stage: fitted and drifting again.
  s.port.unseen = false;
  s.port.tick(2);
  EXPECT_FALSE(s.window->hidden());
  s.frames(2);
  EXPECT_GT(s.port.moves, moves);
}

TEST(DriftCompanion, LayingAndPanelHoldTheBodyStill) {
  Stage s;
  s.hear("opened");
  s.hear("push:0,0");
  s.hear("push:0.4,0");
  s.companion.start_laying();
  EXPECT_EQ(s.port.placed.width, 652);  // trunc(251 x 2.6)
  EXPECT_FALSE(s.port.shape);
  s.hear("body:300");  // no refit during a laying
  EXPECT_EQ(s.port.placed.width, 652);
  int moves = s.port.moves;
  s.frames(2);
  EXPECT_EQ(s.port.moves, moves);
  s.frames(1);  // the laying ended: fitted to the new body
  EXPECT_EQ(s.port.placed.width, 470);
  EXPECT_TRUE(s.port.shape);
  s.hear("panel:open");
  EXPECT_EQ(s.port.placed.width, 470 + 896);
  moves = s.port.moves;
  s.frames(1);
  EXPECT_EQ(s.port.moves, moves);
  s.hear("panel:close");
  EXPECT_EQ(s.port.placed.width, 470);
}

TEST(DriftCompanion, WindowModeStopsTheDriftAndDropsTheShape) {
  Stage s;
  s.hear("opened");
  s.hear("game:open");
  EXPECT_FALSE(s.companion.on());
  EXPECT_FALSE(s.port.shape);
  EXPECT_TRUE(s.companion.pacer().wait_threads_ended(10s));
  s.hear("game:close");
  EXPECT_TRUE(s.companion.collapsed());
  EXPECT_TRUE(s.port.shape);
  EXPECT_TRUE(s.companion.pacer().running());
  s.hear("state:paused:BRINDLOW_X");
  EXPECT_TRUE(s.companion.pacer().wait_threads_ended(10s));
  s.hear("state:active:BRINDLOW_X");
  EXPECT_TRUE(s.companion.pacer().running());
}

}  // namespace
}  // namespace quorvel::shell
