/*
 * Paints a stain frame one pixel at a time from the flat float block that also fills the shader's
 * uniforms. render() starts each pixel transparent, layers stain() for the records in index order,
 * then hose(), then falls(), and rounds to bytes once at the end. Each painter composites through
 * over(), so call order decides what lies on top. The helpers mirror GLSL built-ins and the noise
 * functions repeat the shader's, so a constant or formula changed on one side must change on the
 * other.
 */
#pragma once
// Test-only: the stain look recomputed on the CPU in single precision, line by
// line from the same math as the shader, to check what the GPU reads back.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

namespace quorvel::stainview::reference {

struct V2 {
  float x = 0, y = 0;
};
struct V3 {
  float r = 0, g = 0, b = 0;
};
struct V4 {
  float r = 0, g = 0, b = 0, a = 0;
};
inline V2 operator+(V2 a, V2 b) { return {a.x + b.x, a.y + b.y}; }
inline V2 operator-(V2 a, V2 b) { return {a.x - b.x, a.y - b.y}; }
inline V2 operator*(V2 a, float s) { return {a.x * s, a.y * s}; }
inline V2 operator/(V2 a, float s) { return {a.x / s, a.y / s}; }
inline float dot(V2 a, V2 b) { return a.x * b.x + a.y * b.y; }
inline float length(V2 a) { return std::sqrt(dot(a, a)); }
inline float clampf(float v, float lo, float hi) { return std::min(std::max(v, lo), hi); }
inline float mixf(float a, float b, float t) { return a * (1 - t) + b * t; }
inline V3 mix3(V3 a, V3 b, float t) { return {mixf(a.r, b.r, t), mixf(a.g, b.g, t), mixf(a.b, b.b, t)}; }
inline V3 add3(V3 a, float v) { return {a.r + v, a.g + v, a.b + v}; }
inline float smooth(float e0, float e1, float x) {
  const float t = clampf((x - e0) / (e1 - e0), 0, 1);
  return t * t * (3 - 2 * t);
}

// The cast goes through int32 because converting a negative float straight to unsigned is
// undefined in C++; cell -1 becomes 0xffffffff, the same wrap as ivec2 to uvec2 in GLSL. Keeping
// the top 24 bits lets a float hold the value exactly, so the result lies in [0, 1).
inline float hash(V2 cell) {
  const auto cx = static_cast<std::uint32_t>(static_cast<std::int32_t>(std::floor(cell.x)));
  const auto cy = static_cast<std::uint32_t>(static_cast<std::int32_t>(std::floor(cell.y)));
  std::uint32_t h = (cx * 0x8da6b343u) ^ (cy * 0xd8163841u);
  h ^= h >> 15;
  h *= 0x2c1b3c6du;
  h ^= h >> 12;
  h *= 0x297a2d39u;
  h ^= h >> 15;
  return static_cast<float>(h >> 8) / 16777216.0f;
}
inline float vnoise(V2 p) {
  const V2 i{std::floor(p.x), std::floor(p.y)};
  const V2 f = p - i;
  const V2 u{f.x * f.x * (3 - 2 * f.x), f.y * f.y * (3 - 2 * f.y)};
  const float a = hash(i), b = hash(i + V2{1, 0}), c = hash(i + V2{0, 1}), d = hash(i + V2{1, 1});
  return mixf(mixf(a, b, u.x), mixf(c, d, u.x), u.y);
}
// The four weights 0.5, 0.25, 0.125 and 0.0625 sum to 0.9375, so the result stays below that, not
// 1.
inline float fbm(V2 p) {
  float s = 0, a = 0.5f;
  for (int o = 0; o < 4; ++o) {
    s += a * vnoise(p);
    p = p * 2.03f;
    a *= 0.5f;
  }
  return s;
}
// `acc` holds premultiplied colour while `c` comes in straight. Clamping `c` matters because
// callers add highlights that can pass 1, which would break colour <= alpha.
inline void over(V4& acc, V3 c, float a) {
  a = clampf(a, 0, 1);
  c = {clampf(c.r, 0, 1), clampf(c.g, 0, 1), clampf(c.b, 0, 1)};
  acc.r = c.r * a + acc.r * (1 - a);
  acc.g = c.g * a + acc.g * (1 - a);
  acc.b = c.b * a + acc.b * (1 - a);
  acc.a = a + acc.a * (1 - a);
}
// At a = -pi the weight is 0 and n0 samples x = -1.7 pi + seed; at a = pi the weight is 1 and n1
// samples that same x, so both ends of atan2's range meet.
inline float outline(float a, float seed) {
  const float w = (a + 3.14159265f) / 6.2831853f;
  const float n0 = fbm({1.7f * a + seed, 0.37f * seed});
  const float n1 = fbm({1.7f * (a - 6.2831853f) + seed, 0.37f * seed});
  return mixf(n0, n1, w);
}

// A non-owning view; the caller's array needs at least 408 floats, as the last fall ends at index
// 407. Four floats per record: shape(2, 3) reads f[19] and state(2, 3) reads f[211].
struct Block {
  const float* f;
  V2 shape_xy(int k) const { return {f[8 + 4 * k], f[9 + 4 * k]}; }
  float shape(int k, int c) const { return f[8 + 4 * k + c]; }
  float state(int k, int c) const { return f[200 + 4 * k + c]; }
};

inline void stain(const Block& b, V4& acc, V2 p, int k, float t) {
  const V2 c = b.shape_xy(k);
  const float r = std::max(b.shape(k, 2), 0.001f);
  const float seed = b.shape(k, 3) * 97.0f;
  V2 d = p - c;
  // A positive fourth state value replaces the blot with an expanding, fading ring. With r = 90
  // and f = 0.5 the ring sits at 99 pixels, its glow reaches 8 to either side and its peak alpha
  // is 0.45.
  if (b.state(k, 3) > 0) {
    const float f = b.state(k, 3);
    const float ring = r * (0.3f + 1.6f * f);
    const float glow = 3.0f + 10.0f * (1 - f);
    const float g = clampf(1 - std::fabs(length(d) - ring) / glow, 0, 1);
    over(acc, {0.75f, 1.0f, 0.35f}, g * (1 - f) * 0.9f);
    return;
  }
  // The cast truncates toward zero, so "none pulled" has to be -1 or lower: -0.5 would select
  // record 0.
  const bool pulled = k == static_cast<int>(b.f[7]);
  // The pulled record skips this cutoff because `d` is not yet warped here, and the test would
  // clip its stretched side.
  if (!pulled && dot(d, d) > r * r * 2.3f) return;
  if (pulled) {
    const V2 to = V2{b.f[4], b.f[5]} - c;
    const float len = length(to);
    const V2 dir = len > 0 ? to / len : V2{};
    const float along = dot(d, dir);
    // Moving the sample point back toward the centre stretches the blot toward the cursor. With r
    // = 100 and f[6] = 1, a point 145 ahead is sampled at 100; points more than 60 behind the
    // centre do not move.
    d = d - dir * (b.f[6] * 0.45f * r * clampf(along / r + 0.6f, 0, 1));
  }
  const float a = std::atan2(d.y, d.x);
  const float dist = length(d);
  const float edge = r * (1 + 0.22f * (outline(a, seed) - 0.5f) + 0.05f * std::sin(5 * a + seed));
  const float corroding = b.state(k, 1);
  if (dist > edge) {
    const float o = dist - edge;
    const float rim = 1 - o / (0.16f * r);
    if (rim > 0) over(acc, mix3({0.06f, 0.035f, 0.02f}, {1.0f, 0.45f, 0.08f}, rim * rim * corroding), 0.85f * rim);
    const float halo = 1 - o / (0.4f * r);
    if (halo > 0) over(acc, {0.55f, 0.95f, 0.2f}, 0.22f * (0.4f + corroding) * halo);
    return;
  }
  const float depth = clampf((edge - dist) / (0.45f * r), 0, 1);
  V3 col = mix3({0.16f, 0.24f, 0.05f}, {0.01f, 0.012f, 0.01f}, depth);
  const float sheen = clampf(1 - depth * 3, 0, 1);
  const V3 acid{0.62f, 1.0f, 0.18f};
  col = mix3(col, acid, 0.35f * sheen);
  float alpha = 0.97f;
  const V2 q = d / r;
  const float phase = b.state(k, 0);
  if (phase < 0.5f) {
    col = mix3(col, {0.09f, 0.06f, 0.035f}, 0.6f);
    const float n = fbm(q * 3.2f + V2{seed, seed});
    const float band = smooth(0.46f, 0.47f, n) * (1 - smooth(0.5f, 0.51f, n));
    col = mix3(col, mix3({0.15f, 0.08f, 0.03f}, {1.0f, 0.5f, 0.1f}, corroding), band);
  } else if (phase < 1.5f) {
    col = mix3(col, acid, 0.55f * sheen);
    col = add3(col, 0.06f * std::sin(0.11f * dist - 3.1f * t) * (1 - depth));
    const V2 cell{std::floor(p.x / 9.0f), std::floor(p.y / 9.0f)};
    // Bubbles sit on a 9 pixel grid fixed to the frame, not to the stain. The time term shifts the
    // hashed cell by 17 at each step, so a new set of about 7% of cells lights up 2.3 times per
    // unit of t.
    const float lit = hash(cell + V2{std::floor(t * 2.3f) * 17.0f, std::floor(seed)});
    const V2 local = V2{p.x / 9.0f - std::floor(p.x / 9.0f), p.y / 9.0f - std::floor(p.y / 9.0f)} - V2{0.5f, 0.5f};
    const float bubble = lit < 0.07f ? (1 - smooth(0.25f, 0.35f, length(local))) : 0;
    col = mix3(col, acid, bubble * corroding);
    const float hl = 1 - smooth(0.0f, 0.3f, length(q - V2{-0.35f, -0.4f}));
    col = add3(col, 0.25f * hl);
  } else {
    const float smoke = fbm(q * 2.4f + V2{0.25f, -0.18f} * t + V2{seed, seed});
    col = mix3(col, {0.35f, 0.55f, 0.25f}, 0.55f * smoke);
    col = mix3(col, acid, 0.35f * sheen);
    alpha = 0.78f + 0.2f * smoke;
  }
  over(acc, col, alpha);
}

inline void hose(const Block& b, V4& acc, V2 p, float t) {
  const int k = static_cast<int>(b.f[7]);
  const float flow = b.f[6];
  if (k < 0 || k >= static_cast<int>(b.f[3]) || flow <= 0.01f) return;
  const V2 c = b.shape_xy(k);
  const float r = b.shape(k, 2);
  const V2 h = V2{b.f[4], b.f[5]} - c;
  // The floor keeps the division finite when the cursor is exactly on the stain's centre.
  const float len2 = std::max(dot(h, h), 1e-6f);
  const float u = clampf(dot(p - c, h) / len2, 0, 1);
  const float dist = length(p - c - h * u);
  // The half-width tapers from stain (u = 0) to cursor (u = 1): r = 90 and flow = 0.7 give 14.1,
  // then 5.91. The added 1.5 is the soft edge.
  const float width = 0.2f * r * flow * mixf(1.0f, 0.35f, u) + 1.5f;
  const float a = 1 - smooth(width - 1.5f, width, dist);
  if (a <= 0) return;
  // Subtracting time makes the bright drops travel toward the cursor, faster with more flow.
  const float x = u * 7 - t * 5 * flow;
  const float seg = x - std::floor(x);
  const float drop = 1 - smooth(0.27f, 0.3f, seg);
  over(acc, add3({0.5f, 0.9f, 0.15f}, 0.35f * drop), a);
}

inline void falls(const Block& b, V4& acc, V2 p) {
  for (int j = 0; j < 4; ++j) {
    const float* f = &b.f[392 + 4 * j];
    if (f[3] <= 0) continue;
    const float rr = std::max(f[2], 1.0f);
    const V2 q = p - V2{f[0], f[1]};
    // Scaling y by 0.62 makes a tall ellipse: a radius of 30 reaches 30 sideways and about 48.4 up
    // and down.
    const float dd = length(V2{q.x, q.y * 0.62f}) / rr;
    if (dd >= 1) continue;
    const float soft = 1 - smooth(0.75f, 1.0f, dd);
    over(acc, mix3({0.55f, 0.95f, 0.18f}, {0.85f, 1.0f, 0.6f}, 1 - dd), soft * f[3]);
  }
}

// The whole frame, premultiplied RGBA8, top row first.
inline std::vector<std::uint8_t> render(const float* block, int width, int height) {
  const Block b{block};
  std::vector<std::uint8_t> out(static_cast<std::size_t>(width) * height * 4);
  // The block has room for 48 records; a larger count would read state values as shapes.
  const int n = std::min(static_cast<int>(block[3]), 48);
  const float t = block[2];
  auto unorm = [](float v) { return static_cast<std::uint8_t>(std::lround(clampf(v, 0, 1) * 255)); };
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Pixel centres, matching gl_FragCoord's half-pixel offsets.
      const V2 p{x + 0.5f, y + 0.5f};
      V4 acc;
      for (int k = 0; k < n; ++k) stain(b, acc, p, k, t);
      hose(b, acc, p, t);
      falls(b, acc, p);
      std::uint8_t* o = &out[(static_cast<std::size_t>(y) * width + x) * 4];
      o[0] = unorm(acc.r), o[1] = unorm(acc.g), o[2] = unorm(acc.b), o[3] = unorm(acc.a);
    }
  }
  return out;
}

}  // namespace quorvel::stainview::reference
