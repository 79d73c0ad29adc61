#include "runtime/shell/run.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <chrono>
#include <optional>
#include <system_error>
#include <string_view>
#include <thread>
#include <vector>

#include "common/core/allocator.hpp"
#include "common/crypto/self_check.hpp"
#include "platform/desktop/instance.hpp"
#include "platform/desktop/paths.hpp"
#include "runtime/shell/config.hpp"
#include "runtime/shell/dispatcher.hpp"
#include "runtime/shell/page_assets.hpp"
#include "runtime/shell/setup.hpp"
#include "runtime/shell/spatial.hpp"

#ifdef QUORVEL_HAVE_WEBSHELL
#include "platform/webshell/webshell.hpp"
#endif
#ifdef QUORVEL_HAVE_SAVEDIALOG
#include "platform/savedialog/save_dialog.hpp"
#endif

namespace quorvel::runtime {

namespace {

crypto::SelfCheckFault injected_fault() {
#ifdef QUORVEL_TEST_BUILD
  // Test builds can break the self-check from outside to prove that start-up stops.
  if (const char* f = std::getenv("QUORVEL_TEST_SELF_CHECK_FAULT")) {
    std::string_view v(f);
    if (v == "mismatch") return crypto::SelfCheckFault::key_mismatch;
    if (v == "flip") return crypto::SelfCheckFault::flip_sealed_byte;
    if (v == "truncate") return crypto::SelfCheckFault::truncate_sealed;
    if (v == "text") return crypto::SelfCheckFault::wrong_opened_text;
  }
#endif
  return crypto::SelfCheckFault::none;
}

int app_failed() {
  std::fputs("RUNTIME_APP_FAILED\n", stderr);
  return 1;
}

// The configuration is built on a thread of its own with an 8 MiB stack.
std::optional<AppConfig> build_config_on_startup_thread() {
  struct Job {
    std::optional<AppConfig> config;
  } job;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return std::nullopt;
  bool ok = pthread_attr_setstacksize(&attr, 8u * 1024 * 1024) == 0;
  pthread_t t{};
  ok = ok && pthread_create(
                 &t, &attr,
                 [](void* p) -> void* {
                   auto* j = static_cast<Job*>(p);
                   try {
                     j->config = generate_context();
                   } catch (...) {
                     j->config.reset();
                   }
                   return nullptr;
                 },
                 &job) == 0;
  pthread_attr_destroy(&attr);
  if (!ok) return std::nullopt;
  pthread_join(t, nullptr);
  return std::move(job.config);
}

// The trace shows which command the page asked for, never its parameters:
// they can carry a recovery phrase, a file's bytes or a device proof.
std::string trace_args(const platform::NativeCall& call) {
  if (call.name != "resolve_intent") return call.args_json;
  auto args = parse_json_text(call.args_json.empty() ? std::string_view("{}") : call.args_json);
  Json shown = Json::object();
  if (args && args->is_object()) {
    auto payload = args->find("payload");
    if (payload != args->end() && payload->is_object()) {
      auto command = payload->find("command");
      if (command != payload->end() && command->is_string()) shown["payload"]["command"] = *command;
      if (payload->contains("params")) shown["payload"]["params"] = "[omitted]";
    }
  }
  return json_text(shown);
}

}  // namespace

int run(int argc, char** argv) {
  static const auto started = std::chrono::steady_clock::now();
  // Test builds can trace start-up and the page's calls to standard error.
  static bool trace = false;
#ifdef QUORVEL_TEST_BUILD
  trace = std::getenv("QUORVEL_TEST_TRACE") != nullptr;
#endif
  static auto since_start = [] {
    return static_cast<long long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  };
  tune_allocator_for_large_buffers();
  if (!crypto::crypto_self_check(injected_fault())) {
    std::fputs("RUNTIME_CRYPTO_SELF_CHECK_FAILED\n", stderr);
    // A failed start-up must not look like success to whoever started us.
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);

  auto folder = platform::private_runtime_dir("quorvel-runtime");
  if (!folder) return app_failed();
  auto claim = platform::claim_instance(*folder);
  if (!claim) return app_failed();
  if (std::holds_alternative<platform::HandedOver>(*claim)) {
    if (trace) std::fprintf(stderr, "trace handed over to the running instance %lld ms\n", since_start());
    return 0;
  }
  // Traced with the start's other steps, in one line once set-up begins: a
  // start that fails before then prints only its failure.
  static long long claimed_ms = since_start();
  auto guard = std::move(std::get<std::unique_ptr<platform::InstanceGuard>>(*claim));

  auto config = build_config_on_startup_thread();
  if (!config) {
    std::fputs("application configuration failed during creation\n", stderr);
    std::fflush(stderr);
    _exit(101);
  }

#ifndef QUORVEL_HAVE_WEBSHELL
  (void)argc;
  (void)argv;
  return app_failed();
#else
  // Traced with the load's start, so that a start that fails says only that.
  static long long configured_ms = since_start();
  if (!platform::init_display(&argc, &argv)) return app_failed();
  static long long display_ms = since_start();

  // The executor of the asynchronous commands and background tasks.
  static boost::asio::io_context io;
  static auto work = boost::asio::make_work_guard(io);
  for (int i = 0; i < 4; ++i) std::thread([] { io.run(); }).detach();

  CommandServices services;
  services.device_spatial = [](platform::App& app, RuntimeCore& core) {
    return device_spatial(app, core, device_identity);
  };
  // On the executor; the answer goes back through the call, which posts it
  // to the GTK thread.
  services.resolve_intent = resolve_core_intent;
  wire_stream_commands(services);
  static Dispatcher dispatcher(io.get_executor(), std::move(services));
  static SetupContext ctx;
  ctx.args.assign(argv, argv + argc);
  ctx.dispatcher = &dispatcher;
  wire_stream_background(ctx, io.get_executor());
  ctx.open_core = [](const std::filesystem::path& data_dir) {
    CoreOptions options;
#ifdef QUORVEL_HAVE_SAVEDIALOG
    // The dialog runs on the GTK thread; the chooser resumes the command on the executor.
    options.choose_save_path = intents::save_chooser_from_callback(
        [](std::string name, std::string mime, intents::SaveDialogCallback done) {
          platform::show_save_dialog({std::move(name), std::move(mime)}, std::move(done));
        });
#endif
    return open_runtime_core_with(data_dir, std::move(options));
  };

  platform::ShellConfig sc;
  sc.app_id = config->bundle_id;
  sc.scheme = std::string(kPageScheme);
  sc.host = std::string(kPageHost);
  sc.entry_path = "/index.html";
#ifdef QUORVEL_TEST_BUILD
  if (const char* e = std::getenv("QUORVEL_TEST_ENTRY"); e && e[0] == '/') sc.entry_path = e;
#endif
  sc.title = config->window.title;
  sc.width = config->window.width;
  sc.height = config->window.height;
  sc.min_width = config->window.min_width;
  sc.min_height = config->window.min_height;
  sc.csp = config->csp;
  sc.frame_origins = {config->content_origin};
  // A still document over one small WebGL canvas: composited through GL its
  // web process held about 100 MB more on software GL and painted no sooner.
  sc.gl_compositing = false;
  sc.serve = [](std::string_view path) -> Result<platform::ServedBody> {
    auto a = serve_page_path(path);
    if (trace) std::fprintf(stderr, "trace serve %.*s %lld ms\n", static_cast<int>(path.size()), path.data(), since_start());
    if (!a) return a.error();
    return platform::ServedBody{std::string(a->asset->mime), a->body};
  };
  sc.tray_icon_png = std::string(config->tray.icon_png);
  sc.tray_title = config->tray.tooltip;
  sc.icon_dir = *folder / "icons";
  if (auto d = platform::app_data_dir(config->bundle_id)) {
    // The page loads before the core makes the data folder, and its web
    // process cannot start without the folder it keeps its data in.
    if (!platform::ensure_private_dir(*d)) {
      app_failed();
      std::fflush(stderr);
      _exit(1);  // the executor threads are up
    }
    sc.webview_data_dir = *d / "webview";
  }
#ifndef NDEBUG
  sc.developer_extras = true;
#endif

  platform::ShellHooks hooks;
  static std::atomic<long long> core_build_ms{0};
  // The rest of setup, on the window thread, once the core is built.
  static auto finish_setup = [](platform::App& app, Result<std::shared_ptr<RuntimeCore>> opened) {
    const std::size_t waited = dispatcher.waiting();
    const auto longest = std::chrono::duration_cast<std::chrono::milliseconds>(dispatcher.longest_wait());
    auto r = setup_with_core(app, ctx, std::move(opened));
    if (!r) {
      app.end_page();
      app_failed();
      std::fflush(stderr);
      // The page and the executor threads are up: end without their teardown.
      _exit(1);
    }
    if (!trace) return;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    std::fprintf(stderr, "trace core ready %lld ms (built in %lld ms), %zu calls waited, the longest %lld ms\n",
                 static_cast<long long>(ms.count()), core_build_ms.load(), waited,
                 static_cast<long long>(longest.count()));
    std::fprintf(stderr, "trace setup ok quiet=%d\n", opening_quiet_flag() ? 1 : 0);
    // Once the window had time to map, the spatial reference as the page
    // would get it.
    std::thread([&app] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      app.post([&app] {
        auto core = dispatcher.managed();
        auto sp = core ? device_spatial(app, *core, device_identity) : Result<Json>(fail(kStateUnavailable));
        std::fprintf(stderr, "trace spatial %s\n", sp ? json_text(*sp).c_str() : sp.error().text.c_str());
      });
      auto idle = app.idle_ms();  // off the window thread, as the idle thread reads it
      std::fprintf(stderr, "trace idle %lld\n", idle ? static_cast<long long>(*idle) : -1LL);
    }).detach();
  };
  hooks.setup = [](platform::App& app) -> Result<void> {
    if (trace)
      std::fprintf(stderr, "trace start claimed %lld ms, configured %lld ms, display %lld ms, load %lld ms\n",
                   claimed_ms, configured_ms, display_ms,
                   since_start());
    auto dir = setup_before_core(app, ctx);
    if (trace) std::fprintf(stderr, "trace start setup %lld ms\n", since_start());
    if (!dir) return dir.error();
    // The page is loading: the core is built beside it, off the window
    // thread, which goes on serving the page's files meanwhile.
    try {
      std::thread([&app, dir = *dir] {
        pthread_setname_np(pthread_self(), "quorvel-core");
        const auto t0 = std::chrono::steady_clock::now();
        auto opened = ctx.open_core(dir);
        const auto took = std::chrono::steady_clock::now() - t0;
        core_build_ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
        app.post([&app, opened = std::move(opened)]() mutable { finish_setup(app, std::move(opened)); });
      }).detach();
    } catch (const std::system_error&) {
      finish_setup(app, ctx.open_core(*dir));  // no thread to spare: here, as the page waits
    }
    return {};
  };
  hooks.window_event = on_main_window_event;
  hooks.invoke = [](platform::App& app, platform::NativeCall& call) {
    if (trace) std::fprintf(stderr, "trace native %s %s\n", call.name.c_str(), trace_args(call).c_str());
    if (trace && call.name == "test_echo_listening") {
      // An event for a page that listens for it (the capability check), sent
      // once it said so: no race with its listener.
      call.resolve("null");
      app.emit("quorvel:test-echo", R"({"n":1})");
      return true;
    }
    return dispatcher.invoke_handler(app, call);
  };
  hooks.instance_fd = guard->listen_fd();
  static platform::InstanceGuard* g = guard.get();
  hooks.on_instance_ready = [](platform::App& app) {
    // Whatever the second launch asked, the answer is the window.
    while (g->accept_request()) show_main_window(app);
  };

  auto app = platform::build_app(std::move(sc), std::move(hooks));
  if (!app) {
    app_failed();
    // GTK and the executor threads are up: end without running their teardown.
    std::fflush(stderr);
    _exit(1);
  }
  int status = platform::run_event_loop(**app);
  std::fflush(stdout);
  std::fflush(stderr);
  // Executor threads still run: no static destructors behind their backs.
  _exit(status);
#endif
}

}  // namespace quorvel::runtime
