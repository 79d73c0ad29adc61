/*
 * Exercises the runtime shell with GoogleTest: window placement, page policy and assets, command
 * dispatch, tray, setup, core construction and the spatial record. Most tests swap the machine and
 * the window for FakeMachine and FakeApp, whose fields record what the code under test asked for;
 * the core test works on real files in a temporary folder. Dispatcher tests push calls through
 * Harness or Recorder and drive an io_context by hand, so a test decides exactly when queued work
 * runs. Setup tests go through SetupRun, which joins the fakes, a dispatcher and a data folder.
 * The opening quiet flag is shared by the whole process, so SetupRun::go resets it before each
 * run.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "runtime/shell/config.hpp"
#include "runtime/shell/dispatcher.hpp"
#include "runtime/shell/page_assets.hpp"
#include "runtime/shell/placement.hpp"
#include "runtime/shell/run.hpp"
#include "runtime/shell/shell_testing.hpp"
#include "runtime/shell/setup.hpp"
#include "runtime/shell/spatial.hpp"
#include "runtime/shell/tray.hpp"

namespace fs = std::filesystem;
using namespace quorvel;
using namespace quorvel::runtime;
using platform::PixelRect;
using namespace quorvel::runtime::shell_testing;

namespace {

// A machine with an executable folder, a client that may run, and a
// start-at-login switch that may refuse.
struct FakeMachine {
  // Stands in for the folder of the executable: exe() points into it, and install() drops the
  // client and the uninstaller file there.
  TempDir dir;
  bool running = false;
  bool autostart = false;
  bool autostart_fails = false;
  bool spawn_fails = false;
  // Counts successful starts only; a start refused through spawn_fails leaves it unchanged.
  int spawned = 0;

  fs::path exe() const { return dir.path / "quorvel-runtime"; }
  // Only adds files, so a second call cannot turn an installed machine back into a bare one.
  // Client and uninstaller are separate because a client alone can be launched but does not make
  // the copy count as installed.
  void install(bool client, bool uninstaller) {
    if (client) std::ofstream(dir.path / "quorvel-brindlow-client") << "x";
    if (uninstaller) std::ofstream(dir.path / "uninstall") << "x";
  }
  // The lambdas capture this, so a Desktop must not outlive its FakeMachine. In return, a Desktop
  // taken earlier sees later changes: setting running or autostart_fails on the machine takes
  // effect without building a new one.
  Desktop desktop() {
    Desktop d;
    d.exe_path = [this] { return std::optional<fs::path>(exe()); };
    d.is_running = [this](std::string_view n) { return running && n == "quorvel-brindlow-client"; };
    d.spawn = [this](const fs::path& exe, const fs::path& cwd) -> Result<int> {
      // The child has to start in the folder of its own executable; any other working directory
      // fails the running test from inside the fake.
      EXPECT_EQ(cwd, exe.parent_path());
      if (spawn_fails) return fail("SPAWN_FAILED");
      ++spawned;
      // A made-up process id that the tray test looks for again in app.children.
      return 4242;
    };
    d.autostart_enabled = [this]() -> Result<bool> { return autostart; };
    d.autostart_enable = [this]() -> Result<void> {
      // The failure comes before the assignment, so a refused switch leaves autostart at its old
      // value and tests can tell the real state from the wished one.
      if (autostart_fails) return fail("AUTOSTART_WRITE_FAILED");
      autostart = true;
      return {};
    };
    d.autostart_disable = [this]() -> Result<void> {
      if (autostart_fails) return fail("AUTOSTART_REMOVE_FAILED");
      autostart = false;
      return {};
    };
    return d;
  }
};

// The expected sizes fit 86% of the work area's height at a 16:10 shape, centred. For 1920x1040:
// 1040 * 0.86 = 894.4, giving 894 high; 894.4 * 1.6 gives 1431 wide; x is (1920 - 1431) / 2 =
// 244.5, rounded to 245, and y is 73. In portrait the width is the limit: 1000 * 0.86 = 860, and
// 860 / 1.6 = 537.5 gives 538.
TEST(Placement, WorkedExamplesAndOffsetWorkAreas) {
  struct Case {
    PixelRect work;
    PixelRect want;
  } cases[] = {
      {{0, 0, 1920, 1040}, {245, 73, 1431, 894}},
      {{0, 0, 1280, 720}, {145, 51, 991, 619}},
      {{-1920, 40, 1920, 1040}, {-1675, 113, 1431, 894}},  // left of the primary, below a panel
      {{0, 0, 1000, 2000}, {70, 731, 860, 538}},             // portrait: width bound
  };
  for (const auto& c : cases) {
    auto r = main_window_placement(c.work);
    EXPECT_EQ(r.x, c.want.x) << c.work.width << "x" << c.work.height;
    EXPECT_EQ(r.y, c.want.y);
    EXPECT_EQ(r.width, c.want.width);
    EXPECT_EQ(r.height, c.want.height);
  }
  FakeApp app;
  app.monitor.reset();
  place_main_window(app);  // no monitor at all: nothing asked of the window
  EXPECT_TRUE(app.log.empty());
}

TEST(Config, PolicyDirectivesInOrder) {
  // The whole string is compared, so reordering directives or adding a source fails here even
  // where a browser would treat the policy the same.
  EXPECT_EQ(content_security_policy("https://cdn.example", false),
            "default-src 'self'; base-uri 'none'; object-src 'none'; form-action 'none'; "
            "frame-ancestors 'none'; img-src 'self' data: https://cdn.example; style-src 'self' "
            "'unsafe-inline'; script-src 'self'; font-src 'self' data:; media-src 'self' data: "
            "https://cdn.example; frame-src https://cdn.example; connect-src 'self' data:");
  auto c = generate_context();
  EXPECT_EQ(c.window.label, "main");
  EXPECT_EQ(c.window.width, 1440);
  EXPECT_EQ(c.window.min_height, 480);
  EXPECT_FALSE(c.window.decorated);
  EXPECT_FALSE(c.window.visible_at_start);
  EXPECT_EQ(c.tray.id, "main");
  EXPECT_EQ(c.content_origin, QUORVEL_TEST_CONTENT_ORIGIN);
  // The development policy lets connect-src reach an https source after data:, where the policy
  // built above with false ends.
  EXPECT_NE(c.dev_csp.find("connect-src 'self' data: https://"), std::string::npos);
}

// Reads in binary so that sizes and bytes compare exactly. A file that cannot be opened yields an
// empty string instead of an error, so the comparison at the caller is what reports it.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(PageAssets, EveryBodyDecodesToItsBuildFileAndLookupFallsBack) {
  ASSERT_GE(page_assets().size(), 3u);
  for (const auto& a : page_assets()) {
    auto body = brotli_decode(a.brotli, a.size);
    ASSERT_TRUE(body.ok()) << a.path;
    // The leading slash is cut off because joining a path that starts with one would discard
    // QUORVEL_PAGE_DIST and look in the file system root.
    EXPECT_EQ(*body, slurp(fs::path(QUORVEL_PAGE_DIST) / std::string(a.path.substr(1)))) << a.path;
  }
  auto entry = serve_page_path("/index.html");
  ASSERT_TRUE(entry.ok());
  EXPECT_EQ(entry->asset->mime, "text/html; charset=utf-8");
  EXPECT_NE(entry->body->find("<div id=\"app\"></div>"), std::string::npos);
  EXPECT_EQ(entry->body->find("<style"), std::string::npos);
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"/", "/index.html"},           {"/index", "/index.html"},     {"/index.html?x=1", "/index.html"},
      {"/lab/route/deep", "/index.html"}, {"/../etc/passwd", "/index.html"}, {"", "/index.html"},
  };
  // Query strings, paths without an extension, deep routes, attempts to climb out of the folder
  // and the empty path all end at the entry page, which lets the page do its own routing.
  for (const auto& c : cases) {
    auto r = serve_page_path(c.path);
    ASSERT_TRUE(r.ok()) << c.path;
    EXPECT_EQ(r->asset->path, c.want) << c.path;
    EXPECT_EQ(r->body, entry->body) << "decoded once, shared";
  }
  for (const auto& a : page_assets())
    if (a.path.ends_with(".js")) {
      EXPECT_EQ(a.mime, "text/javascript; charset=utf-8");
    }
  EXPECT_FALSE(brotli_decode("not brotli", 10).ok());
  // A PNG file starts with one non-text byte followed by the letters PNG, hence the offset of 1.
  EXPECT_EQ(page_icon_png().substr(1, 3), "PNG");
  EXPECT_EQ(page_icon_png(), slurp(QUORVEL_PAGE_ICON)) << "the icon's bytes, no more";
}

// --- dispatcher ---

struct Answer {
  // Tells which of a call's two callbacks fired: true for resolve, false for reject.
  bool ok;
  std::string text;
};

// The io_context is declared before the dispatcher that receives its executor, so it is built
// first and destroyed last.
struct Harness {
  boost::asio::io_context io;
  CommandServices services;
  std::unique_ptr<Dispatcher> d;
  FakeApp app;
  std::shared_ptr<RuntimeCore> core = std::make_shared<RuntimeCore>();

  // Services must be filled in before this, since they go to the dispatcher's constructor. With
  // managed set to false no core is handed over, and commands that need one wait.
  void make(bool managed = true) {
    d = std::make_unique<Dispatcher>(io.get_executor(), services);
    if (managed) d->manage(core);
  }
  // Calls and runs the executor until the answer came.
  std::optional<Answer> call(std::string name, std::string args = "{}", bool* handled = nullptr) {
    // The callbacks write to this local by reference, so use call() only where the answer arrives
    // before io.run() returns. A call left waiting for the core would refer to a dead frame when
    // answered later; tests of waiting calls use Recorder instead.
    std::optional<Answer> out;
    platform::NativeCall c{std::move(name), std::move(args),
                           [&](std::string v) { out = Answer{true, std::move(v)}; },
                           [&](std::string e) { out = Answer{false, std::move(e)}; }};
    bool h = d->invoke_handler(app, c);
    if (handled) *handled = h;
    // An io_context that ran out of work counts as stopped, and run() would return at once without
    // this restart, leaving the second and later asynchronous calls unanswered.
    io.restart();
    io.run();
    return out;
  }
};

TEST(Dispatcher, NamesAreMatchedExactlyAndOthersAreNotTaken) {
  Harness h;
  h.make();
  // Without a settled answer opening_quiet would wait, and the call below would come back empty.
  h.d->settle_opening_quiet(true);
  bool handled = false;
  auto a = h.call("opening_quiet", "", &handled);
  ASSERT_TRUE(a && handled);
  EXPECT_EQ(a->text, "true");
  // Near misses by case, trailing space and plural must be declined: the handler returns false and
  // touches neither callback, so the caller can still treat the name as not taken.
  for (const char* n : {"Opening_quiet", "opening_quiet ", "shell:window.hide", "", "resolve_intents"}) {
    auto r = h.call(n, "{}", &handled);
    EXPECT_FALSE(handled) << n;
    EXPECT_FALSE(r.has_value()) << n;
  }
  // Settling again replaces the earlier answer.
  h.d->settle_opening_quiet(false);
  EXPECT_EQ(h.call("opening_quiet")->text, "false");
  EXPECT_FALSE(opening_quiet_flag()) << "the process-wide flag follows";
}

TEST(Dispatcher, ArgumentsAreCheckedBeforeAnyBodyRuns) {
  Harness h;
  // Counted in the service bodies, so a refused argument that still reached its body would show up
  // in the totals below.
  int ready_calls = 0, ack_calls = 0;
  h.services.set_stream_delivery_ready = [&](platform::App&, RuntimeCore& c, bool r) -> Result<bool> {
    ++ready_calls;
    c.page_ready = r;
    return r;
  };
  h.services.acknowledge_stream_frame = [&](platform::App&, RuntimeCore&, const Json& f) -> Result<bool> {
    ++ack_calls;
    // Makes the two accepted frames tell themselves apart: null answers false and an object
    // answers true, both through resolve.
    return f.is_object();
  };
  h.make();
  // The error text names the argument when the JSON is an object but the member is missing or has
  // the wrong type, and only the command when the text is not an object or does not parse. A frame
  // that is present but null passes the check and reaches the body.
  struct Case {
    const char* name;
    const char* args;
    bool ok;
    const char* text;
  } cases[] = {
      {"set_stream_delivery_ready", "{}", false, "ARGUMENT_INVALID: set_stream_delivery_ready.ready"},
      {"set_stream_delivery_ready", R"({"ready":"yes"})", false, "ARGUMENT_INVALID: set_stream_delivery_ready.ready"},
      {"set_stream_delivery_ready", R"({"ready":1})", false, "ARGUMENT_INVALID: set_stream_delivery_ready.ready"},
      {"set_stream_delivery_ready", "[true]", false, "ARGUMENT_INVALID: set_stream_delivery_ready"},
      {"set_stream_delivery_ready", "{\"ready\":tru", false, "ARGUMENT_INVALID: set_stream_delivery_ready"},
      {"acknowledge_stream_frame", R"({"frames":{}})", false, "ARGUMENT_INVALID: acknowledge_stream_frame.frame"},
      {"resolve_intent", "{}", false, "ARGUMENT_INVALID: resolve_intent.payload"},
      {"acknowledge_stream_frame", R"({"frame":null})", true, "false"},
      {"acknowledge_stream_frame", R"({"frame":{"id":"x"}})", true, "true"},
      {"set_stream_delivery_ready", R"({"ready":true})", true, "true"},
  };
  for (const auto& c : cases) {
    auto a = h.call(c.name, c.args);
    ASSERT_TRUE(a) << c.name << " " << c.args;
    EXPECT_EQ(a->ok, c.ok) << c.name << " " << c.args;
    EXPECT_EQ(a->text, c.text) << c.name << " " << c.args;
  }
  // Of the six readiness calls only the last has a real boolean. Of the three acknowledgements the
  // null frame and the object frame get through, which makes two.
  EXPECT_EQ(ready_calls, 1);
  EXPECT_EQ(ack_calls, 2);
  EXPECT_TRUE(h.core->page_ready);
  // One character over the limit gets the same command-level text as arguments that do not parse.
  std::string big(kMaxArgumentText + 1, ' ');
  EXPECT_EQ(h.call("set_stream_delivery_ready", big)->text, "ARGUMENT_INVALID: set_stream_delivery_ready");
}

TEST(Dispatcher, MissingCoreAndMissingSubsystemsAnswerTheirCodes) {
  Harness h;
  h.make(false);
  // Handing over a null core is an answer in itself: calls are refused at once, whereas a
  // dispatcher that was told nothing keeps them waiting.
  h.d->manage(nullptr);
  for (const char* n : {"device_spatial", "replay_stream_frames", "acknowledge_stream_frame",
                        "set_stream_delivery_ready", "resolve_intent"}) {
    // One argument object satisfies the checks of all five commands, so the refusal can only come
    // from the absent core and not from the arguments.
    auto a = h.call(n, R"({"frame":1,"ready":true,"payload":{"command":"x"}})");
    ASSERT_TRUE(a) << n;
    EXPECT_EQ(a->text, "RUNTIME_STATE_UNAVAILABLE") << n;
  }
  // A real core may follow the null one. The services are still empty, so each command now answers
  // with the code of its own missing subsystem.
  h.d->manage(h.core);
  struct Case {
    const char* name;
    const char* code;
  } cases[] = {
      {"device_spatial", "SPATIAL_MONITOR_UNAVAILABLE"},
      {"replay_stream_frames", "STREAM_TRANSPORT_UNAVAILABLE"},
      {"acknowledge_stream_frame", "SQLCIPHER_UNAVAILABLE"},
      {"set_stream_delivery_ready", "SQLCIPHER_UNAVAILABLE"},
      {"resolve_intent", "COMMAND_REGISTRY_UNAVAILABLE"},
  };
  for (const auto& c : cases) {
    auto a = h.call(c.name, R"({"frame":1,"ready":true,"payload":{"command":"x"}})");
    ASSERT_TRUE(a) << c.name;
    EXPECT_FALSE(a->ok);
    EXPECT_EQ(a->text, c.code) << c.name;
  }
}

TEST(Dispatcher, AsyncCommandsRunOnTheExecutorAndAnswerLater) {
  Harness h;
  std::atomic<int> ran{0};
  // The parameters are taken by value, so the coroutine frame owns the payload and a share of the
  // core. The captures live in the function object inside h.services, which has to outlive the
  // running task.
  h.services.resolve_intent = [&](std::shared_ptr<RuntimeCore>, Json p) -> boost::asio::awaitable<Result<Json>> {
    ++ran;
    co_return Json{{"ok", true}, {"command", p["command"]}};
  };
  h.make();
  std::optional<Answer> out;
  platform::NativeCall c{"resolve_intent", R"({"payload":{"command":"get:x"}})",
                         [&](std::string v) { out = Answer{true, v}; },
                         [&](std::string e) { out = Answer{false, e}; }};
  // True means the call was taken, not that it was answered; the answer needs the executor to run.
  ASSERT_TRUE(h.d->invoke_handler(h.app, c));
  EXPECT_FALSE(out.has_value()) << "answered only from the task";
  h.io.run();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->text, R"({"ok":true,"command":"get:x"})");
  EXPECT_EQ(ran, 1);
}

// The page loads while the core is built: what it asks meanwhile waits.
struct Recorder {
  std::vector<std::string> ran;       // bodies, as they ran
  std::vector<std::string> answered;  // "<tag> <ok|err> <text>", as answered
  // Keeps each call alive at a fixed address for the Recorder's whole life, however far the vector
  // grows, because an answer may come long after send() returned.
  std::vector<std::unique_ptr<platform::NativeCall>> calls;

  // Installs bodies that note their own start in ran. They capture this, so the Recorder has to
  // outlive the dispatcher's work, and they must be installed before Harness::make.
  void services(CommandServices& s) {
    s.device_spatial = [this](platform::App&, RuntimeCore&) -> Result<Json> {
      ran.push_back("spatial");
      return Json{{"schema", "quorvel.spatial.v1"}};
    };
    s.set_stream_delivery_ready = [this](platform::App&, RuntimeCore& c, bool r) -> Result<bool> {
      ran.push_back(std::string("ready ") + (r ? "true" : "false"));
      c.page_ready = r;
      return r;
    };
    s.acknowledge_stream_frame = [this](platform::App&, RuntimeCore&, const Json& f) -> Result<bool> {
      ran.push_back("ack " + f.value("id", std::string()));
      return true;
    };
    s.resolve_intent = [this](std::shared_ptr<RuntimeCore>, Json p) -> boost::asio::awaitable<Result<Json>> {
      ran.push_back("resolve " + p.value("command", std::string()));
      co_return Json{{"ok", true}};
    };
    s.replay_stream_frames = [this](std::shared_ptr<RuntimeCore>) -> boost::asio::awaitable<Result<Json>> {
      ran.push_back("replay");
      co_return Json{{"frame_count", 0}, {"delivery", "complete"}};
    };
  }
  // Hands one call to the dispatcher; true when it took it.
  bool send(Dispatcher& d, platform::App& app, std::string tag, std::string name, std::string args) {
    auto c = std::make_unique<platform::NativeCall>();
    c->name = std::move(name);
    c->args_json = std::move(args);
    // The tag is copied into the callback, since the parameter is gone by the time a waiting call
    // is answered.
    c->resolve = [this, tag](std::string v) { answered.push_back(tag + " ok " + v); };
    c->reject = [this, tag](std::string e) { answered.push_back(tag + " err " + e); };
    bool taken = d.invoke_handler(app, *c);
    calls.push_back(std::move(c));
    return taken;
  }
  // Picks the entries that start with the prefix, in the order they ran; rfind with position 0
  // matches at the beginning only.
  std::vector<std::string> of(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& r : ran)
      if (r.rfind(prefix, 0) == 0) out.push_back(r);
    return out;
  }
};

TEST(DispatcherBeforeCore, CallsWaitAndAreAnsweredInTheirOrderOnceTheCoreIsThere) {
  Harness h;
  Recorder rec;
  rec.services(h.services);
  h.make(false);
  struct Call {
    const char *tag, *name, *args;
  } calls[] = {
      {"quiet", "opening_quiet", ""},
      {"ready1", "set_stream_delivery_ready", R"({"ready":true})"},
      {"ack1", "acknowledge_stream_frame", R"({"frame":{"id":"f1"}})"},
      {"matrix", "resolve_intent", R"({"payload":{"command":"get:diagnostics/matrix"}})"},
      {"spatial", "device_spatial", "{}"},
      {"ack2", "acknowledge_stream_frame", R"({"frame":{"id":"f2"}})"},
      {"ready0", "set_stream_delivery_ready", R"({"ready":false})"},
      {"replay", "replay_stream_frames", "{}"},
      {"subject", "resolve_intent", R"({"payload":{"command":"get:session/subject"}})"},
  };
  for (const auto& c : calls) ASSERT_TRUE(rec.send(*h.d, h.app, c.tag, c.name, c.args)) << c.tag;
  // Bad arguments need no core: refused at once, and take no place.
  ASSERT_TRUE(rec.send(*h.d, h.app, "bad", "set_stream_delivery_ready", R"({"ready":"yes"})"));
  // An unknown name is declined even while no core is there, so it neither waits nor gets an
  // answer.
  ASSERT_FALSE(rec.send(*h.d, h.app, "unknown", "no_such_command", "{}"));
  h.io.run();
  EXPECT_TRUE(rec.ran.empty());
  EXPECT_EQ(rec.answered, std::vector<std::string>{"bad err ARGUMENT_INVALID: set_stream_delivery_ready.ready"});
  // The nine calls of the table wait; the one with bad arguments and the unknown one are not
  // counted.
  EXPECT_EQ(h.d->waiting(), std::size(calls));

  // The core alone releases nothing: the first call waits for the quiet answer.
  h.d->manage(h.core);
  // The run above finished with no work and stopped the context, so it has to be restarted before
  // each further run.
  h.io.restart();
  h.io.run();
  EXPECT_TRUE(rec.ran.empty());
  // Settling the answer frees the call at the head of the queue, and with the core already there
  // everything behind it follows.
  h.d->settle_opening_quiet(true);
  h.io.restart();
  h.io.run();
  EXPECT_EQ(h.d->waiting(), 0u);

  // Each call answered once; the quiet answer first, as it came first.
  ASSERT_EQ(rec.answered.size(), std::size(calls) + 1);
  EXPECT_EQ(rec.answered[1], "quiet ok true");
  for (const auto& c : calls) {
    int n = 0;
    // The tag is matched together with " ok ", so a rejected call counts as zero and a doubled
    // answer as two.
    for (const auto& a : rec.answered) n += a.rfind(std::string(c.tag) + " ok ", 0) == 0;
    EXPECT_EQ(n, 1) << c.tag;
  }
  // Readiness and acknowledgements ran one after another in the page's order,
  // the asynchronous commands started in it.
  EXPECT_EQ(rec.of("ready"), (std::vector<std::string>{"ready true", "ready false"}));
  EXPECT_EQ(rec.of("ack"), (std::vector<std::string>{"ack f1", "ack f2"}));
  EXPECT_EQ(rec.of("resolve"),
            (std::vector<std::string>{"resolve get:diagnostics/matrix", "resolve get:session/subject"}));
  // The separate lists cannot show how readiness and acknowledgements interleave, so this one
  // joins them. The order matters because the last readiness decides what page_ready holds.
  std::vector<std::string> stateful;
  for (const auto& r : rec.ran)
    if (r.rfind("ready", 0) == 0 || r.rfind("ack", 0) == 0) stateful.push_back(r);
  EXPECT_EQ(stateful, (std::vector<std::string>{"ready true", "ack f1", "ack f2", "ready false"}));
  EXPECT_FALSE(h.core->page_ready) << "the last readiness the page asked for holds";

  // From now on nothing waits.
  rec.answered.clear();
  // The executor is not run after this: with the core there and the queue empty, a synchronous
  // command answers inside invoke_handler.
  ASSERT_TRUE(rec.send(*h.d, h.app, "later", "device_spatial", "{}"));
  EXPECT_EQ(rec.answered, std::vector<std::string>{R"(later ok {"schema":"quorvel.spatial.v1"})"});
}

TEST(DispatcherBeforeCore, SettledQuietAnswersAtOnceAndTheQueueIsBounded) {
  Harness h;
  Recorder rec;
  rec.services(h.services);
  h.make(false);
  // A hidden start knows its answer before the core: no waiting for it.
  h.d->settle_opening_quiet(true);
  // Fills the queue to its last place. Each command carries its index, as in get:n/0 and get:n/1,
  // so the order can be checked after the release.
  for (std::size_t i = 0; i < kMaxWaitingCalls; ++i)
    ASSERT_TRUE(rec.send(*h.d, h.app, "r" + std::to_string(i), "resolve_intent",
                         R"({"payload":{"command":"get:n/)" + std::to_string(i) + "\"}}"));
  EXPECT_EQ(h.d->waiting(), kMaxWaitingCalls);
  ASSERT_TRUE(rec.send(*h.d, h.app, "over", "replay_stream_frames", "{}"));
  // A settled quiet answer needs no place in the queue and is therefore given even when the queue
  // is full.
  ASSERT_TRUE(rec.send(*h.d, h.app, "quiet", "opening_quiet", ""));
  EXPECT_EQ(rec.answered, (std::vector<std::string>{"over err RUNTIME_STATE_QUEUE_FULL", "quiet ok true"}));
  EXPECT_EQ(h.d->waiting(), kMaxWaitingCalls) << "the refused call took no place";

  // Handing over the core is enough here, as the quiet answer was settled before. No restart is
  // needed because this context has not run yet.
  h.d->manage(h.core);
  h.io.run();
  EXPECT_EQ(h.d->waiting(), 0u);
  ASSERT_EQ(rec.answered.size(), kMaxWaitingCalls + 2);
  ASSERT_EQ(rec.ran.size(), kMaxWaitingCalls);
  for (std::size_t i = 0; i < kMaxWaitingCalls; ++i) {
    EXPECT_EQ(rec.ran[i], "resolve get:n/" + std::to_string(i));
    // The refusal and the quiet answer already hold indexes 0 and 1, so the answer to call i
    // stands at i + 2.
    EXPECT_EQ(rec.answered[i + 2], "r" + std::to_string(i) + R"( ok {"ok":true})");
  }
}

TEST(DispatcherBeforeCore, AFailedCoreRefusesEveryWaitingAndLaterCall) {
  Harness h;
  Recorder rec;
  rec.services(h.services);
  h.make(false);
  ASSERT_TRUE(rec.send(*h.d, h.app, "quiet", "opening_quiet", ""));
  ASSERT_TRUE(rec.send(*h.d, h.app, "ready", "set_stream_delivery_ready", R"({"ready":true})"));
  ASSERT_TRUE(rec.send(*h.d, h.app, "matrix", "resolve_intent", R"({"payload":{"command":"get:x"}})"));
  ASSERT_TRUE(rec.send(*h.d, h.app, "replay", "replay_stream_frames", "{}"));
  // Ends the waiting for good. The quiet question still gets a proper answer, false, while
  // commands that need the core are rejected, all in the order they came.
  h.d->refuse_without_core();
  h.io.run();
  EXPECT_EQ(h.d->waiting(), 0u);
  EXPECT_TRUE(rec.ran.empty());
  EXPECT_EQ(rec.answered, (std::vector<std::string>{"quiet ok false", "ready err RUNTIME_STATE_UNAVAILABLE",
                                                    "matrix err RUNTIME_STATE_UNAVAILABLE",
                                                    "replay err RUNTIME_STATE_UNAVAILABLE"}));
  rec.answered.clear();
  // The refusal holds for later calls too: they are rejected on the spot instead of joining a
  // queue that nothing would release.
  ASSERT_TRUE(rec.send(*h.d, h.app, "late", "device_spatial", "{}"));
  EXPECT_EQ(rec.answered, std::vector<std::string>{"late err RUNTIME_STATE_UNAVAILABLE"});
}

// --- tray and launch ---

TEST(Tray, MenuEntriesFollowTheMachine) {
  FakeMachine m;
  auto menu = build_tray_menu(m.desktop());
  ASSERT_EQ(menu.size(), 6u);
  const char* ids[] = {"open", "brindlow", "", "autostart", "", "quit"};
  const char* texts[] = {"abrir quorvel", "abrir brindlow", "", "abrir com o sistema", "", "sair"};
  // Separators carry an empty id and an empty text; they are told apart by their kind.
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(menu[i].id, ids[i]);
    EXPECT_EQ(menu[i].text, texts[i]);
  }
  EXPECT_EQ(menu[2].kind, platform::TrayEntry::Kind::separator);
  EXPECT_EQ(menu[3].kind, platform::TrayEntry::Kind::check);
  EXPECT_FALSE(menu[1].enabled) << "no client beside the runtime";
  EXPECT_FALSE(menu[3].checked);
  m.install(true, false);
  m.autostart = true;
  // The menu is a snapshot of the machine, so it has to be built again to show the new client file
  // and switch.
  menu = build_tray_menu(m.desktop());
  EXPECT_TRUE(menu[1].enabled);
  EXPECT_TRUE(menu[3].checked);
}

TEST(Tray, HandlersDoWhatTheirEntriesSay) {
  FakeMachine m;
  m.install(true, false);
  Desktop d = m.desktop();
  FakeApp app;
  app.menu = build_tray_menu(d);
  on_tray_menu_event(app, d, "open");
  EXPECT_TRUE(app.visible);
  on_tray_menu_event(app, d, "brindlow");
  EXPECT_EQ(m.spawned, 1);
  // The process id from the spawn is handed to the app, which keeps track of its child.
  EXPECT_EQ(app.children, std::vector<int>{4242});
  m.running = true;
  on_tray_menu_event(app, d, "brindlow");
  EXPECT_EQ(m.spawned, 1) << "no second copy";
  // The handler flips the machine's present state, so the same entry enables the first time and
  // disables the second, and the mark follows each time.
  on_tray_menu_event(app, d, "autostart");
  EXPECT_TRUE(m.autostart);
  EXPECT_TRUE(app.menu[3].checked);
  on_tray_menu_event(app, d, "autostart");
  EXPECT_FALSE(m.autostart);
  EXPECT_FALSE(app.menu[3].checked);
  // A failing switch leaves the mark on the real state.
  m.autostart = true;
  m.autostart_fails = true;
  // The switch is on, so this asks to turn it off and is refused; the mark must stay set because
  // login start is still enabled.
  on_tray_menu_event(app, d, "autostart");
  EXPECT_TRUE(app.menu[3].checked);
  // Ids are compared exactly. Were QUIT or an empty id accepted, app.exited would be set and the
  // next check would fail.
  for (const char* other : {"Open", "QUIT", "", "separator"}) on_tray_menu_event(app, d, other);
  EXPECT_FALSE(app.exited.has_value());
  on_tray_menu_event(app, d, "quit");
  EXPECT_EQ(app.exited, 0);

  FakeApp icon_app;
  // A plain activation of the icon leaves the window hidden; the secondary one brings it up.
  on_tray_icon_event(icon_app, platform::TrayIconEvent::activate);
  EXPECT_FALSE(icon_app.visible);
  on_tray_icon_event(icon_app, platform::TrayIconEvent::secondary_activate);
  EXPECT_TRUE(icon_app.visible);
}

TEST(Tray, LaunchNeedsTheClientFileAndAGoodStart) {
  FakeMachine m;
  EXPECT_FALSE(launch_companion(m.desktop(), nullptr));
  fs::create_directory(m.dir.path / "quorvel-brindlow-client");  // a folder is not the client
  EXPECT_FALSE(launch_companion(m.desktop(), nullptr));
  // The folder has to go first, since install() could not create a file under a name that a
  // directory holds.
  fs::remove(m.dir.path / "quorvel-brindlow-client");
  m.install(true, false);
  m.spawn_fails = true;
  EXPECT_FALSE(launch_companion(m.desktop(), nullptr));
  m.spawn_fails = false;
  EXPECT_TRUE(launch_companion(m.desktop(), nullptr));
}

// --- setup ---

struct SetupRun {
  FakeMachine m;
  FakeApp app;
  TempDir data;
  boost::asio::io_context io;
  // Built from io, which must therefore stay declared above it. It gets no services, so once a
  // core is there a command answers with its subsystem's missing code.
  Dispatcher dispatcher{io.get_executor(), {}};
  SetupContext ctx;
  SetupRun() {
    ctx.dispatcher = &dispatcher;
    // A subfolder that does not exist yet, so setup has to create it. This lambda and
    // ctx.dispatcher point into the object, so a SetupRun must not be copied or moved.
    ctx.data_dir = [this]() -> Result<fs::path> { return data.path / "com.quorvel.runtime"; };
    ctx.start_idle_thread = false;
  }
  Result<void> go(std::vector<std::string> args) {
    ctx.args = std::move(args);
    ctx.desktop = m.desktop();
    // The flag belongs to the process, and a value left by an earlier test would otherwise pass
    // for the result of this run.
    set_opening_quiet_flag(false);
    return setup_app(app, ctx);
  }
};

TEST(Setup, HiddenStartStaysInTheTrayAndStartsTheClient) {
  SetupRun s;
  s.m.install(true, false);
  ASSERT_TRUE(s.go({"quorvel-runtime", "--hidden"}).ok());
  EXPECT_FALSE(s.app.visible);
  EXPECT_EQ(s.m.spawned, 1);
  EXPECT_TRUE(opening_quiet_flag());
  // The log holds the placement alone: a hidden start still sizes the window for later but never
  // shows it.
  EXPECT_EQ(s.app.log, std::vector<std::string>{"geometry 245,73 1431x894"});
  EXPECT_EQ(s.app.menu.size(), 6u);
  EXPECT_TRUE(s.dispatcher.managed());
  // Quiet even when the client could not start.
  SetupRun f;
  f.m.install(true, false);
  f.m.spawn_fails = true;
  ASSERT_TRUE(f.go({"quorvel-runtime", "--hidden"}).ok());
  EXPECT_TRUE(opening_quiet_flag());
}

TEST(Setup, VisibleStartsDecideTheQuietFlagByInstallAndClient) {
  // The start is quiet only if this very start launched the client, which takes an installed copy,
  // a client file and no client running yet. With the client already running nothing is spawned
  // and the flag stays false.
  struct Case {
    bool client, uninstaller, running, quiet;
    int spawned;
  } cases[] = {
      {true, true, false, true, 1},
      {true, true, true, false, 0},
      {true, false, false, false, 0},  // not installed: the client is never started
      {false, true, false, false, 0},
  };
  for (const auto& c : cases) {
    // Arguments that only look like the switch start visibly.
    for (const char* hidden_like : {"--Hidden", "--hidden=1"}) {
      // Built anew for each variant, because the spawn count and the files in the data folder
      // would carry over.
      SetupRun s;
      s.m.install(c.client, c.uninstaller);
      s.m.running = c.running;
      ASSERT_TRUE(s.go({"quorvel-runtime", hidden_like}).ok());
      EXPECT_EQ(opening_quiet_flag(), c.quiet) << c.client << c.uninstaller << c.running;
      EXPECT_TRUE(s.app.visible);
      EXPECT_EQ(s.app.log.back(), "show");
      EXPECT_EQ(s.m.spawned, c.spawned);
    }
  }
}

TEST(Setup, TheWindowComesBeforeTheCoreAndTheQuietAnswerWaitsOnlyForTheLaunch) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool installed;
    bool shown;
    std::optional<std::string> quiet_before;  // answered before the core, or waiting
    std::string quiet_after;
    int spawned;
  } cases[] = {
      {"visible, installed", {"q"}, true, true, std::nullopt, "quiet ok true", 1},
      {"visible, not installed", {"q"}, false, true, "quiet ok false", "quiet ok false", 0},
      {"hidden", {"q", "--hidden"}, true, false, "quiet ok true", "quiet ok true", 1},
  };
  for (const auto& c : cases) {
    SetupRun s;
    Recorder rec;
    // The client file is there in all three cases; only the uninstaller decides whether the copy
    // counts as installed.
    s.m.install(true, c.installed);
    s.ctx.args = c.args;
    s.ctx.desktop = s.m.desktop();
    // The halves are called one by one instead of through go(), so that calls can be sent between
    // them as a loading page would.
    auto dir = setup_before_core(s.app, s.ctx);
    ASSERT_TRUE(dir.ok()) << c.what;
    EXPECT_EQ(s.app.visible, c.shown) << c.what;
    EXPECT_EQ(s.app.log.front(), "geometry 245,73 1431x894") << c.what;
    EXPECT_EQ(s.m.spawned, 0) << c.what << ": the client waits for the core";
    EXPECT_TRUE(s.app.menu.empty()) << c.what << ": so does the tray";
    ASSERT_TRUE(rec.send(s.dispatcher, s.app, "quiet", "opening_quiet", ""));
    ASSERT_TRUE(rec.send(s.dispatcher, s.app, "spatial", "device_spatial", "{}"));
    // Where the launch cannot change the quiet answer it comes at once, while the spatial call
    // waits for the core in all three cases.
    if (c.quiet_before) EXPECT_EQ(rec.answered, std::vector<std::string>{*c.quiet_before}) << c.what;
    else EXPECT_TRUE(rec.answered.empty()) << c.what;

    // The fixture leaves open_core empty, and calling an empty std::function throws, so this
    // relies on setup_before_core having filled in the default opener.
    ASSERT_TRUE(setup_with_core(s.app, s.ctx, s.ctx.open_core(*dir)).ok()) << c.what;
    EXPECT_EQ(s.m.spawned, c.spawned) << c.what;
    EXPECT_EQ(s.app.menu.size(), 6u) << c.what;
    // The executor is never run in this test, so these answers have to be given inside
    // setup_with_core.
    EXPECT_EQ(rec.answered, (std::vector<std::string>{c.quiet_after, "spatial err SPATIAL_MONITOR_UNAVAILABLE"}))
        << c.what;
  }

  // The core failed: setup fails with its text and what waited is refused.
  SetupRun f;
  Recorder rec;
  f.m.install(true, true);
  f.ctx.args = {"q"};
  f.ctx.desktop = f.m.desktop();
  ASSERT_TRUE(setup_before_core(f.app, f.ctx).ok());
  ASSERT_TRUE(rec.send(f.dispatcher, f.app, "quiet", "opening_quiet", ""));
  ASSERT_TRUE(rec.send(f.dispatcher, f.app, "ready", "set_stream_delivery_ready", R"({"ready":true})"));
  // Passes the failure in place of a core. The quiet answer becomes false although the copy is
  // installed, because the client is not launched on this path.
  auto r = setup_with_core(f.app, f.ctx, fail("SQLCIPHER_UNAVAILABLE"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "SQLCIPHER_UNAVAILABLE");
  EXPECT_EQ(rec.answered, (std::vector<std::string>{"quiet ok false", "ready err RUNTIME_STATE_UNAVAILABLE"}));
  EXPECT_EQ(f.m.spawned, 0);
  EXPECT_TRUE(f.app.menu.empty());
  EXPECT_FALSE(f.dispatcher.managed());
}

TEST(Setup, FirstInstalledStartEnablesLoginOnceAndMarksIt) {
  SetupRun s;
  s.m.install(true, true);
  ASSERT_TRUE(s.go({"quorvel-runtime"}).ok());
  EXPECT_TRUE(s.m.autostart);
  fs::path marker = s.data.path / "com.quorvel.runtime" / "desktop-autostart.chosen";
  EXPECT_EQ(slurp(marker), "1");
  // Switched off in the tray: the next start does not overrule the user.
  s.m.autostart = false;
  // The same SetupRun keeps its data folder, so this counts as a second start that finds the
  // marker of the first.
  ASSERT_TRUE(s.go({"quorvel-runtime"}).ok());
  EXPECT_FALSE(s.m.autostart);

  // A refused switch writes no marker, so the next start tries again.
  SetupRun r;
  r.m.install(true, true);
  r.m.autostart_fails = true;
  // A refused login switch does not fail setup; the missing marker is the only trace it leaves.
  ASSERT_TRUE(r.go({"quorvel-runtime"}).ok());
  EXPECT_FALSE(fs::exists(r.data.path / "com.quorvel.runtime" / "desktop-autostart.chosen"));
  // Not installed: never enabled.
  SetupRun n;
  n.m.install(true, false);
  ASSERT_TRUE(n.go({"quorvel-runtime"}).ok());
  EXPECT_FALSE(n.m.autostart);
}

TEST(Setup, FailuresEndSetupWithTheirText) {
  SetupRun s;
  // go() leaves data_dir alone, so this replacement is the one setup calls. Its error is kept
  // behind a prefix that names the failing step.
  s.ctx.data_dir = []() -> Result<fs::path> { return fail("HOME_UNAVAILABLE"); };
  auto r = s.go({"q"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "RUNTIME_DATA_DIR_UNAVAILABLE: HOME_UNAVAILABLE");

  SetupRun f;
  // A regular file already holds the folder's name, so the folder cannot be created. The check
  // uses the error's code and prints the whole text only on a mismatch.
  std::ofstream(f.data.path / "com.quorvel.runtime") << "a file where the folder goes";
  r = f.go({"q"});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is("RUNTIME_DATA_DIR_FAILED")) << r.error().text;
  EXPECT_FALSE(f.dispatcher.managed());

  SetupRun t;  // no tray icon: no menu, setup goes on
  t.app.tray = false;
  ASSERT_TRUE(t.go({"q"}).ok());
  EXPECT_TRUE(t.app.menu.empty());
}

TEST(Setup, ArgumentAndIdleHelpers) {
  EXPECT_TRUE(has_hidden_switch({"/x/quorvel-runtime", "--hidden"}));
  EXPECT_FALSE(has_hidden_switch({"/x/quorvel-runtime", "--HIDDEN", "-hidden", "--hidden "}));
  EXPECT_EQ(idle_between(1000, 301000), 300000u);
  // Unsigned subtraction carries across the wrap: 0x1000 ticks remain up to the overflow and
  // 0x49000 follow, which makes 0x4A000. The case above is the plain one, 301000 - 1000 = 300000.
  EXPECT_EQ(idle_between(0xFFFFF000u, 0x00049000u), 0x4A000u) << "wrapped tick counter";
}

TEST(Core, FreshProfileMakesKeysAndDatabaseAndKeepsThemNextStart) {
  TempDir t;
  fs::path data = t.path / "com.quorvel.runtime";
  auto core = open_runtime_core(data);
  ASSERT_TRUE(core.ok()) << core.error().text;
  for (const char* f : {"windows.kek", "runtime.master-key.wrap", "runtime.sqlcipher"})
    EXPECT_TRUE(fs::is_regular_file(data / f)) << f;
  // Only the owner may read, write or enter the folder that holds the keys. The mask drops bits
  // outside the ordinary permissions before comparing.
  EXPECT_EQ(fs::status(data).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_FALSE((*core)->page_ready);
  EXPECT_EQ((*core)->session_epoch, 0u);
  ASSERT_TRUE((*core)->outbox());
  EXPECT_EQ((*core)->outbox()->runtime().budget.tokens(), 4.0);
  EXPECT_EQ((*core)->outbox()->runtime().budget.pressure_factor(), 1.0);
  EXPECT_FALSE((*core)->retry->timer.deadline);
  EXPECT_FALSE((*core)->retry->timer.thread_running);
  EXPECT_TRUE((*core)->emission_delivery.lock().ok());

  // The keyring is made on first use and answers the same device afterwards.
  EXPECT_FALSE(fs::exists((*core)->keyring_path));
  auto id = device_identity(**core);
  ASSERT_TRUE(id.ok()) << id.error().text;
  // The textual length of a UUID: 32 hexadecimal digits and four hyphens.
  EXPECT_EQ(id->size(), 36u);
  EXPECT_TRUE(fs::exists((*core)->keyring_path));

  // Opens the same folder while the first core is still alive, so a second opening must work next
  // to it and read the existing keys instead of making new ones.
  auto again = open_runtime_core(data);
  ASSERT_TRUE(again.ok()) << again.error().text;
  EXPECT_EQ(device_identity(**again).value(), *id);

  // A database that no longer opens with the master key stops construction.
  std::ofstream(data / "runtime.sqlcipher", std::ios::trunc | std::ios::binary) << std::string(4096, 'x');
  // Only the database was overwritten and the key files are intact, so opening has to fail instead
  // of starting over with an empty database.
  auto broken = open_runtime_core(data);
  EXPECT_FALSE(broken.ok());
}

TEST(WindowHook, CloseOfMainHidesAndOthersPassThrough) {
  FakeApp app;
  app.visible = true;
  // False leaves the event to its default handling. True, returned for main, means the close was
  // consumed and the window merely hidden, so the runtime keeps running.
  EXPECT_FALSE(on_main_window_event(app, "other", platform::WindowEvent::close_requested));
  EXPECT_TRUE(app.visible);
  EXPECT_TRUE(on_main_window_event(app, "main", platform::WindowEvent::close_requested));
  EXPECT_FALSE(app.visible);
}

// --- spatial ---

TEST(Spatial, RecordFromTheWindowAndTheKeyring) {
  FakeApp app;
  // A bare core without keys or a database is enough, because the identity comes from the function
  // passed in and not from a keyring.
  RuntimeCore core;
  int made = 0;
  DeviceIdentity id = [&](RuntimeCore&) -> Result<std::string> {
    ++made;
    return std::string("7c0e7c1e-2f4a-4b9a-9a51-7a2b1b9a3c11");
  };
  // The device id is appended to the monitor name after a hash sign to form screen_id, and through
  // it feeds the hashed t_id.
  app.monitor->device_id = "DEL4126:0000abcd";
  app.area = platform::ClientArea{{-1675, 113, 1431, 894}, 1.0};
  auto r = device_spatial(app, core, id);
  ASSERT_TRUE(r.ok()) << r.error().text;
  const Json& j = *r;
  EXPECT_EQ(j["schema"], "quorvel.spatial.v1");
  EXPECT_EQ(j["screen_id"], "screen#DEL4126:0000abcd");
  // printf '%s' '7c0e…3c11:screen#DEL4126:0000abcd' | sha256sum
  EXPECT_EQ(j["t_id"], "t_482508e8e159a665b7c275dbb3da4a5b6b2839f594c8f1e1feb979d621ebfa03");
  // A negative origin is passed on as it is; a monitor to the left of the primary one has such
  // coordinates.
  EXPECT_EQ(j["viewport"]["origin_x"], -1675);
  EXPECT_EQ(j["viewport"]["orientation"], 0);
  EXPECT_EQ(j["anchor"], Json({{"status", "pending"}}));
  // Pins the helper on its own with short inputs, apart from the window and the identity function.
  EXPECT_EQ(spatial_t_id("a", "b"), "t_6783a31eabf68ccc0660f935c0826282bdd2241f3a80a9f2d10d59aea9ebb5d8");

  // Each change spoils one input. An absent client area is reported as unavailable, while one that
  // is there but empty, or whose scale is not a number, is reported as invalid.
  struct Case {
    std::function<void(FakeApp&)> change;
    const char* code;
  } cases[] = {
      {[](FakeApp& a) { a.monitor.reset(); }, "SPATIAL_MONITOR_UNAVAILABLE"},
      {[](FakeApp& a) { a.monitor->name.clear(); }, "SPATIAL_MONITOR_IDENTITY_UNAVAILABLE"},
      {[](FakeApp& a) { a.area.reset(); }, "SPATIAL_VIEWPORT_UNAVAILABLE"},
      {[](FakeApp& a) { a.area->rect.width = 0; a.area->rect.height = 0; }, "SPATIAL_REFERENCE_INVALID"},
      {[](FakeApp& a) { a.area->scale = std::nan(""); }, "SPATIAL_REFERENCE_INVALID"},
  };
  for (const auto& c : cases) {
    // A fresh app each time, so one spoiled input cannot hide the code that the next one should
    // produce.
    FakeApp a;
    c.change(a);
    auto bad = device_spatial(a, core, id);
    ASSERT_FALSE(bad.ok()) << c.code;
    EXPECT_EQ(bad.error().text, c.code);
  }
  FakeApp plain;
  auto named = device_spatial(plain, core, id);
  ASSERT_TRUE(named.ok());
  EXPECT_EQ((*named)["screen_id"], "screen") << "no EDID: the output name alone";
}

}  // namespace
