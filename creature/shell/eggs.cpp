/*
 * Puts eggs on the desktop from the page's texts and animates them until they leave. A show text
 * is parsed, range-checked, decoded to pixels and given a resting place before its window is
 * created and the egg joins the shelf's list. From then on the regular frame call works out where
 * each egg stands, paints what changed, and drops those that have finished fading. A click asks
 * the page through a script, and the page's reply comes back through `hear` to release the egg or
 * start its exit. The list is used without a lock, so all calls belong on one thread.
 */
#include "creature/shell/eggs.hpp"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "common/core/encoding.hpp"
#include "common/core/json.hpp"
#include "common/core/random.hpp"
#include "creature/home/log.hpp"
#include "creature/shell/page_protocol.hpp"
#include "creature/shell/tray.hpp"

namespace quorvel::shell {

using namespace std::chrono_literals;

namespace {
constexpr std::string_view kRefused = "egg refused";
constexpr std::string_view kFrameRefused = "egg frame refused";

double seconds(CompanionClock::duration d) { return std::chrono::duration<double>(d).count(); }
}  // namespace

Result<EggFrame> egg_bitmap(std::string_view text, std::int32_t side) {
  // The length is checked before decoding, so an oversized text costs no decoding work.
  if (text.size() > kMaxEggFrameText || side <= 0) return fail(kFrameRefused);
  // Standard padded base64 only.
  if (text.size() % 4 != 0) return fail("base64: missing padding");
  auto png = base64_decode(text);
  if (!png.ok()) return png.error();
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png->data(), png->size())) {
    png_image_free(&image);
    return fail(kFrameRefused);
  }
  // Checked before the pixel buffer is allocated, so the size of that buffer follows from the side
  // asked for and not from what the PNG header claims.
  if (image.width != static_cast<png_uint_32>(side) || image.height != static_cast<png_uint_32>(side)) {
    png_image_free(&image);
    return fail(kFrameRefused);
  }
  // The format must be set first: PNG_IMAGE_SIZE computes its byte count from it, four bytes a
  // pixel here.
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> rgba(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) {
    std::string why = image.message[0] ? image.message : "the image data could not be read";
    png_image_free(&image);
    return fail("png: " + why);
  }
  EggFrame f;
  f.side = side;
  f.pixels.resize(rgba.size());
  // Swaps RGBA to BGRA and multiplies each colour by alpha, rounding down: red 200 at alpha 128
  // becomes 200 * 128 / 255 = 100.
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    unsigned r = rgba[i], g = rgba[i + 1], b = rgba[i + 2], a = rgba[i + 3];
    f.pixels[i] = static_cast<std::uint8_t>(b * a / 255);
    f.pixels[i + 1] = static_cast<std::uint8_t>(g * a / 255);
    f.pixels[i + 2] = static_cast<std::uint8_t>(r * a / 255);
    f.pixels[i + 3] = static_cast<std::uint8_t>(a);
  }
  return f;
}

// Other code leans on this narrow alphabet: `clicked` puts the key between quotes in a script
// without escaping, and `hear` ends the key at the first colon.
bool egg_key(std::string_view key) {
  if (key.empty() || key.size() > 16) return false;
  return std::all_of(key.begin(), key.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

Result<EggMessage> read_egg_message(std::string_view text) {
  auto j = parse_json_plain(text);
  if (!j.ok()) return j.error();
  const Json& v = *j;
  if (!v.is_object()) return fail("egg: not an object");
  EggMessage m;
  auto field = [&](const char* name) -> const Json* {
    auto it = v.find(name);
    return it == v.end() ? nullptr : &*it;
  };
  const Json* key = field("key");
  const Json* side = field("side");
  const Json* every = field("every_ms");
  const Json* fly = field("fly");
  const Json* frames = field("frames");
  if (!key || !key->is_string()) return fail("egg: key is not a string");
  // Whole numbers only: 96.0 or 96.5 is not a side.
  auto integer = [](const Json* n) { return n && (n->is_number_integer() || n->is_number_unsigned()); };
  if (!integer(side)) return fail("egg: side is not an integer");
  if (!integer(every)) return fail("egg: every_ms is not an integer");
  if (fly && !fly->is_boolean()) return fail("egg: fly is not a bool");
  if (!frames || !frames->is_array()) return fail("egg: frames is not a list");
  m.key = key->get<std::string>();
  // Saturates instead of wrapping. A plain cast would turn 4294967392 into a valid-looking 96;
  // here it becomes INT32_MAX, which `show_egg` refuses.
  auto clamp32 = [](const Json* n) {
    if (n->is_number_unsigned()) return static_cast<std::int32_t>(std::min<std::uint64_t>(n->get<std::uint64_t>(), INT32_MAX));
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(n->get<std::int64_t>(), INT32_MIN, INT32_MAX));
  };
  m.side = clamp32(side);
  m.every_ms = clamp32(every);
  m.fly = fly && fly->get<bool>();
  if (frames->size() > 32) {
    m.frames.resize(33);  // refused by count; the texts are never read
    return m;
  }
  for (const auto& f : *frames) {
    if (!f.is_string()) return fail("egg: a frame is not a string");
    m.frames.push_back(f.get<std::string>());
  }
  return m;
}

// Runs in phases by age since launch: hidden wait, 1.1 s of flight, 0.38 s of bouncing, then rest.
// A fade for leaving eggs is laid over whichever phase applies.
EggPlace place_egg(ScreenEgg& egg, CompanionTime now) {
  double x = egg.rest_x, y = egg.rest_y, a = 1;
  double side = egg.side;
  if (egg.launch) {
    double t = seconds(now - *egg.launch);
    // A launch still in the future means the egg is queued behind another, so it stays fully
    // transparent.
    if (t < 0) {
      a = 0;
    } else if (t < 1.1) {
      // x slows down as it nears the end: halfway through the flight (c = 0.5) it has covered 75%
      // of the distance.
      double c = t / 1.1;
      x = egg.from_x + (1 - (1 - c) * (1 - c)) * (egg.rest_x - egg.from_x);
      double d = egg.rest_y - egg.from_y;
      double h = std::max(2.5 * side, 0.45 * std::abs(d));
      // A fall that grows with c squared, less an arch that is zero at both ends, so the flight
      // ends exactly at rest_y. With side 100 and a drop of 400, h is 250, and at c = 0.5 the egg
      // is at from_y + 100 - 250, 150 pixels above its start.
      y = c * d * c + egg.from_y - 4 * h * c * (1 - c);
      a = std::min(1.0, c / 0.12);
    } else if (t < 1.48) {
      double c = (t - 1.1) / 0.38;
      // The absolute sine gives two hops, damped by 1 - c: for side 100, about 21 pixels and then
      // 7.
      y = egg.rest_y - 0.28 * side * std::abs(std::sin(2 * std::numbers::pi * c)) * (1 - c);
    } else {
      // Clearing the launch also makes the egg clickable, since `clicked` ignores eggs that still
      // have one.
      egg.launch.reset();
    }
  }
  EggPlace p;
  if (egg.leaving) {
    // Leaving takes 0.52 s. A picked egg also rises by up to 0.6 of its side, while others fade
    // where they are.
    double b = seconds(now - *egg.leaving);
    b /= 0.52;
    if (b >= 1) {
      p.finished = true;
      return p;
    }
    if (egg.picked) y -= 0.6 * side * b;
    a *= 1 - b;
  }
  p.x = round_px(x);
  p.y = round_px(y);
  p.alpha = static_cast<std::uint8_t>(std::clamp(round_px(255 * a), 0, 255));
  return p;
}

std::uint32_t random_below(std::uint32_t n) {
  if (n <= 1) return 0;
  // Rejection keeps the draw uniform.
  std::uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  // The limit is a multiple of n, and draws at or above it are repeated. In a source of 0 to 15
  // with n = 6 the limit would be 12, leaving two chances for each remainder.
  for (;;) {
    std::uint64_t v = random_u64();
    if (v < limit) return static_cast<std::uint32_t>(v % n);
  }
}

Point egg_spot(std::int32_t side, const platform::PixelRect& work, std::int32_t box, std::int32_t left,
               const std::vector<ScreenEgg>& eggs, const EggDraw& draw) {
  // Small sides get a range of 1, which `random_below` answers with 0. The draws come in a fixed
  // order (lift, side, then one jitter per try), which matters to a caller passing its own `draw`.
  std::int32_t n = side / 10 < 2 ? 1 : side / 10;
  std::int32_t lift = static_cast<std::int32_t>(draw(static_cast<std::uint32_t>(n)));
  std::int32_t sign = static_cast<std::int32_t>(draw(2));
  std::int32_t spread = side / 3 < 2 ? 1 : side / 3;
  std::int32_t centre = box / 2 + left - side / 2;
  std::int32_t min_x = work.x, max_x = work.x + work.width - side;
  // If the work area is narrower than the egg, the left edge wins; std::clamp would be undefined
  // with its bounds crossed.
  auto clamp_x = [&](std::int32_t x) { return std::max(min_x, std::min(x, max_x)); };
  std::int32_t gap = (4 * side) / 5;
  std::optional<std::int32_t> found;
  for (int i = 0; i < 64 && !found; ++i) {
    // Tries the centre, then one step to either side, then two: k runs 0, -1, 1, -2, 2, and `sign`
    // decides which side comes first. For side 100 the jitter of 0 to 32 less 16 moves each try by
    // at most 16 pixels.
    std::int32_t k = i == 0 ? 0 : (i % 2 == 1 ? -(i + 1) / 2 : (i + 1) / 2);
    std::int32_t x = clamp_x(centre + static_cast<std::int32_t>(draw(static_cast<std::uint32_t>(spread))) +
                             k * (1 - 2 * sign) * side - side / 6);
    // Leaving eggs do not hold their place. Neighbours may overlap slightly, as the gap is four
    // fifths of a side.
    bool free = std::none_of(eggs.begin(), eggs.end(),
                             [&](const ScreenEgg& e) { return !e.leaving && std::abs(e.rest_x - x) < gap; });
    if (free) found = x;
  }
  // With no free place in 64 tries, an overlap near the body is accepted, so a spot is returned
  // even on a crowded screen.
  if (!found)
    found = clamp_x(centre + static_cast<std::int32_t>(draw(static_cast<std::uint32_t>(spread))) - side / 6);
  return {*found, work.y + work.height - side - lift};
}

// --- the shelf ---

EggShelf::EggShelf(EggWindows& windows, DriftCompanion& companion, EggShelfHooks hooks)
    : windows_(windows), companion_(companion), hooks_(std::move(hooks)) {
  // The callback holds `this`, so the destructor has to clear it; the window port and the
  // companion must outlive the shelf.
  windows_.clicked = [this](EggHandle h) { clicked(h); };
}

EggShelf::~EggShelf() {
  close_all();
  windows_.clicked = nullptr;
}

void EggShelf::log(std::string_view line) {
  if (hooks_.log) hooks_.log(line);
  else home::log_line(line);
}

// The pointer goes into the list and is good until an egg is added or erased. Fading eggs are
// found too, so their keys stay taken until they are gone.
ScreenEgg* EggShelf::find(std::string_view key) {
  for (auto& e : list_)
    if (e.key == key) return &e;
  return nullptr;
}

// True means the text was recognised, even when acting on it failed; failures to show or copy are
// logged here.
bool EggShelf::hear(std::string_view text) {
  if (text == "egg:laying") {
    companion_.start_laying();
    return true;
  }
  if (text.starts_with("egg:show:")) {
    if (auto r = show_egg(text.substr(9)); !r.ok()) log("um ovo nao apareceu na tela: " + r.error().text);
    return true;
  }
  if (text.starts_with("egg:picked:")) {
    auto rest = text.substr(11);
    // Splits at the first colon, so the invitation may contain colons itself: "ab1:x:y" gives key
    // "ab1" and invitation "x:y".
    auto colon = rest.find(':');
    if (colon == std::string_view::npos) return true;
    ScreenEgg* egg = find(rest.substr(0, colon));
    if (!egg) return true;
    auto invitation = rest.substr(colon + 1);
    auto copied = invitation.find('\0') == std::string_view::npos
                      ? windows_.copy_secret(invitation)
                      : Result<void>(fail("the invitation holds a zero character"));
    if (!copied.ok()) {
      log("o convite do ovo nao foi para a area de transferencia: " + copied.error().text);
      // The egg stays on the screen and can be clicked again.
      egg->asking = false;
      return true;
    }
    if (hooks_.balloon) hooks_.balloon(tray_words(ui_portuguese()).egg_copied);
    egg->picked = true;
    egg->leaving = hooks_.now();
    return true;
  }
  if (text.starts_with("egg:kept:")) {
    if (ScreenEgg* egg = find(text.substr(9))) egg->asking = false;
    return true;
  }
  for (std::string_view prefix : {"egg:gone:", "egg:taken:"}) {
    if (!text.starts_with(prefix)) continue;
    // An egg already leaving keeps its first time, so a repeated text does not restart the fade.
    if (ScreenEgg* egg = find(text.substr(prefix.size())); egg && !egg->leaving) egg->leaving = hooks_.now();
    return true;
  }
  return false;
}

Result<void> EggShelf::show_egg(std::string_view json) {
  // Eggs that are still fading count towards the limit until `frame` erases them.
  if (!companion_.on() || list_.size() >= kMaxEggs) return fail("no room for an egg");
  auto m = read_egg_message(json);
  if (!m.ok()) return m.error();
  // `frame` relies on these ranges: it divides by the frame time and takes a remainder by the
  // number of frames, so neither may be zero.
  if (!egg_key(m->key) || find(m->key) || m->side < 16 || m->side > 512 || m->frames.empty() ||
      m->frames.size() > 32 || m->every_ms < 40 || m->every_ms > 2000)
    return fail(kRefused);
  auto now = hooks_.now();
  ScreenEgg egg;
  egg.key = m->key;
  egg.side = m->side;
  egg.every = std::chrono::milliseconds(m->every_ms);
  egg.born = now;
  egg.frames.reserve(m->frames.size());
  for (const auto& text : m->frames) {
    auto f = egg_bitmap(text, m->side);
    if (!f.ok()) return f.error();
    egg.frames.push_back(std::move(*f));
  }
  Point spot = egg_spot(egg.side, companion_.work(), companion_.box(), companion_.position().x, list_);
  egg.rest_x = spot.x;
  egg.rest_y = spot.y;
  if (m->fly) {
    Point body = companion_.position();
    egg.from_x = body.x + companion_.box() / 2 - egg.side / 2;
    egg.from_y = body.y + companion_.box() / 2 - egg.side / 2;
    // Spaces launches 140 ms apart: three eggs shown at 1000 ms start at 1000, 1140 and 1280. With
    // no queue the launch is immediate.
    egg.launch = std::max(now, next_launch_);
    next_launch_ = *egg.launch + 140ms;
  }
  // Created after the frames are decoded, so a bad frame leaves no window behind.
  auto w = windows_.create(egg.rest_x, egg.rest_y, egg.side);
  if (!w.ok()) return w.error();
  egg.window = *w;
  list_.push_back(std::move(egg));
  return {};
}

void EggShelf::frame(CompanionTime now) {
  for (auto it = list_.begin(); it != list_.end();) {
    auto p = place_egg(*it, now);
    if (p.finished) {
      // Erasing the entry does not destroy its window, so this must come first.
      close(*it);
      it = list_.erase(it);
      continue;
    }
    auto& e = *it;
    auto since = std::chrono::duration_cast<std::chrono::milliseconds>(now - e.born);
    // Frames cycle by age: at 100 ms each with four frames, 950 ms gives 9 % 4 = 1. An age below
    // zero shows the first frame.
    int index = static_cast<int>((since.count() < 0 ? 0 : since / e.every) % static_cast<long>(e.frames.size()));
    // An egg at rest is painted again only when its picture changes.
    if (index != e.painted_frame || p.x != e.painted_x || p.y != e.painted_y || p.alpha != e.painted_alpha) {
      e.painted_frame = index;
      e.painted_x = p.x;
      e.painted_y = p.y;
      e.painted_alpha = p.alpha;
      const auto& f = e.frames[static_cast<std::size_t>(index)];
      windows_.paint(e.window, f.pixels.data(), f.side, p.x, p.y, p.alpha, !e.visible);
      e.visible = true;
    }
    ++it;
  }
}

void EggShelf::hide_eggs() {
  for (auto& e : list_) {
    if (!e.visible) continue;
    windows_.hide(e.window);
    e.visible = false;
    // No real index is -1, so the next `frame` call repaints and shows the egg even if it has not
    // moved.
    e.painted_frame = -1;
  }
}

// Frees the window and pixels but leaves the list entry, which the caller must drop.
void EggShelf::close(ScreenEgg& egg) {
  windows_.destroy(egg.window);
  egg.frames.clear();
  egg.frames.shrink_to_fit();
}

void EggShelf::close_all() {
  for (auto& e : list_) close(e);
  list_.clear();
}

void EggShelf::clicked(EggHandle h) {
  if (hooks_.ready && !hooks_.ready()) return;
  for (auto& e : list_) {
    if (e.window != h) continue;
    // One question at a time: `asking` stays set until the page answers that the egg is kept, or
    // copying its invitation fails.
    if (e.asking || e.leaving || e.launch) return;
    e.asking = true;
    if (hooks_.run_script) hooks_.run_script(page_call("brindlow_egg", "'" + e.key + "'"));
    return;
  }
}

}  // namespace quorvel::shell
