#pragma once
// The web-view application shell on GTK3 + WebKitGTK 4.1: one undecorated
// window with the embedded page on a custom secure scheme, the page's native
// calls through an isolated-world bridge, events to the page, a tray icon.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/core/result.hpp"
#include "platform/webshell/app.hpp"

namespace quorvel::platform {

struct ServedBody {
  std::string mime;
  std::shared_ptr<const std::string> body;
};

struct ShellConfig {
  std::string app_id;         // names the tray icon
  std::string scheme;         // "quorvel"
  std::string host;           // "localhost"
  std::string entry_path;     // "/index.html"
  std::string title;
  int width = 1440;
  int height = 900;
  int min_width = 720;
  int min_height = 480;
  std::string csp;            // "Content-Security-Policy" of HTML answers
  // The policy on every answer: a worker takes its policy from its own
  // script's answer, not from the page that started it.
  bool csp_every_answer = false;
  std::vector<std::string> frame_origins;  // origins frames may navigate to
  std::function<Result<ServedBody>(std::string_view path)> serve;
  std::string tray_icon_png;  // empty: no tray icon
  std::string tray_title;
  std::filesystem::path webview_data_dir;
  std::filesystem::path icon_dir;  // where the tray icon file is written
  bool developer_extras = false;
  bool sandbox = true;
  // False: the page is composited without GL (WebGL still works), which on
  // software GL holds far less memory.
  bool gl_compositing = true;
};

// The headers of an answer of `mime` served to the view.
inline std::vector<std::pair<std::string, std::string>> answer_headers(const ShellConfig& cfg, std::string_view mime) {
  // fetch() only sees a content type that is also among these headers.
  std::vector<std::pair<std::string, std::string>> h{
      {"Content-Type", std::string(mime)}, {"X-Content-Type-Options", "nosniff"}, {"Cache-Control", "no-store"}};
  if (cfg.csp_every_answer || mime.starts_with("text/html")) h.emplace_back("Content-Security-Policy", cfg.csp);
  return h;
}

struct ShellHooks {
  // Runs once after the window and tray exist and the page started loading,
  // before the loop.
  std::function<Result<void>(App&)> setup;
  // True: the shell's default handling is skipped.
  std::function<bool(App&, std::string_view label, WindowEvent)> window_event;
  // False: not one of the program's commands ("Command <name> not found").
  std::function<bool(App&, NativeCall&)> invoke;
  // A watched descriptor whose readability means a second launch knocked.
  int instance_fd = -1;
  std::function<void(App&)> on_instance_ready;
};

// Initialises GTK (X11 backend); false when there is no display.
bool init_display(int* argc, char*** argv);

// Builds the window and tray and runs setup; an error is a build failure.
Result<std::unique_ptr<App>> build_app(ShellConfig config, ShellHooks hooks);

// Runs the event loop until App::exit; answers the exit status.
int run_event_loop(App& app);

}  // namespace quorvel::platform
