#pragma once
// The tray menu and the creature client's launch.
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/desktop/autostart.hpp"
#include "platform/webshell/app.hpp"

namespace quorvel::runtime {

// What the tray and setup need of the machine; tests replace any of it.
struct Desktop {
  std::function<std::optional<std::filesystem::path>()> exe_path;
  std::function<bool(std::string_view exe_name)> is_running;
  std::function<Result<int>(const std::filesystem::path& exe, const std::filesystem::path& cwd)> spawn;
  // Start-at-login switch.
  std::function<Result<bool>()> autostart_enabled;
  std::function<Result<void>()> autostart_enable;
  std::function<Result<void>()> autostart_disable;

  // The real machine, with start-at-login for the running executable.
  static Desktop system();
};

std::optional<std::filesystem::path> companion_exe_path(const Desktop& d);
// True only when this call started the creature client.
bool launch_companion(const Desktop& d, platform::App* app);

std::vector<platform::TrayEntry> build_tray_menu(const Desktop& d);
void on_tray_menu_event(platform::App& app, const Desktop& d, std::string_view id);
void on_tray_icon_event(platform::App& app, platform::TrayIconEvent e);

// Shows window "main": un-minimise, show, focus.
void show_main_window(platform::App& app);

}  // namespace quorvel::runtime
