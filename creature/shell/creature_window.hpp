#pragma once
// The creature's window: its page texts, its calls into the page, page
// requests served in-process, companion and window forms, visibility, the
// panel, the spatial reference, and the closing and shutdown order. Runs on
// the window thread over a `WindowPort`; other threads reach it only through
// `post`.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "creature/home/host.hpp"
#include "creature/shell/companion.hpp"
#include "creature/shell/loopback.hpp"
#include "creature/shell/resource_queue.hpp"
#include "creature/shell/window_pump.hpp"
#include "platform/creaturewindow/window_port.hpp"

namespace quorvel::shell {

// The home as the window uses it: the user's choices and the device seed.
class WindowChoices {
 public:
  virtual ~WindowChoices() = default;
  virtual bool chosen(std::string_view choice) const = 0;
  virtual Result<void> choose(std::string_view choice, bool on) = 0;
  // Takes the home's mutex: never on the window thread while the loop runs.
  virtual Result<std::string> device_seed() = 0;
};

class HomeChoices : public WindowChoices {
 public:
  explicit HomeChoices(home::Home& h) : home_(h) {}
  bool chosen(std::string_view c) const override { return home_.chosen(c); }
  Result<void> choose(std::string_view c, bool on) override { return home_.choose(c, on); }
  Result<std::string> device_seed() override { return home_.device_seed(); }

 private:
  home::Home& home_;
};

// Features that hang on the window and land with their own parts; each is
// left empty where the build has none.
struct WindowHooks {
  std::function<bool(std::string_view)> eggs_text;
  // The second listener of the page channel (feeding, stains, nest operations).
  std::function<void(std::string_view)> listener;
  // A native drop of files on the view (see WindowPortEvents::dropped).
  std::function<void(std::vector<std::optional<std::string>>)> dropped;
  std::function<void()> feeding_tick, nest_tick;
  // Once a second in companion mode; true when the stains then want frames.
  std::function<bool()> stains_reconcile;
  std::function<void()> hide_eggs, hide_stains;
  std::function<void()> close_eye, close_eggs, close_stains, shutdown_feeding, stop_nest, remove_tray;
  std::function<void(bool on)> mute_effects;
  std::function<void(std::uint64_t)> seen, nest, tray, drift;
};

struct CreatureWindowOptions {
  std::shared_ptr<const home::Routes> routes;
  WindowChoices* choices = nullptr;
  std::function<bool()> residence;  // the host's residence-active flag
  std::function<void(std::string_view)> log;  // the process log when empty
  std::string entry = "/";                    // path of the first page
  // The loopback capture; without it the window has no output.
  std::optional<LoopbackConfig> output;
};

class CreatureWindow : public OutputWindow {
 public:
  CreatureWindow(platform::WindowPort& port, CreatureWindowOptions options, Companion& companion,
                 WindowHooks hooks = {});
  ~CreatureWindow() override;
  CreatureWindow(const CreatureWindow&) = delete;
  CreatureWindow& operator=(const CreatureWindow&) = delete;

  // Reads the device seed before the loop runs (it takes the home's mutex).
  void read_device_seed();
  // Builds the window's state, shows the companion over the whole screen and
  // loads the page. The caller then runs the port's loop.
  void show();
  int exit_status() const { return exit_status_; }

  // Any thread.
  bool post(WindowMessage message, std::uint64_t wparam = 0) { return pump_->post(message, wparam); }
  // Waits up to `d` for page handlers still running; true when none is left.
  bool wait_handlers(std::chrono::milliseconds d) { return resources_.wait_idle(d); }

  // Window thread: the page text protocol and the sound switch.
  void hear(std::string_view text);
  void set_sound(bool on);
  bool allow_sound() const { return sound_ && !residence_suspended_; }
  void tell_sound();

  void close();
  bool key(platform::WindowKey k);
  void toggle_fullscreen();

  void set_styles(platform::WindowForm form);
  void place(const platform::PixelRect& r);
  std::optional<platform::MonitorArea> work_area();
  void enter_companion(bool whole_screen);
  void enter_window();
  void paint_frame(std::string_view caption, std::string_view text);

  void settle_visibility();
  void back_on_stage();
  void show_page(bool visible);
  void rest();
  void wake();
  void watch_stage();
  bool hear_panel(std::string_view text);
  void open_panel();
  void close_panel();
  void grow_for_panel();
  void faint(std::string_view phase);

  void tell_spatial();

  // OutputWindow.
  void run_script(const std::string& script) override { port_.run_script(script); }
  void post_output_ready() override { post(WindowMessage::output); }
  bool sound_on() const override { return sound_; }
  bool hidden() const override { return hidden_; }
  // A fenced residence hears nothing of the computer.
  bool suspended() const override { return residence_suspended_; }

  // State seen by tests and later features.
  bool ready() const { return ready_; }
  bool closing() const { return closing_; }
  bool destroyed() const { return destroyed_; }
  bool fullscreen() const { return fullscreen_; }
  bool minimized() const { return minimized_; }
  bool aside() const { return aside_; }
  bool fainted() const { return fainted_; }
  bool residence_suspended() const { return residence_suspended_; }
  WindowOutput* output() { return output_.get(); }
  ResourceQueue& resources() { return resources_; }
  Companion& companion() { return companion_; }
  void drain() { pump_->drain(); }
  bool seed_retry_running() {
    std::lock_guard<std::mutex> g(seed_->mu);
    return seed_->running;
  }

 private:
  void handle(WindowMessage m, std::uint64_t wparam);
  void shutdown();
  void answer(platform::PageRequestHead head, platform::BodyReader read,
              std::unique_ptr<platform::PageResponder> responder);
  void apply_microphone();
  void microphone_live();
  bool permission(platform::PermissionKind kind);
  void start_drift();
  void stop_drift() { companion_.stop_drift(); }
  void open_output();
  void close_output();
  void log(std::string_view line);
  void retry_seed();

  platform::WindowPort& port_;
  CreatureWindowOptions opt_;
  Companion& companion_;
  WindowHooks hooks_;
  std::shared_ptr<WindowPump> pump_ = std::make_shared<WindowPump>();
  ResourceQueue resources_;
  std::unique_ptr<WindowOutput> output_;

  bool ready_ = false, closing_ = false, destroyed_ = false, fullscreen_ = false;
  bool minimized_ = false, aside_ = false, hidden_ = false;
  bool sound_ = true, residence_suspended_ = false, fainted_ = false;
  bool microphone_allowed_ = false, ending_microphone_ = false;
  int exit_status_ = 0;

  // The device seed's digest, read before the loop or by a retry thread.
  std::optional<std::string> device_id_;
  struct SeedRetry {
    std::mutex mu;
    std::optional<std::string> device_id;
    bool running = false;
  };
  std::shared_ptr<SeedRetry> seed_ = std::make_shared<SeedRetry>();
};

// The spatial reference record for a window: sorted keys, whole numbers.
std::string spatial_record(std::string_view device_id, std::string_view screen_text, const platform::PixelRect& client,
                           int scale);

}  // namespace quorvel::shell
