/*
 * Synthesises short effect sounds and a continuous vacuum sound, and mixes them into interleaved
 * stereo. An effect name selects a row of a table, which becomes a voice that keeps its own
 * position, noise and filter state between buffers. The mixer zeroes the buffer and lets each
 * voice add its samples; a voice that returns false is finished and is dropped. The mixer's list
 * is guarded by a mutex held while voices fill, whereas the vacuum's controls are atomics, so they
 * can change during a fill.
 */
#include "creature/desk/voices.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numbers>

namespace quorvel::desk {

namespace {

constexpr double kTau = 2 * std::numbers::pi;

// NaN becomes the lower bound, so a bad intensity counts as 0 and a bad pan as fully left.
double clamp(double v, double lo, double hi) { return std::isnan(v) ? lo : std::min(hi, std::max(lo, v)); }

double next_noise(std::uint32_t& s) {
  // Zero is a fixed point of the xorshift steps below: the state would never change again and the
  // noise would be constant.
  if (s == 0) s = 0x9E3779B9u;
  s ^= s << 13;
  s ^= s >> 17;
  s ^= s << 5;
  return static_cast<double>(s) / 4294967295.0 * 2 - 1;
}

// A state-variable filter: low and band carry over to the next sample, so one Filter must serve
// one signal and be stepped once per sample.
struct Filter {
  double low = 0, band = 0, high = 0;
  // Most voices hold a cutoff for their whole length: its coefficient is kept.
  double cutoff_ = std::numeric_limits<double>::quiet_NaN(), f_ = 0;
  Filter& step(double x, double cutoff, double q) {
    // The stored cutoff starts as NaN, which equals nothing, so the first step computes the
    // coefficient. The cap of 8000 keeps it small enough for the filter to stay stable.
    if (!(cutoff == cutoff_)) {
      cutoff_ = cutoff;
      f_ = 2 * std::sin(std::numbers::pi * std::min(cutoff, 8000.0) / kEffectRate);
    }
    double f = f_;
    low += f * band;
    high = x - low - q * band;
    band += f * high;
    return *this;
  }
};

enum class Kind { pop, plop, sigh, bite, gape, gulp, slurp, splat, rumble, strain, sizzle, splurt, heartbeat };

struct Shape {
  std::string_view name;
  Kind kind;
  // Counts stereo frames, not floats. At 480 frames per 10 ms, pop's 8640 frames last 0.18 s.
  std::uint32_t frames;
};
constexpr Shape kShapes[] = {
    {"pop", Kind::pop, 8640},         {"plop", Kind::plop, 14400},     {"sigh", Kind::sigh, 36000},
    {"bite", Kind::bite, 19200},      {"gape", Kind::gape, 13440},     {"gulp", Kind::gulp, 16320},
    {"slurp", Kind::slurp, 26400},    {"splat", Kind::splat, 21600},   {"rumble", Kind::rumble, 57600},
    {"strain", Kind::strain, 45600},  {"sizzle", Kind::sizzle, 192000}, {"splurt", Kind::splurt, 26400},
    {"heartbeat", Kind::heartbeat, 28800},
};

double attack(double t, double tau) { return std::min(1.0, t / tau); }

class ShotVoice final : public Voice {
 public:
  ShotVoice(const Shape& s, std::uint32_t seed, double intensity, double pan)
      : kind_(s.kind), length_(s.frames), noise_(seed | 1u), pan_(pan) {
    // Even intensity 0 is heard, at gain 0.35; intensity 1 gives 1.
    gain_ = 0.35 + 0.65 * clamp(intensity, 0, 1);
    // The seed's low three bits set the bite spacing, from 85 ms to 115 ms.
    bite_period_ = 0.085 + static_cast<double>(seed & 7u) * 0.03 / 7;
    // Each of the low five hex digits times one drop of the splat: 0 gives 0.02 s and 15 gives
    // 0.24 s.
    for (int k = 0; k < 5; ++k) drops_[k] = static_cast<double>((seed >> (4 * k)) & 15u) * 0.22 / 15 + 0.02;
  }

  bool fill(std::span<float> out) override {
    auto [left, right] = pan_gains(pan_);
    // Adds to what other voices left in the buffer and stops at the voice's length, leaving the
    // remaining frames as they were.
    for (std::size_t i = 0; i + 1 < out.size() && at_ < length_; i += 2, ++at_) {
      double v = sample(static_cast<double>(at_) / kEffectRate) * gain_;
      out[i] += static_cast<float>(v * left);
      out[i + 1] += static_cast<float>(v * right);
    }
    return at_ < length_;
  }

 private:
  double n() { return next_noise(noise_); }
  double osc(double f) {
    // Summing the phase keeps the wave continuous while the pitch glides. It must be called once
    // per sample, or the pitch shifts.
    phase_ += f * kTau / kEffectRate;
    return std::sin(phase_);
  }

  double sample(double t) {
    switch (kind_) {
      case Kind::pop: {
        double click = t < 0.002 ? 0.6 * n() : 0;
        return osc(770 * std::exp(-t / 0.03) + 210) * std::exp(-t / 0.04) * attack(t, 0.001) + click;
      }
      case Kind::plop: {
        double b = a_.step(n(), 1200, 0.5).band;
        return 0.4 * b * std::exp(-t / 0.02) +
               osc(290 * std::exp(-t / 0.05) + 140) * std::exp(-t / 0.07) * attack(t, 0.002);
      }
      case Kind::sigh:
        return 0.7 * a_.step(n(), 450 * std::exp(-t / 0.4) + 650, 0.9).band * attack(t, 0.2) *
               std::exp(-std::max(0.0, t - 0.2) / 0.18);
      case Kind::bite: {
        double p = bite_period_;
        // Three bites, each restarted by the fmod below; silence follows until the length runs
        // out.
        if (t > 3 * p) return 0;
        return 1.6 * a_.step(n(), 2500, 0.4).band * std::exp(-std::fmod(t, p) / 0.012);
      }
      case Kind::gape:
        return 0.9 * a_.step(n(), 1300 * std::exp(-t / 0.08) + 300, 0.6).low * attack(t, 0.03) *
               std::exp(-t / 0.09);
      case Kind::gulp: {
        double l = a_.step(n(), 500, 0.7).low;
        return 0.6 * l * std::exp(-t / 0.03) +
               osc(145 * std::exp(-t / 0.09) + 85) * std::exp(-t / 0.11) * attack(t, 0.008);
      }
      case Kind::slurp:
        return 1.6 * (0.6 + 0.4 * std::sin(kTau * 26 * t)) *
               a_.step(n(), 1780 * std::exp(-t / 0.16) + 220, 0.18).band * attack(t, 0.01) * std::exp(-t / 0.22);
      case Kind::splat: {
        double b = a_.step(n(), 2400 * std::exp(-t / 0.09) + 420, 0.5).band;
        double v = 1.4 * b * std::exp(-t / 0.07) * attack(t, 0.002) +
                   0.9 * osc(53 * std::exp(-t / 0.07) + 42) * std::exp(-t / 0.09);
        for (double tk : drops_) {
          // Each drop sounds for 50 ms from its own start, and later drops are higher: 1380 Hz at
          // 0.02 s, 2260 Hz at 0.24 s.
          double u = t - tk;
          if (u > 0 && u < 0.05) v += 0.25 * std::sin(kTau * (4000 * tk + 1300) * u) * std::exp(-u / 0.012);
        }
        return v;
      }
      case Kind::rumble: {
        // Two separate draws fix which noise value goes to which filter, so a seed repeats the
        // same sound.
        double n1 = n(), n2 = n();
        double b = b_.step(n2, 200 * std::sin(kTau * 3 * t) + 320, 0.15).band;
        double l = a_.step(n1, 180, 0.6).low;
        return attack(t, 0.15) * std::exp(-std::max(0.0, t - 0.4) / 0.3) *
               (0.5 * b * (0.5 + 0.5 * std::sin(kTau * 11 * t)) + 1.6 * l);
      }
      case Kind::strain: {
        double o = osc(80 + 40 * t);
        double l = a_.step(n(), 140, 0.8).low;
        return (0.35 * o + 1.8 * l) * std::sin(std::numbers::pi * std::min(1.0, t / 0.95)) * (0.75 + 0.25 * std::sin(kTau * 9 * t));
      }
      case Kind::sizzle: {
        double n1 = n(), n2 = n();
        // n2 lies between -1 and 1, so at the start about 0.4 % of samples crackle, fewer as the
        // sound fades. The third draw happens only on a crackle.
        double k = n2 > 1 - 2 * 0.004 * std::exp(-t / 1.6) ? 2.2 * n() : 0;
        double h = a_.step(n1, 3800, 0.9).high;
        double b = b_.step(k, 2600, 0.3).band;
        return std::exp(-t / 1.3) * attack(t, 0.03) * (0.45 * h + b);
      }
      case Kind::splurt:
        return 1.7 * (0.55 + 0.45 * std::sin(kTau * 31 * t)) *
               a_.step(n(), 710 * std::exp(-t / 0.15) + 240, 0.25).band * attack(t, 0.006) * std::exp(-t / 0.16);
      case Kind::heartbeat: {
        double d = 0;
        if (t > 0.2) {
          double u = t - 0.2;
          d = 0.7 * std::sin(kTau * 48 * u) * std::exp(-u / 0.06);
        }
        return 1.3 * (osc(55) * std::exp(-t / 0.07) * attack(t, 0.004) + d);
      }
    }
    return 0;
  }

  Kind kind_;
  std::uint32_t at_ = 0, length_;
  std::uint32_t noise_;
  double gain_, pan_, phase_ = 0, bite_period_;
  double drops_[5];
  Filter a_, b_;
};

}  // namespace

std::pair<double, double> pan_gains(double pan) {
  // Equal-power panning: the squares of both gains add up to 1, so the centre gives about 0.707 on
  // each side.
  double theta = (1 + clamp(pan, -1, 1)) * std::numbers::pi / 4;
  return {std::cos(theta), std::sin(theta)};
}

std::shared_ptr<Voice> effect_voice(std::string_view name, std::uint32_t seed, double intensity, double pan) {
  for (const auto& s : kShapes)
    if (s.name == name) return std::make_shared<ShotVoice>(s, seed, intensity, pan);
  return nullptr;
}

void VacuumVoice::store(std::atomic<std::uint64_t>& a, double v) { a.store(std::bit_cast<std::uint64_t>(v)); }
double VacuumVoice::load(const std::atomic<std::uint64_t>& a) { return std::bit_cast<double>(a.load()); }

void VacuumVoice::set(double flow, double progress, double pan) {
  // The three stores are separate, so a running fill may see the new flow with the old progress;
  // each value is within its range by itself.
  store(flow_, clamp(flow, 0, 1));
  store(progress_, clamp(progress, 0, 1));
  store(pan_, clamp(pan, -1, 1));
}

bool VacuumVoice::fill(std::span<float> out) {
  // Controls are read once per buffer and stay fixed for all its frames.
  double a = load(flow_), b = load(progress_);
  auto [left, right] = pan_gains(load(pan_));
  double target = stopping_.load() ? 0 : 1;
  Filter air{low_, band_, 0};
  for (std::size_t i = 0; i + 1 < out.size(); i += 2) {
    // Approaches the target by 0.04 % per frame, which avoids clicks. After a stop it takes about
    // 17,270 frames to fall from 1 to the 0.001 where the voice ends.
    fade_ += (target - fade_) * 0.0004;
    if (target == 0 && fade_ < 0.001) {
      low_ = air.low;
      band_ = air.band;
      return false;
    }
    motor_ += (30 * a + 62) * kTau / kEffectRate;
    wobble_ += (6 * b + 9) * kTau / kEffectRate;
    double hum = std::sin(motor_) + 0.4 * std::sin(2 * motor_) + 0.2 * std::sin(3 * motor_);
    double x = air.step(next_noise(noise_), 1900 * a + 500 + 900 * b, 0.35).band;
    // Progress deepens the wobble: at 1 the noise swings between half and full strength, at 0 it
    // is steady.
    double v = (0.12 * hum + (0.25 + 1.1 * a) * x * (1 - 0.5 * b * b * (0.5 + 0.5 * std::sin(wobble_)))) * fade_;
    out[i] += static_cast<float>(v * left);
    out[i + 1] += static_cast<float>(v * right);
  }
  low_ = air.low;
  band_ = air.band;
  return true;
}

bool VoiceMixer::play(std::shared_ptr<Voice> voice) {
  if (!voice) return false;
  std::lock_guard<std::mutex> g(mu_);
  if (muted_) return false;
  if (voices_.size() >= kMaxVoices) {
    // The oldest one-shot goes; a vacuum still in the user's hand stays.
    auto it = std::find_if(voices_.begin(), voices_.end(), [](const auto& v) { return !v->held(); });
    // New voices join at the back, so the first one not held is the oldest. If all are held, the
    // front one goes.
    voices_.erase(it == voices_.end() ? voices_.begin() : it);
  }
  voices_.push_back(std::move(voice));
  return true;
}

void VoiceMixer::mute(bool on) {
  std::lock_guard<std::mutex> g(mu_);
  muted_ = on;
  // Sounds are cut off at once, and unmuting does not bring them back.
  if (on) voices_.clear();
}

bool VoiceMixer::busy() const {
  std::lock_guard<std::mutex> g(mu_);
  return !voices_.empty();
}

std::size_t VoiceMixer::playing() const {
  std::lock_guard<std::mutex> g(mu_);
  return voices_.size();
}

void VoiceMixer::mix(std::span<float> out) {
  std::fill(out.begin(), out.end(), 0.0f);
  {
    std::lock_guard<std::mutex> g(mu_);
    // The predicate does the rendering; erase_if calls it once per voice, so none is mixed twice.
    // A voice that ends here has already added its last samples.
    std::erase_if(voices_, [&](const auto& v) { return !v->fill(out); });
  }
  // Keeps the sum within -1 to 1 however many voices play, bending loud peaks instead of clipping
  // them: a sum of 1 comes out near 0.5.
  for (float& x : out) x = static_cast<float>(std::tanh(0.55 * static_cast<double>(x)));
}

}  // namespace quorvel::desk
