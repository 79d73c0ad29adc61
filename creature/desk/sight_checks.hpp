#pragma once
// What a screen of pure red and pure blue halves, split on a cell border, must look like.
#include <gtest/gtest.h>

#include "creature/desk/sight.hpp"

namespace quorvel::desk {

inline void expect_red_and_blue_halves(const Seen& seen) {
  ASSERT_EQ(seen.colors.size(), 2u);
  EXPECT_NEAR(seen.colors[0].hue, 0, 1e-9);
  EXPECT_NEAR(seen.colors[1].hue, 240, 1e-9);
  for (const auto& c : seen.colors) {
    EXPECT_NEAR(c.weight, 0.5, 1e-12);
    EXPECT_NEAR(c.saturation, 1, 1e-12);
    EXPECT_NEAR(c.lightness, 0.5, 1e-12);
  }
}

}  // namespace quorvel::desk
