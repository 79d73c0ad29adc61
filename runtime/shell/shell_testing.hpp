/*
 * Gives shell tests an in-memory platform::App and folders that vanish after use. FakeApp answers
 * queries from public fields a test may change beforehand, and records what the shell asked of it
 * in log, menu, exited and children. Tray callbacks are kept, so a test can call them as the tray
 * would. The profile folder is set up through a namespace-scope variable, so including the header
 * is enough to redirect the environment.
 */
#pragma once
// What the shell's tests share: a private key profile, a stand-in for the
// application handle and temporary folders.
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/testing/temp_dir.hpp"
#include "platform/webshell/app.hpp"

namespace quorvel::runtime::shell_testing {

namespace fs = std::filesystem;
using platform::PixelRect;

// Keys made by these tests (the data protection root) stay in a folder of
// their own, never in the user's profile; it goes when the test program ends.
inline const fs::path& test_profile() {
  // Declared before p and so destroyed after it; the folder's lifetime is that of the program, not
  // of one test.
  static const ::quorvel::testing::TempDir folder("qshell-profile-");
  static const fs::path p = [] {
    const fs::path& dir = folder.path();
    // The final 1 overwrites a HOME inherited from the caller; with 0 the real profile would stay
    // in use.
    setenv("HOME", dir.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    return dir;
  }();
  return p;
}
inline const fs::path& g_profile = test_profile();

struct FakeApp : platform::App {
  std::vector<std::string> log;
  bool visible = false;
  // The second rectangle is 40 pixels shorter than the first (1040 against 1080). Set the field to
  // nullopt to play a missing monitor; the main and the primary monitor both come from it.
  std::optional<platform::MonitorInfo> monitor = platform::MonitorInfo{"screen", "", {0, 0, 1920, 1080},
                                                                       {0, 0, 1920, 1040}, 1};
  std::optional<platform::ClientArea> area = platform::ClientArea{{245, 73, 1431, 894}, 1.0};
  bool tray = true;
  std::vector<platform::TrayEntry> menu;
  std::function<void(std::string_view)> on_menu;
  std::function<void(platform::TrayIconEvent)> on_icon;
  // Stays empty until exit() is called, which records the status and lets the test go on.
  std::optional<int> exited;
  std::vector<int> children;

  void show_main_window() override {
    log.push_back("show");
    visible = true;
  }
  void hide_main_window() override {
    log.push_back("hide");
    visible = false;
  }
  bool main_window_visible() override { return visible; }
  // Logs the event name and drops the payload.
  bool emit(std::string e, std::string) override {
    log.push_back("emit " + e);
    return true;
  }
  // Runs fn before returning, so posted work is done in call order and on the caller's thread.
  void post(std::function<void()> fn) override { fn(); }
  void exit(int s) override { exited = s; }
  std::optional<platform::MonitorInfo> main_window_monitor() override { return monitor; }
  std::optional<platform::MonitorInfo> primary_monitor() override { return monitor; }
  std::optional<platform::ClientArea> main_window_client_area() override { return area; }
  void set_main_window_geometry(const PixelRect& r) override {
    log.push_back("geometry " + std::to_string(r.x) + "," + std::to_string(r.y) + " " +
                  std::to_string(r.width) + "x" + std::to_string(r.height));
  }
  bool has_tray() override { return tray; }
  Result<void> set_tray_menu(std::vector<platform::TrayEntry> e, std::function<void(std::string_view)> m,
                             std::function<void(platform::TrayIconEvent)> i) override {
    menu = std::move(e);
    on_menu = std::move(m);
    on_icon = std::move(i);
    return {};
  }
  Result<void> set_tray_checked(std::string_view id, bool c) override {
    // An id that matches no entry changes nothing, yet the call is still logged and succeeds. The
    // log line leaves the id out.
    for (auto& e : menu)
      if (e.id == id) e.checked = c;
    log.push_back(std::string("check ") + (c ? "on" : "off"));
    return {};
  }
  std::optional<std::uint64_t> idle_ms() override { return std::nullopt; }
  void watch_child(int pid) override { children.push_back(pid); }
};

struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp writes the final name over the six X in this buffer, so it must be a writable
    // string.
    std::string t = (fs::temp_directory_path() / "qshell-XXXXXX").native();
    path = mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

}  // namespace quorvel::runtime::shell_testing
