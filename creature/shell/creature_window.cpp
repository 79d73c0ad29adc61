#include "creature/shell/creature_window.hpp"

#include <thread>

#include "creature/home/digest.hpp"
#include "creature/home/log.hpp"
#include "creature/shell/page_protocol.hpp"

namespace quorvel::shell {

using platform::PermissionKind;
using platform::WindowForm;
using platform::WindowKey;

CreatureWindow::CreatureWindow(platform::WindowPort& port, CreatureWindowOptions options, Companion& companion,
                               WindowHooks hooks)
    : port_(port), opt_(std::move(options)), companion_(companion), hooks_(std::move(hooks)) {
  pump_->attach([this](WindowMessage m, std::uint64_t w) { handle(m, w); },
                port_.waker([pump = std::weak_ptr<WindowPump>(pump_)] {
                  if (auto p = pump.lock()) p->drain();
                }));
  if (opt_.output) output_ = std::make_unique<WindowOutput>(*this, *opt_.output);
}

CreatureWindow::~CreatureWindow() {
  pump_->end();
  // The capture threads end before the window they post to.
  output_.reset();
  resources_.close();
}

void CreatureWindow::log(std::string_view line) {
  if (opt_.log) opt_.log(line);
  else home::log_line(line);
}

void CreatureWindow::read_device_seed() {
  if (!opt_.choices) return;
  auto seed = opt_.choices->device_seed();
  if (seed.ok() && !seed->empty()) device_id_ = home::sha256_hex(*seed);
}

void CreatureWindow::show() {
  sound_ = !(opt_.choices && opt_.choices->chosen("silence"));
  platform::WindowPortEvents ev;
  ev.page_text = [this](std::string_view t) {
    hear(t);
    if (hooks_.listener) hooks_.listener(t);
  };
  ev.page_request = [this](platform::PageRequestHead head, platform::BodyReader read,
                           std::unique_ptr<platform::PageResponder> responder) {
    answer(std::move(head), std::move(read), std::move(responder));
  };
  ev.configured = [this] {
    // A collapsed companion's moves are reported by its drift.
    if (!(companion_.on() && companion_.collapsed())) tell_spatial();
  };
  ev.minimized = [this](bool m) {
    minimized_ = m;
    settle_visibility();
    tell_spatial();
  };
  ev.close_requested = [this] { close(); };
  ev.activated = [] {};
  ev.key = [this](WindowKey k) { return key(k); };
  ev.permission = [this](PermissionKind k) { return permission(k); };
  ev.microphone_live = [this] { microphone_live(); };
  ev.dropped = hooks_.dropped;
  ev.page_started = [this] {
    if (output_) output_->page_started();
  };
  ev.engine_ended = [this](std::string reason) {
    log("o motor da pagina parou: " + reason);
    exit_status_ = 1;
    shutdown();
  };
  port_.set_events(std::move(ev));
  microphone_allowed_ = allow_sound();
  ready_ = true;
  pump_->set_ready();
  port_.start_timer(2, std::chrono::milliseconds(1000), [this] {
    watch_stage();
    if (hooks_.feeding_tick) hooks_.feeding_tick();
    if (hooks_.nest_tick) hooks_.nest_tick();
    // Stains that the store brought need frames; none leave a rest alone.
    if (!hidden_ && companion_.on() && hooks_.stains_reconcile && hooks_.stains_reconcile()) companion_.wake();
  });
  enter_companion(true);
  port_.load(std::string(platform::kCreatureOrigin) + opt_.entry);
  port_.present();
}

void CreatureWindow::handle(WindowMessage m, std::uint64_t wparam) {
  switch (m) {
    case WindowMessage::destroy:
      shutdown();
      break;
    case WindowMessage::output:
      if (output_) output_->deliver_output();
      break;
    case WindowMessage::reply:
      resources_.complete(wparam);
      break;
    case WindowMessage::seed: {
      std::lock_guard<std::mutex> g(seed_->mu);
      if (seed_->device_id) device_id_ = seed_->device_id;
      break;
    }
    case WindowMessage::seen:
      if (hooks_.seen) hooks_.seen(wparam);
      break;
    case WindowMessage::nest:
      if (hooks_.nest) hooks_.nest(wparam);
      break;
    case WindowMessage::tray:
      if (hooks_.tray) hooks_.tray(wparam);
      break;
    case WindowMessage::drift:
      companion_.drift_tick(wparam);
      if (hooks_.drift) hooks_.drift(wparam);
      break;
    case WindowMessage::raise:
      port_.show(true);
      port_.present();
      break;
    case WindowMessage::close:
      close();
      break;
  }
  if (m == WindowMessage::seed && device_id_) tell_spatial();
}

// --- the page text protocol ---

void CreatureWindow::hear(std::string_view text) {
  // Taken before the companion, whose other texts end a rest of its drift:
  // the capture's acknowledgements come twenty times a second and start nothing.
  if (text.starts_with("output:received:")) {
    if (output_) output_->on_page_text(text);
    return;
  }
  if (companion_.hear(text)) return;
  if (hooks_.eggs_text && hooks_.eggs_text(text)) return;
  if (hear_panel(text)) return;
  if (text == "closed") {
    post(WindowMessage::destroy);
  } else if (text == "resting") {
    rest();
  } else if (text == "sound") {
    tell_sound();
    if (output_) output_->on_page_text(text);
  } else if (text == "spatial") {
    if (!device_id_) retry_seed();
    tell_spatial();
  } else if (text == "residence:suspended") {
    residence_suspended_ = true;
    close_output();
    stop_drift();
    apply_microphone();
  } else if (text == "residence:active") {
    residence_suspended_ = false;
    apply_microphone();
  } else if (text == "game:open") {
    if (companion_.on()) enter_window();
    tell_spatial();
  } else if (text == "game:close") {
    enter_companion(false);
    tell_spatial();
  } else if (text.starts_with("state:")) {
    if (auto s = activity_state(text)) {
      log("[Brindlow] state=" + s->phase + " code=" + s->code);
      faint(s->phase);
    }
  } else if (text.starts_with("nursery:")) {
    if (auto line = nursery_state(text)) log("[Brindlow] " + *line);
  } else if (text.starts_with("failed:")) {
    log("a pagina nao abriu: " + failed_log_text(text.substr(7)));
  } else if (text.starts_with("title:")) {
    auto title = text.substr(6);
    if (title.find('\0') == std::string_view::npos) port_.set_title(title);
  }
}

void CreatureWindow::faint(std::string_view phase) {
  if (phase == "active") {
    if (!fainted_) return;
    fainted_ = false;
    if (companion_.on() && companion_.collapsed()) start_drift();
  } else if (phase == "failed" || phase == "paused") {
    if (fainted_) return;
    fainted_ = true;
    stop_drift();
  }
}

void CreatureWindow::start_drift() {
  if (residence_suspended_ || fainted_) return;
  companion_.start_drift();
}

void CreatureWindow::set_sound(bool on) {
  sound_ = on;
  if (opt_.choices) {
    if (auto r = opt_.choices->choose("silence", !on); !r.ok())
      log("a escolha do som nao ficou guardada: " + r.error().text);
  }
  apply_microphone();
  tell_sound();
  if (hooks_.mute_effects) hooks_.mute_effects(!on);
  if (on) open_output();
  else close_output();
}

void CreatureWindow::tell_sound() { port_.run_script(page_call("brindlow_sound", js_bool(sound_))); }

void CreatureWindow::open_output() {
  if (output_) output_->open_output();
}
void CreatureWindow::close_output() {
  if (output_) output_->close_output();
}

bool CreatureWindow::permission(PermissionKind kind) { return kind == PermissionKind::microphone && allow_sound(); }

// The view keeps its first answer for the document: a permission turning
// false also ends the capture that is live.
void CreatureWindow::apply_microphone() {
  bool now = allow_sound();
  bool was = microphone_allowed_;
  microphone_allowed_ = now;
  if (was && !now) port_.end_microphone();
  if (!was && now) port_.keep_microphone();
}

void CreatureWindow::microphone_live() {
  if (allow_sound() || ending_microphone_) return;
  ending_microphone_ = true;
  port_.end_microphone();
  ending_microphone_ = false;
}

// --- closing ---

void CreatureWindow::close() {
  if (closing_ || destroyed_) return;
  closing_ = true;
  wake();
  port_.run_script(std::string(kCloseScript));
  port_.after(std::chrono::milliseconds(3000), [pump = std::weak_ptr<WindowPump>(pump_)] {
    if (auto p = pump.lock()) p->post(WindowMessage::destroy);
  });
}

void CreatureWindow::shutdown() {
  if (destroyed_) return;
  destroyed_ = true;
  ready_ = false;
  // The queue answers what is in flight while the view still exists.
  resources_.close();
  stop_drift();
  port_.stop_timer(2);
  if (hooks_.close_eye) hooks_.close_eye();
  close_output();
  if (hooks_.close_eggs) hooks_.close_eggs();
  if (hooks_.close_stains) hooks_.close_stains();
  if (hooks_.shutdown_feeding) hooks_.shutdown_feeding();
  if (hooks_.stop_nest) hooks_.stop_nest();
  if (hooks_.remove_tray) hooks_.remove_tray();
  pump_->end();
  port_.destroy();
  port_.quit(exit_status_);
}

// --- keys, full screen and the two forms ---

bool CreatureWindow::key(WindowKey) {
  if (companion_.on()) return false;
  toggle_fullscreen();
  return true;
}

void CreatureWindow::toggle_fullscreen() {
  port_.set_fullscreen(!fullscreen_);
  fullscreen_ = !fullscreen_;
}

void CreatureWindow::set_styles(WindowForm form) { port_.set_styles(form); }

void CreatureWindow::place(const platform::PixelRect& r) { port_.place(r); }

std::optional<platform::MonitorArea> CreatureWindow::work_area() { return port_.work_area(); }

void CreatureWindow::enter_companion(bool whole_screen) {
  if (fullscreen_) toggle_fullscreen();
  companion_.set_panel(false);
  aside_ = false;
  settle_visibility();
  companion_.set_on(true, !whole_screen);
  set_styles(WindowForm::companion);
  port_.see_through(true);
  if (whole_screen) {
    if (auto a = work_area()) {
      auto m = a->monitor;
      place({m.x, m.y, m.width, m.height - 1});
    }
  } else {
    companion_.fit_body();
    start_drift();
  }
  port_.show(true);
  port_.run_script("globalThis.brindlow_mode && globalThis.brindlow_mode('companion')");
}

void CreatureWindow::enter_window() {
  companion_.set_on(false, companion_.collapsed());
  companion_.set_panel(false);
  aside_ = false;
  settle_visibility();
  stop_drift();
  if (hooks_.hide_eggs) hooks_.hide_eggs();
  if (hooks_.hide_stains) hooks_.hide_stains();
  set_styles(WindowForm::window);
  port_.see_through(false);
  paint_frame("#040406", "#f4efe2");
  if (auto a = work_area()) {
    const auto& w = a->work;
    int width = std::max(480, static_cast<int>(0.72 * w.width));
    int height = std::max(320, static_cast<int>(0.72 * w.height));
    place({w.x + (w.width - width) / 2, w.y + (w.height - height) / 2, width, height});
  }
  port_.show(true);
  port_.present();
  port_.run_script("globalThis.brindlow_mode && globalThis.brindlow_mode('window')");
}

namespace {
// "#rrggbb" in either case.
std::optional<std::uint32_t> color_ref(std::string_view t) {
  if (t.size() != 7 || t[0] != '#') return std::nullopt;
  std::uint32_t v = 0;
  for (char c : t.substr(1)) {
    int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<std::uint32_t>(d);
  }
  return v;
}
}  // namespace

// The window manager draws the frame: only the luminance rule is ours.
void CreatureWindow::paint_frame(std::string_view caption, std::string_view text) {
  auto c = color_ref(caption);
  if (!c || !color_ref(text)) return;
  std::uint32_t r = (*c >> 16) & 255, g = (*c >> 8) & 255, b = *c & 255;
  port_.prefer_dark(299 * r + 587 * g + 114 * b < 128000);
}

}  // namespace quorvel::shell
