#pragma once
// The application handle the runtime sees: one web-view window, a tray icon
// and a way back to the window thread. The GTK implementation lives in
// gtk_app.cpp; tests use their own.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/result.hpp"

namespace quorvel::platform {

// A rectangle in physical screen pixels.
struct PixelRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

struct MonitorInfo {
  std::string name;       // RandR output name; may be empty
  std::string device_id;  // "<PNP><product>:<serial>" from the EDID, or empty
  PixelRect geometry;
  PixelRect work_area;
  int scale = 1;
};

// The web view's client area in physical pixels; 0 x 0 while hidden or iconified.
struct ClientArea {
  PixelRect rect;
  double scale = 1;
};

// One call of the page to a native command. Exactly one of resolve/reject is
// called, from any thread; the answer reaches the page on the window thread.
struct NativeCall {
  std::string name;
  std::string args_json;  // the argument object as JSON text
  std::function<void(std::string value_json)> resolve;
  std::function<void(std::string error_text)> reject;
};

struct TrayEntry {
  enum class Kind { item, check, separator };
  Kind kind = Kind::item;
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
};

enum class TrayIconEvent { activate, secondary_activate };

enum class WindowEvent { close_requested };

class App {
 public:
  virtual ~App() = default;

  // Window "main": leave the minimised state, show, take the focus.
  virtual void show_main_window() = 0;
  virtual void hide_main_window() = 0;
  virtual bool main_window_visible() = 0;

  // Any thread. Delivered to the page's listeners of `event` without waiting;
  // true once posted.
  virtual bool emit(std::string event, std::string payload_json) = 0;
  // The same, with a JSON object of metadata travelling beside the unchanged
  // payload (listeners get it as their second argument). Hosts that cannot
  // carry it deliver the payload alone.
  virtual bool emit_with_meta(std::string event, std::string payload_json, std::string meta_json) {
    (void)meta_json;
    return emit(std::move(event), std::move(payload_json));
  }
  // Any thread: runs `fn` on the window thread.
  virtual void post(std::function<void()> fn) = 0;
  // Ends the event loop; the process exits with `status`.
  virtual void exit(int status) = 0;
  // Window thread: ends the page's web process at once, for a start that
  // failed after the page began loading (it would complain of its lost host).
  virtual void end_page() {}

  virtual std::optional<MonitorInfo> main_window_monitor() = 0;
  virtual std::optional<MonitorInfo> primary_monitor() = 0;
  virtual std::optional<ClientArea> main_window_client_area() = 0;
  // Physical pixels; results are ignored, as for any window request.
  virtual void set_main_window_geometry(const PixelRect& r) = 0;

  // Tray icon "main" from the configuration, when it could be created; it
  // appears on the first of these calls, which setup makes with the menu.
  virtual bool has_tray() = 0;
  virtual Result<void> set_tray_menu(std::vector<TrayEntry> entries,
                                     std::function<void(std::string_view id)> on_menu,
                                     std::function<void(TrayIconEvent)> on_icon) = 0;
  virtual Result<void> set_tray_checked(std::string_view id, bool checked) = 0;

  // Milliseconds since the user's last input, when the display can tell.
  virtual std::optional<std::uint64_t> idle_ms() = 0;
  // Reaps a child process started with spawn_detached.
  virtual void watch_child(int pid) = 0;
};

}  // namespace quorvel::platform
