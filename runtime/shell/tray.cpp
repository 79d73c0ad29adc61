#include "runtime/shell/tray.hpp"

#include <system_error>

#include "platform/desktop/paths.hpp"
#include "platform/desktop/process.hpp"
#include "runtime/shell/config.hpp"
#include "runtime/shell/run.hpp"

namespace quorvel::runtime {

namespace fs = std::filesystem;

Desktop Desktop::system() {
  Desktop d;
  d.exe_path = []() -> std::optional<fs::path> {
    auto p = platform::current_exe_path();
    if (!p) return std::nullopt;
    return *p;
  };
  d.is_running = [](std::string_view n) { return platform::is_running_for_user(n); };
  d.spawn = [](const fs::path& exe, const fs::path& cwd) -> Result<int> {
    auto pid = platform::spawn_detached(exe, cwd);
    if (!pid) return pid.error();
    return static_cast<int>(*pid);
  };
  // Built once per call to system() and shared by the three lambdas below. A failed setup is kept
  // too, so each later autostart call returns that same error instead of trying again.
  auto sw = std::make_shared<Result<platform::Autostart>>(
      platform::Autostart::for_current_user(kBundleId, {"--hidden"}, std::string(kProductName)));
  d.autostart_enabled = [sw]() -> Result<bool> {
    if (!*sw) return sw->error();
    return (*sw)->is_enabled();
  };
  d.autostart_enable = [sw]() -> Result<void> {
    if (!*sw) return sw->error();
    return (*sw)->enable();
  };
  d.autostart_disable = [sw]() -> Result<void> {
    if (!*sw) return sw->error();
    return (*sw)->disable();
  };
  return d;
}

std::optional<fs::path> companion_exe_path(const Desktop& d) {
  // An unset callback counts as an unknown path. The error_code overload below turns a file system
  // error into "not there" instead of an exception.
  auto exe = d.exe_path ? d.exe_path() : std::nullopt;
  if (!exe || !exe->has_parent_path()) return std::nullopt;
  fs::path p = exe->parent_path() / std::string(kCompanionName);
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  return p;
}

bool launch_companion(const Desktop& d, platform::App* app) {
  auto exe = companion_exe_path(d);
  if (!exe) return false;
  // Without an is_running callback the duplicate check is skipped. spawn has no such guard and
  // must be set whenever the companion file exists.
  if (d.is_running && d.is_running(kCompanionName)) return false;
  auto pid = d.spawn(*exe, exe->parent_path());
  if (!pid) return false;
  if (app) app->watch_child(*pid);
  return true;
}

namespace {

// A missing callback, an error and a real "off" all become false, so the menu can be built even
// when the state is unreadable.
bool enabled_or_false(const Desktop& d) {
  if (!d.autostart_enabled) return false;
  auto r = d.autostart_enabled();
  return r.ok() && r.value();
}

}  // namespace

std::vector<platform::TrayEntry> build_tray_menu(const Desktop& d) {
  using K = platform::TrayEntry::Kind;
  return {
      {K::item, "open", "abrir quorvel", true, false},
      {K::item, "brindlow", "abrir brindlow", companion_exe_path(d).has_value(), false},
      {K::separator, "", "", true, false},
      {K::check, "autostart", "abrir com o sistema", true, enabled_or_false(d)},
      {K::separator, "", "", true, false},
      {K::item, "quit", "sair", true, false},
  };
}

void show_main_window(platform::App& app) { app.show_main_window(); }

bool on_main_window_event(platform::App& app, std::string_view label, platform::WindowEvent e) {
  if (label == kMainLabel && e == platform::WindowEvent::close_requested) {
    // The runtime keeps running in the tray.
    app.hide_main_window();
    return true;
  }
  return false;
}

void on_tray_menu_event(platform::App& app, const Desktop& d, std::string_view id) {
  if (id == "open") {
    show_main_window(app);
  } else if (id == "brindlow") {
    (void)launch_companion(d, &app);
  } else if (id == "autostart") {
    // The switch follows the state read now, not the mark in the menu. An unreadable state counts
    // as off, so the click tries to enable.
    if (enabled_or_false(d)) {
      if (d.autostart_disable) (void)d.autostart_disable();
    } else if (d.autostart_enable) {
      (void)d.autostart_enable();
    }
    // The mark shows the real state, also after a failed switch.
    (void)app.set_tray_checked("autostart", enabled_or_false(d));
  } else if (id == "quit") {
    app.exit(0);
  }
}

void on_tray_icon_event(platform::App& app, platform::TrayIconEvent e) {
  // Tray hosts open the menu on any click; the middle click is the one
  // gesture left to bring the window forward.
  if (e == platform::TrayIconEvent::secondary_activate) show_main_window(app);
}

}  // namespace quorvel::runtime
