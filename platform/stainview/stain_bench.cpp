// Frame cost of the stain renderer on this machine's GL (llvmpipe without a
// GPU) at 1920x1080: bounded quads against the full-screen form of the same
// shader, for the fixed scene and for 48 stains at the area caps.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "platform/stainview/gl_renderer.hpp"

using namespace quorvel::stainview;

namespace {

constexpr std::uint32_t W = 1920, H = 1080;
using Block = std::array<float, kBlockFloats>;

Block scene_block() {
  Block b{};
  b[0] = W, b[1] = H, b[2] = 12.5f, b[3] = 4;
  b[4] = 1300, b[5] = 640, b[6] = 0.7f, b[7] = 1;
  const float recs[4][8] = {{300, 300, 90, 0.11f, 0, 0, 0, 0}, {960, 540, 110, 0.52f, 1, 0.6f, 0, 0},
                            {1550, 350, 80, 0.87f, 2, 0.3f, 0, 0}, {1500, 850, 90, 0.4f, 1, 0, 0, 0.5f}};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) b[8 + 4 * i + j] = recs[i][j], b[200 + 4 * i + j] = recs[i][4 + j];
  b[392] = 450, b[393] = 900, b[394] = 30, b[395] = 1;
  return b;
}

// 48 fresh stains whose areas fill the field's total cap (half the shorter side squared).
Block crowd_block() {
  Block b{};
  b[0] = W, b[1] = H, b[2] = 30, b[3] = 48;
  b[7] = -1;
  const float r = std::sqrt(0.5f / 48 / 3.14159265f) * H;
  for (int i = 0; i < 48; ++i) {
    b[8 + 4 * i] = 120 + (i % 8) * 240.0f;
    b[9 + 4 * i] = 100 + (i / 8) * 175.0f;
    b[10 + 4 * i] = r;
    b[11 + 4 * i] = static_cast<float>(i % 9973) / 9973.0f;
    b[200 + 4 * i] = static_cast<float>(i % 3);
    b[201 + 4 * i] = 0.5f;
  }
  return b;
}

double frame_ms(GlStainRenderer& gl, const Block& b, int frames) {
  (void)gl.draw(b);
  gl.finish();
  std::vector<double> t;
  for (int i = 0; i < frames; ++i) {
    const auto a = std::chrono::steady_clock::now();
    (void)gl.draw(b);
    gl.finish();
    t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace

int main() {
  auto quads = GlStainRenderer::open_headless(W, H, StainForm::quads);
  auto full = GlStainRenderer::open_headless(W, H, StainForm::full);
  if (!quads.ok() || !full.ok()) {
    std::fprintf(stderr, "stain_bench: %s\n", (quads.ok() ? full.error() : quads.error()).text.c_str());
    return 1;
  }
  std::printf("stain_bench renderer: %s (%s)\n", (*quads)->renderer_name().c_str(), (*quads)->backend().c_str());
  struct Case { const char* name; Block block; };
  for (const Case& c : {Case{"fixed scene", scene_block()}, Case{"48 stains at the caps", crowd_block()}}) {
    const double q = frame_ms(**quads, c.block, 9);
    const double f = frame_ms(**full, c.block, 3);
    std::printf("ROW|stain frame 1920x1080, %s: quads vs full-screen|%.2f ms|%.2f ms|%.3fx|<=0.1x|%s\n", c.name, q, f,
                q / f, q / f <= 0.1 ? "yes" : "NO");
  }
  return 0;
}
