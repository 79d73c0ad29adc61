#pragma once
// What the creature window needs of the desktop: one web-view window that can
// be a borderless keep-above companion or a framed window, its page channel
// and page requests, placement, visibility and timers on the window thread.
// The GTK3 + WebKitGTK implementation is gtk_window_port.cpp; tests use
// fake_window_port.hpp.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/core/result.hpp"
#include "platform/creaturewindow/desktop_items.hpp"
#include "platform/webshell/app.hpp"

namespace quorvel::platform {

// The page's origin: the scheme handler and every origin check use it.
inline constexpr std::string_view kCreatureScheme = "brindlow";
inline constexpr std::string_view kCreatureOrigin = "brindlow://app";

enum class WindowForm { companion, window };

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct PageRequestHead {
  std::string method;
  std::string uri;      // absolute, on the page origin
  HeaderList headers;   // in the order the view gave them
};

// Answers one page request. finish is called at most once; a responder
// dropped without it answers 503 "window closed".
class PageResponder {
 public:
  virtual ~PageResponder() = default;
  virtual void finish(int status, const HeaderList& headers, std::string body) = 0;
};

// One read of the request body: bytes read into the buffer, 0 at its end. It
// holds what it reads, so it may be kept after the request's call and used on
// another thread, one read at a time.
using BodyReader = std::function<Result<std::size_t>(char* buffer, std::size_t size)>;

enum class PermissionKind { microphone, camera, display, geolocation, notification, other };
enum class WindowKey { f11, alt_return };

// The monitor nearest the window: its whole rectangle and its work area.
struct MonitorArea {
  PixelRect monitor;
  PixelRect work;
};

// Callbacks from the window thread into the creature window.
struct WindowPortEvents {
  // One page text, byte for byte (a non-text message arrives as "").
  std::function<void(std::string_view text)> page_text;
  std::function<void(PageRequestHead head, BodyReader read, std::unique_ptr<PageResponder> responder)>
      page_request;
  std::function<void()> configured;                 // moved or resized
  std::function<void(bool minimized)> minimized;    // iconified state changed
  std::function<void()> close_requested;
  std::function<void()> activated;
  // A key press that is not a repeat; true when handled (the page never sees it).
  std::function<bool(WindowKey)> key;
  std::function<bool(PermissionKind)> permission;   // true: allow
  std::function<void()> microphone_live;            // a capture turned active
  std::function<void(std::string reason)> engine_ended;  // the web process ended
  std::function<void()> page_started;  // a document on the page's origin committed
  // Files dropped on the view, told inside the drop before the page sees it:
  // local paths, nothing for an object that is not a local file. The drop
  // still reaches the page. Left empty, drops are not watched.
  std::function<void(std::vector<std::optional<std::string>> items)> dropped;
};

class WindowPort {
 public:
  virtual ~WindowPort() = default;

  virtual void set_events(WindowPortEvents events) = 0;
  // Companion: undecorated, keep-above, no taskbar or pager, utility type.
  // Window: decorated, normal, resizable, at least 480 x 320. Applied unmapped.
  virtual void set_styles(WindowForm form) = 0;
  // Physical pixels.
  virtual void place(const PixelRect& r) = 0;
  // Moves without resizing or raising (the companion's drift).
  virtual void move(std::int32_t x, std::int32_t y) { place({x, y, 0, 0}); }
  // The window's bounding and input shape as rows of the window's own
  // pixels; nothing: the whole window.
  virtual void set_shape(std::optional<std::vector<PixelRect>> rows) { (void)rows; }
  // Egg windows owned by this window; nothing where the port has none.
  virtual std::unique_ptr<EggWindows> egg_windows() { return nullptr; }
  // The monitor's refresh rate in millihertz; 0 when it does not say.
  virtual int refresh_millihertz() { return 0; }
  // The top-level's X window id once realized; 0 where there is none.
  virtual unsigned long native_window() { return 0; }
  virtual std::optional<MonitorArea> work_area() = 0;
  virtual std::optional<MonitorInfo> monitor() = 0;
  // The view's allocation and origin in physical pixels, with the window's
  // integer scale; nothing while unmapped.
  virtual std::optional<ClientArea> client_area() = 0;
  virtual int scale() = 0;

  virtual void show(bool activate) = 0;
  virtual void hide() = 0;
  // Raise and focus with the X server's time.
  virtual void present() = 0;
  virtual void show_page(bool visible) = 0;
  virtual void set_title(std::string_view title) = 0;
  virtual void set_fullscreen(bool on) = 0;
  // Transparent page background (companion) or opaque #05050a.
  virtual void see_through(bool on) = 0;
  // The frame the window manager draws: dark or light theme.
  virtual void prefer_dark(bool dark) = 0;

  // Page world, never awaited.
  virtual void run_script(const std::string& script) = 0;
  virtual void load(const std::string& uri) = 0;
  // Ends a live microphone capture of the page.
  virtual void end_microphone() = 0;
  // The microphone is allowed again: an end asked for before and not yet
  // carried out would stop a capture the page may now keep.
  virtual void keep_microphone() = 0;

  // The screen saver runs, the display is off, or another program shows a
  // full-screen surface that bypasses the compositor. Failed queries: false.
  virtual bool nobody_can_see() = 0;

  // Window thread timers. A repeating timer is named by its id.
  virtual void start_timer(int id, std::chrono::milliseconds period, std::function<void()> tick) = 0;
  virtual void stop_timer(int id) = 0;
  virtual void after(std::chrono::milliseconds delay, std::function<void()> action) = 0;
  // A thread-safe wake-up: each call makes `drain` run soon on the window thread.
  virtual std::function<void()> waker(std::function<void()> drain) = 0;

  // Destroys the window and its view; the loop keeps running until quit.
  virtual void destroy() = 0;
  virtual void quit(int status) = 0;
  // Runs the loop until quit; answers the status.
  virtual int run() = 0;
};

struct CreatureWindowConfig {
  std::string data_dir;    // the view's data manager: data/ and cache/ below it
  std::string icon_png;    // carried icon
  bool developer_extras = false;
  bool sandbox = true;
};

// Initialises GTK on X11; false without a display.
bool open_creature_display(int* argc, char*** argv);
// Builds the window (hidden) and its view; an error when either cannot be made.
Result<std::unique_ptr<WindowPort>> make_creature_window(const CreatureWindowConfig& config);

}  // namespace quorvel::platform
