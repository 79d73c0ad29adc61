/*
 * Checks the sight code on captures painted in memory, so no display is needed. `Screen` supplies
 * the pixels, which go through `Eye::look` or straight to the helper functions. Several tests
 * reuse one `Eye` on purpose: each look leaves luminances and words behind that the next
 * expectation relies on, so the looks cannot be reordered.
 */
#include "creature/desk/sight.hpp"
#include "creature/desk/sight_checks.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace quorvel::desk;

namespace {

// A BGRX screen of one colour a pixel.
struct Screen {
  // The bytes start at zero, so an unpainted screen is black.
  Screen(int w, int h) : width(w), height(h), bytes(static_cast<std::size_t>(w) * h * 4) {}
  // The right and bottom edges are exclusive, and nothing is clipped: the rectangle must lie
  // inside the screen.
  void fill(int x0, int y0, int x1, int y1, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) {
        auto* p = &bytes[(static_cast<std::size_t>(y) * width + x) * 4];
        p[0] = b, p[1] = g, p[2] = r, p[3] = 0;
      }
  }
  // The capture points into `bytes`, so the screen must outlive it. A stride of 0 selects tightly
  // packed rows.
  Capture capture(Rect self = {}) const { return {bytes.data(), width, height, 0, self}; }
  int width, height;
  std::vector<std::uint8_t> bytes;
};

TEST(Sight, HslMatchesColorsys) {
  // Expected values from Python's colorsys.rgb_to_hls (hue in degrees, saturation, lightness).
  const double table[][6] = {
      {1, 0, 0, 0, 1, 0.5},
      {0, 0, 1, 240, 1, 0.5},
      {0.2, 0.6, 0.4, 150, 0.49999999999999994, 0.40000000000000002},
      {0.9, 0.9, 0.1, 60, 0.80000000000000004, 0.5},
      {0.5, 0.5, 0.5, 0, 0, 0.5},
      {0.1, 0.2, 0.9, 232.5, 0.80000000000000004, 0.5},
      {0.8, 0.1, 0.6, 317.14285714285711, 0.77777777777777779, 0.45000000000000001},
      {0.3, 0.05, 0.05, 0, 0.7142857142857143, 0.17499999999999999},
      {0.95, 0.97, 0.99, 210, 0.66666666666666663, 0.96999999999999997},
  };
  for (const auto& t : table) {
    auto h = hsl(t[0], t[1], t[2]);
    EXPECT_NEAR(h.hue, t[3], 1e-9) << t[0] << "," << t[1] << "," << t[2];
    EXPECT_NEAR(h.saturation, t[4], 1e-9);
    EXPECT_NEAR(h.lightness, t[5], 1e-9);
  }
}

TEST(Sight, RedBlueHalvesGreyAndTheCreaturesOwnWindow) {
  Screen s(1920, 1080);
  s.fill(0, 0, 960, 1080, 255, 0, 0);
  s.fill(960, 0, 1920, 1080, 0, 0, 255);
  Eye eye;
  auto seen = eye.look({}, s.capture());
  expect_red_and_blue_halves(seen);
  EXPECT_EQ(seen.motion, 0);  // the first look compares nothing

  Screen grey(640, 360);
  grey.fill(0, 0, 640, 360, 128, 128, 128);
  Eye g;
  auto gs = g.look({}, grey.capture());
  EXPECT_TRUE(gs.colors.empty());
  EXPECT_EQ(gs.hue_x, 0);
  EXPECT_EQ(gs.hue_y, 0);
  EXPECT_NEAR(gs.light, 128 / 255.0, 1e-12);
  Seen layout{.light = 0.5, .colors = {{240, 1, 0.5, 0.25}}};
  EXPECT_EQ(*encode_seen(layout),
            R"({"light":0.5,"hue_x":0.0,"hue_y":0.0,"motion":0.0,"reading":0.0,"reading_x":0.0,)"
            R"("reading_y":0.0,"prey":0.0,"prey_x":0.0,"prey_y":0.0,)"
            R"("colors":[{"hue":240.0,"saturation":1.0,"lightness":0.5,"weight":0.25}]})");

  // Whatever changes under the creature's own window is never seen.
  Rect self{0, 0, 320, 180};  // a whole block of cells
  Screen a(640, 360), b(640, 360);
  a.fill(0, 0, 640, 360, 10, 10, 10);
  b.fill(0, 0, 640, 360, 10, 10, 10);
  b.fill(0, 0, 320, 180, 250, 250, 250);
  // Cells here are 10x10 pixels, so the window hides columns 0 to 31 of rows 0 to 17. Cell 32 is
  // the first visible one in the top row.
  auto cells = grid_of(a.capture(self));
  EXPECT_FALSE(cells[0].seen);
  EXPECT_TRUE(cells[32].seen);
  Eye e;
  // This look only sets the baseline that the next one is compared with.
  e.look({}, a.capture(self));
  auto moved = e.look({}, b.capture(self));
  EXPECT_EQ(moved.motion, 0);
  EXPECT_EQ(moved.prey, 0);
  // Outside it, a change is motion and prey towards where it happened.
  Screen c2(640, 360);
  c2.fill(0, 0, 640, 360, 10, 10, 10);
  c2.fill(480, 270, 640, 360, 250, 250, 250);
  auto m = e.look({}, c2.capture(self));
  // The changed 160x90 block is 16 by 9 cells, or 144. The 576 cells under the window are left out
  // of the total, giving 144 / 1728, about 0.083.
  EXPECT_NEAR(m.motion, 16.0 * 9 / (2304 - 32 * 18), 1e-12);
  EXPECT_NEAR(m.prey, 1 - std::exp(-0.25 * 144), 1e-12);
  // Direction is measured from the window's centre at (160, 90). The nearest changed cell centre
  // is at x = 485, and (485 - 160) / 320 is just over 1, so it clamps to 1.
  EXPECT_GT(m.prey_x, 0.5);
  EXPECT_GT(m.prey_y, 0.5);
}

TEST(Sight, WordsAreReadOnceByTheirKey) {
  const std::pair<const char*, const char*> keys[] = {
      {"Hello,", "hello"}, {"\"(Óla)\"", "óla"}, {"42", ""},   {"a", ""},        {"x1", "x1"},
      {"--", ""},          {"ÉCOLE.", "école"}, {"", ""},     {"\xff\xfe", ""}, {"1.5kg!", "1.5kg"},
  };
  for (auto [text, key] : keys) EXPECT_EQ(word_key(text), key) << text;
  Screen s(200, 100);
  Eye eye;
  Rect self{90, 40, 110, 60};  // centred: positions are relative to it
  // Only two words count: "hello" shares its key with "Hello,", and "42" has no letter. Both lie
  // at (150 - 100) / 100 = 0.5 across.
  auto first = eye.look({{"Hello,", 150, 50}, {"hello", 150, 50}, {"42", 0, 0}, {"world", 150, 50}}, s.capture(self));
  EXPECT_NEAR(first.reading, 1 - std::exp(-2 / 6.0), 1e-12);
  EXPECT_NEAR(first.reading_x, 0.5, 1e-12);
  // Different case and punctuation lead to the same keys, so nothing here is new.
  auto again = eye.look({{"HELLO", 1, 1}, {"World!", 1, 1}}, s.capture());
  EXPECT_EQ(again.reading, 0);
  EXPECT_EQ(eye.words_known(), 2u);
}

TEST(Sight, TheWordSetIsEmptiedOnceItHoldsMoreThanItsCap) {
  Screen s(200, 100);
  Eye eye;
  std::vector<Word> many;
  // The keys must all be distinct and contain a letter, otherwise the set would not reach the cap
  // exactly.
  for (std::size_t i = 0; i < kWordsRemembered; ++i) many.push_back({"w" + std::to_string(i), 100, 50});
  EXPECT_GT(eye.look(many, s.capture()).reading, 0.99);
  ASSERT_EQ(eye.words_known(), kWordsRemembered);
  // At the cap the set is kept: a known word is still known.
  EXPECT_EQ(eye.look({{"w0", 100, 50}}, s.capture()).reading, 0);
  // The set holds exactly the cap when this look begins, which is not above it, so the new word is
  // added without clearing.
  EXPECT_NEAR(eye.look({{"past", 100, 50}}, s.capture()).reading, 1 - std::exp(-1 / 6.0), 1e-12);
  ASSERT_EQ(eye.words_known(), kWordsRemembered + 1);
  // Past it, the next reading starts from an empty set.
  EXPECT_NEAR(eye.look({{"w0", 100, 50}, {"past", 100, 50}}, s.capture()).reading, 1 - std::exp(-2 / 6.0), 1e-12);
  EXPECT_EQ(eye.words_known(), 2u);
}

TEST(Sight, GreyImageFitsTheReadersLimit) {
  Screen big(3840, 2160);
  big.fill(0, 0, 3840, 2160, 255, 255, 255);
  // The requested scale of 1 would leave a side of 3840, above the limit, so it is raised to 2.
  // The window then covers exactly the first 2x2 block.
  auto g = grey_of(big.capture({0, 0, 2, 2}), 1, 2000);
  EXPECT_EQ(g.scale, 2);
  EXPECT_EQ(g.width, 1920);
  EXPECT_EQ(g.height, 1080);
  EXPECT_EQ(g.bytes[0], 0);      // under the creature's own window
  EXPECT_EQ(g.bytes[1], 254);    // 0.0722 + 0.7152 + 0.2126 of 255 cut to an integer
  Screen tiny(1, 1);
  // One pixel cannot fill a 2x2 block, so the image is empty. The limit of 0 leaves the requested
  // scale alone.
  EXPECT_EQ(grey_of(tiny.capture(), 2, 0).width, 0);
  EXPECT_TRUE(grey_of(tiny.capture(), 2, 0).bytes.empty());
}

}  // namespace
