/*
 * Draws small stain scenes headless at 256 by 192 and compares the pixels with a CPU reference,
 * with the other shader form or with an earlier frame. block() packs the inputs, the fixture opens
 * a fresh renderer per test and reads the frame back, and compare() with where() reduce a mismatch
 * to one pixel and a count. The box tests hold the bounds computed from a block against pixels
 * really painted. The paint box and shader text tests run without opening a renderer.
 */
#include "platform/stainview/gl_renderer.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>

#include "platform/stainview/stain_reference.hpp"

namespace quorvel::stainview {
namespace {

constexpr std::uint32_t W = 256, H = 192;
using Block = std::array<float, kBlockFloats>;

struct Record { float x, y, r, seed, phase, corroding, cleaned, finish; };

// Packs records by float index: shapes from 8, states from 200, the fall slot at 392. That leaves
// room for (200 - 8) / 4 = 48 records; a 49th shape would land on b[200], the first state. Unused
// slots stay zero. The default pulled of -1 names no record.
Block block(const std::vector<Record>& records, float pulled = -1, float flow = 0,
            std::array<float, 4> fall = {0, 0, 0, 0}, float cx = 0, float cy = 0) {
  Block b{};
  // The clock, b[2], is the same in each block, so two draws differ through their stains alone and
  // can be compared byte for byte.
  b[0] = W, b[1] = H, b[2] = 12.5f, b[3] = static_cast<float>(records.size());
  b[4] = cx, b[5] = cy, b[6] = flow, b[7] = pulled;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& r = records[i];
    float* s = &b[8 + 4 * i];
    float* t = &b[200 + 4 * i];
    s[0] = r.x, s[1] = r.y, s[2] = r.r, s[3] = r.seed;
    t[0] = r.phase, t[1] = r.corroding, t[2] = r.cleaned, t[3] = r.finish;
  }
  for (int i = 0; i < 4; ++i) b[392 + i] = fall[i];
  return b;
}

struct GlFixture : ::testing::Test {
  std::unique_ptr<GlStainRenderer> gl;
  void SetUp() override {
    auto r = GlStainRenderer::open_headless(W, H);
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can use gl without a
    // null check.
    ASSERT_TRUE(r.ok()) << r.error().text;
    gl = std::move(*r);
  }
  std::vector<std::uint8_t> draw(const Block& b) {
    auto d = gl->draw(b);
    // EXPECT, because the ASSERT macros return void and cannot be used in a function that returns
    // pixels.
    EXPECT_TRUE(d.ok()) << (d.ok() ? "" : d.error().text);
    return gl->read_rgba();
  }
  // Rows run from the top: pixel (40, 40) is number 40 * 256 + 40 = 10280, and its alpha is byte
  // 41123.
  static std::uint8_t alpha(const std::vector<std::uint8_t>& px, int x, int y) { return px[(y * W + x) * 4 + 3]; }
};

struct Diff {
  int worst = 0;
  std::size_t at = 0, beyond = 0;
};
Diff compare(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b, int limit) {
  Diff d;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    const int diff = std::abs(int{a[i]} - int{b[i]});
    if (diff > d.worst) d.worst = diff, d.at = i;
    // Counts channels that differ by more than limit, so a difference equal to limit is still
    // within it. The strict test above keeps the first place where the worst difference occurs.
    d.beyond += diff > limit;
  }
  return d;
}
// Turns the byte index back into a place: 41123 / 4 is pixel 10280, which is column 40, row 40,
// and the remainder 3 is alpha.
std::string where(const Diff& d) {
  return "pixel " + std::to_string(d.at / 4 % W) + "," + std::to_string(d.at / 4 / W) + " channel " +
         std::to_string(d.at % 4) + ", " + std::to_string(d.beyond) + " channels beyond";
}

const std::vector<Record> kScene = {
    {40, 40, 22, 0.11f, 0, 0.0f, 0, 0},    // solid, fully corroded
    {128, 96, 26, 0.52f, 1, 0.6f, 0, 0},   // liquid, pulled with flow 0.7
    {205, 60, 20, 0.87f, 2, 0.3f, 0, 0},   // gas
    {200, 150, 24, 0.4f, 1, 0, 0, 0.5f},   // a burst
};

TEST_F(GlFixture, BlockLayoutMatchesThePacking) {
  const auto l = gl->layout();
  // Offsets are in bytes, four times the float indices block() writes: state 200 * 4 = 800, fall
  // 392 * 4 = 1568, whole block 408 * 4 = 1632. Changing one side alone makes the shader read the
  // wrong floats.
  EXPECT_EQ(l.size, 1632);
  EXPECT_EQ(l.view, 0);
  EXPECT_EQ(l.cursor, 16);
  EXPECT_EQ(l.shape, 32);
  EXPECT_EQ(l.state, 800);
  EXPECT_EQ(l.fall, 1568);
  // Fails where the backend reports "gpu"; the message then shows which renderer was picked.
  EXPECT_EQ(gl->backend(), "warp") << gl->renderer_name();
  EXPECT_FALSE(gl->lost());
}

TEST_F(GlFixture, EmptyAndInertInputsDrawNothing) {
  const auto empty = draw(block({}));
  for (auto v : empty) ASSERT_EQ(v, 0);
  // A fall slot with alpha 0 and a pulled index past the count draw nothing more.
  EXPECT_EQ(draw(block({}, 3, 0.7f, {100, 100, 20, 0}, 50, 50)), empty);
  const Record one{128, 96, 30, 0.3f, 1, 0.2f, 0, 0};
  // Index 1 is past the single record, so flow and cursor must have no effect and the frame must
  // equal the one packed with no pull at all.
  EXPECT_EQ(draw(block({one}, 1, 0.7f, {0, 0, 0, 0}, 10, 10)), draw(block({one})));
}

TEST_F(GlFixture, SceneIsPremultipliedAndInPlace) {
  const auto px = draw(block(kScene, 1, 0.7f, {60, 150, 8, 1}, 175, 120));
  int drawn = 0;
  for (std::size_t i = 0; i < px.size(); i += 4) {
    // In premultiplied form a colour channel cannot exceed its alpha; a pixel with red 200 and
    // alpha 100 would mean straight alpha got through.
    for (int c = 0; c < 3; ++c) ASSERT_LE(px[i + c], px[i + 3]) << "pixel " << i / 4;
    drawn += px[i + 3] > 0;
  }
  // A plain disc of radius 22 covers about 1520 pixels, so the solid stain's disc alone would not
  // reach this count.
  EXPECT_GT(drawn, 2000);
  EXPECT_GT(alpha(px, 40, 40), 240);    // the solid hole, top left as given
  EXPECT_EQ(alpha(px, 40, 150 + 40), 0);
  EXPECT_EQ(alpha(px, 5, 185), 0);
  EXPECT_GT(alpha(px, 60, 150), 200);   // the falling drop
  EXPECT_GT(alpha(px, 150, 108), 0);    // the hose toward the cursor
  EXPECT_EQ(alpha(px, 128, 4), 0);
}

TEST_F(GlFixture, BothFormsAgreeWithTheCpuReference) {
  const Block b = block(kScene, 1, 0.7f, {60, 150, 8, 1}, 175, 120);
  const auto cpu = reference::render(b.data(), W, H);
  auto full = GlStainRenderer::open_headless(W, H, StainForm::full);
  ASSERT_TRUE(full.ok());
  ASSERT_TRUE((*full)->draw(b).ok());
  const auto whole = (*full)->read_rgba();
  const auto d = compare(whole, cpu, 2);
  EXPECT_LE(d.worst, 2) << where(d);
  const auto quads = draw(b);
  // Blending each part in 8 bits rounds once per overlapping part.
  const auto q = compare(quads, whole, 1);
  EXPECT_LE(q.worst, 2) << where(q);
  // The frame has 256 * 192 * 4 = 196608 channels, so at most 196 of them may differ by 2; the
  // limit of 1 passed to compare() leaves single-step rounding uncounted.
  EXPECT_LE(q.beyond, quads.size() / 1000) << where(q);
}

// Frames on a window repaint only this box and the last one: a pixel painted
// outside it would linger on screen. The CPU reference paints without bounds.
TEST(GlPaintBox, HoldsEveryPaintedPixel) {
  const Record lone{128, 96, 30, 0.3f, 1, 0.2f, 0, 0};
  struct Case { const char* name; Block block; };
  const std::vector<Case> cases = {
      {"scene", block(kScene, 1, 0.7f, {60, 150, 8, 1}, 175, 120)},
      {"pulled toward a far cursor", block({lone}, 0, 1.0f, {0, 0, 0, 0}, 250, 5)},
      {"a burst alone", block({{60, 60, 20, 0.6f, 2, 0, 0, 0.05f}})},
      {"a fall alone", block({}, -1, 0, {30, 170, 12, 1})},
      {"cut by the edge", block({{2, 190, 40, 0.9f, 0, 1, 0, 0}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PaintBox box = stain_paint_box(c.block, W, H);
    ASSERT_FALSE(box.empty());
    EXPECT_GE(box.x0, 0);
    EXPECT_GE(box.y0, 0);
    EXPECT_LE(box.x1, static_cast<int>(W));
    EXPECT_LE(box.y1, static_cast<int>(H));
    const auto px = reference::render(c.block.data(), W, H);
    std::size_t painted = 0, outside = 0;
    for (std::size_t i = 0; i < px.size(); i += 4) {
      // A pixel counts as painted if any channel is non-zero, so colour left with zero alpha would
      // be caught too.
      if (!px[i] && !px[i + 1] && !px[i + 2] && !px[i + 3]) continue;
      ++painted;
      const int x = static_cast<int>(i / 4 % W), y = static_cast<int>(i / 4 / W);
      // Right and bottom are exclusive, so a painted pixel at x == box.x1 is already outside.
      outside += x < box.x0 || x >= box.x1 || y < box.y0 || y >= box.y1;
    }
    EXPECT_GT(painted, 0u);
    EXPECT_EQ(outside, 0u) << box.x0 << "," << box.y0 << " " << box.x1 << "," << box.y1;
  }
  EXPECT_TRUE(stain_paint_box(block({}, 3, 0.7f, {100, 100, 20, 0}, 50, 50), W, H).empty());
}

// A window repaints only the changed box over its last frame: that must give
// the whole new frame (at the same shader time, which alone repaints nothing).
TEST_F(GlFixture, RepaintingTheChangedBoxGivesTheNewFrame) {
  const Record a{60, 60, 22, 0.11f, 1, 0, 0, 0}, b{80, 70, 20, 0.5f, 2, 0, 0, 0}, far{210, 150, 18, 0.8f, 0, 0, 0, 0};
  Record a_smaller = a, a_moved = a;
  a_smaller.r = 15;
  a_moved.x = 100;
  struct Case { const char* name; Block last, now; bool far_outside; };
  // The cases where far stays untouched must leave it out of the box even when its index changes,
  // as when the record before it goes; comparing slot by slot would report it as changed. In the
  // pulled record case far itself disappears, so the box has to reach it.
  const std::vector<Case> cases = {
      {"a stain shrinks under its neighbour", block({a, b, far}), block({a_smaller, b, far}), true},
      {"a stain moves", block({a, far}), block({a_moved, far}), true},
      {"a stain goes, the rest shift down", block({a, far}), block({far}), true},
      {"the vacuum pulls harder", block({a, far}, 0, 0.3f, {0, 0, 0, 0}, 120, 40),
       block({a, far}, 0, 0.6f, {0, 0, 0, 0}, 120, 40), true},
      {"the pulled record changes index", block({far, a}, 1, 0.5f, {0, 0, 0, 0}, 30, 30),
       block({a}, 0, 0.5f, {0, 0, 0, 0}, 30, 30), false},
      {"a drop falls", block({far}, -1, 0, {40, 20, 6, 1}), block({far}, -1, 0, {40, 60, 6, 1}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PaintBox box = stain_changed_box(c.last, c.now, W, H);
    ASSERT_FALSE(box.empty());
    // The middle of the far stain, centred on (210, 150). A box that ends at or before column 195
    // or row 135 does not touch it.
    const PaintBox far_box{195, 135, 226, 166};
    EXPECT_EQ(box.x1 <= far_box.x0 || box.y1 <= far_box.y0, c.far_outside) << box.x1 << "," << box.y1;
    const auto before = draw(c.last), after = draw(c.now);
    auto patched = before;
    for (int y = box.y0; y < box.y1; ++y)
      for (int x = box.x0; x < box.x1; ++x)
        for (int ch = 0; ch < 4; ++ch) patched[(y * W + x) * 4 + ch] = after[(y * W + x) * 4 + ch];
    // No tolerance: both frames come from one renderer at one shader time, so a differing byte
    // means a changed pixel lay outside the box.
    const auto d = compare(patched, after, 0);
    EXPECT_EQ(d.worst, 0) << where(d);
  }
  // The gas stain over the shrinking one is painted whole, not cut at the box
  // (its look moves with the clock; a cut would show a seam); a solid one,
  // whose look does not, is cut.
  const PaintBox shrunk = stain_changed_box(cases[0].last, cases[0].now, W, H);
  // The gas stain's radius ends at 80 + 20 = 100 across and 70 + 20 = 90 down; the box must go at
  // least 10 further, since gas paints past its radius.
  EXPECT_GE(shrunk.x1, 110);
  EXPECT_GE(shrunk.y1, 100);
  Record solid = b;
  solid.phase = 0;
  const PaintBox cut = stain_changed_box(block({a, solid}), block({a_smaller, solid}), W, H);
  // The same disc as a solid reaches column 100, so a right bound below that shows the box stops
  // inside it.
  EXPECT_LT(cut.x1, 100);
  Block later = block({a, b, far});
  later[2] += 3;  // only the clock moved
  EXPECT_TRUE(stain_changed_box(block({a, b, far}), later, W, H).empty());
}

TEST(GlShader, BothVersionHeaders) {
  // GLSL wants #version ahead of everything but comments and white space, so the define that
  // selects the quads form has to follow it.
  EXPECT_TRUE(GlStainRenderer::fragment_text(true).starts_with("#version 300 es\n#define QUADS 1\n"));
  const auto full = GlStainRenderer::fragment_text(false, StainForm::full);
  EXPECT_TRUE(full.starts_with("#version 330 core\n"));
  EXPECT_EQ(full.find("#define QUADS"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::stainview
