// quorvel-brindlow-client: reads its switches, opens the creature's home and
// log, and runs headless (the page on a loopback door) until interrupted.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/core/stop_signals.hpp"
#include "creature/home/fsio.hpp"
#include "creature/home/home.hpp"
#include "creature/home/host.hpp"
#include "creature/home/log.hpp"
#include "creature/home/pipe_client.hpp"
#include "creature/home/vault.hpp"
#include "creature/desk/effect_output.hpp"
#include "creature/desk/eye.hpp"
#include "creature/desk/listener.hpp"
#include "creature/desk/mouth.hpp"
#include "creature/mind/generated/engine_identity.hpp"
#include "creature/shell/args.hpp"
#include "creature/shell/creature_window.hpp"
#include "creature/shell/dead_space_timer.hpp"
#include "creature/shell/processor_paint.hpp"
#include "creature/shell/web_heaps.hpp"
#include "creature/shell/door.hpp"
#include "creature/shell/eggs.hpp"
#include "creature/shell/front.hpp"
#include "creature/shell/instance.hpp"
#include "creature/shell/member_window.hpp"
#include "creature/shell/own_sound.hpp"
#include "creature/shell/tray.hpp"
#include "creature/shell/window_icon.hpp"
#include "creature/shell/window_nest.hpp"
#include "creature/shell/window_stains.hpp"
#include "platform/creaturewindow/window_port.hpp"
#include "platform/ocr/reader.hpp"
#include "platform/screen/camera.hpp"
#include "platform/screen/idle.hpp"
#include "platform/webshell/webshell.hpp"

namespace {

using namespace quorvel;

void write_stderr(const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(STDERR_FILENO, s.data() + done, s.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// No box can be shown without a window system: the log and stderr carry it.
int fail_to_start(const Error& e) {
  home::log_line("o Brindlow nao abriu: " + e.text);
  return 1;
}

int run_headless(home::Host& host, home::Home& h) {
  auto door = shell::Door::open(host);
  if (!door.ok()) return fail_to_start(door.error());
  auto& d = **door;
  home::log_split("Brindlow pronto em " + d.page(""), "Brindlow pronto em http://" + d.address() + "/");
  wait_stop_signal();
  bool ended = d.close(std::chrono::seconds(3));
  // A write of the home that is under way is let finish.
  bool had = h.mutex().try_lock_for(std::chrono::seconds(15));
  if (!had) home::log_line("a casa ainda escrevia ao fechar");
  if (!ended) {
    // Connection threads still hold the host: end here, the home is quiet.
    std::_Exit(0);
  }
  if (had) h.mutex().unlock();
  return 0;
}

// A second copy's knock raises the window once it exists.
std::mutex raise_mu;
std::weak_ptr<shell::CreatureWindow> raise_target;

void raise_window() {
  std::lock_guard<std::mutex> g(raise_mu);
  if (auto w = raise_target.lock()) w->post(shell::WindowMessage::raise);
}

#ifdef QUORVEL_TEST_BUILD
// Test builds: QUORVEL_TEST_ENTRY names a fixture page ("folder/page.html?query");
// the files of its folder are served under /test/ and the page opens instead
// of the creature.
std::string test_entry(home::FrontFiles& front) {
  const char* e = std::getenv("QUORVEL_TEST_ENTRY");
  if (!e || !*e) return "/";
  std::string spec(e), query;
  if (auto q = spec.find('?'); q != std::string::npos) {
    query = spec.substr(q);
    spec.resize(q);
  }
  std::filesystem::path page(spec);
  std::error_code ec;
  for (const auto& f : std::filesystem::directory_iterator(page.parent_path(), ec)) {
    if (!f.is_regular_file()) continue;
    std::ifstream in(f.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    front["test/" + f.path().filename().string()] = ss.str();
  }
  return "/test/" + page.filename().string() + query;
}

// Test builds: QUORVEL_TEST_EDITION names a world edition file served in place
// of the carried one, for tests whose world has rules of its own.
Result<void> test_edition(home::FrontFiles& front) {
  const char* e = std::getenv("QUORVEL_TEST_EDITION");
  if (!e || !*e) return {};
  std::ifstream in(e, std::ios::binary);
  if (!in.is_open()) return Error(std::string("cannot read the test edition ") + e);
  std::stringstream ss;
  ss << in.rdbuf();
  front["simulation/edition.json"] = ss.str();
  return {};
}
#endif

int run_window(home::Host& host, home::Home& h, home::FrontFiles& front, int& argc,
               char**& argv) {
#ifndef QUORVEL_TEST_BUILD
  // An inherited inspector server would expose the page that holds the seed.
  ::unsetenv("WEBKIT_INSPECTOR_SERVER");
  ::unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
#endif
  // Before the display opens, while no other thread may read the environment
  // (setenv is not safe beside getenv); the web processes take it as they start.
  const bool gl_on_processor = shell::gl_on_processor([](const char* name) { return std::getenv(name); });
  shell::settle_processor_gl(gl_on_processor);
  shell::settle_web_heaps();
  if (!platform::open_creature_display(&argc, &argv)) return fail_to_start(Error("cannot open the display"));
  shell::DelayedAction dead_space(std::chrono::seconds(120), [&h] { shell::release_dead_space_logged(h); });
  platform::CreatureWindowConfig cfg;
  cfg.data_dir = h.webview_dir();
  cfg.icon_png = std::string(shell::window_icon_png());
  auto port = platform::make_creature_window(cfg);
  if (!port.ok()) {
    home::log_line("a janela nao foi criada: " + port.error().text);
    return 1;
  }
  shell::HomeChoices choices(h);
  shell::DriftCompanion companion(**port);
  // Eggs, the tray and their notices hang on the window and end before it.
  auto egg_windows = (*port)->egg_windows();
  std::unique_ptr<shell::EggShelf> shelf;
  // The icon file lives in the home, not in a temporary folder that a killed
  // client would leave behind at every start.
  auto tray_icon = platform::make_tray_icon(cfg.icon_png, home::join_path(h.local(), "icons"));
  std::unique_ptr<shell::Tray> tray;
  shell::WindowHooks hooks;
  hooks.eggs_text = [&shelf](std::string_view t) { return shelf && shelf->hear(t); };
  hooks.hide_eggs = [&shelf] {
    if (shelf) shelf->hide_eggs();
  };
  hooks.close_eggs = [&shelf] {
    if (shelf) shelf->close_all();
  };
  hooks.remove_tray = [&tray, &tray_icon] {
    tray.reset();
    tray_icon.reset();
  };
  shell::CreatureWindowOptions o;
  o.routes = host.window();
  o.choices = &choices;
  o.residence = [&host] { return host.residence_active(); };
#ifdef QUORVEL_TEST_BUILD
  o.entry = test_entry(front);
#else
  (void)front;
#endif
  o.entry = shell::entry_for_card(o.entry, gl_on_processor);
  shell::LoopbackConfig loop;
  loop.marker = shell::own_sound_marker();
  o.output = loop;
  // Feeding: the folders never eaten from are resolved once, here.
  auto sources = platform::process_root_sources();
  if (auto root = home::local_storage(); root.ok()) sources.storage_root = *root;
  auto roots = std::make_shared<const platform::ProtectedRoots>(platform::protected_roots(sources));
  platform::WindowPort& view = **port;
#ifdef QUORVEL_TEST_BUILD
  // Window tests feed without a runtime to vouch for the residence.
  const char* forced = std::getenv("QUORVEL_TEST_RESIDENCE");
  bool resident_for_tests = forced && std::string_view(forced) == "active";
#else
  bool resident_for_tests = false;
#endif
  auto residing = [&host, resident_for_tests] { return resident_for_tests || host.residence_active(); };
  desk::Mouth mouth({.residence = residing,
                     .run_script = [&view](const std::string& s) { view.run_script(s); },
                     .open = desk::held_file_opener(roots)});
  desk::ListenerRoutes routes{.feeding = [&mouth](std::string_view t) { mouth.hear(t); }};
  hooks.listener = [&routes](std::string_view t) { desk::route_page_message(routes, t); };
  shell::WindowNest nest({shell::home_nest_store(h), &choices, residing,
                          [&view](const std::string& s) { view.run_script(s); }, shell::ui_portuguese()});
  nest.hook(hooks, routes);
  hooks.dropped = [&mouth](std::vector<desk::DroppedItem> items) { mouth.record_drop(std::move(items)); };
  hooks.feeding_tick = [&mouth] { mouth.tick(); };
  hooks.shutdown_feeding = [&mouth] { mouth.shutdown(); };
  // Effect sounds: the stains play voices into this mixer; the sound switch mutes it.
  desk::VoiceMixer effects;
  effects.mute(choices.chosen("silence"));
  desk::EffectOutput effect_output(effects);
  hooks.mute_effects = [&effects](bool on) { effects.mute(on); };
  shell::WindowStains stains({h, view, companion, effects, [&effect_output] { effect_output.wake(); },
                              residing});
  stains.hook(hooks, routes);
  // Absorbing the screen: numbers only reach the page.
  shell::CreatureWindow* win = nullptr;
  desk::AbsorbingHost eye_host;
  eye_host.chosen = [&choices](std::string_view c) { return choices.chosen(c); };
  eye_host.choose = [&choices](std::string_view c, bool on) { return choices.choose(c, on); };
  eye_host.run_script = [&view](const std::string& s) { view.run_script(s); };
  eye_host.start_timer = [&view](std::function<void()> tick) {
    view.start_timer(3, std::chrono::milliseconds(1000), std::move(tick));
  };
  eye_host.stop_timer = [&view] { view.stop_timer(3); };
  eye_host.hidden = [&win] { return win && win->hidden(); };
  eye_host.spread = [&companion] { return companion.on() && !companion.collapsed(); };
  eye_host.where = [&view]() -> std::optional<desk::Glance> {
    auto m = view.monitor();
    auto c = view.client_area();
    if (!m || !c) return std::nullopt;
    const auto& g = m->geometry;
    const auto& r = c->rect;
    return desk::Glance{{g.x, g.y, g.x + g.width, g.y + g.height},
                        {r.x, r.y, r.x + r.width, r.y + r.height},
                        std::max(1, static_cast<int>(c->scale))};
  };
  eye_host.idle_for = [] { return platform::idle_for(); };
  eye_host.post_seen = [&win] {
    if (win) win->post(shell::WindowMessage::seen);
  };
  eye_host.make_eye = [](std::function<void()> seen) {
    return std::make_unique<desk::EyeThread>(
        [] {
          // Made on the eye thread, which alone uses them.
          struct Tools {
            std::unique_ptr<platform::Camera> camera;
            std::unique_ptr<platform::Reader> reader;
          };
          auto t = std::make_shared<Tools>();
          if (auto c = platform::Camera::open(); c.ok()) t->camera = std::move(*c);
          if (auto r = platform::Reader::open(); r.ok()) t->reader = std::move(*r);
          else if (r.error().text != platform::kNoOcrLanguages) home::log_line("sem leitor de palavras: " + r.error().text);
          desk::EyeTools tools;
          tools.can_read = t->reader != nullptr;
          tools.capture = [t](const desk::Glance& g) -> Result<desk::Capture> {
            if (!t->camera) return fail("no screen connection");
            auto s = t->camera->capture(g.area.left, g.area.top, g.area.right - g.area.left, g.area.bottom - g.area.top);
            if (!s.ok()) return s.error();
            return desk::Capture{s->pixels, s->width, s->height, s->stride, {}};
          };
          tools.read = [t](const desk::Capture& c, int scale) -> Result<std::vector<desk::Word>> {
            auto grey = desk::grey_of(c, scale, t->reader->limit());
            auto words = t->reader->recognize(grey.bytes.data(), grey.width, grey.height);
            if (!words.ok()) return words.error();
            std::vector<desk::Word> out;
            for (auto& w : *words) out.push_back({std::move(w.text), w.x * grey.scale, w.y * grey.scale});
            return out;
          };
          return tools;
        },
        std::move(seen), [](std::string_view l) { home::log_line(l); });
  };
  eye_host.log = [](std::string_view l) { home::log_line(l); };
  desk::Absorbing absorbing(std::move(eye_host));
  hooks.seen = [&absorbing](std::uint64_t) { absorbing.deliver_seen(); };
  hooks.close_eye = [&absorbing] { absorbing.close_eye(); };
  auto window = std::make_shared<shell::CreatureWindow>(**port, std::move(o), companion, std::move(hooks));
  companion.attach(*window);
  nest.attach(*window);
  shell::CreatureWindow* cw = window.get();
  if (tray_icon) {
    shell::TrayActions act;
    act.close = [cw] { cw->close(); };
    act.set_absorbing = [&absorbing](bool on) { absorbing.set_absorbing(on); };
    act.set_sound = [cw](bool on) { cw->set_sound(on); };
    act.nest = nest.tray_choice();
    tray = std::make_unique<shell::Tray>(*tray_icon, std::move(act), nest.tray_items());
    nest.set_tray(tray.get());
    tray->refresh(choices.chosen("absorb"), !choices.chosen("silence"));
  }
  if (egg_windows) {
    shell::EggShelfHooks eh;
    eh.run_script = [cw](const std::string& s) { cw->run_script(s); };
    eh.balloon = [&tray](std::string_view t) {
      if (tray) tray->tell_balloon(t);
    };
    eh.ready = [cw] { return cw->ready(); };
    shelf = std::make_unique<shell::EggShelf>(*egg_windows, companion, std::move(eh));
    companion.eggs_frame = [&shelf](shell::CompanionTime t) {
      if (shelf) shelf->frame(t);
    };
    companion.eggs_idle = [&shelf] { return !shelf || shelf->eggs().empty(); };
  }
  window->read_device_seed();
  {
    std::lock_guard<std::mutex> g(raise_mu);
    raise_target = window;
  }
  // A stop signal closes the window as its close button does.
  std::thread([weak = std::weak_ptr<shell::CreatureWindow>(window)] {
    wait_stop_signal();
    if (auto w = weak.lock()) w->post(shell::WindowMessage::close);
  }).detach();
  win = window.get();
  window->show();
  stains.open(*window);
  absorbing.start();
  int status = (*port)->run();
  // Handlers still writing are let finish, then the home is quiet.
  bool idle = window->wait_handlers(std::chrono::seconds(15));
  bool had = h.mutex().try_lock_for(std::chrono::seconds(15));
  if (!idle || !had || window->seed_retry_running()) {
    home::log_line("a casa ainda escrevia ao fechar");
    std::_Exit(status);
  }
  h.mutex().unlock();
  {
    std::lock_guard<std::mutex> g(raise_mu);
    raise_target.reset();
  }
  window.reset();
  port->reset();
  return status;
}

int run(int argc, char** argv) {
  // Caught before any thread starts.
  catch_stop_signals();
  signal(SIGPIPE, SIG_IGN);

  std::string program = "quorvel-brindlow-client";
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = shell::parse_switches(args);
  if (parsed.outcome == shell::ParsedArgs::Outcome::help) {
    write_stderr(shell::usage_text(program));
    return 0;
  }
  if (parsed.outcome == shell::ParsedArgs::Outcome::bad) {
    write_stderr(parsed.error + "\n" + shell::usage_text(program));
    return 2;
  }
  const auto& sw = parsed.switches;
  bool headless = shell::headless_selected(sw, std::getenv("CI"), std::getenv("HEADLESS"));

  auto where = home::home_folders();
  if (!where.ok()) return fail_to_start(where.error());
  // The window mode asks a running window to come forward before it touches
  // the home; every mode then needs the home to itself.
  shell::InstanceClaim claim;
  claim.release = [] {};
  if (!headless && !sw.member) {
    if (auto mk = home::make_private_dirs(where->local); !mk) return fail_to_start(mk.error());
    claim = shell::claim_instance(where->local, raise_window);
    if (claim.other_running) return 0;
  }
  struct Releaser {
    std::function<void()>& f;
    ~Releaser() { f(); }
  } releaser{claim.release};

  auto protector = home::platform_key_protector();
  auto tpm = home::no_tpm();
  home::Vault vault(*protector, *tpm);
  auto opened = home::Home::open(vault);
  if (!opened.ok()) {
    if (opened.error().text.starts_with(home::kHomeHeld)) {
      // One line appended to the holder's log: the failure belongs there too.
      auto close_log = home::join_log(home::join_path(where->local, "brindlow.log"));
      int rc = fail_to_start(opened.error());
      close_log();
      return rc;
    }
    return fail_to_start(opened.error());
  }
  auto& h = **opened;
  auto close_log = home::start_log(h.log_path());
  struct Closer {
    std::function<void()>& f;
    ~Closer() { f(); }
  } closer{close_log};

  if (sw.member) {
    if (!platform::init_display(&argc, &argv)) return fail_to_start(Error("no display"));
    auto member_page = shell::mount_front(shell::embedded_front(), "front/member");
    if (!member_page.ok()) return fail_to_start(member_page.error());
    nest::MemberStore store{[&h] { return h.member_key(); }, [&h] { return h.member_nest(); },
                            [&h](std::string_view pin) { return h.keep_member_nest(pin); }};
    auto ran = shell::run_member(std::move(store), *member_page, h.member_webview_dir(),
                                 nest::member_computer_name(), sw.nest, true);
    return ran.ok() ? 0 : fail_to_start(ran.error());
  }

  auto front = shell::mount_front(shell::embedded_front(), "front");
  if (!front.ok()) return fail_to_start(Error("cannot mount embedded front: " + front.error().text));
  home::FrontFiles& files = *front;
#ifdef QUORVEL_TEST_BUILD
  if (auto edition = test_edition(files); !edition.ok()) return fail_to_start(edition.error());
#endif
  home::Host host(h, files);
  // Generated in the same run as the carried vendor/quorvel.js and its lineage.
  host.set_engine(home::EngineIdentity{std::string(engine::built::kCode), std::string(engine::built::kIdentifier),
                                       std::string(engine::built::kKey)});
  // World requests reach the runtime over its per-user pipe.
  host.set_residence_transport(home::make_residence_transport());
  if (headless) return run_headless(host, h);
  return run_window(host, h, files, argc, argv);
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread, GTK, WebKit or GStreamer: every sound client of this
  // process tree then carries the own-sound marker. (The log is not open yet:
  // the line reaches stderr.)
  std::string note = quorvel::shell::install_own_sound_marker();
  if (!note.empty()) quorvel::home::log_line(note);
  return run(argc, argv);
}
