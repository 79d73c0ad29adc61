#include "creature/shell/creature_window.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "creature/home/digest.hpp"
#include "creature/home/test_support.hpp"
#include "creature/shell/page_protocol.hpp"
#include "platform/creaturewindow/fake_window_port.hpp"

namespace quorvel::shell {
namespace {

using platform::FakeWindowPort;
using platform::WindowKey;

struct FakeChoices : WindowChoices {
  std::map<std::string, bool, std::less<>> choices;
  Result<std::string> seed = std::string(64, '0');
  bool fail_choose = false;
  bool chosen(std::string_view c) const override {
    auto it = choices.find(c);
    return it != choices.end() && it->second;
  }
  Result<void> choose(std::string_view c, bool on) override {
    if (fail_choose) return fail("disk full");
    choices[std::string(c)] = on;
    return {};
  }
  Result<std::string> device_seed() override { return seed; }
};

struct FakeCompanion : StillCompanion {
  std::vector<std::string>& calls;
  std::int32_t side = 0;
  std::chrono::steady_clock::time_point laying{};
  bool laying_grows = false;
  int wakes = 0;
  explicit FakeCompanion(std::vector<std::string>& c) : calls(c) {}
  void wake() override { ++wakes; }
  void fit_body() override { calls.push_back("fit_body"); }
  void grow_around(std::int32_t s) override {
    side = s;
    calls.push_back("grow:" + std::to_string(s));
  }
  void start_drift() override { calls.push_back("start_drift"); }
  void stop_drift() override { calls.push_back("stop_drift"); }
  std::chrono::steady_clock::time_point laying_until() const override { return laying; }
  bool grow_for_laying() override {
    calls.push_back("grow_for_laying");
    return laying_grows;
  }
};

struct Fixture {
  FakeWindowPort port;
  FakeChoices choices;
  std::vector<std::string> logs;
  FakeCompanion companion{port.calls};
  std::unique_ptr<CreatureWindow> window;

  explicit Fixture(std::shared_ptr<const home::Routes> routes = nullptr, WindowHooks hooks = {},
                   std::optional<LoopbackConfig> output = std::nullopt) {
    CreatureWindowOptions o;
    o.routes = std::move(routes);
    o.output = std::move(output);
    o.choices = &choices;
    o.log = [this](std::string_view l) { logs.emplace_back(l); };
    window = std::make_unique<CreatureWindow>(port, std::move(o), companion, std::move(hooks));
    window->read_device_seed();
    window->show();
    port.calls.clear();
    port.scripts.clear();
  }
  void hear(std::string_view t) { port.events.page_text(t); }
  bool scripted(std::string_view s) const {
    for (auto& x : port.scripts)
      if (x.find(s) != std::string::npos) return true;
    return false;
  }
  void collapse() {
    companion.set_on(true, true);
    port.calls.clear();
  }
};

TEST(CreatureWindow, ShowsTheCompanionOverTheWholeScreen) {
  FakeWindowPort port;
  FakeChoices choices;
  StillCompanion companion;
  CreatureWindowOptions o;
  o.choices = &choices;
  o.log = [](std::string_view) {};
  CreatureWindow w(port, std::move(o), companion);
  w.show();
  EXPECT_EQ(port.calls, (std::vector<std::string>{"page:visible", "styles:companion", "place:0,0,1920x1079", "show",
                                                  "load:brindlow://app/", "present"}));
  EXPECT_TRUE(port.transparent);
  EXPECT_TRUE(companion.on());
  EXPECT_FALSE(companion.collapsed());
  EXPECT_EQ(port.timers.count(2), 1u);
}

TEST(CreatureWindow, DispatcherTable) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    std::string script;  // a script the text causes, or ""
    std::string title;   // the title afterwards ("-": untouched)
    std::string log;     // a log line it writes, or ""
  } cases[] = {
      {"sound", "globalThis.brindlow_sound && globalThis.brindlow_sound(true)", "-", ""},
      {"title:ready", "", "ready", ""},
      {"title:", "", "", ""},
      {"title:a\0b"s, "", "-", ""},
      {"state:active:BRINDLOW_OK", "", "-", "[Brindlow] state=active code=BRINDLOW_OK"},
      {"state:sleeping:BRINDLOW_OK", "", "-", ""},
      {"nursery:waiting:12:48", "", "-", "[Brindlow] nursery=waiting active_min=12 remaining_min=48"},
      {"failed:boom\n", "", "-", "a pagina nao abriu: boom\\x0a"},
      {"resting", "", "-", ""},
      {"residence:ready", "", "-", ""},
      {"ear:open", "", "-", ""},
      {"{\"op\":\"feed\"}", "", "-", ""},
      {"Closed", "", "-", ""},
      {"", "", "-", ""},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.port.title = "-";
    f.hear(c.text);
    f.window->drain();
    EXPECT_FALSE(f.port.destroyed) << c.text;
    if (c.script.empty()) EXPECT_TRUE(f.port.scripts.empty()) << c.text;
    else EXPECT_EQ(f.port.scripts, std::vector<std::string>{c.script}) << c.text;
    EXPECT_EQ(f.port.title, c.title) << c.text;
    if (c.log.empty()) EXPECT_TRUE(f.logs.empty()) << c.text;
    else EXPECT_EQ(f.logs, std::vector<std::string>{c.log}) << c.text;
  }
}

TEST(CreatureWindow, ClosedDestroysOnceAndClosedWithNulIsAnotherText) {
  using namespace std::string_literals;
  Fixture f;
  f.hear("closed\0"s);
  f.window->drain();
  EXPECT_FALSE(f.port.destroyed);
  f.hear("closed");
  f.hear("closed");
  f.window->drain();
  EXPECT_TRUE(f.port.destroyed);
  EXPECT_EQ(f.port.quit_status, 0);
  EXPECT_EQ(std::count(f.port.calls.begin(), f.port.calls.end(), "destroy"), 1);
}

TEST(CreatureWindow, CloseRunsTheFarewellThenTheFallbackDestroysOnce) {
  Fixture f;
  f.port.events.close_requested();
  f.port.events.close_requested();
  EXPECT_EQ(f.port.scripts, std::vector<std::string>{std::string(kCloseScript)});
  ASSERT_EQ(f.port.delayed.size(), 1u);
  EXPECT_EQ(f.port.delayed[0].first, std::chrono::milliseconds(3000));
  f.hear("closed");
  f.port.delayed[0].second();  // the 3 s fallback after the page's answer
  f.window->drain();
  EXPECT_EQ(std::count(f.port.calls.begin(), f.port.calls.end(), "destroy"), 1);
  EXPECT_FALSE(f.window->post(WindowMessage::destroy));
}

TEST(CreatureWindow, ShutdownOrder) {
  std::vector<std::string> order;
  WindowHooks hooks;
  auto mark = [&](std::string n) { return [&order, n] { order.push_back(n); }; };
  hooks.close_eye = mark("eye");
  hooks.close_eggs = mark("eggs");
  hooks.close_stains = mark("stains");
  hooks.shutdown_feeding = mark("feeding");
  hooks.stop_nest = mark("nest");
  hooks.remove_tray = mark("tray");
  Fixture f(nullptr, hooks);
  f.port.calls.clear();
  f.window->post(WindowMessage::destroy);
  f.window->drain();
  EXPECT_EQ(order, (std::vector<std::string>{"eye", "eggs", "stains", "feeding", "nest", "tray"}));
  EXPECT_EQ(f.port.calls, (std::vector<std::string>{"stop_drift", "destroy"}));
  EXPECT_EQ(f.port.timers.count(2), 0u);
}

TEST(CreatureWindow, EngineEndEndsWithStatusOne) {
  Fixture f;
  f.port.events.engine_ended("crashed");
  EXPECT_TRUE(f.port.destroyed);
  EXPECT_EQ(f.port.quit_status, 1);
  EXPECT_EQ(f.logs, std::vector<std::string>{"o motor da pagina parou: crashed"});
}

TEST(CreatureWindow, MicrophoneFollowsSoundAndResidence) {
  Fixture f;
  using K = platform::PermissionKind;
  EXPECT_TRUE(f.port.events.permission(K::microphone));
  for (K k : {K::camera, K::display, K::geolocation, K::notification, K::other}) EXPECT_FALSE(f.port.events.permission(k));
  f.hear("residence:suspended");
  EXPECT_FALSE(f.port.events.permission(K::microphone));
  EXPECT_EQ(f.port.microphone_ends, 1);
  f.port.events.microphone_live();  // a new capture while suspended is ended
  EXPECT_EQ(f.port.microphone_ends, 2);
  f.hear("residence:suspended");
  EXPECT_EQ(f.port.microphone_ends, 2);
  EXPECT_EQ(f.port.microphone_keeps, 0);
  f.hear("residence:active");
  EXPECT_TRUE(f.port.events.permission(K::microphone));
  EXPECT_EQ(f.port.microphone_keeps, 1);  // a capture the page opens now stays
  f.port.events.microphone_live();
  EXPECT_EQ(f.port.microphone_ends, 2);
  f.window->set_sound(false);
  EXPECT_EQ(f.choices.choices["silence"], true);
  EXPECT_FALSE(f.port.events.permission(K::microphone));
  EXPECT_EQ(f.port.microphone_ends, 3);
  EXPECT_TRUE(f.scripted("brindlow_sound(false)"));
  f.hear("residence:active");
  EXPECT_FALSE(f.port.events.permission(K::microphone));
  f.choices.fail_choose = true;
  f.window->set_sound(true);
  EXPECT_TRUE(f.port.events.permission(K::microphone));
  EXPECT_EQ(f.logs, std::vector<std::string>{"a escolha do som nao ficou guardada: disk full"});
}

// A capture body that only waits for its close.
LoopbackConfig idle_capture() {
  LoopbackConfig c;
  c.body = [](std::shared_ptr<LoopbackShared> s, std::function<void()>) {
    while (!s->wait_closed(std::chrono::hours(1))) {
    }
  };
  return c;
}

// The capture opens as the window shows, before the page has loaded; what it
// heard meanwhile reaches the page once the page's document has started.
TEST(CreatureWindow, TheFirstCaptureDeliversOnceThePageHasStarted) {
  std::promise<void> offered;
  LoopbackConfig c;
  c.body = [&offered](std::shared_ptr<LoopbackShared> s, std::function<void()> ready) {
    EXPECT_TRUE(s->packets.offer(OutputPacket{"AAAAAA==", 48000, 1, "windows-output:ab", false}));
    ready();
    offered.set_value();
    while (!s->wait_closed(std::chrono::hours(1))) {
    }
  };
  Fixture f(nullptr, {}, std::move(c));
  ASSERT_TRUE(f.window->output()->capturing());  // opened by showing the window
  offered.get_future().wait();
  f.window->drain();
  EXPECT_FALSE(f.scripted("brindlow_output")) << "sent before the page existed";
  f.port.events.page_started();
  EXPECT_TRUE(f.scripted("brindlow_output('AAAAAA==',48000,1,"));
  EXPECT_TRUE(f.scripted("output:received:1:1"));
}

TEST(CreatureWindowConformance, NothingOpensTheCaptureWhileTheResidenceIsSuspended) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> open;  // what opens a capture when allowed
  } cases[] = {
      {"the page's sound text", [](Fixture& f) { f.hear("sound"); }},
      {"the sound switch", [](Fixture& f) { f.window->set_sound(true); }},
      {"showing the window",
       [](Fixture& f) {
         f.port.events.minimized(true);
         f.port.events.minimized(false);
       }},
  };
  for (const auto& c : cases) {
    Fixture f(nullptr, {}, idle_capture());
    auto* out = f.window->output();
    ASSERT_NE(out, nullptr);
    c.open(f);
    EXPECT_TRUE(out->capturing()) << c.name;
    auto generation = out->output_generation();
    f.hear("residence:suspended");
    EXPECT_FALSE(out->capturing()) << c.name;
    c.open(f);
    EXPECT_FALSE(out->capturing()) << c.name << " while suspended";
    EXPECT_EQ(out->output_generation(), generation) << c.name;
    // Active again, the capture waits for the next opening.
    f.hear("residence:active");
    EXPECT_FALSE(out->capturing()) << c.name;
    c.open(f);
    EXPECT_TRUE(out->capturing()) << c.name << " once active";
    EXPECT_EQ(out->output_generation(), generation + 1) << c.name;
  }
}

TEST(CreatureWindow, SilenceChoiceStartsTheWindowSilent) {
  FakeWindowPort port;
  FakeChoices choices;
  choices.choices["silence"] = true;
  StillCompanion companion;
  CreatureWindowOptions o;
  o.choices = &choices;
  CreatureWindow w(port, std::move(o), companion);
  w.show();
  EXPECT_FALSE(port.events.permission(platform::PermissionKind::microphone));
  port.events.page_text("sound");
  EXPECT_EQ(port.scripts.back(), "globalThis.brindlow_sound && globalThis.brindlow_sound(false)");
}

TEST(CreatureWindow, FullScreenKeysOnlyInWindowMode) {
  Fixture f;
  EXPECT_FALSE(f.port.events.key(WindowKey::f11));  // companion: the page gets it
  EXPECT_FALSE(f.port.fullscreen);
  f.hear("game:open");
  EXPECT_TRUE(f.port.events.key(WindowKey::f11));
  EXPECT_TRUE(f.port.fullscreen);
  EXPECT_TRUE(f.port.events.key(WindowKey::alt_return));
  EXPECT_FALSE(f.port.fullscreen);
  f.port.events.key(WindowKey::f11);
  f.hear("game:close");  // companion mode leaves full screen first
  EXPECT_FALSE(f.port.fullscreen);
  EXPECT_TRUE(f.companion.on());
  EXPECT_TRUE(f.companion.collapsed());
}

TEST(CreatureWindow, WindowModeIsCentredAtSeventyTwoPercentWithAFloor) {
  struct Case {
    platform::PixelRect work;
    std::string place;
  } cases[] = {
      {{0, 0, 1920, 1040}, "place:269,146,1382x748"},
      {{100, 50, 500, 300}, "place:110,40,480x320"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.port.area.work = c.work;
    f.hear("game:open");
    EXPECT_TRUE(f.port.has_call("styles:window"));
    EXPECT_TRUE(f.port.has_call(c.place)) << c.place;
    EXPECT_TRUE(f.port.has_call("frame:dark"));
    EXPECT_FALSE(f.port.transparent);
    EXPECT_TRUE(f.scripted("brindlow_mode('window')"));
  }
}

TEST(CreatureWindow, MinimizingHidesThePageOnce) {
  Fixture f;
  f.port.events.minimized(true);
  f.port.events.minimized(true);
  EXPECT_EQ(std::count(f.port.calls.begin(), f.port.calls.end(), "page:hidden"), 1);
  EXPECT_TRUE(f.window->hidden());
  f.port.scripts.clear();
  f.hear("spatial");
  EXPECT_TRUE(f.port.scripts.empty());  // a hidden page is told nothing
  f.port.mapped = true;
  f.port.events.minimized(false);
  EXPECT_FALSE(f.window->hidden());
  EXPECT_EQ(f.port.calls.back(), "page:visible");
  EXPECT_TRUE(f.scripted("brindlow_spatial"));  // a fresh reference on restore
}

TEST(CreatureWindow, StageWatchPutsOnlyACollapsedCompanionAside) {
  Fixture f;
  f.port.unseen = true;
  f.port.tick(2);  // covering the screen: never aside
  EXPECT_FALSE(f.window->aside());
  f.collapse();
  f.port.tick(2);
  EXPECT_TRUE(f.window->aside());
  EXPECT_EQ(f.port.calls, (std::vector<std::string>{"hide", "stop_drift", "page:hidden"}));
  f.port.calls.clear();
  f.port.tick(2);
  EXPECT_TRUE(f.port.calls.empty());
  f.port.unseen = false;
  f.port.tick(2);
  EXPECT_EQ(f.port.calls, (std::vector<std::string>{"show:quiet", "page:visible", "fit_body", "start_drift"}));
}

// The once-a-second reconciliation wakes the drift only for stains that want
// frames.
TEST(CreatureWindow, OnlyStainsThatWantFramesWakeTheDrift) {
  bool want = false;
  int reconciled = 0;
  WindowHooks hooks;
  hooks.stains_reconcile = [&] {
    ++reconciled;
    return want;
  };
  Fixture f(nullptr, std::move(hooks));
  f.collapse();
  f.port.tick(2);
  EXPECT_EQ(reconciled, 1);
  EXPECT_EQ(f.companion.wakes, 0);
  want = true;
  f.port.tick(2);
  EXPECT_EQ(f.companion.wakes, 1);
}

TEST(CreatureWindow, FaintStopsTheDriftAndActiveRestartsItWhenCollapsed) {
  Fixture f;
  f.collapse();
  f.hear("state:paused:BRINDLOW_OK");
  EXPECT_TRUE(f.window->fainted());
  f.hear("state:failed:BRINDLOW_OK");
  EXPECT_EQ(f.port.calls, std::vector<std::string>{"stop_drift"});
  f.hear("state:active:BRINDLOW_OK");
  EXPECT_EQ(f.port.calls.back(), "start_drift");
  // A suspended residence holds the drift.
  f.hear("residence:suspended");
  f.port.calls.clear();
  f.hear("state:paused:BRINDLOW_OK");
  f.hear("state:active:BRINDLOW_OK");
  EXPECT_EQ(f.port.calls, std::vector<std::string>{"stop_drift"});
}

TEST(CreatureWindow, PanelOpensOnlyBesideACollapsedBody) {
  for (int scale : {1, 2}) {
    Fixture f;
    f.port.scale_factor = scale;
    f.hear("panel:open");  // covering the work area: nothing
    EXPECT_FALSE(f.companion.panel());
    f.collapse();
    f.hear("panel:open");
    EXPECT_TRUE(f.companion.panel());
    EXPECT_EQ(f.companion.side, 251 + 2 * 448 * scale);
    EXPECT_EQ(f.port.calls.back(), "present");
    f.port.calls.clear();
    f.hear("panel:open");
    EXPECT_TRUE(f.port.calls.empty());
    f.hear("panel:close");
    EXPECT_EQ(f.port.calls, std::vector<std::string>{"fit_body"});
  }
}

TEST(CreatureWindow, ClosingThePanelDuringALayingKeepsTheLayingSize) {
  Fixture f;
  f.collapse();
  f.hear("panel:open");
  f.companion.laying = std::chrono::steady_clock::now() + std::chrono::hours(1);
  f.companion.laying_grows = true;
  f.port.calls.clear();
  f.hear("panel:close");
  EXPECT_EQ(f.port.calls, std::vector<std::string>{"grow_for_laying"});
}

TEST(CreatureWindow, SpatialRecordBytes) {
  std::string seed(64, '0');
  EXPECT_EQ(spatial_record(home::sha256_hex(seed), "screen#ABC1234:0000002A", {-1920, 0, 3840, 2158}, 2),
            "{\"anchor\":{\"status\":\"pending\"},\"device_id\":"
            "\"60e05bd1b195af2f94112fa7197a5c88289058840ce7c6df9693756bc6250f55\",\"scene\":{\"height\":2,\"width\":2},"
            "\"schema\":\"quorvel.spatial.v1\",\"screen_id\":"
            "\"4217bd3a86b491e534048c3dcecb5016d6eefe56a79d0ff4f2ea7b32fa166815\",\"t_id\":"
            "\"t_fdce71bddf9bfb93c3ececb54b62b0b4a56b305b977f14251d313791bcf54b63\",\"viewport\":{\"height\":2158,"
            "\"orientation\":0,\"origin_x\":-1920,\"origin_y\":0,\"scale\":2,\"width\":3840}}");
}

TEST(CreatureWindow, SpatialNeedsTheSeedAndRetriesItOffTheWindowThread) {
  FakeWindowPort port;
  FakeChoices choices;
  choices.seed = fail("sealed seed unreadable");
  StillCompanion companion;
  CreatureWindowOptions o;
  o.choices = &choices;
  CreatureWindow w(port, std::move(o), companion);
  w.read_device_seed();
  w.show();
  port.scripts.clear();
  choices.seed = std::string(64, '0');
  port.events.page_text("spatial");
  EXPECT_TRUE(port.scripts.empty());
  // The retry posts its result back; the window then tells the page.
  while (port.scripts.empty()) {
    while (port.wakes == 0) std::this_thread::yield();
    port.wakes = 0;
    w.drain();
  }
  EXPECT_TRUE(port.scripts[0].starts_with("globalThis.brindlow_spatial && globalThis.brindlow_spatial({\"anchor\""));
  EXPECT_NE(port.scripts[0].find("\"width\":1920"), std::string::npos);
}

// --- page requests ---

struct Answer : platform::PageResponder {
  struct Seen {
    std::mutex mu;
    std::vector<std::pair<int, std::string>> answers;
    std::vector<platform::HeaderList> headers;
  };
  std::shared_ptr<Seen> seen;
  explicit Answer(std::shared_ptr<Seen> s) : seen(std::move(s)) {}
  void finish(int status, const platform::HeaderList& h, std::string body) override {
    std::lock_guard<std::mutex> g(seen->mu);
    seen->answers.emplace_back(status, body);
    seen->headers.push_back(h);
  }
};

struct Routed {
  home::testing::TestHome t;
  home::FrontFiles front{{"index.html", "<html>"}};
  home::Host host{*t.home, front};
};

void request(Fixture& f, std::shared_ptr<Answer::Seen> seen, std::string method, std::string path,
             bool unreadable = false) {
  platform::PageRequestHead head{std::move(method), "brindlow://app" + path, {{"x-test", "1"}}};
  f.port.events.page_request(
      std::move(head),
      [unreadable](char*, std::size_t) -> Result<std::size_t> {
        if (unreadable) return fail("stream broke");
        return std::size_t(0);
      },
      std::make_unique<Answer>(seen));
}

void wait_answers(Fixture& f, const std::shared_ptr<Answer::Seen>& seen, std::size_t n) {
  for (;;) {
    {
      std::lock_guard<std::mutex> g(seen->mu);
      if (seen->answers.size() >= n) return;
    }
    std::this_thread::yield();
    f.window->drain();
  }
}

TEST(CreatureWindow, PageRequestsAreServedAndAnsweredOnTheWindowThread) {
  Routed r;
  Fixture f(r.host.window());
  auto seen = std::make_shared<Answer::Seen>();
  request(f, seen, "GET", "/health");
  request(f, seen, "POST", "/memory", true);
  wait_answers(f, seen, 2);
  std::lock_guard<std::mutex> g(seen->mu);
  EXPECT_EQ(seen->answers[0].first, 400);
  EXPECT_EQ(seen->answers[0].second, "unreadable request\n");
  EXPECT_EQ(seen->answers[1].first, 200);
  EXPECT_NE(seen->answers[1].second.find("\"service\":\"quorvel-brindlow\""), std::string::npos);
  EXPECT_EQ(f.logs, std::vector<std::string>{"pedido da janela ilegivel: stream broke"});
}

// Database bodies are read by their jobs in turn, never on the window thread:
// the first body's read holds the gate and the second is not read meanwhile.
TEST(CreatureWindowConformance, DatabaseBodiesAreReadOffTheWindowThreadOneAtATime) {
  Routed r;
  Fixture f(r.host.window());
  auto seen = std::make_shared<Answer::Seen>();
  struct Reads {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> order;  // "<request>:<window|job>"
    bool release = false;
  };
  auto reads = std::make_shared<Reads>();
  const auto window_thread = std::this_thread::get_id();
  struct Case {
    std::string name;
    bool hold, unreadable;
  } cases[] = {{"first", true, false}, {"second", false, false}, {"broken", false, true}};
  for (const auto& c : cases) {
    platform::PageRequestHead head{"PUT", "brindlow://app/database/kept", {}};
    f.port.events.page_request(
        std::move(head),
        [reads, window_thread, c, done = false](char*, std::size_t) mutable -> Result<std::size_t> {
          bool on_window = std::this_thread::get_id() == window_thread;
          std::unique_lock<std::mutex> g(reads->mu);
          if (!done) reads->order.push_back(c.name + (on_window ? ":window" : ":job"));
          done = true;
          reads->cv.notify_all();
          // Held off the window thread only: the old order would never return.
          if (c.hold && !on_window) reads->cv.wait(g, [&] { return reads->release; });
          if (c.unreadable) return fail("stream broke");
          return std::size_t(0);
        },
        std::make_unique<Answer>(seen));
  }
  {
    std::unique_lock<std::mutex> g(reads->mu);
    reads->cv.wait(g, [&] { return !reads->order.empty(); });
    EXPECT_EQ(reads->order, std::vector<std::string>{"first:job"});
    reads->release = true;
    reads->cv.notify_all();
  }
  wait_answers(f, seen, 3);
  EXPECT_EQ(reads->order, (std::vector<std::string>{"first:job", "second:job", "broken:job"}));
  std::lock_guard<std::mutex> g(seen->mu);
  EXPECT_EQ(std::count(seen->answers.begin(), seen->answers.end(), std::pair<int, std::string>{400, "unreadable request\n"}),
            1);
  EXPECT_EQ(f.logs, std::vector<std::string>{"pedido da janela ilegivel: stream broke"});
}

TEST(CreatureWindow, ClosingAnswersRequestsInFlightAndDropsLateReplies) {
  Routed r;
  Fixture f(r.host.window());
  auto seen = std::make_shared<Answer::Seen>();
  // The home's lock holds the ground request in its handler.
  std::unique_lock<std::timed_mutex> held(r.t.home->mutex());
  request(f, seen, "GET", "/ground");
  f.window->post(WindowMessage::destroy);
  f.window->drain();
  {
    std::lock_guard<std::mutex> g(seen->mu);
    ASSERT_EQ(seen->answers.size(), 1u);
    EXPECT_EQ(seen->answers[0], (std::pair<int, std::string>{503, "window closed\n"}));
  }
  request(f, seen, "GET", "/health");  // the queue is closed for good
  held.unlock();
  EXPECT_TRUE(f.window->wait_handlers(std::chrono::seconds(30)));
  f.window->drain();
  std::lock_guard<std::mutex> g(seen->mu);
  ASSERT_EQ(seen->answers.size(), 2u);
  EXPECT_EQ(seen->answers[1], (std::pair<int, std::string>{503, "resource queue unavailable\n"}));
}

}  // namespace
}  // namespace quorvel::shell
