/*
 * Joins the stain layer to the creature window: its sounds go to the effect mixer, its questions
 * about the body and view are answered from the companion and the window port, and its page texts
 * run as scripts. `hook` installs callbacks that look the layer up at call time, so they work
 * before `open` has made one. `open` then builds overlays, ports and layer in that order, each
 * needing the one before. All of it lives in one `Parts` object that the callbacks point to.
 */
#include "creature/shell/window_stains.hpp"

#include <algorithm>
#include <utility>

#include "common/core/clock.hpp"
#include "creature/desk/stain_desktop.hpp"
#include "creature/desk/stain_home.hpp"
#include "creature/home/home.hpp"
#include "creature/home/log.hpp"
#include "creature/shell/companion.hpp"
#include "creature/shell/creature_window.hpp"

namespace quorvel::shell {

void MixerStainSound::effect(std::string_view name, std::uint32_t seed, double intensity, double pan) {
  // Output is woken only for a voice the mixer took; an unknown effect name leaves it alone.
  if (mixer_.play(desk::effect_voice(name, seed, intensity, pan)) && wake_) wake_();
}

bool MixerStainSound::start_vacuum(std::uint32_t seed) {
  stop_vacuum();
  // Setting the low bit keeps the seed odd and so nonzero: 8 becomes 9, 0 becomes 1.
  auto v = std::make_shared<desk::VacuumVoice>(seed | 1u);
  // Noted before the strong reference moves into the mixer. If the mixer refuses the voice, it
  // dies there and `vacuum_playing` reports false.
  vacuum_ = v;
  if (!mixer_.play(std::move(v))) return false;
  if (wake_) wake_();
  return true;
}

void MixerStainSound::drive_vacuum(double flow, double progress, double pan) {
  if (auto v = vacuum_.lock()) v->set(flow, progress, pan);
}

void MixerStainSound::stop_vacuum() {
  if (auto v = vacuum_.lock()) v->stop();
  // Forgotten at once, though the mixer may still be fading the voice out; `vacuum_playing` is
  // false from here on.
  vacuum_.reset();
}

namespace {

// Turns position and size into edges: x 10, y 20, 300 by 200 becomes {10, 20, 310, 220}.
desk::WorkArea work_of(const platform::PixelRect& r) { return {r.x, r.y, r.x + r.width, r.y + r.height}; }

class BodyWindow final : public desk::StainWindow {
 public:
  BodyWindow(home::Home& h, platform::WindowPort& view, DriftCompanion& companion, std::function<bool()> residence)
      : owner_(h), view_(view), companion_(companion), residence_(std::move(residence)) {}
  // Null until `WindowStains::open` sets it; until then `sound_on` answers false.
  CreatureWindow* window = nullptr;

  bool sound_on() override { return window && window->allow_sound(); }
  std::optional<bool> residence_active() override {
    // No callback means the answer is unknown, which is kept apart from a plain false.
    if (!residence_) return std::nullopt;
    return residence_();
  }
  Result<std::string> stain_owner() override { return owner_.read(); }
  std::optional<desk::StainView> view() override {
    auto c = view_.client_area();
    if (!c || c->rect.width <= 0 || c->rect.height <= 0) return std::nullopt;
    const int scale = std::max(1, static_cast<int>(c->scale));
    return desk::StainView{c->rect.x, c->rect.y, c->rect.width, c->rect.height, static_cast<std::uint32_t>(96 * scale)};
  }
  desk::StainBody body() override {
    desk::StainBody b;
    b.box = companion_.box();
    b.left = companion_.position().x;
    const auto& w = companion_.work();
    // The companion's work area wins; the view's is asked for only while the companion's is empty.
    if (w.width > 0 && w.height > 0) b.work = work_of(w);
    else if (auto a = view_.work_area()) b.work = work_of(a->work);
    return b;
  }
  void tell(std::string_view json) override { view_.run_script(desk::tell_stains_script(json)); }

 private:
  desk::HomeStainOwner owner_;
  platform::WindowPort& view_;
  DriftCompanion& companion_;
  std::function<bool()> residence_;
};

}  // namespace

// Member order matters: the layer is declared last and so destroyed first, while the ports,
// overlays and store it was opened on still exist.
struct WindowStains::Parts {
  explicit Parts(WindowStainsSetup s)
      : setup(s),
        store(s.home),
        sound(s.mixer, s.wake_output),
        window(s.home, s.view, s.companion, s.residence) {}
  WindowStainsSetup setup;
  desk::HomeStainStore store;
  MixerStainSound sound;
  BodyWindow window;
  desk::GdkMonitors monitors;
  desk::GdkPointer pointer;
  desk::GlxRenderer renderer;
  std::unique_ptr<desk::X11Overlays> overlays;
  std::unique_ptr<desk::StainPorts> ports;
  std::unique_ptr<desk::StainLayer> layer;

  // Reached from the `close_stains` hook and again from the destructor, with or without a layer.
  // The layer closes before the overlays let go of it.
  void close() {
    if (layer) layer->close();
    if (overlays) overlays->attach(nullptr);
  }
};

WindowStains::WindowStains(WindowStainsSetup setup) : p_(std::make_unique<Parts>(setup)) {}

WindowStains::~WindowStains() {
  if (p_) p_->close();
}

void WindowStains::hook(WindowHooks& hooks, desk::ListenerRoutes& routes) {
  // The callbacks keep this raw pointer, so neither the hooks, the routes nor the companion may
  // call them once this object is gone.
  Parts* p = p_.get();
  // Without a layer the router still takes stain texts (they go nowhere else).
  routes.stains = [p](const Json& message) { return desk::hear_stains(p->layer.get(), message); };
  hooks.stains_reconcile = [p] {
    if (!p->layer) return false;
    p->layer->reconcile();
    return !p->layer->field().all().empty() || p->layer->falls() > 0;
  };
  hooks.hide_stains = [p] {
    if (p->layer) p->layer->hide();
  };
  hooks.close_stains = [p] { p->close(); };
  p->setup.companion.stains_frame = [p](CompanionTime) {
    if (p->layer) p->layer->frame();
  };
  // Still: no stain, nothing falling or being cleaned, and no frame drawn
  // since the last look.
  p->setup.companion.stains_idle = [p, drawn = std::uint64_t(0), seen = ~std::uint64_t(0), none = false]() mutable {
    if (!p->layer) return true;
    auto& field = p->layer->field();
    // The stain list is looked at again only when the revision moved; `seen` starts at the largest
    // value so that the first call normally looks.
    if (field.revision() != seen) {
      seen = field.revision();
      none = field.all().empty();
    }
    // Keeps the new frame count and returns the old one: going from 5 to 7 is not idle, and 7
    // again on the next look is.
    auto frames = std::exchange(drawn, p->layer->frames());
    return none && frames == drawn && p->layer->falls() == 0 && !p->layer->vacuum();
  };
}

void WindowStains::open(CreatureWindow& window) {
  Parts* p = p_.get();
  p->window.window = &window;
  // Without a seed the host stays empty: drops are refused, stored stains
  // still drawn and probes answered.
  auto seed = p->setup.home.device_seed();
  p->overlays = std::make_unique<desk::X11Overlays>(p->setup.view.native_window());
  p->ports = std::make_unique<desk::StainPorts>(desk::StainPorts{
      p->monitors, *p->overlays, p->renderer, p->pointer, p->sound, p->window, system_clock(),
      [](std::string_view line) { home::log_line(line); }});
  p->layer = desk::StainLayer::open(&p->store, *p->ports, seed.ok() ? *seed : std::string());
  p->overlays->attach(p->layer.get());
}

}  // namespace quorvel::shell
