/*
 * Drifts a body-shaped window over the work area of a screen. A pacer thread posts ticks to the
 * window; each current tick steps the drift, settles the box from time to time and moves or
 * reshapes the window through the port. When simulation shows that the coming frames would not
 * move it by a pixel, the pacer rests, and the skipped steps are replayed before a new push or
 * body size is applied. A generation number ties ticks to the latest start, so those from an
 * earlier run are dropped.
 */
#include "creature/shell/companion.hpp"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "creature/shell/creature_window.hpp"
#include "creature/shell/page_protocol.hpp"

namespace quorvel::shell {

using namespace std::chrono_literals;

std::int32_t round_px(double v) { return static_cast<std::int32_t>(std::round(v)); }

// Grows at once but shrinks late, so the window is not resized for each change of body. Body 200
// gives base 224 and target 314. A box of 600 then counts as loose, since 314 is below 360, and
// drops to 314 only after a settle finds it loose for 30 seconds.
BodyBox::Change BodyBox::settle(CompanionTime now) {
  std::int32_t base = round_px(1.12 * std::max(body, 160));
  std::int32_t target = round_px(1.4 * base);
  bool box_changed = false;
  if (box < base) {
    box = target;
    loose_since.reset();
    box_changed = true;
  } else if (target >= 0.6 * box) {
    loose_since.reset();
  } else if (!loose_since) {
    loose_since = now;
  } else if (now - *loose_since >= 30s) {
    box = target;
    loose_since.reset();
    box_changed = true;
  }
  // Shape changes within 3% are ignored: at shape 224 a difference of 6 pixels passes unseen, 7
  // does not. A new box always brings a new shape, and shape 0 means none was settled yet.
  if (!box_changed && shape != 0 && std::abs(base - shape) <= 0.03 * shape) return {false, false};
  shape = base;
  return {box_changed, true};
}

// Uses the same thresholds as settle without changing anything. It answers now when settle would
// act or start the loose clock, and nothing when the box fits, so a change here must be made in
// both.
std::optional<CompanionTime> BodyBox::due(CompanionTime now) const {
  std::int32_t base = round_px(1.12 * std::max(body, 160));
  std::int32_t target = round_px(1.4 * base);
  if (box < base || shape == 0 || std::abs(base - shape) > 0.03 * shape) return now;
  if (target >= 0.6 * box) return std::nullopt;
  if (!loose_since) return now;
  return *loose_since + 30s;
}

// The push comes from the gap between urge and habit, capped near 0.12 by tanh, so a steady urge
// fades as habit catches up and the pull to the centre wins. Habit follows over about 300 seconds,
// but over 3 when the urge presses outward at an edge. Speed is held to 0.12 a second, so crossing
// from -1 to 1 takes at least 16 seconds.
AxisStep drift_axis(double p, double v, double u, double h, double dt) {
  if (std::abs(p) >= 0.95 && p * (u - h) > 0) h += (1 - std::exp(-dt / 3)) * (u - h);
  else h += (u - h) * dt / 300;
  double a = 1.2 * (0.1 * std::tanh((u - h) / 0.1)) - 0.03 * p;
  double nv = std::clamp((v + a * dt) * std::exp(-0.5 * dt), -0.12, 0.12);
  double np = p + dt * nv;
  if (np > 1 || np < -1) {
    np = np > 0 ? 1.0 : -1.0;
    if (np * nv > 0) nv = 0;
  }
  return {np, nv, h};
}

void Drift::feel(double px, double py) {
  if (!std::isfinite(px) || !std::isfinite(py)) return;
  push_x = px;
  push_y = py;
  // The first push sets urge and habit alike, so their gap is zero and the body does not lurch.
  if (!felt) {
    urge_x = habit_x = px;
    urge_y = habit_y = py;
    felt = true;
  }
}

void Drift::step(double dt) {
  // Written this way round so that a NaN is refused as well as zero and negative times.
  if (!(dt > 0)) return;
  dt = std::min(dt, 0.25);
  double k = std::exp(-dt / 1.2);
  urge_x += (push_x - urge_x) * (1 - k);
  urge_y += (push_y - urge_y) * (1 - k);
  auto ax = drift_axis(x, vx, urge_x, habit_x, dt);
  x = ax.p, vx = ax.v, habit_x = ax.h;
  auto ay = drift_axis(y, vy, urge_y, habit_y, dt);
  y = ay.p, vy = ay.v, habit_y = ay.h;
}

// Maps -1..1 onto the room left for the box. With a work width of 1920 from 0 and a box of 320, x
// = 1 gives 960 + 800 - 160 = 1600, so the right edges meet. A box larger than the work area stays
// centred.
Point drift_origin(const platform::PixelRect& work, std::int32_t box, const Drift& d) {
  double w = work.width, h = work.height, b = box;
  return {round_px(work.x + w / 2 + std::max(0.0, (w - b) / 2) * d.x - b / 2),
          round_px(work.y + h / 2 + std::max(0.0, (h - b) / 2) * d.y - b / 2)};
}

// Finds the drift position that puts the box at the middle of the whole monitor, not of the work
// area. For a monitor height of 1080, a work height of 1040 from the same top and a box of 320,
// that is 20 / 360, about 0.056.
std::pair<double, double> centre_start(const platform::MonitorArea& area, std::int32_t box) {
  auto axis = [box](double mon_start, double mon_len, double work_start, double work_len) {
    double free = (work_len - box) / 2;
    if (!(free > 0)) return 0.0;
    return std::clamp(((mon_start + mon_len / 2) - (work_start + work_len / 2)) / free, -1.0, 1.0);
  };
  const auto& m = area.monitor;
  const auto& w = area.work;
  return {axis(m.x, m.width, w.x, w.width), axis(m.y, m.height, w.y, w.height)};
}

// Makes one rectangle a pixel high for each row, its width measured at the row's middle. Shape 4
// gives widths 2, 4, 4, 2. The inset centres the figure in the box.
std::vector<platform::PixelRect> ellipse_rows(std::int32_t box, std::int32_t shape) {
  std::vector<platform::PixelRect> rows;
  if (shape <= 0) return rows;
  std::int32_t inset = (box - shape) / 2;
  double r = shape / 2.0;
  rows.reserve(static_cast<std::size_t>(shape));
  for (std::int32_t row = 0; row < shape; ++row) {
    double dy = row + 0.5 - r;
    double half = std::sqrt(std::max(0.0, r * r - dy * dy));
    std::int32_t left = round_px(r - half), right = round_px(r + half);
    if (right > left) rows.push_back({inset + left, inset + row, right - left, 1});
  }
  return rows;
}

std::int32_t laying_side(std::int32_t box, const platform::PixelRect& work) {
  return static_cast<std::int32_t>(std::min(box * 2.6, static_cast<double>(std::min(work.width, work.height))));
}

// --- pacing ---

struct DriftPacer::State {
  Post post;
  std::atomic<std::uint64_t> generation{0};
  // Set while a tick is on its way to the window and cleared by `received`.
  std::atomic<bool> posted{false};
  // Held across a thread's last check and its post, so that after `stop`
  // returns no tick of an older generation is posted, nor one inside a rest.
  std::mutex post_mu;
  mutable std::mutex mu;
  mutable std::condition_variable ended;
  int threads = 0;
  // A rest: no tick before this CLOCK_MONOTONIC ns; 0 when none. Changed
  // under `rest_mu` so that a waiting thread misses no wake.
  std::atomic<std::int64_t> rest{0};
  std::mutex rest_mu;
  std::condition_variable rest_cv;
  // Callers store the new value first. The empty lock then ensures that a waiter either sees it in
  // its check or is already waiting when the notify comes.
  void notify_rest() {
    { std::lock_guard<std::mutex> l(rest_mu); }
    rest_cv.notify_all();
  }
};

std::chrono::nanoseconds frame_period(int millihertz) {
  if (millihertz <= 0) millihertz = 60000;
  return std::chrono::nanoseconds(1'000'000'000'000LL / millihertz);
}

DriftPacer::DriftPacer(Post post) : s_(std::make_shared<State>()) { s_->post = std::move(post); }

DriftPacer::~DriftPacer() {
  stop();
  wait_threads_ended(std::chrono::milliseconds(2000));
}

namespace {
timespec to_timespec(std::int64_t ns) { return {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)}; }
}  // namespace

std::int64_t monotonic_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Steps a copy of the drift and returns the first frame that lands on another pixel, or `most` if
// none before it does. A result of 1 means the very next frame moves.
int still_frames(Drift d, const platform::PixelRect& work, std::int32_t box, Point at, double period, int most) {
  for (int i = 1; i < most; ++i) {
    d.step(period);
    if (drift_origin(work, box, d) != at) return i;
  }
  return most;
}

std::uint64_t DriftPacer::start(std::chrono::nanoseconds period) {
  std::uint64_t g;
  {
    std::lock_guard<std::mutex> hold(s_->post_mu);
    g = s_->generation.fetch_add(1) + 1;
    // A tick of the old generation may still be under way; its flag must not hold back the new
    // thread.
    s_->posted = false;
  }
  s_->rest = 0;
  s_->notify_rest();
  {
    std::lock_guard<std::mutex> l(s_->mu);
    // Counted before the thread exists, so wait_threads_ended cannot see zero between launch and
    // first run.
    ++s_->threads;
  }
  std::int64_t step = std::max<std::int64_t>(period.count(), 100'000);
  // The detached thread holds the state by shared pointer, not the pacer, so the state outlives a
  // destructor whose wait runs out.
  std::thread([s = s_, g, step] {
    pthread_setname_np(pthread_self(), "quorvel-drift");  // named for the idle bench's split
    std::int64_t next = monotonic_ns() + step;
    while (s->generation.load() == g) {
      std::int64_t rest = s->rest.load();
      if (rest > next) {
        // steady_clock is CLOCK_MONOTONIC here, so the rest ends on time.
        std::unique_lock<std::mutex> l(s->rest_mu);
        s->rest_cv.wait_until(l, CompanionTime(std::chrono::nanoseconds(rest)),
                              [&] { return s->generation.load() != g || s->rest.load() != rest; });
        l.unlock();
        // Counts the frame as due now, so a tick follows the end of a rest, or a wake, without a
        // further period of delay.
        next = monotonic_ns();
        if (s->rest.load() > next) continue;
      } else {
        timespec at = to_timespec(next);
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
        }
      }
      // A missed deadline skips to the next one ahead instead of bursting.
      std::int64_t now = monotonic_ns();
      next += step;
      // Keeps to the same grid: with step 16, next 32 and now 70, it adds 3 steps and lands on 80.
      if (next <= now) next += ((now - next) / step + 1) * step;
      std::lock_guard<std::mutex> hold(s->post_mu);
      if (s->generation.load() != g) break;
      // A rest begun while this thread slept.
      if (s->rest.load() > now) continue;
      bool expected = false;
      // While the last tick is not yet received this frame is dropped, so a slow window gathers no
      // backlog.
      if (!s->posted.compare_exchange_strong(expected, true)) continue;
      // A refused post will never be received; leaving the flag set would silence this generation.
      if (!s->post(g)) s->posted = false;
    }
    std::lock_guard<std::mutex> l(s->mu);
    --s->threads;
    s->ended.notify_all();
  }).detach();
  return g;
}

void DriftPacer::stop() {
  {
    std::lock_guard<std::mutex> hold(s_->post_mu);
    s_->generation.fetch_add(1);
  }
  // A resting thread would otherwise stay until its rest ran out, which can be a minute.
  s_->notify_rest();
}

void DriftPacer::rest_until(std::int64_t until) {
  // Under the post lock: a thread that has not yet seen the rest posts nothing more.
  std::lock_guard<std::mutex> hold(s_->post_mu);
  s_->rest = until;
}

std::int64_t DriftPacer::rest() const { return s_->rest.load(); }

void DriftPacer::wake() {
  if (s_->rest.exchange(0) != 0) s_->notify_rest();
}

bool DriftPacer::received(std::uint64_t generation) {
  s_->posted = false;
  return generation == s_->generation.load();
}

std::uint64_t DriftPacer::generation() const { return s_->generation.load(); }

bool DriftPacer::running() const {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->threads > 0;
}

int DriftPacer::threads() const {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->threads;
}

bool DriftPacer::wait_threads_ended(std::chrono::milliseconds d) const {
  std::unique_lock<std::mutex> l(s_->mu);
  return s_->ended.wait_for(l, d, [&] { return s_->threads == 0; });
}

// --- companion mode on the window ---

DriftCompanion::DriftCompanion(platform::WindowPort& port, std::function<CompanionTime()> now)
    : port_(port), now_(std::move(now)), pacer_([this](std::uint64_t g) {
        return window_ && window_->post(WindowMessage::drift, g);
      }) {}

// The post callback uses this object; once stop returns, no pacer thread calls it again.
DriftCompanion::~DriftCompanion() { pacer_.stop(); }

void DriftCompanion::stop_drift() {
  catch_up(now_());
  skipped_ = 0;
  pacer_.stop();
}

// Must run before the push changes, because the skipped frames belong to the old push. With
// nothing skipped it does nothing.
void DriftCompanion::wake() {
  if (skipped_ == 0) return;
  catch_up(now_());
  skipped_ = 0;
  pacer_.wake();
}

void DriftCompanion::catch_up(CompanionTime until) {
  // The skipped frames had moved nothing: stepping them now gives the
  // drift the ticks would have given it.
  double p = std::chrono::duration<double>(period_).count();
  for (; skipped_ > 0 && last_step_ + period_ <= until; --skipped_) {
    drift_.step(p);
    last_step_ += period_;
  }
}

void DriftCompanion::rest_if_still(CompanionTime now) {
  if (laying_until_ != CompanionTime{} || panel_ || !may_drift()) return;
  if (eggs_frame && !(eggs_idle && eggs_idle())) return;
  if (stains_frame && !(stains_idle && stains_idle())) return;
  // A settle that is due keeps the rest to a second, as the drift settles
  // once a second; a box that fits lets a still body rest up to a minute.
  const std::int64_t per_second = std::max<std::int64_t>(1, 1'000'000'000 / period_.count());
  std::int64_t most = 60 * per_second;
  if (auto due = frame_.due(now)) {
    std::int64_t ahead = std::chrono::nanoseconds(*due - now).count();
    // Rounds up to whole frames, so the tick does not come before the settle is due. At 60 Hz the
    // range is 60 to 3600 frames.
    most = std::clamp<std::int64_t>((ahead + period_.count() - 1) / period_.count(), per_second, most);
  }
  int k = still_frames(drift_, work_, frame_.box, {left_, top_}, std::chrono::duration<double>(period_).count(),
                       static_cast<int>(most));
  if (k < 2) return;
  // With k = 5, four frames are skipped and the tick comes five periods ahead, for the frame that
  // moves.
  skipped_ = k - 1;
  pacer_.rest_until(rest_clock() + k * period_.count());
}

void DriftCompanion::attach(CreatureWindow& window) { window_ = &window; }

bool DriftCompanion::hidden() const { return window_ && window_->hidden(); }

bool DriftCompanion::may_drift() const {
  return on_ && collapsed_ && !hidden() && !(window_ && (window_->fainted() || window_->residence_suspended()));
}

// Records the mode only; the pacer is started and stopped elsewhere.
void DriftCompanion::set_on(bool on, bool collapsed) {
  on_ = on;
  collapsed_ = collapsed;
  // The whole screen and the framed window have no region.
  if (!on || !collapsed) port_.set_shape(std::nullopt);
}

// The order matters: settling fixes the box, the box fixes the origin, and the shape is laid out
// within the placed box. Without a work area the last known one is used.
void DriftCompanion::fit_body() {
  if (hidden()) return;
  frame_.settle(now_());
  if (auto a = port_.work_area()) work_ = a->work;
  Point at = drift_origin(work_, frame_.box, drift_);
  port_.place({at.x, at.y, frame_.box, frame_.box});
  left_ = at.x;
  top_ = at.y;
  shape_body();
}

void DriftCompanion::shape_body() { port_.set_shape(ellipse_rows(frame_.box, frame_.shape)); }

// Keeps the centre in place and drops the region, which would clip the larger window to the old
// ellipse. left_ and top_ still hold the small box's corner.
void DriftCompanion::grow_around(std::int32_t side) {
  port_.set_shape(std::nullopt);
  port_.place({left_ + frame_.box / 2 - side / 2, top_ + frame_.box / 2 - side / 2, side, side});
}

bool DriftCompanion::grow_for_laying() {
  std::int32_t side = laying_side(frame_.box, work_);
  if (frame_.box >= side) return false;
  grow_around(side);
  return true;
}

void DriftCompanion::start_laying() {
  if (!on_ || !collapsed_ || hidden() || panel_) return;
  laying_until_ = now_() + 2600ms;
  grow_for_laying();
}

void DriftCompanion::end_laying(CompanionTime now) {
  if (laying_until_ == CompanionTime{} || now < laying_until_) return;
  laying_until_ = {};
  if (!panel_) fit_body();
}

void DriftCompanion::collapse() {
  if (!on_ || collapsed_) return;
  collapsed_ = true;
  // Settled before centre_start, whose free room depends on the box size.
  frame_.settle(now_());
  drift_ = {};
  if (auto a = port_.work_area()) {
    auto [x, y] = centre_start(*a, frame_.box);
    drift_.x = x;
    drift_.y = y;
  }
  fit_body();
  start_drift();
}

void DriftCompanion::start_drift() {
  if (!may_drift()) return;
  // Starts the clock afresh, so time spent stopped is not drifted through on the first tick.
  last_step_ = now_();
  skipped_ = 0;
  period_ = frame_period(port_.refresh_millihertz());
  pacer_.start(period_);
}

// Returns true when the text is dealt with here, malformed numbers included, and false when it is
// left to the caller.
bool DriftCompanion::hear(std::string_view text) {
  if (text == "opened") {
    wake();
    if (window_) window_->close_panel();
    panel_ = false;
    opened_ = true;
    collapse();
    return true;
  }
  if (text.starts_with("body:")) {
    auto n = page_size_number(text.substr(5));
    if (!n) return true;
    auto now = now_();
    // Settled on a copy first, so that an unchanged result can return before waking the pacer.
    BodyBox next = frame_;
    next.body = *n;
    auto change = next.settle(now);
    // A report that changes nothing leaves a rest alone.
    if (next == frame_) return true;
    wake();
    frame_ = next;
    // During a laying or an open panel the new size is only stored; the next fit_body applies it.
    if (on_ && collapsed_ && !hidden() && now >= laying_until_ && !panel_) {
      if (change.box) fit_body();
      else if (change.shape) shape_body();
    }
    return true;
  }
  if (text.starts_with("push:")) {
    auto p = page_push(text.substr(5));
    if (!p || !std::isfinite(p->first) || !std::isfinite(p->second)) return true;
    // The page repeats its push every step: the same push changes nothing.
    if (drift_.felt && p->first == drift_.push_x && p->second == drift_.push_y) return true;
    wake();
    drift_.feel(p->first, p->second);
    return true;
  }
  // Any other page text may start something that needs frames.
  wake();
  return false;
}

void DriftCompanion::drift_tick(std::uint64_t generation) {
  // Called even for stale ticks, as it also clears the flag that holds back the next post.
  if (!pacer_.received(generation)) return;
  if (!on_ || !collapsed_ || hidden()) return;
  auto now = now_();
  if (now < laying_until_ || panel_) {
    // Moves the clock along while the body is held, so the drift resumes without a jump.
    last_step_ = now;
  } else {
    // Stops one period short and leaves the last step to drift_frame. After six skipped frames of
    // 16 ms, a tick at 112 replays up to 96 and steps the remaining 16. One long step would be cut
    // to 0.25 seconds.
    catch_up(now - period_);
    drift_frame(now);
  }
  skipped_ = 0;
  end_laying(now);
  if (eggs_frame) eggs_frame(now);
  if (stains_frame) stains_frame(now);
  // Comes last, so it judges stillness after the eggs and stains have had their frame.
  rest_if_still(now);
}

void DriftCompanion::drift_frame(CompanionTime now) {
  double dt = std::chrono::duration<double>(now - last_step_).count();
  last_step_ = now;
  drift_.step(dt);
  if (now - settled_at_ > 999'999'999ns) {
    settled_at_ = now;
    auto change = frame_.settle(now);
    if (change.box) {
      fit_body();
      return;
    }
    if (change.shape) shape_body();
  }
  Point at = drift_origin(work_, frame_.box, drift_);
  if (at == Point{left_, top_}) return;
  left_ = at.x;
  top_ = at.y;
  port_.move(at.x, at.y);
  // Tells at most four times a second; a move within the gap is covered only when a later one is
  // told.
  if (now - told_at_ >= 250ms) {
    told_at_ = now;
    if (window_) window_->tell_spatial();
  }
}

}  // namespace quorvel::shell
