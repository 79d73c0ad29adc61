/*
 * Renders voices into plain float buffers and checks the samples, so no sound device is involved.
 * The effect tests compare whole renders, while the mixer tests count voices or push a
 * constant-amplitude voice through mix, where the output can be worked out by hand. The last test
 * drives one vacuum directly, then steers another from a second thread while this one mixes it.
 */
#include "creature/desk/voices.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

using namespace quorvel::desk;

namespace {

std::vector<float> render(Voice& v, std::size_t frames) {
  // fill adds to what the buffer holds, so it must start at zero to yield the voice alone.
  std::vector<float> out(2 * frames, 0.0f);
  v.fill(out);
  return out;
}

// A voice of constant amplitude that never ends.
struct Level : Voice {
  explicit Level(float a) : a(a) {}
  bool fill(std::span<float> s) override {
    for (auto& x : s) x += a;
    return true;
  }
  float a;
};

TEST(EffectVoices, NamesGainPanAndDeterminism) {
  EXPECT_EQ(effect_voice("boing", 1, 1, 0), nullptr);
  EXPECT_EQ(effect_voice("Pop", 1, 1, 0), nullptr);
  VoiceMixer m;
  EXPECT_FALSE(m.play(nullptr));
  auto [l, r] = pan_gains(0);
  EXPECT_NEAR(l, std::sqrt(0.5), 1e-12);
  EXPECT_NEAR(r, std::sqrt(0.5), 1e-12);
  EXPECT_NEAR(pan_gains(-5).second, 0, 1e-12);
  EXPECT_NEAR(pan_gains(1).first, 0, 1e-12);
  // Intensity 0 is 0.35 of full, above 1 the same as 1.
  auto quiet = render(*effect_voice("heartbeat", 3, 0, 0), 4800);
  auto full = render(*effect_voice("heartbeat", 3, 1, 0), 4800);
  auto over = render(*effect_voice("heartbeat", 3, 2, 0), 4800);
  EXPECT_EQ(full, over);
  // Index 2001 is the right sample of frame 1000.
  EXPECT_NEAR(quiet[2001] / full[2001], 0.35, 1e-5);
  EXPECT_EQ(render(*effect_voice("splat", 9, 1, 0), 21600), render(*effect_voice("splat", 9, 1, 0), 21600));
  EXPECT_NE(render(*effect_voice("splat", 9, 1, 0), 21600), render(*effect_voice("splat", 10, 1, 0), 21600));
}

TEST(VoiceMixerTest, EvictsTheOldestOneShotButKeepsTheVacuum) {
  VoiceMixer m;
  auto vacuum = std::make_shared<VacuumVoice>(5);
  ASSERT_TRUE(m.play(vacuum));
  std::vector<std::shared_ptr<Voice>> shots;
  for (int i = 0; i < 12; ++i) {
    shots.push_back(effect_voice("sizzle", static_cast<std::uint32_t>(i), 1, 0));
    ASSERT_TRUE(m.play(shots.back()));
  }
  EXPECT_EQ(m.playing(), 12u);
  // The vacuum and 12 shots make 13 voices for 12 places, so shot 0 is pushed out. Once clear()
  // drops the test's own references, the weak pointer expires only if the mixer let go too.
  std::weak_ptr<Voice> first = shots[0];
  shots.clear();
  EXPECT_TRUE(first.expired());
  EXPECT_EQ(vacuum.use_count(), 2);
  m.mute(true);
  EXPECT_FALSE(m.busy());
  EXPECT_FALSE(m.play(effect_voice("pop", 1, 1, 0)));
  m.mute(false);
  EXPECT_FALSE(m.busy());
  // With only one-shots the oldest goes first, finished or not.
  for (int i = 0; i < 13; ++i) m.play(effect_voice("sizzle", static_cast<std::uint32_t>(i), 1, 0));
  EXPECT_EQ(m.playing(), 12u);
}

TEST(VoiceMixerTest, LimitsSoftlyAndDropsEndedVoices) {
  VoiceMixer m;
  m.play(std::make_shared<Level>(1.0f));
  std::vector<float> buf(960, 7.0f);
  m.mix(buf);
  EXPECT_NEAR(buf[0], std::tanh(0.55), 1e-7);
  EXPECT_NEAR(buf[0], 0.5005, 1e-4);
  for (int i = 0; i < 11; ++i) m.play(std::make_shared<Level>(1.0f));
  m.mix(buf);
  // Twelve levels sum to 12, and tanh(0.55 * 12) is about 0.999996, still below 1.
  EXPECT_LT(buf[5], 1.0f);
  EXPECT_GT(buf[5], 0.99f);
  m.mute(true);
  m.mute(false);
  m.play(effect_voice("pop", 1, 1, 0));
  // 960 floats are 480 frames, so a pop of 8640 frames takes 18 calls: 17 leave it playing and the
  // next ends it.
  for (int i = 0; i < 8640 / 480 - 1; ++i) m.mix(buf);
  EXPECT_TRUE(m.busy());
  m.mix(buf);
  EXPECT_FALSE(m.busy());
  m.mix(buf);
  for (float x : buf) EXPECT_EQ(x, 0.0f);
}

TEST(VoiceMixerTest, VacuumFollowsItsSteeringAndFadesOutAfterStop) {
  VacuumVoice v(7);
  v.set(2, -1, 0);  // clamped to flow 1, progress 0
  std::vector<float> buf(2 * 48000, 0.0f);
  EXPECT_TRUE(v.fill(buf));
  float peak = 0;
  for (std::size_t i = buf.size() / 2; i < buf.size(); ++i) peak = std::max(peak, std::abs(buf[i]));
  EXPECT_GT(peak, 0.1f);
  EXPECT_TRUE(v.held());
  v.stop();
  EXPECT_FALSE(v.held());
  std::vector<float> tail(2 * 48000, 0.0f);
  EXPECT_FALSE(v.fill(tail));  // about 17,000 frames of fade
  // Steering from another thread while the output mixes it.
  VoiceMixer m;
  auto live = std::make_shared<VacuumVoice>(9);
  m.play(live);
  std::thread steer([&] {
    for (int i = 0; i < 200; ++i) live->set(i / 200.0, 1 - i / 200.0, i % 3 - 1.0);
    live->stop();
  });
  std::vector<float> out(960);
  for (int i = 0; i < 400 && m.busy(); ++i) m.mix(out);
  steer.join();
  // The first loop may run out before stop() is called. After the join it has been, and the fade
  // needs only about 36 of these 400 buffers.
  for (int i = 0; i < 400 && m.busy(); ++i) m.mix(out);
  EXPECT_FALSE(m.busy());
}

}  // namespace
