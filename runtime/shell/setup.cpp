/*
 * Brings the application up in two halves around the building of the core. setup_before_core
 * places the window and returns the data folder; the caller opens the core there, on another
 * thread if it likes, and hands the result to setup_with_core, which connects it to the window,
 * pipe server, dispatcher, idle thread and tray. The wire functions fill the hooks these halves
 * and the dispatcher call, so they must run first: a background hook left empty is skipped.
 * SetupContext carries the state from one half to the other.
 */
#include "runtime/shell/setup.hpp"

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <system_error>
#include <thread>

#include "platform/desktop/paths.hpp"
#include "runtime/shell/config.hpp"
#include "runtime/shell/placement.hpp"
#include "runtime/stream/emission.hpp"
#include "runtime/stream/emission_debt.hpp"
#include "runtime/stream/exchange.hpp"
#include "runtime/stream/keeper.hpp"
#include "runtime/stream/stream_log.hpp"
#include "common/core/secret_bytes.hpp"

namespace quorvel::runtime {

namespace fs = std::filesystem;

// True only with both the uninstaller beside the executable and a companion found. An unset
// exe_path hook or a file system error counts as not installed.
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

// Unsigned subtraction stays right when the counter wraps once: last 0xFFFFFFF0 and now 0x10 give
// 0x20, which is 32.
std::uint32_t idle_between(std::uint32_t last, std::uint32_t now) { return now - last; }

namespace {

// Turns autostart on once per data folder. The marker is written only after enabling worked, so a
// failed try is repeated at the next start, while a later choice to turn it off is not overridden.
void first_run_autostart(SetupContext& ctx) {
  if (!is_installed_build(ctx.desktop)) return;
  auto dir = ctx.data_dir();
  if (!dir) return;
  const fs::path marker = *dir / "desktop-autostart.chosen";
  std::error_code ec;
  // If the marker's state can't be read, it is treated as present and autostart is left alone.
  if (fs::exists(marker, ec) || ec) return;
  if (!ctx.desktop.autostart_enable || !ctx.desktop.autostart_enable()) return;
  fs::create_directories(*dir, ec);
  std::ofstream(marker, std::ios::binary) << "1";
}

// The thread is detached and its loop has no exit: app must outlive it, and its copy of the
// pointer keeps the core alive.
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
        // Idle time is sampled about every 300 s, so the wake-up can come late: 299,999 ms at one
        // check is passed over and caught near 600,000 ms at the next. It repeats at each check
        // while the idle time stays that long.
        if (*idle >= 300'000) wakeup(app, *core);
      }
    });
    t.detach();
  } catch (const std::system_error&) {
    // The runtime runs on without it.
  }
}

void settle_quiet(SetupContext& ctx, bool quiet) {
  if (ctx.dispatcher) ctx.dispatcher->settle_opening_quiet(quiet);
  else set_opening_quiet_flag(quiet);
}

}  // namespace

Result<fs::path> setup_before_core(platform::App& app, SetupContext& ctx) {
  // Defaults fill only empty hooks, so an opener set by the caller stays in use.
  if (!ctx.data_dir) ctx.data_dir = [] { return platform::app_data_dir(kBundleId); };
  if (!ctx.open_core) ctx.open_core = open_runtime_core;

  auto dir = ctx.data_dir();
  if (!dir) return fail("RUNTIME_DATA_DIR_UNAVAILABLE", dir.error().text);

  // The window asks nothing of the core: it shows while the core is built,
  // so the page paints as soon as it can.
  ctx.installed = is_installed_build(ctx.desktop);
  place_main_window(app);
  // A hidden start is quiet at once. A visible start of an installed copy leaves quiet unsettled
  // here; setup_with_core settles it from the companion's launch.
  if (has_hidden_switch(ctx.args)) {
    settle_quiet(ctx, true);
  } else {
    // Only an installed copy's start launches the client, after the core.
    if (!ctx.installed) settle_quiet(ctx, false);
    show_main_window(app);
  }
  return std::move(dir).value();
}

Result<void> setup_with_core(platform::App& app, SetupContext& ctx, Result<std::shared_ptr<RuntimeCore>> opened) {
  if (!opened) {
    if (ctx.dispatcher) ctx.dispatcher->refuse_without_core();
    return opened.error();
  }
  std::shared_ptr<RuntimeCore> core = std::move(opened.value());

  // Frames reach the page only through the window; until this, every
  // emission fails and stays a debt.
  if (core->stream) core->stream->emitter = app_frame_emitter(app);
  // A pipe server that fails to start is reported but does not stop set-up.
  if (ctx.start_pipe_server) {
    auto server = ctx.start_pipe_server(core);
    if (server) ctx.pipe_server = std::move(server).value();
    else std::fprintf(stderr, "quorvel-runtime: %s\n", server.error().text.c_str());
  }
  // Goes before manage: the wired hook binds the retry executor, which is then in place when the
  // dispatcher receives the core.
  if (ctx.start_session_keeper) ctx.start_session_keeper(core);
  if (ctx.dispatcher) ctx.dispatcher->manage(core);
  if (ctx.start_idle_thread) start_idle_thread(app, core, ctx.schedule_retry_wakeup);

  first_run_autostart(ctx);

  if (app.has_tray()) {
    // The tray callback keeps this pointer into ctx, so ctx must outlive the tray menu.
    const Desktop* d = &ctx.desktop;
    auto r = app.set_tray_menu(
        build_tray_menu(*d), [&app, d](std::string_view id) { on_tray_menu_event(app, *d, id); },
        [&app](platform::TrayIconEvent e) { on_tray_icon_event(app, e); });
    if (!r) return r.error();
  }

  // The launch result is dropped because quiet was already settled as true.
  if (has_hidden_switch(ctx.args)) {
    (void)launch_companion(ctx.desktop, &app);
    return {};
  }
  if (ctx.installed) settle_quiet(ctx, launch_companion(ctx.desktop, &app));
  return {};
}

// Both halves in one go, building the core on the calling thread. The first half must run before
// open_core is used, since it may be what fills it.
Result<void> setup_app(platform::App& app, SetupContext& ctx) {
  auto dir = setup_before_core(app, ctx);
  if (!dir) return dir.error();
  return setup_with_core(app, ctx, ctx.open_core(*dir));
}

void wire_stream_commands(CommandServices& services) {
  services.acknowledge_stream_frame_args = [](platform::App&, RuntimeCore& c, const Json& args) -> Result<bool> {
    if (!c.stream) return fail("SQLCIPHER_UNAVAILABLE");
    return stream::acknowledge_stream_frame_args(*c.stream, args);
  };
  services.set_stream_delivery_ready = [](platform::App&, RuntimeCore& c, bool ready) -> Result<bool> {
    if (!c.stream) return fail("SQLCIPHER_UNAVAILABLE");
    return stream::set_stream_delivery_ready(*c.stream, ready);
  };
  // Takes the pointer by value so that the coroutine's frame keeps the core alive while it is
  // suspended.
  services.replay_stream_frames = [](std::shared_ptr<RuntimeCore> c) -> boost::asio::awaitable<Result<Json>> {
    if (!c->stream) co_return fail("STREAM_TRANSPORT_UNAVAILABLE");
    co_return co_await stream::replay_stream_frames(*c->stream);
  };
}

// Needs a core with a stream, as the hooks use it unchecked; start_pipe_server below tests for
// that first.
PipeRemote stream_pipe_remote(std::shared_ptr<RuntimeCore> core) {
  PipeRemote remote;
  std::shared_ptr<stream::StreamCore> sc = core->stream;
  remote.session_owner_key = [sc]() -> std::optional<std::string> {
    stream::StreamClient& client = sc->client();
    // A blocked session, a lock not obtained or a missing id all give no key.
    if (client.session_blocked.load()) return std::nullopt;
    auto guard = client.session_lock.lock();
    if (!guard) return std::nullopt;
    const auto& s = client.session;
    if (!s.session_id || !s.device_id) return std::nullopt;
    // Plain copies only for the check, wiped before they are freed.
    std::optional<std::string> id(std::in_place, s.session_id->view());
    std::optional<std::string> device(std::in_place, s.device_id->view());
    auto key = session_owner_key_of(id, device);
    secure_zero(id->data(), id->size());
    secure_zero(device->data(), device->size());
    return key;
  };
  remote.session_blocked = [sc] { return sc->session_blocked(); };
  // The capture lives in the function object, not in the coroutine's frame, so the remote must
  // outlive a running exchange.
  remote.exchange = [sc](std::string command, std::optional<Json> params,
                         std::uint64_t epoch) -> boost::asio::awaitable<Result<PipeRemoteOutcome>> {
    auto r = co_await stream::exchange_remote_command(*sc, std::move(command), std::move(params), epoch);
    if (!r) co_return std::move(r).error();
    PipeRemoteOutcome out;
    out.frames = std::move(r->frames);
    out.error = std::move(r->error);
    out.data = std::move(r->data);
    co_return out;
  };
  remote.record_debt = [sc](const Json& frame, std::string_view code) -> Result<void> {
    auto r = stream::record_emission_debt_at(*sc->store(), frame, code, sc->clock());
    if (!r) return std::move(r).error();
    // A store full of live debts: the creature still gets its answer.
    if (r->capacity_exceeded) stream::stream_log("pipe frame kept no debt", "EMISSION_DEBT_CAPACITY_EXCEEDED");
    return {};
  };
  return remote;
}

void wire_stream_background(SetupContext& ctx, boost::asio::any_io_executor executor,
                            PipeServerOptions pipe_options) {
  ctx.start_session_keeper = [executor](std::shared_ptr<RuntimeCore> core) {
    bind_retry_executor(*core, executor);  // retry runs go to the same executor
    if (core->stream) stream::start_session_keeper(core->stream, executor);
  };
  ctx.schedule_retry_wakeup = [](platform::App&, RuntimeCore& core) {
    if (!core.stream) return;
    // A failure is only logged; the idle thread calls again at a later check.
    if (auto r = stream::schedule_retry_wakeup(*core.stream); !r)
      stream::stream_log("retry wake-up after idle failed", r.error().code());
  };
  // Without a stream this returns an error, which setup_with_core prints before going on without a
  // pipe.
  ctx.start_pipe_server = [executor, pipe_options = std::move(pipe_options)](
                              std::shared_ptr<RuntimeCore> core) -> Result<std::shared_ptr<PipeServer>> {
    if (!core->stream) return fail("BRINDLOW_PIPE_UNAVAILABLE", "no stream session");
    return start_pipe_server(executor, core, stream_pipe_remote(core), pipe_options);
  };
}

}  // namespace quorvel::runtime
