#pragma once
// The setup hook: data folder, runtime core, background work, tray, and
// whether the window opens.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/core/result.hpp"
#include "platform/webshell/app.hpp"
#include "runtime/shell/core.hpp"
#include "runtime/shell/dispatcher.hpp"
#include "runtime/shell/pipe_server.hpp"
#include "runtime/shell/tray.hpp"

namespace quorvel::runtime {

struct SetupContext {
  std::vector<std::string> args;  // the command line, program path included
  Desktop desktop = Desktop::system();
  Dispatcher* dispatcher = nullptr;
  std::function<Result<std::filesystem::path>()> data_dir;  // default: the XDG data folder
  std::function<Result<std::shared_ptr<RuntimeCore>>(const std::filesystem::path&)> open_core;
  // Background work of other subsystems; absent ones are not started. A pipe
  // server that cannot start is logged and the runtime goes on without it.
  std::function<Result<std::shared_ptr<PipeServer>>(std::shared_ptr<RuntimeCore>)> start_pipe_server;
  std::function<void(std::shared_ptr<RuntimeCore>)> start_session_keeper;
  std::function<void(platform::App&, RuntimeCore&)> schedule_retry_wakeup;
  bool start_idle_thread = true;

  std::shared_ptr<PipeServer> pipe_server;  // set by setup_app when started
  bool installed = false;                   // set by setup_before_core, read once
};

// The stream's three page commands on the core's stream session.
void wire_stream_commands(CommandServices& services);

// The session keeper and the pipe server, on `executor`, and the idle
// thread's retry wake-up, for setup_app to start.
void wire_stream_background(SetupContext& ctx, boost::asio::any_io_executor executor,
                            PipeServerOptions pipe_options = {});

// The pipe server's seam to the core's stream session.
PipeRemote stream_pipe_remote(std::shared_ptr<RuntimeCore> core);

// Setup in two halves around the core, which is built between them (off the
// window thread by start-up, so the page loads meanwhile). Each ends with the
// first failure's text; what earlier steps started keeps running.
//
// Before the core: the data folder; the window placed, and shown unless the
// start is hidden; the quiet answer settled when it cannot depend on the
// creature client's launch (a hidden start, a copy that is not installed).
Result<std::filesystem::path> setup_before_core(platform::App& app, SetupContext& ctx);
// With the core (or its construction's failure): the pipe server, the session
// keeper, the managed state, the idle thread, start-at-login, the tray, then
// the creature client and the quiet answer, in that order. A failure refuses
// the calls still waiting for the core.
Result<void> setup_with_core(platform::App& app, SetupContext& ctx, Result<std::shared_ptr<RuntimeCore>> opened);
// Both halves with the core built between them on the calling thread.
Result<void> setup_app(platform::App& app, SetupContext& ctx);

// The folder of the executable holds a file "uninstall" and the client.
bool is_installed_build(const Desktop& d);

// True for an argument that is exactly "--hidden".
bool has_hidden_switch(const std::vector<std::string>& args);

// Idle milliseconds from the last-input and current ticks, wrapping as
// 32-bit counters do.
std::uint32_t idle_between(std::uint32_t last_input_tick, std::uint32_t now_tick);

}  // namespace quorvel::runtime
