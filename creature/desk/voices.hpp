#pragma once
// Synthesized desktop effects: every effect is made on the fly from noise,
// resonant filters and sine oscillators, 48000 frames a second, stereo
// float32 interleaved (left, right).
//
// For callers (the stain layer, the sound switch, the output thread):
//   auto v = effect_voice("splat", seed, intensity, pan);  // null for an unknown name
//   mixer.play(std::move(v));        // false when null or muted
//   auto vac = std::make_shared<VacuumVoice>(seed | 1); mixer.play(vac);
//   vac->set(flow, progress, pan);   // any thread, any time
//   vac->stop();                     // fades out and ends by itself
//   mixer.mute(true);                // drops everything playing
//   mixer.busy(); mixer.mix(buffer); // the output thread
// At 12 voices the oldest one-shot makes room; a held vacuum stays.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::desk {

inline constexpr int kEffectRate = 48000;
inline constexpr std::size_t kMaxVoices = 12;

class Voice {
 public:
  virtual ~Voice() = default;
  // Adds the next frames into the interleaved buffer; false once it has ended.
  virtual bool fill(std::span<float> stereo) = 0;
  // A voice the user is steering (kept when the mixer is full).
  virtual bool held() const { return false; }
};

// Equal power: -1 left only, 0 0.7071 on both sides, 1 right only.
std::pair<double, double> pan_gains(double pan);

// One of "pop", "plop", "sigh", "bite", "gape", "gulp", "slurp", "splat",
// "rumble", "strain", "sizzle", "splurt", "heartbeat"; null for any other.
std::shared_ptr<Voice> effect_voice(std::string_view name, std::uint32_t seed, double intensity, double pan);

// The continuous vacuum, steered while a stain is cleaned.
class VacuumVoice final : public Voice {
 public:
  explicit VacuumVoice(std::uint32_t seed) : noise_(seed) {}
  void set(double flow, double progress, double pan);
  void stop() { stopping_.store(true); }
  bool fill(std::span<float> stereo) override;
  bool held() const override { return !stopping_.load(); }

 private:
  static void store(std::atomic<std::uint64_t>& a, double v);
  static double load(const std::atomic<std::uint64_t>& a);
  std::atomic<std::uint64_t> flow_{0}, progress_{0}, pan_{0};
  std::atomic<bool> stopping_{false};
  double fade_ = 0, low_ = 0, band_ = 0, motor_ = 0, wobble_ = 0;
  std::uint32_t noise_;
};

class VoiceMixer {
 public:
  bool play(std::shared_ptr<Voice> voice);
  void mute(bool on);
  bool busy() const;
  // Overwrites the buffer with the sum of the voices, softly limited.
  void mix(std::span<float> stereo);
  std::size_t playing() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Voice>> voices_;
  bool muted_ = false;
};

}  // namespace quorvel::desk
