/*
 * Turns stored stains into one transparent-to-clicks-or-not overlay per monitor, and lets the
 * pointer suck them away. A drop message is checked, stored in the field and animated as a fall;
 * reconcile then opens or closes overlays to match the stains, falls and finishes that need them.
 * Each frame ends landed falls, decides whether anything moves, and draws through draw_overlay,
 * which also advances the suction that press began. Suction lives only in vacuum_ until release or
 * finish writes it to the field. Positions are stored as fractions of a work area and become
 * pixels only when shapes are built.
 */
#include "creature/desk/stain_layer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <cstdio>

#include "common/core/encoding.hpp"
#include "common/crypto/crypto.hpp"

namespace quorvel::desk {
namespace {

using std::chrono::duration;
using Seconds = duration<double>;
// draw_overlay divides a finish's age by the same 480 ms, so the two must change together.
constexpr auto kFinishLife = std::chrono::milliseconds(480);

// Only the first %v is replaced, and the detail goes in as plain text, so percent signs inside it
// are harmless.
std::string with_error(const char* format, std::string_view detail) {
  std::string s(format);
  auto at = s.find("%v");
  if (at != std::string::npos) s.replace(at, 2, detail);
  return s;
}

// The remainder is taken before the cast, since a float can't hold every 32-bit integer. The
// result is in [0, 1): seed 20000 leaves 54 and gives about 0.0054.
float seed_fraction(std::uint32_t seed) { return static_cast<float>(seed % 9973) / 9973.0f; }

// Maps the left edge to -0.8, the middle to 0 and the right edge to 0.8. A width of zero or less
// gives the centre.
double pan_of(double x, std::int64_t width) {
  return width > 0 ? x / static_cast<double>(width) * 1.6 - 0.8 : 0;
}

}  // namespace

// A hash gives 64 hex characters whatever the length of the identity.
std::string stain_monitor_id(std::string_view screen_identity) {
  return hex_encode(crypto::sha256(as_bytes(screen_identity)));
}

// The result is in pixels from the work area's own corner, not the screen's. An uncorroded stain
// has 35% of its full radius and grows to all of it: at corrosion 0.5 the factor is 0.675. The
// shorter side sets the scale, so shape doesn't depend on orientation.
StainShape stain_shape_in(const WorkArea& work, double corrosion, const Stain& s) {
  const double w = static_cast<double>(work.width()), h = static_cast<double>(work.height());
  return {s.id, s.place.x * w, s.place.y * h, (0.35 + 0.65 * corrosion) * stain_radius(s) * std::min(w, h)};
}

// Searches from the end, so where stains overlap the later one wins. The reach of 1.1 radii equals
// the input discs made in draw_overlay; a stain of zero radius can't be hit.
std::optional<std::size_t> stain_under(const std::vector<StainShape>& shapes, double x, double y) {
  for (std::size_t i = shapes.size(); i-- > 0;) {
    const auto& s = shapes[i];
    if (s.radius > 0 && std::hypot(x - s.x, y - s.y) <= 1.1 * s.radius) return i;
  }
  return std::nullopt;
}

// Adds the suction since the last step and returns true once the stored and new parts reach 1.
// Strength eases in over 1.1 s (at 0.55 s it is 0.5) and falls to 12% when the pointer has left
// the stain. At full flow a whole stain of mass 0.5 takes 1 * (3.2 * 0.5 + 1.6) = 3.2 s.
bool StainVacuum::step(Time now, bool held) {
  double dt = Seconds(now - last).count();
  last = now;
  // A clock step back or a gap over a quarter second counts as no time, so a stall doesn't clean a
  // stain in one jump.
  if (dt < 0 || dt > 0.25) dt = 0;
  const double ramp = std::min(1.0, Seconds(now - started).count() / 1.1);
  const double eased = ramp * ramp * (3 - 2 * ramp);
  const double target = held ? eased : 0.12 * eased;
  // The cap at 1 keeps a long step from overshooting the target; at 60 frames a second the flow
  // closes about 15% of the gap each time.
  flow += (target - flow) * std::min(1.0, 9 * dt);
  taken += dt * flow / (3.2 * mass + 1.6);
  return base + taken >= 1;
}

StainLayer::StainLayer(std::unique_ptr<StainField> field, const StainPorts& ports)
    : field_(std::move(field)), ports_(ports) {}

StainLayer::~StainLayer() { close(); }

// Returns null when there is no store or the field won't open; hear_stains accepts a null layer.
// The field's clock is captured by reference and must outlive it.
std::unique_ptr<StainLayer> StainLayer::open(StainStore* store, const StainPorts& ports,
                                             std::string_view device_seed) {
  if (!store) return nullptr;
  auto field = StainField::open(*store, [&clock = ports.clock] { return clock.now_ms(); });
  if (!field.ok()) {
    if (ports.log) ports.log(with_error("os residuos nao abriram e ficam parados: %v", field.error().text));
    return nullptr;
  }
  std::unique_ptr<StainLayer> layer(new StainLayer(std::move(*field), ports));
  layer->born_ = layer->mono();
  auto owner = ports.window.stain_owner();
  // An owner that can't be read becomes empty, and drop asks again before it needs one.
  layer->owner_ = owner.ok() ? *owner : std::string();
  layer->host_ = stain_host(device_seed);
  ports.sound.set_muted(!ports.window.sound_on());
  layer->reconcile();
  return layer;
}

void StainLayer::send(const std::string& json) {
  if (!json.empty()) ports_.window.tell(json);
}

void StainLayer::tell_state() { send(stain_state_text(host_, field_->state(owner_))); }

// The result says whether the document was a stain message, not whether it was carried out: a
// closed layer still returns true, and so does a refused drop.
bool StainLayer::hear(const Json& doc) {
  auto m = read_stain_message(doc);
  if (!m) return false;
  if (closed_) return true;
  if (m->op == "act_marker") {
    auto s = ear_.hear(mono(), *m);
    if (s.play && ports_.window.sound_on()) {
      const auto b = ports_.window.body();
      ports_.sound.effect(s.effect, s.seed, s.intensity, stain_pan_of_body(b.work, b.left, b.box));
    }
  } else if (m->op == "stain_drop") {
    const std::string reason = drop(*m);
    (void)reason;
    // The state follows the receipt even after a refusal.
    tell_state();
  } else if (m->op == "stain_probe") {
    send(stain_ready_text(host_));
    tell_state();
  }
  return true;
}

// Returns the reason for the receipt, empty for a plain success. Each way out sends exactly one
// receipt.
std::string StainLayer::drop(const StainMessage& m) {
  const std::string id = m.id.value_or("");
  auto refuse = [&](std::string reason) {
    send(stain_receipt_text(host_, id, false, reason));
    return reason;
  };
  // Must come first: mass and phase are dereferenced below with no test of their own.
  if (auto r = stain_drop_refusal(host_, m); !r.empty()) return refuse(r);
  auto resident = ports_.window.residence_active();
  if (!resident || !*resident) return refuse("residence");
  // Read afresh, so the stain is stored under the present owner and not one remembered from the
  // last reconcile.
  auto owner = ports_.window.stain_owner();
  owner_ = owner.ok() ? *owner : std::string();
  if (owner_.empty()) return refuse("identity");
  auto view = ports_.window.view();
  auto at = view ? stain_view_screen(*view, m.x.value_or(NAN), m.y.value_or(NAN)) : std::nullopt;
  if (!at) return refuse("invalid");
  auto handle = ports_.monitors.monitor_at(*at);
  monitors_ = ports_.monitors.monitors();
  auto mon = std::find_if(monitors_.begin(), monitors_.end(),
                          [&](const StainMonitor& s) { return handle && s.handle == *handle; });
  if (mon == monitors_.end()) return refuse("invalid");
  const StainMonitor monitor = *mon;
  const auto body = ports_.window.body();
  const double mass = *m.mass;
  const std::uint32_t seed = m.seed.value_or(0);
  const auto land = stain_landing(monitor.work, at->x, at->y, body.box, seed, mass);
  const std::int64_t flight_ms = std::chrono::duration_cast<std::chrono::milliseconds>(land.flight).count();
  // The stored time is the landing, not the message: a 600 ms flight puts dropped_at 600 ms ahead.
  // shapes hides the stain until then, while the fall is drawn in its place.
  StainDrop d{id, owner_, mass, seed, *m.phase, monitor.id, land.x, land.y, m.sequence.value_or(0),
              ports_.clock.now_ms() + flight_ms};
  if (d.dropped_at <= 0) d.dropped_at = 1;
  auto a = field_->drop(d);
  // An accepted drop that carries a reason gets a receipt but no new fall.
  if (a.accepted && a.reason.empty()) {
    const auto& w = monitor.work;
    // Both ends of the fall are in screen pixels; draw_overlay subtracts the work area's corner.
    StainFall f{id,
                monitor.id,
                static_cast<double>(at->x),
                static_cast<double>(at->y),
                w.left + land.x * static_cast<double>(w.width()),
                w.top + land.y * static_cast<double>(w.height()),
                stain_pixel_radius(mass, w) * 0.28,
                mono(),
                land.flight,
                mass,
                seed};
    falls_.push_back(std::move(f));
    // The renderer's block has four fall slots, so the oldest fall gives way.
    if (falls_.size() > 4) falls_.erase(falls_.begin());
    dirty_ = true;
    reconcile();
  }
  send(stain_receipt_text(host_, id, a.accepted, a.reason));
  return a.reason;
}

// Falls back to the first primary monitor, then to the first one listed, so stains of an unplugged
// monitor still show somewhere. Null means no monitors at all. The pointer goes stale when
// monitors_ is next assigned.
const StainMonitor* StainLayer::monitor_for(std::string_view id) const {
  const StainMonitor* primary = nullptr;
  for (const auto& m : monitors_) {
    if (m.id == id) return &m;
    if (m.primary && !primary) primary = &m;
  }
  if (primary) return primary;
  return monitors_.empty() ? nullptr : &monitors_.front();
}

// The suction is released while the overlay is still in the map, because release finds the window
// there to end its grab. The surface goes before the window it draws on. The id may refer to the
// map's own key, so it must not be used after the erase.
void StainLayer::drop_overlay(const std::string& id) {
  auto it = overlays_.find(id);
  if (it == overlays_.end()) return;
  if (pressed_ == id) release(true);
  it->second.surface.reset();
  it->second.window.reset();
  overlays_.erase(it);
}

// Brings overlays in line with what has to be drawn, and can be called repeatedly: overlays that
// still fit are kept. An overlay whose work area changed is closed and opened again at the new
// size.
void StainLayer::reconcile() {
  if (failed_ || closed_) return;
  // A failed read keeps the last known owner, so a passing error doesn't report a change.
  if (auto owner = ports_.window.stain_owner(); owner.ok() && *owner != owner_) {
    owner_ = *owner;
    tell_state();
  }
  monitors_ = ports_.monitors.monitors();
  std::map<std::string, StainMonitor> needed;
  auto need = [&](std::string_view id) {
    if (const StainMonitor* m = monitor_for(id)) needed.emplace(m->id, *m);
  };
  for (const auto& s : field_->all()) need(s.place.monitor);
  for (const auto& f : falls_) need(f.monitor);
  for (const auto& f : finishes_) need(f.monitor);
  // Collected first, since drop_overlay erases from the map being walked.
  std::vector<std::string> gone;
  for (const auto& [id, o] : overlays_) {
    auto n = needed.find(id);
    if (n == needed.end() || !(n->second.work == o.monitor.work)) gone.push_back(id);
  }
  for (const auto& id : gone) drop_overlay(id);
  if (needed.empty()) return;
  // Surfaces were made by this device, so they all go before it does. The code below then opens a
  // new one.
  if (gpu_ && gpu_->lost()) {
    while (!overlays_.empty()) drop_overlay(overlays_.begin()->first);
    gpu_.reset();
  }
  // Ends drawing for this layer: reconcile and frame return at once when failed_ is set. Drops are
  // still heard and stored.
  auto give_up = [this](const std::string& error) {
    if (ports_.log) ports_.log(with_error("os residuos ficam sem desenho: %v", error));
    failed_ = true;
    while (!overlays_.empty()) drop_overlay(overlays_.begin()->first);
    gpu_.reset();
  };
  if (!gpu_) {
    auto dev = ports_.renderer.open();
    if (!dev.ok()) return give_up(dev.error().text);
    gpu_ = std::move(*dev);
  }
  for (const auto& [id, m] : needed) {
    if (overlays_.count(id)) continue;
    auto win = ports_.overlays.open(m);
    if (!win.ok()) {
      if (ports_.log) ports_.log(with_error("uma camada de residuos nao abriu: %v", win.error().text));
      continue;
    }
    auto surface = gpu_->surface(**win, static_cast<std::uint32_t>(m.work.width()),
                                 static_cast<std::uint32_t>(m.work.height()));
    if (!surface.ok()) {
      win->reset();  // no half-made window stays
      // A broken device stops all drawing, while any other surface error costs only this monitor,
      // which the next reconcile tries again.
      if (gpu_->broken()) return give_up(surface.error().text);
      if (ports_.log) ports_.log(with_error("uma camada de residuos nao abriu: %v", surface.error().text));
      continue;
    }
    Overlay o;
    o.monitor = m;
    o.window = std::move(*win);
    o.surface = std::move(*surface);
    overlays_.emplace(id, std::move(o));
    dirty_ = true;
  }
  // The creature stays above its stains, whatever was raised meanwhile.
  for (auto& [id, o] : overlays_)
    if (o.visible) o.window->restack();
}

// The optional stains list runs in step with the result, index for index. Its pointers go into
// all, so the caller must keep that vector alive and unchanged while using them.
std::vector<StainShape> StainLayer::shapes(const Overlay& o, std::vector<const Stain*>* stains,
                                           const std::vector<Stain>& all) const {
  std::vector<StainShape> out;
  const auto now = wall_ns();
  for (const auto& s : all) {
    const StainMonitor* m = monitor_for(s.place.monitor);
    if (!m || m->id != o.monitor.id) continue;
    // dropped_at is in milliseconds and now in nanoseconds.
    if (now < s.dropped_at * 1'000'000) continue;
    Stain live = s;
    // The copy shows suction not yet stored, so the radius follows the vacuum without a write to
    // the field every frame.
    if (vacuum_ && vacuum_->id == s.id) live.cleaned = std::min(1.0, vacuum_->base + vacuum_->taken);
    out.push_back(stain_shape_in(o.monitor.work, stain_corroded(s, now), live));
    if (stains) stains->push_back(&s);
  }
  return out;
}

// Draws only when something changed or still moves. Landed falls are handled first, so a landing
// causes the drawing that reveals its stain.
void StainLayer::frame() {
  if (failed_ || closed_ || overlays_.empty()) return;
  const auto now = mono();
  const bool sound = ports_.window.sound_on();
  for (auto it = falls_.begin(); it != falls_.end();) {
    if (now - it->started < it->flight) {
      ++it;
      continue;
    }
    if (sound) {
      const StainMonitor* m = monitor_for(it->monitor);
      const double pan = m ? pan_of(it->to_x - m->work.left, m->work.width()) : 0;
      ports_.sound.effect("splat", it->seed, 0.5 * it->mass + 0.5, pan);
      ports_.sound.effect("sizzle", it->seed ^ 668265261u, 0.6 * it->mass + 0.4, pan);
    }
    // Sent with or without sound.
    send(stain_impact_text(host_, it->id, it->mass));
    dirty_ = true;
    it = falls_.erase(it);
  }
  const auto before = finishes_.size();
  std::erase_if(finishes_, [&](const StainFinish& f) { return now - f.started > kFinishLife; });
  if (finishes_.size() != before) dirty_ = true;
  bool moving = dirty_ || vacuum_ || !falls_.empty() || !finishes_.empty();
  if (!moving) {
    // At rest the stored list is read again only when it changed.
    const auto revision = field_->revision();
    if (rest_revision_ != revision) {
      rest_revision_ = revision;
      // The lowest value makes an empty field count as at rest.
      rest_at_ = std::numeric_limits<std::int64_t>::min();
      for (const auto& s : field_->all()) rest_at_ = std::max(rest_at_, stain_rests_at(s));
    }
    moving = wall_ns() < rest_at_;
  }
  if (!moving) return;
  // Cleared before drawing, because a failed draw or a release inside draw_overlay sets it again
  // to ask for another frame.
  dirty_ = false;
  const ScreenPoint cursor = ports_.cursor.cursor();
  for (auto& [id, o] : overlays_) draw_overlay(o, cursor);
}

// Advances the suction, then builds records, input discs and falls for one monitor and draws them.
// Stains come first, then finishes, so pulled can be taken as the record count just before its
// stain is added.
void StainLayer::draw_overlay(Overlay& o, ScreenPoint cursor) {
  const auto now = mono();
  const auto wall = wall_ns();
  const auto& work = o.monitor.work;
  const double cx = cursor.x - work.left, cy = cursor.y - work.top;
  // This copy must live through the loop, as stains points into it.
  const auto all = field_->all();
  std::vector<const Stain*> stains;
  auto shaped = shapes(o, &stains, all);
  std::vector<GpuStain> records;
  std::vector<StainDisc> discs;
  int pulled = -1;
  float flow = 0;
  for (std::size_t i = 0; i < shaped.size(); ++i) {
    const Stain& s = *stains[i];
    const StainShape& sh = shaped[i];
    double cleaned = s.cleaned;
    // Only the pressed monitor's overlay steps the vacuum, so it advances once a frame however
    // many overlays there are.
    if (vacuum_ && vacuum_->id == s.id && pressed_ == o.monitor.id) {
      // The pointer may stray a little: a stain of radius 40 holds out to 28 + 54 = 82 pixels.
      const bool held = std::hypot(cx - sh.x, cy - sh.y) <= 28 + 1.35 * sh.radius;
      const bool done = vacuum_->step(now, held);
      const double progress = std::min(1.0, vacuum_->base + vacuum_->taken);
      if (ports_.window.sound_on()) {
        // The mixer may have dropped the voice for a newer one: hand it in again.
        if (!ports_.sound.vacuum_playing()) ports_.sound.start_vacuum(s.seed | 1u);
        ports_.sound.drive_vacuum(vacuum_->flow, progress, pan_of(sh.x, work.width()));
      }
      if (done) {
        // finish resets vacuum_, so nothing may read it after this call. A successful finish adds
        // an entry to finishes_, which the loop below draws in this same frame.
        finish(o, sh, s);
        continue;
      }
      cleaned = progress;
      pulled = static_cast<int>(records.size());
      flow = static_cast<float>(vacuum_->flow);
    }
    records.push_back({static_cast<float>(sh.x), static_cast<float>(sh.y), static_cast<float>(sh.radius),
                       seed_fraction(s.seed), phase_value(s.phase), static_cast<float>(1 - stain_corroded(s, wall)),
                       static_cast<float>(cleaned), 0});
    if (sh.radius > 0) discs.push_back({sh.x, sh.y, 1.1 * sh.radius});
  }
  for (const auto& f : finishes_) {
    if (f.monitor != o.monitor.id) continue;
    const double e = std::chrono::duration<double, std::milli>(now - f.started).count() / 480.0;
    // Kept above zero because ordinary stains carry a finish of 0. A finish begun during this call
    // starts after now and would otherwise come out slightly negative.
    records.push_back({static_cast<float>(f.x), static_cast<float>(f.y), static_cast<float>(f.radius), f.seed,
                       f.phase, 0, 0, static_cast<float>(std::max(0.001, std::min(1.0, e)))});
  }
  std::vector<GpuFall> falls;
  for (const auto& f : falls_) {
    const StainMonitor* m = monitor_for(f.monitor);
    if (!m || m->id != o.monitor.id) continue;
    const double flight_s = std::max(Seconds(f.flight).count(), 0.001);
    const double u = std::min(1.0, Seconds(now - f.started).count() / flight_s);
    // Sideways motion is even and the drop speeds up: halfway through the flight it is half across
    // but a quarter of the way down.
    falls.push_back({static_cast<float>(f.from_x + (f.to_x - f.from_x) * u - work.left),
                     static_cast<float>(f.from_y + (f.to_y - f.from_y) * u * u - work.top),
                     static_cast<float>(f.radius), 1});
  }
  // The window's input area is set only when the discs differ from the last ones given.
  if (discs != o.input) {
    o.window->set_input(discs);
    o.input = discs;
  }
  if (!o.visible) {
    o.window->show();
    o.visible = true;
    o.window->restack();
    o.surface->exposed();  // a window mapped again starts empty
  }
  const auto block = gpu_controls(records, pulled, falls, static_cast<float>(work.width()),
                                  static_cast<float>(work.height()), Seconds(now - born_).count(),
                                  static_cast<float>(cx), static_cast<float>(cy), flow);
  const auto t0 = std::chrono::steady_clock::now();
  auto drawn = o.surface->draw(block);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  if (!drawn.ok()) {
    if (ports_.log) ports_.log(with_error("um quadro dos residuos falhou: %v", drawn.error().text));
    dirty_ = true;
    return;
  }
  const double sample = std::round(ms * 1000) / 1000;
  // The first frame sets the average and later ones weigh 5%: 2 ms followed by a 4 ms frame gives
  // 2.1. Failed draws don't count.
  cost_ms_ = frames_ == 0 ? sample : cost_ms_ + 0.05 * (sample - cost_ms_);
  ++frames_;
}

// Stores the final clean before any effect or message, so a stain isn't announced as gone when the
// write failed.
void StainLayer::finish(Overlay& o, const StainShape& shape, const Stain& s) {
  // The whole remainder: cleaned + 1 always reaches 1, where base + (1 - base) may not.
  auto c = field_->clean(s.id, 1.0);
  if (c.error || !c.record) {
    release(true);  // keeps what was sucked, as any release does
    if (ports_.log)
      ports_.log(with_error("a limpeza final nao ficou gravada: %v", c.error ? c.error->text : "nothing removed"));
    return;
  }
  // Without this, release would clean the same stain a second time.
  vacuum_->taken = 0;  // the final clean holds all of it
  release(true);
  // The radius is at least 24 pixels, so the end of a tiny stain can still be seen.
  finishes_.push_back({o.monitor.id, shape.x, shape.y, std::max(shape.radius, 24.0), seed_fraction(s.seed),
                       phase_value(s.phase), mono()});
  if (ports_.window.sound_on()) {
    const double pan = pan_of(shape.x, o.monitor.work.width());
    ports_.sound.effect("slurp", s.seed, 0.4 * s.mass + 0.6, pan);
    ports_.sound.effect("pop", s.seed ^ 1540483477u, 0.9, pan);
  }
  auto resident = ports_.window.residence_active();
  // Someone else's stain can be cleaned too, but only the present owner's is reported.
  if (resident && *resident && !owner_.empty() && s.being == owner_) {
    send(stain_cleaned_text(host_, *c.record));
    tell_state();
  }
}

// Starts suction on the stain under the cursor, one at a time. Nothing is stored yet: base holds
// what was cleaned before and taken starts at 0.
void StainLayer::press(const std::string& monitor_id) {
  if (closed_ || vacuum_) return;
  auto it = overlays_.find(monitor_id);
  if (it == overlays_.end()) return;
  Overlay& o = it->second;
  const ScreenPoint p = ports_.cursor.cursor();
  const auto all = field_->all();
  std::vector<const Stain*> stains;
  auto shaped = shapes(o, &stains, all);
  auto hit = stain_under(shaped, p.x - o.monitor.work.left, p.y - o.monitor.work.top);
  if (!hit) return;
  const Stain& s = *stains[*hit];
  const auto now = mono();
  vacuum_ = StainVacuum{s.id, now, now, s.cleaned, s.mass, 0, 0};
  pressed_ = monitor_id;
  o.window->grab();
  if (ports_.window.sound_on()) ports_.sound.start_vacuum(s.seed | 1u);
  dirty_ = true;
}

// Ends suction and stores what was taken. Does nothing when no suction runs, so callers needn't
// check.
void StainLayer::release(bool release_grab) {
  if (!vacuum_) return;
  const StainVacuum v = *vacuum_;
  // Cleared before the calls below, so a release that arrives during them finds nothing left to do
  // and can't store the amount twice.
  vacuum_.reset();
  ports_.sound.stop_vacuum();
  if (release_grab && !pressed_.empty()) {
    if (auto it = overlays_.find(pressed_); it != overlays_.end()) it->second.window->release_grab();
  }
  pressed_.clear();
  // Only the new part goes to the field: from base 0.3 with 0.2 taken, clean gets 0.2.
  if (v.taken > 0) {
    if (auto c = field_->clean(v.id, v.taken); c.error && ports_.log)
      ports_.log(with_error("a limpeza parcial nao ficou gravada: %v", c.error->text));
  }
  dirty_ = true;
}

// The grab is already gone, so release is told not to end it.
void StainLayer::grab_broken(const std::string& monitor_id) {
  if (!pressed_.empty() && pressed_ == monitor_id) release(false);
}

void StainLayer::exposed(const std::string& monitor_id) {
  auto it = overlays_.find(monitor_id);
  if (it == overlays_.end()) return;
  it->second.surface->exposed();
  dirty_ = true;
}

// Overlays stay open but unmapped. With visible false and dirty_ set, the next frame shows them
// again.
void StainLayer::hide() {
  release(true);
  for (auto& [id, o] : overlays_) {
    if (!o.visible) continue;
    o.window->hide();
    o.visible = false;
  }
  dirty_ = true;
}

// Safe to repeat, as the destructor also calls it. Suction is stored first, then overlays go
// before the device, whose backend name is read while it still exists.
void StainLayer::close() {
  if (closed_) return;
  release(true);
  while (!overlays_.empty()) drop_overlay(overlays_.begin()->first);
  const std::string backend = gpu_ ? gpu_->backend() : "none";
  gpu_.reset();
  ports_.sound.close();
  closed_ = true;
  if (frames_ > 0 && ports_.log) {
    char line[160];
    std::snprintf(line, sizeof line, "residuos: backend=%s quadros=%llu custo_medio_ms=%.3f", backend.c_str(),
                  static_cast<unsigned long long>(frames_), cost_ms_);
    ports_.log(line);
  }
}

// Without a layer a stain message is still recognised, so the answer is the same as with one.
bool hear_stains(StainLayer* layer, const Json& doc) {
  if (!layer) return read_stain_message(doc).has_value();
  return layer->hear(doc);
}

// Text that doesn't decode gives false and never reaches the layer.
bool hear_stain_text(StainLayer* layer, std::string_view text) {
  auto doc = decode_stain_text(text);
  return doc && hear_stains(layer, *doc);
}

}  // namespace quorvel::desk
