#pragma once
// Companion mode: the body box, the drift and its pacing thread. The math is
// in plain functions over plain records; `DriftCompanion` runs them on the
// window thread over the window's port. `StillCompanion` is the companion
// without drift (tests of the window use it).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/creaturewindow/window_port.hpp"

namespace quorvel::shell {

using CompanionClock = std::chrono::steady_clock;
using CompanionTime = CompanionClock::time_point;

class Companion {
 public:
  virtual ~Companion() = default;
  virtual bool on() const = 0;
  virtual bool collapsed() const = 0;
  virtual bool panel() const = 0;
  virtual void set_panel(bool open) = 0;
  virtual void set_on(bool on, bool collapsed) = 0;
  // The side of the body's square window in pixels.
  virtual std::int32_t box() const = 0;
  // Puts the window, square, around the body.
  virtual void fit_body() = 0;
  // Grows the window to a square of `side` pixels centred on the body.
  virtual void grow_around(std::int32_t side) = 0;
  virtual void start_drift() = 0;
  virtual void stop_drift() = 0;
  // The eggs: a laying in progress holds the body still until then.
  virtual std::chrono::steady_clock::time_point laying_until() const = 0;
  // Grows the window for a laying; false when it did not grow.
  virtual bool grow_for_laying() = 0;
  // The companion's own page texts ("opened", "body:", "push:"); true when taken.
  virtual bool hear(std::string_view text) = 0;
  // A drift tick posted by the pacing thread of `generation`.
  virtual void drift_tick(std::uint64_t /*generation*/) {}
  // Something may need frames again: ends a rest of the pacing thread.
  virtual void wake() {}
};

// Companion mode held still: no drift and no eggs.
class StillCompanion : public Companion {
 public:
  bool on() const override { return on_; }
  bool collapsed() const override { return collapsed_; }
  bool panel() const override { return panel_; }
  void set_panel(bool open) override { panel_ = open; }
  void set_on(bool on, bool collapsed) override {
    on_ = on;
    collapsed_ = collapsed;
  }
  std::int32_t box() const override { return box_; }
  void fit_body() override {}
  void grow_around(std::int32_t) override {}
  void start_drift() override {}
  void stop_drift() override {}
  std::chrono::steady_clock::time_point laying_until() const override { return {}; }
  bool grow_for_laying() override { return false; }
  bool hear(std::string_view) override { return false; }

 private:
  bool on_ = false, collapsed_ = false, panel_ = false;
  std::int32_t box_ = 251;
};

// --- the math ---

// Rounds to the nearest integer, halves away from zero.
std::int32_t round_px(double v);

// How large the window and its ellipse are around a body of `body` pixels.
struct BodyBox {
  std::int32_t body = 0;   // the page's last report, 0 before the first
  std::int32_t box = 0;    // side of the square window
  std::int32_t shape = 0;  // diameter of the ellipse
  std::optional<CompanionTime> loose_since;

  struct Change {
    bool box = false, shape = false;
    bool operator==(const Change&) const = default;
  };
  // Grows at once; shrinks only after 30 s of continuous looseness; keeps an
  // ellipse within 3 % of its need.
  Change settle(CompanionTime now);
  // When a settle without a new report would next change anything: `now`
  // when one is due, the end of a looseness wait, none when the box fits.
  std::optional<CompanionTime> due(CompanionTime now) const;
  bool operator==(const BodyBox&) const = default;
};

struct AxisStep {
  double p = 0, v = 0, h = 0;
};
// One axis of the drift: position, velocity, urge, habit, elapsed seconds.
AxisStep drift_axis(double p, double v, double u, double h, double dt);

struct Drift {
  double x = 0, y = 0, vx = 0, vy = 0;
  double push_x = 0, push_y = 0, urge_x = 0, urge_y = 0, habit_x = 0, habit_y = 0;
  bool felt = false;

  void feel(double px, double py);
  // A stall advances the drift by at most 0.25 s.
  void step(double dt);
};

struct Point {
  std::int32_t x = 0, y = 0;
  bool operator==(const Point&) const = default;
};
// The window position the drift stands for on `work` for a box of `box`.
Point drift_origin(const platform::PixelRect& work, std::int32_t box, const Drift& d);
// The normalised start that puts the body at the monitor's centre.
std::pair<double, double> centre_start(const platform::MonitorArea& area, std::int32_t box);
// The ellipse of diameter `shape` centred in a `box` square, one rectangle
// per row; bounding and input shapes share it.
std::vector<platform::PixelRect> ellipse_rows(std::int32_t box, std::int32_t shape);
// The laying square: 2.6 boxes, at most the work area's smaller side.
std::int32_t laying_side(std::int32_t box, const platform::PixelRect& work);

// --- pacing ---

// Posts one drift tick per display frame from its own thread. At most one
// tick is pending: the thread sets `posted` before posting and the window
// thread clears it on receipt. A new start or a stop bumps the generation,
// which ends the previous thread at its next wake. While the window has
// nothing to do for some frames it asks for a rest, and the thread sleeps
// on a condition instead of waking every frame.
class DriftPacer {
 public:
  // Any thread; false when the window refused the message.
  using Post = std::function<bool(std::uint64_t generation)>;
  explicit DriftPacer(Post post);
  ~DriftPacer();  // stops and waits for the threads to end
  DriftPacer(const DriftPacer&) = delete;
  DriftPacer& operator=(const DriftPacer&) = delete;

  std::uint64_t start(std::chrono::nanoseconds period);
  void stop();
  // Window thread: no tick is wanted before `until` (CLOCK_MONOTONIC ns);
  // the thread sleeps on a condition instead of waking every frame.
  void rest_until(std::int64_t until);
  // Any thread: ends a rest; the next tick comes at once.
  void wake();
  // The rest's end, 0 when none.
  std::int64_t rest() const;
  // Window thread, on each tick: true when it belongs to the running generation.
  bool received(std::uint64_t generation);
  std::uint64_t generation() const;
  bool running() const;
  // Pacing threads still alive (ended ones may linger up to one period).
  int threads() const;
  bool wait_threads_ended(std::chrono::milliseconds d) const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// The frame period of a display that reports `millihertz` (0: unknown, 60 Hz).
std::chrono::nanoseconds frame_period(int millihertz);
// CLOCK_MONOTONIC in nanoseconds, the pacing thread's clock.
std::int64_t monotonic_ns();
// How many frames of `period` the drift can run from `d` before the window
// at `at` must move, at most `most`.
int still_frames(Drift d, const platform::PixelRect& work, std::int32_t box, Point at, double period, int most);

// --- companion mode on the window ---

class CreatureWindow;

class DriftCompanion : public Companion {
 public:
  explicit DriftCompanion(platform::WindowPort& port, std::function<CompanionTime()> now = CompanionClock::now);
  ~DriftCompanion() override;
  // The window the companion belongs to: its post queue, visibility and page.
  void attach(CreatureWindow& window);

  bool on() const override { return on_; }
  bool collapsed() const override { return collapsed_; }
  bool panel() const override { return panel_; }
  void set_panel(bool open) override { panel_ = open; }
  void set_on(bool on, bool collapsed) override;
  std::int32_t box() const override { return frame_.box; }
  void fit_body() override;
  void grow_around(std::int32_t side) override;
  void start_drift() override;
  void stop_drift() override;
  CompanionTime laying_until() const override { return laying_until_; }
  bool grow_for_laying() override;
  bool hear(std::string_view text) override;
  void drift_tick(std::uint64_t generation) override;
  void wake() override;

  void collapse();
  void shape_body();
  void drift_frame(CompanionTime now);
  // "egg:laying": holds the body still for 2.6 s and grows for the flash.
  void start_laying();

  // Run with each tick's time while collapsed and shown (eggs, stains).
  std::function<void(CompanionTime)> eggs_frame, stains_frame;
  // Whether the eggs and the stains are still. A frame hook without its idle
  // hook always wants frames.
  std::function<bool()> eggs_idle, stains_idle;
  // The monotonic time the pacer rests against, in ns (tests use a fake).
  std::function<std::int64_t()> rest_clock = monotonic_ns;

  const BodyBox& frame() const { return frame_; }
  const Drift& drift() const { return drift_; }
  Point position() const { return {left_, top_}; }
  const platform::PixelRect& work() const { return work_; }
  DriftPacer& pacer() { return pacer_; }

 private:
  bool hidden() const;
  bool may_drift() const;
  void end_laying(CompanionTime now);
  // Steps the frames a rest skipped that have passed by `now`.
  void catch_up(CompanionTime now);
  void rest_if_still(CompanionTime now);

  platform::WindowPort& port_;
  std::function<CompanionTime()> now_;
  CreatureWindow* window_ = nullptr;
  bool on_ = false, opened_ = false, collapsed_ = false, panel_ = false;
  BodyBox frame_;
  Drift drift_;
  CompanionTime last_step_{}, told_at_{}, settled_at_{}, laying_until_{};
  std::int32_t left_ = 0, top_ = 0;
  platform::PixelRect work_{};
  std::chrono::nanoseconds period_{16'666'666};
  // Frames the pacer was told to skip and the drift has not stepped yet.
  int skipped_ = 0;
  DriftPacer pacer_;
};

}  // namespace quorvel::shell
