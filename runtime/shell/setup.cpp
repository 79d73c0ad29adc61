#include "runtime/shell/setup.hpp"

#include <pthread.h>

#include <chrono>
#include <fstream>
#include <system_error>
#include <thread>

#include "platform/desktop/paths.hpp"
#include "runtime/shell/config.hpp"
#include "runtime/shell/placement.hpp"

namespace quorvel::runtime {

namespace fs = std::filesystem;

bool is_installed_build(const Desktop& d) {
  auto exe = d.exe_path ? d.exe_path() : std::nullopt;
  if (!exe || !exe->has_parent_path()) return false;
  std::error_code ec;
  return fs::is_regular_file(exe->parent_path() / std::string(kUninstallerName), ec) &&
         companion_exe_path(d).has_value();
}

bool has_hidden_switch(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a == "--hidden") return true;
  return false;
}

std::uint32_t idle_between(std::uint32_t last, std::uint32_t now) { return now - last; }

namespace {

void first_run_autostart(SetupContext& ctx) {
  if (!is_installed_build(ctx.desktop)) return;
  auto dir = ctx.data_dir();
  if (!dir) return;
  const fs::path marker = *dir / "desktop-autostart.chosen";
  std::error_code ec;
  if (fs::exists(marker, ec) || ec) return;
  if (!ctx.desktop.autostart_enable || !ctx.desktop.autostart_enable()) return;
  fs::create_directories(*dir, ec);
  std::ofstream(marker, std::ios::binary) << "1";
}

void start_idle_thread(platform::App& app, std::shared_ptr<RuntimeCore> core,
                       std::function<void(platform::App&, RuntimeCore&)> wakeup) {
  if (!wakeup) return;
  try {
    std::thread t([&app, core, wakeup] {
      pthread_setname_np(pthread_self(), "quorvel-idle");  // 15 bytes at most
      for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(300));
        auto idle = app.idle_ms();
        if (!idle) continue;
        if (*idle >= 300'000) wakeup(app, *core);
      }
    });
    t.detach();
  } catch (const std::system_error&) {
    // The runtime runs on without it.
  }
}

}  // namespace

Result<void> setup_app(platform::App& app, SetupContext& ctx) {
  if (!ctx.data_dir) ctx.data_dir = [] { return platform::app_data_dir(kBundleId); };
  if (!ctx.open_core) ctx.open_core = open_runtime_core;

  auto dir = ctx.data_dir();
  if (!dir) return fail("RUNTIME_DATA_DIR_UNAVAILABLE", dir.error().text);
  auto opened = ctx.open_core(*dir);
  if (!opened) return opened.error();
  std::shared_ptr<RuntimeCore> core = std::move(opened.value());

  const std::string user = platform::user_identity();
  if (ctx.start_pipe_server) ctx.start_pipe_server(core, user);
  if (ctx.start_session_keeper) ctx.start_session_keeper(core);
  if (ctx.dispatcher) ctx.dispatcher->manage(core);
  if (ctx.start_idle_thread) start_idle_thread(app, core, ctx.schedule_retry_wakeup);

  first_run_autostart(ctx);

  if (app.has_tray()) {
    const Desktop* d = &ctx.desktop;
    auto r = app.set_tray_menu(
        build_tray_menu(*d), [&app, d](std::string_view id) { on_tray_menu_event(app, *d, id); },
        [&app](platform::TrayIconEvent e) { on_tray_icon_event(app, e); });
    if (!r) return r.error();
  }

  if (has_hidden_switch(ctx.args)) {
    (void)launch_companion(ctx.desktop, &app);
    set_opening_quiet_flag(true);
    place_main_window(app);
    return {};
  }
  set_opening_quiet_flag(is_installed_build(ctx.desktop) ? launch_companion(ctx.desktop, &app) : false);
  place_main_window(app);
  show_main_window(app);
  return {};
}

}  // namespace quorvel::runtime
