// The stain layer's sounds on the window's effect mixer.
#include "creature/shell/window_stains.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quorvel::shell {
namespace {

TEST(MixerStainSound, VoicesReachTheMixerAndADroppedVacuumIsNoticed) {
  desk::VoiceMixer mixer;
  int wakes = 0;
  MixerStainSound sound(mixer, [&] { ++wakes; });
  sound.effect("splat", 3, 0.5, 0.2);
  sound.effect("no-such-effect", 3, 0.5, 0.2);
  EXPECT_EQ(mixer.playing(), 1u);
  EXPECT_EQ(wakes, 1);

  ASSERT_TRUE(sound.start_vacuum(8));
  EXPECT_TRUE(sound.vacuum_playing());
  EXPECT_EQ(mixer.playing(), 2u);
  // A second start replaces the first voice rather than stacking another.
  ASSERT_TRUE(sound.start_vacuum(9));
  sound.drive_vacuum(0.7, 0.3, -0.4);
  std::vector<float> buffer(2 * 4800);
  for (int i = 0; i < 20; ++i) mixer.mix(buffer);  // the first voice fades out and ends
  EXPECT_TRUE(sound.vacuum_playing());

  // The sound switch mutes the mixer, which drops every voice: the layer must see it gone.
  mixer.mute(true);
  EXPECT_FALSE(sound.vacuum_playing());
  EXPECT_FALSE(sound.start_vacuum(10));
  EXPECT_FALSE(sound.vacuum_playing());
  mixer.mute(false);
  ASSERT_TRUE(sound.start_vacuum(11));
  sound.close();
  for (int i = 0; i < 20; ++i) mixer.mix(buffer);
  EXPECT_FALSE(sound.vacuum_playing());
  EXPECT_EQ(mixer.playing(), 0u);
}

}  // namespace
}  // namespace quorvel::shell
