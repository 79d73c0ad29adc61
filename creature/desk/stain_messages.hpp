#pragma once
// The stain talk between the creature page and the shell: the page's texts,
// the shell's answers, the host id, where a released drop lands, and the ear
// that turns act markers into rate-limited effect sounds.
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/core/json.hpp"
#include "creature/desk/stain_field.hpp"

namespace quorvel::desk {

inline constexpr std::size_t kStainTextMax = 4096;
inline constexpr int kStainLimit = 16;

// At most 4096 bytes and starting exactly {"op":"stain_ or {"op":"act_marker".
bool stain_prefix(std::string_view text);

struct StainMessage {
  std::string op;
  std::optional<std::string> id, host, phase, act_id, marker_id, kind;
  std::optional<std::uint64_t> sequence;
  std::optional<std::uint32_t> seed;
  std::optional<double> mass, x, y, intensity;
  std::optional<bool> muted;
};

// The prefix test, then a strict decode (repeated keys refused, depth 8) to an
// object; none when the text is no stain text.
std::optional<Json> decode_stain_text(std::string_view text);
// A decoded text as a message: a wrong type, a float sequence or a seed past
// 32 bits make it no stain message.
std::optional<StainMessage> read_stain_message(const Json& doc);

// 64 lowercase hex digits from the device seed; empty without a seed.
std::string stain_host(std::string_view device_seed);

// "", "invalid" or "other_host".
std::string stain_drop_refusal(std::string_view host, const StainMessage& m);

struct WorkArea {
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
  std::int64_t width() const { return std::int64_t{right} - left; }
  std::int64_t height() const { return std::int64_t{bottom} - top; }
  bool operator==(const WorkArea&) const = default;
};

// The creature view on screen: client origin, size in pixels and DPI.
struct StainView {
  std::int32_t left = 0, top = 0, width = 0, height = 0;
  std::uint32_t dpi = 0;
};
struct ScreenPoint {
  std::int32_t x = 0, y = 0;
};
// A page point in CSS pixels to screen pixels; none when it lies more than a
// pixel outside the view or the view is unusable.
std::optional<ScreenPoint> stain_view_screen(const StainView& view, double x, double y);

struct StainLanding {
  std::chrono::nanoseconds flight{0};
  double x = 0.5, y = 0.5;  // fractions of the work area
};
StainLanding stain_landing(const WorkArea& work, double x, double y, std::int64_t body, std::uint32_t seed,
                           double mass);
// The landed stain's full radius in pixels, and the radius of the drop in flight.
double stain_pixel_radius(double mass, const WorkArea& work);

// The effect of an act kind and phase; empty when none.
std::string_view act_effect(std::string_view kind, std::string_view phase);
bool act_phase(std::string_view phase);
// First 8 hex digits of the act id XOR the phase's byte length.
std::uint32_t act_effect_seed(std::string_view act_id, std::string_view phase);

struct ActSound {
  std::string effect;
  bool play = false;
  double intensity = 0;
  std::uint32_t seed = 0;
};

class ActEar {
 public:
  using Time = std::chrono::steady_clock::time_point;
  ActSound hear(Time now, const StainMessage& m);
  double tokens() const { return tokens_; }

 private:
  std::set<std::string> seen_;
  std::deque<std::string> order_;
  double tokens_ = 6;
  std::optional<Time> last_;
};

// Stereo pan of the body from the companion's work area, left and box.
double stain_pan_of_body(const WorkArea& work, std::int32_t left, std::int32_t box);

// The shell's answers, compact JSON with "op" first.
std::string stain_ready_text(std::string_view host);
std::string stain_receipt_text(std::string_view host, std::string_view id, bool accepted, std::string_view reason);
std::string stain_state_text(std::string_view host, const StainSummary& s);
std::string stain_cleaned_text(std::string_view host, const Cleaned& c);
std::string stain_impact_text(std::string_view host, std::string_view id, double mass);
// The script that hands one answer to the page.
std::string tell_stains_script(std::string_view json);

}  // namespace quorvel::desk
