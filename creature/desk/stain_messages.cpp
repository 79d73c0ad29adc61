/*
 * Turns page texts into checked stain messages, and the layer's answers back into JSON texts.
 * Incoming text passes a cheap prefix test, a strict parse and a typed read before the layer
 * applies the drop rules or hands an act marker to ActEar. Between them sits the arithmetic for
 * screen points, radii, landings, pan and effect seeds, which depends on its arguments alone.
 * ActEar::hear is the exception: it remembers past markers and a sound budget between calls.
 */
#include "creature/desk/stain_messages.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/core/encoding.hpp"
#include "common/crypto/crypto.hpp"

namespace quorvel::desk {
namespace {

// In these three readers null counts as absent and leaves out empty, while a wrong type returns
// false, which makes read_stain_message refuse the whole document.
bool read_text(const Json& v, std::optional<std::string>& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}
bool read_double(const Json& v, std::optional<double>& out) {
  if (v.is_null()) return true;
  if (!v.is_number()) return false;
  out = v.get<double>();
  return true;
}
// A non-negative integer may be held as signed or unsigned, so both are taken. Fractions,
// negatives and values above max are refused, never rounded or cut down.
bool read_unsigned(const Json& v, std::uint64_t max, std::optional<std::uint64_t>& out) {
  if (v.is_null()) return true;
  std::uint64_t n = 0;
  if (v.is_number_unsigned()) n = v.get<std::uint64_t>();
  else if (v.is_number_integer() && v.get<std::int64_t>() >= 0) n = static_cast<std::uint64_t>(v.get<std::int64_t>());
  else return false;
  if (n > max) return false;
  out = n;
  return true;
}

// Spreads the bits so that neighbouring seeds give unrelated results. It relies on unsigned
// arithmetic wrapping at 32 bits.
std::uint32_t mix(std::uint32_t v) {
  v ^= v >> 15;
  v *= 739982445u;
  v ^= v >> 12;
  v *= 695872825u;
  v ^= v >> 15;
  return v;
}

std::string write(const Json& j) {
  auto t = write_ordered_json(j);
  return t.ok() ? *t : std::string();  // only non-finite numbers fail; nothing is sent then
}

Json answer(const char* op, std::string_view host) {
  Json j = Json::object();
  j["op"] = op;
  j["host"] = std::string(host);
  return j;
}

}  // namespace

// Looks at bytes only, so op must come first with no spaces. stain_ is open-ended, but act_marker
// needs its closing quote, which keeps longer names out.
bool stain_prefix(std::string_view text) {
  if (text.size() > kStainTextMax) return false;
  constexpr std::string_view head = "{\"op\":\"";
  if (!text.starts_with(head)) return false;
  const auto rest = text.substr(head.size());
  return rest.starts_with("stain_") || rest.starts_with("act_marker\"");
}

std::optional<Json> decode_stain_text(std::string_view text) {
  if (!stain_prefix(text)) return std::nullopt;
  // The prefix test saw only the first op. Refusing duplicates stops a second op from replacing it
  // after the test has passed.
  auto doc = parse_json(text, {.duplicates = DuplicateMembers::refuse, .max_depth = 8});
  if (!doc.ok() || !doc->is_object()) return std::nullopt;
  return std::move(*doc);
}

// Unknown members are ignored, so a page may send more than is read here. Which members an op
// requires is left to the later checks.
std::optional<StainMessage> read_stain_message(const Json& doc) {
  if (!doc.is_object()) return std::nullopt;
  StainMessage m;
  std::optional<std::uint64_t> seed;
  for (const auto& [k, v] : doc.items()) {
    bool ok = true;
    if (k == "op") {
      std::optional<std::string> op;
      ok = read_text(v, op);
      m.op = op.value_or("");
    } else if (k == "id") ok = read_text(v, m.id);
    else if (k == "host") ok = read_text(v, m.host);
    else if (k == "phase") ok = read_text(v, m.phase);
    else if (k == "act_id") ok = read_text(v, m.act_id);
    else if (k == "marker_id") ok = read_text(v, m.marker_id);
    else if (k == "kind") ok = read_text(v, m.kind);
    else if (k == "sequence") ok = read_unsigned(v, std::numeric_limits<std::uint64_t>::max(), m.sequence);
    else if (k == "seed") ok = read_unsigned(v, 0xffffffffu, seed);
    else if (k == "mass") ok = read_double(v, m.mass);
    else if (k == "x") ok = read_double(v, m.x);
    else if (k == "y") ok = read_double(v, m.y);
    else if (k == "intensity") ok = read_double(v, m.intensity);
    else if (k == "muted") {
      if (v.is_boolean()) m.muted = v.get<bool>();
      else ok = v.is_null();
    }
    if (!ok) return std::nullopt;
  }
  // Only the router's prefix test lets other documents through; keep it true here too.
  if (!m.op.starts_with("stain_") && m.op != "act_marker") return std::nullopt;
  // The narrowing loses nothing, because the read above refused anything over 32 bits.
  if (seed) m.seed = static_cast<std::uint32_t>(*seed);
  return m;
}

// An empty seed gives an empty host, and stain_drop_refusal then answers "other_host" to every
// otherwise valid drop.
std::string stain_host(std::string_view device_seed) {
  if (device_seed.empty()) return {};
  std::string material("quorvel.brindlow.host.v1");
  // The zero byte marks where the fixed label ends and the seed begins.
  material.push_back('\0');
  material.append(device_seed);
  return hex_encode(crypto::sha256(as_bytes(material)));
}

// Empty means no objection here. Form is judged before host, so a malformed drop for another host
// reads "invalid". A NaN mass fails both comparisons and is refused too.
std::string stain_drop_refusal(std::string_view host, const StainMessage& m) {
  const bool mass_ok = m.mass && *m.mass >= 0 && *m.mass <= 1;
  if (!m.id || !stain_id(*m.id) || !mass_ok || !m.phase || !stain_phase(*m.phase)) return "invalid";
  if (host.empty() || !m.host || !lower_hex(*m.host, 64, 64) || *m.host != host) return "other_host";
  return {};
}

// Page pixels are scaled by dpi / 96: at 144 dpi, x 100 lies 150 px right of the view's left edge.
// One device pixel beyond any edge is allowed for rounding, so at 96 dpi -1 passes and -2 does
// not.
std::optional<ScreenPoint> stain_view_screen(const StainView& view, double x, double y) {
  if (view.dpi == 0 || view.width <= 0 || view.height <= 0 || !std::isfinite(x) || !std::isfinite(y))
    return std::nullopt;
  const double scale = view.dpi / 96.0;
  const double sx = x * scale, sy = y * scale;
  if (sx < -1 || sy < -1 || sx > view.width + 1.0 || sy > view.height + 1.0) return std::nullopt;
  // Added in 64 bits and range-checked before narrowing, so a far-off view cannot wrap to a wrong
  // point.
  const std::int64_t px = view.left + std::llround(sx), py = view.top + std::llround(sy);
  if (px < INT32_MIN || px > INT32_MAX || py < INT32_MIN || py > INT32_MAX) return std::nullopt;
  return ScreenPoint{static_cast<std::int32_t>(px), static_cast<std::int32_t>(py)};
}

// Grows with the root of the mass: on a shorter side of 800 px, mass 0 gives 20 px, 0.25 gives 56
// and 1 gives 92. NaN is turned to 0 first, because clamp would pass it through.
double stain_pixel_radius(double mass, const WorkArea& work) {
  const double m = std::clamp(std::isnan(mass) ? 0.0 : mass, 0.0, 1.0);
  return (0.025 + 0.09 * std::sqrt(m)) * static_cast<double>(std::min(work.width(), work.height()));
}

// The same seed and input give the same landing. The drop drifts sideways by at most 15% of the
// body size and falls between 0.5 and 1.5 of it, with the size taken as at least 48. An empty work
// area returns a default landing.
StainLanding stain_landing(const WorkArea& work, double x, double y, std::int64_t body, std::uint32_t seed,
                           double mass) {
  const auto w = work.width(), h = work.height();
  if (w <= 0 || h <= 0) return {};
  const double r = stain_pixel_radius(mass, work);
  const std::uint32_t s = seed * 2654435761u;
  const double u = mix(s ^ 198677742u) / 4294967295.0 - 0.5;
  const double v = mix(s ^ 2246822519u) / 4294967295.0 + 0.5;
  const double spread = static_cast<double>(std::max<std::int64_t>(body, 48));
  auto clamp = [](double a, double lo, double hi) { return std::max(lo, std::min(hi, a)); };
  // Keeping a full radius from each edge holds the grown stain inside the work area. A radius is
  // at most 0.115 of the shorter side, so the range is never empty.
  const double X = clamp(x + u * 0.3 * spread, work.left + r, work.right - r);
  const double Y = clamp(y + v * spread, work.top + r, work.bottom - r);
  // A fall of 100 px takes 0.30 s and one of 400 px 0.42 s. When the clamp puts the landing above
  // the start, the distance counts as 0 and 0.18 s remains.
  const double seconds = 0.18 + 0.012 * std::sqrt(std::max(0.0, Y - y));
  StainLanding out;
  out.flight = std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9));
  out.x = (X - work.left) / static_cast<double>(w);
  out.y = (Y - work.top) / static_cast<double>(h);
  return out;
}

// Each row follows the order of phases, so the two must change together. Empty means no sound: an
// unknown kind, or "closed", which act_phase accepts.
std::string_view act_effect(std::string_view kind, std::string_view phase) {
  static constexpr std::string_view phases[] = {"anticipation", "effort", "release", "recovery"};
  static constexpr std::string_view feeding[] = {"gape", "bite", "gulp", "sigh"};
  static constexpr std::string_view laying[] = {"heartbeat", "strain", "plop", "sigh"};
  static constexpr std::string_view evacuation[] = {"rumble", "strain", "splurt", "sigh"};
  const std::string_view* row = kind == "feeding" ? feeding : kind == "laying" ? laying
                              : kind == "evacuation" ? evacuation : nullptr;
  if (!row) return {};
  for (int i = 0; i < 4; ++i)
    if (phases[i] == phase) return row[i];
  return {};
}

bool act_phase(std::string_view p) {
  return p == "anticipation" || p == "effort" || p == "release" || p == "recovery" || p == "closed";
}

// Expects lowercase hex digits; hear checks the id first. Eight digits fill the 32 bits exactly,
// and the phase's length sets the phases of one act apart: 12, 6, 7 and 8 for the four with a
// sound.
std::uint32_t act_effect_seed(std::string_view act_id, std::string_view phase) {
  std::uint32_t v = 0;
  for (char c : act_id.substr(0, 8)) v = v * 16 + static_cast<std::uint32_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  return v ^ static_cast<std::uint32_t>(phase.size());
}

ActSound ActEar::hear(Time now, const StainMessage& m) {
  ActSound out;
  if (!m.act_id || !stain_id(*m.act_id) || !m.phase || !act_phase(*m.phase) || !m.marker_id ||
      *m.marker_id != *m.act_id + ":" + *m.phase)
    return out;
  if (!m.intensity || !(*m.intensity >= 0 && *m.intensity <= 1)) return out;
  if (!m.kind || (*m.kind != "feeding" && *m.kind != "laying" && *m.kind != "evacuation")) return out;
  // Remembered before the mute and budget checks, so a marker that was silent once stays silent
  // when it is sent again.
  if (!seen_.insert(*m.marker_id).second) return out;
  order_.push_back(*m.marker_id);
  // Keeps the newest 256 markers. order_ records their age, so the set and the queue must lose the
  // same entry.
  if (order_.size() > 256) {
    seen_.erase(order_.front());
    order_.pop_front();
  }
  if (m.muted.value_or(false)) return out;
  if (last_) {
    const double dt = std::chrono::duration<double>(now - *last_).count();
    // Six sounds per second, with at most six saved up: after 0.5 s of quiet, three more may play.
    // A clock that steps back adds nothing.
    tokens_ = std::min(6.0, tokens_ + 6 * std::max(0.0, dt));
  }
  last_ = now;
  const auto effect = act_effect(*m.kind, *m.phase);
  // A phase without an effect spends no token.
  if (effect.empty() || tokens_ < 1) return out;
  tokens_ -= 1;
  out.effect = std::string(effect);
  out.play = true;
  out.intensity = *m.intensity;
  out.seed = act_effect_seed(*m.act_id, *m.phase);
  return out;
}

double stain_pan_of_body(const WorkArea& work, std::int32_t left, std::int32_t box) {
  if (work.width() <= 0) return 0;
  // Widened to 64 bits so that a left edge near the limit cannot overflow. With left 100, box 200
  // and a work area from 0 to 1000, the centre is 200 and the pan -0.6.
  const double centre = static_cast<double>(std::int64_t{left} + box / 2);
  const double pan = (centre - work.left) / static_cast<double>(work.width()) * 2 - 1;
  return std::clamp(pan, -0.8, 0.8);
}

std::string stain_ready_text(std::string_view host) {
  Json j = answer("stain_ready", host);
  j["limit"] = kStainLimit;
  return write(j);
}

std::string stain_receipt_text(std::string_view host, std::string_view id, bool accepted, std::string_view reason) {
  Json j = answer("stain_receipt", host);
  j["id"] = std::string(id);
  j["accepted"] = accepted;
  if (!reason.empty()) j["reason"] = std::string(reason);
  return write(j);
}

std::string stain_state_text(std::string_view host, const StainSummary& s) {
  Json j = answer("stain_state", host);
  j["revision"] = s.revision;
  j["count"] = s.count;
  j["area"] = s.area;
  return write(j);
}

std::string stain_cleaned_text(std::string_view host, const Cleaned& c) {
  Json j = answer("stain_cleaned", host);
  j["id"] = c.id;
  j["event_id"] = c.event_id;
  j["revision"] = c.revision;
  j["mass"] = c.mass;
  return write(j);
}

// Uses the stain's id as the act id. The kind "impact" is not one ActEar accepts, so this marker
// would play nothing if it were heard back.
std::string stain_impact_text(std::string_view host, std::string_view id, double mass) {
  Json j = answer("act_marker", host);
  j["act_id"] = std::string(id);
  j["marker_id"] = std::string(id) + ":impact";
  j["kind"] = "impact";
  j["phase"] = "release";
  j["intensity"] = mass;
  return write(j);
}

std::string tell_stains_script(std::string_view json) {
  // An empty text comes from a failed write and gives an empty script. The text is pasted in as a
  // script expression, so it must be finished JSON; the && makes the call do nothing while the
  // page has no handler.
  if (json.empty()) return {};
  return "globalThis.brindlow_stains && globalThis.brindlow_stains(" + std::string(json) + ")";
}

}  // namespace quorvel::desk
