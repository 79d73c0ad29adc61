/*
 * Calls on the port write their arguments into public fields, and many also append a short text to
 * `calls`, so a test can check both the final state and the order of steps. Queries such as
 * `monitor` or `nobody_can_see` answer from the same fields, which a test sets beforehand. Timers,
 * delayed actions and the drain are only stored, and nothing runs until the test calls it, so
 * results do not depend on the clock.
 */
#pragma once
// A window port without a display: records what the window asked of it and
// lets a test fire the window's events and timers by hand.
#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "platform/creaturewindow/window_port.hpp"

namespace quorvel::platform {

class FakeWindowPort : public WindowPort {
 public:
  WindowPortEvents events;
  std::vector<std::string> calls;    // "show", "hide:", "styles:companion", ...
  std::vector<std::string> scripts;  // run_script texts, in order
  std::string title;
  PixelRect placed{};
  bool mapped = false, page_visible = true, fullscreen = false, transparent = false, destroyed = false;
  bool unseen = false;
  int scale_factor = 1;
  // -1 until `quit` is called. `run` returns this value at once instead of running a loop.
  int quit_status = -1;
  int moves = 0;
  std::optional<std::vector<PixelRect>> shape;
  int microphone_ends = 0;
  int microphone_keeps = 0;
  MonitorArea area{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}};
  MonitorInfo screen{"screen", "", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1};
  std::map<int, std::function<void()>> timers;
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> delayed;
  std::function<void()> drain;
  std::atomic<int> wakes{0};  // the window's waker may run on another thread

  void set_events(WindowPortEvents e) override { events = std::move(e); }
  void set_styles(WindowForm f) override {
    calls.push_back(f == WindowForm::companion ? "styles:companion" : "styles:window");
  }
  void place(const PixelRect& r) override {
    placed = r;
    calls.push_back("place:" + std::to_string(r.x) + "," + std::to_string(r.y) + "," + std::to_string(r.width) +
                    "x" + std::to_string(r.height));
  }
  void move(std::int32_t x, std::int32_t y) override {
    placed.x = x;
    placed.y = y;
    // Moves are counted and not added to `calls`, so frequent moves do not bury the other entries.
    ++moves;
  }
  void set_shape(std::optional<std::vector<PixelRect>> rows) override {
    // An empty optional means no shape, while an empty list is a shape without rows: the first is
    // logged as "shape:none", the second as "shape:0".
    shape = std::move(rows);
    calls.push_back(shape ? "shape:" + std::to_string(shape->size()) : "shape:none");
  }
  std::optional<MonitorArea> work_area() override { return area; }
  std::optional<MonitorInfo> monitor() override { return screen; }
  std::optional<ClientArea> client_area() override {
    // Like a real window, it has no client area until `show` has been called, nor after `hide`.
    if (!mapped) return std::nullopt;
    ClientArea a;
    a.rect = placed;
    a.scale = scale_factor;
    return a;
  }
  int scale() override { return scale_factor; }
  void show(bool activate) override {
    mapped = true;
    calls.push_back(activate ? "show" : "show:quiet");
  }
  void hide() override {
    mapped = false;
    calls.push_back("hide");
  }
  void present() override { calls.push_back("present"); }
  void show_page(bool v) override {
    page_visible = v;
    calls.push_back(v ? "page:visible" : "page:hidden");
  }
  void set_title(std::string_view t) override { title = std::string(t); }
  void set_fullscreen(bool on) override {
    fullscreen = on;
    calls.push_back(on ? "fullscreen:on" : "fullscreen:off");
  }
  void see_through(bool on) override { transparent = on; }
  void prefer_dark(bool d) override { calls.push_back(d ? "frame:dark" : "frame:light"); }
  void run_script(const std::string& s) override { scripts.push_back(s); }
  void load(const std::string& uri) override { calls.push_back("load:" + uri); }
  void end_microphone() override { ++microphone_ends; }
  void keep_microphone() override { ++microphone_keeps; }
  bool nobody_can_see() override { return unseen; }
  void start_timer(int id, std::chrono::milliseconds, std::function<void()> tick) override {
    // The period is dropped; `tick` fires the timer by its id. Starting an id again replaces its
    // function.
    timers[id] = std::move(tick);
  }
  void stop_timer(int id) override { timers.erase(id); }
  // Kept in order of arrival together with the delay, so a test can check the delay and run the
  // action itself.
  void after(std::chrono::milliseconds d, std::function<void()> a) override { delayed.emplace_back(d, std::move(a)); }
  std::function<void()> waker(std::function<void()> d) override {
    drain = std::move(d);
    // The returned function only counts. A test calls `drain` itself to deliver what was posted,
    // and the port must outlive the closure, which holds `this`.
    return [this] { ++wakes; };
  }
  void destroy() override {
    destroyed = true;
    calls.push_back("destroy");
  }
  void quit(int status) override { quit_status = status; }
  int run() override { return quit_status; }

  // Test helpers.
  void tick(int id) {
    // An id that was never started, or was stopped, is ignored.
    if (auto it = timers.find(id); it != timers.end()) it->second();
  }
  bool has_call(std::string_view c) const {
    for (auto& x : calls)
      if (x == c) return true;
    return false;
  }
};

}  // namespace quorvel::platform
