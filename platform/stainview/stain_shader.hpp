/*
 * Holds the GLSL source in three pieces: the uniform block, the vertex stage and the fragment
 * stage. With QUADS defined, the vertex stage places one rectangle per instance and passes its
 * index on as `part`, and the fragment stage paints that part alone; otherwise one triangle covers
 * the target and each pixel runs through all the parts. Both forms layer records by index, then
 * the hose, then the falls. The block consists of vec4s, which std140 packs without gaps, so it
 * matches a flat float array with `shape` at 8, `state` at 200 and `fall` at 392.
 */
#pragma once
// The stain look, computed per pixel from one uniform block. The version line
// (and "#define QUADS" for the bounded form) is prepended at compile time.
#include <string_view>

namespace quorvel::stainview {

// Both stages read the one block.
inline constexpr std::string_view kStainBlock = R"(
precision highp float;
precision highp int;
layout(std140) uniform field {
  vec4 view;
  vec4 cursor;
  vec4 shape[48];
  vec4 state[48];
  vec4 fall[4];
};
)";

// A quad that is too small cuts paint off, so its bounds follow the fragment maths and must change
// with it: 1.5166 is the square root of the 2.3 cutoff in stain(), 0.45 the pull at full strength,
// 1.9 r + 13 the widest ring plus the widest glow, and rr / 0.62 the tall half axis of a fall. A
// part with nothing to paint keeps lo = hi = -8 and ends up as a small quad off the target. With n
// = 4, instances 0 to 3 are records, 4 is the hose and 5 to 8 the falls; more than n + 5 instances
// would index past fall[3].
inline constexpr std::string_view kStainVertex = R"(
#ifdef QUADS
// One quad per instance: each record, then the hose, then the four falls,
// bounded by how far that part can paint.
flat out int part;
void main() {
  int k = gl_InstanceID;
  int n = min(int(view.w), 48);
  vec2 lo = vec2(-8.0), hi = vec2(-8.0);
  if (k < n) {
    vec4 s = shape[k];
    float r = max(s.z, 0.001);
    float reach = state[k].w > 0.0 ? r * 1.9 + 13.0 : (k == int(cursor.w) ? r * (1.5166 + 0.45) : r * 1.5166);
    lo = s.xy - vec2(reach);
    hi = s.xy + vec2(reach);
  } else if (k == n) {
    int j = int(cursor.w);
    if (j >= 0 && j < n && cursor.z > 0.01) {
      float pad = 0.2 * shape[j].z * cursor.z + 2.0;
      lo = min(shape[j].xy, cursor.xy) - vec2(pad);
      hi = max(shape[j].xy, cursor.xy) + vec2(pad);
    }
  } else {
    vec4 f = fall[k - n - 1];
    if (f.w > 0.0) {
      float rr = max(f.z, 1.0);
      lo = f.xy - vec2(rr, rr / 0.62);
      hi = f.xy + vec2(rr, rr / 0.62);
    }
  }
  lo -= vec2(1.0);
  hi += vec2(1.0);
  vec2 px = mix(lo, hi, vec2(float(gl_VertexID & 1), float(gl_VertexID >> 1)));
  gl_Position = vec4(px.x / view.x * 2.0 - 1.0, 1.0 - px.y / view.y * 2.0, 0.0, 1.0);
  part = k;
}
#else
// Full-screen form: one triangle covering the target.
void main() {
  int i = gl_VertexID;
  vec2 u = vec2(float((i << 1) & 2), float(i & 2));
  gl_Position = vec4(u * vec2(2.0, -2.0) + vec2(-1.0, 1.0), 0.0, 1.0);
}
#endif
)";

// over() works on premultiplied colour, where compositing is associative. That is why a quad can
// start from transparent, layer its own rim and halo, and leave the rest to the blend state;
// straight alpha output would not match the full-screen loop. Quads must therefore be drawn in
// instance order. With n = 4, part 6 calls falls(acc, p, 1, 2) and paints the second fall alone.
// gl_FragCoord counts from the bottom, so both main() functions flip y to match the block's
// top-left positions. The varying `part` is flat because GLSL does not interpolate integers.
inline constexpr std::string_view kStainFragment = R"(
out vec4 colour;

// A 32-bit integer hash of the integer cell: the same on every GPU and the CPU.
float hash(vec2 cell) {
  uvec2 c = uvec2(ivec2(floor(cell)));
  uint h = c.x * 0x8da6b343u ^ c.y * 0xd8163841u;
  h ^= h >> 15; h *= 0x2c1b3c6du; h ^= h >> 12; h *= 0x297a2d39u; h ^= h >> 15;
  return float(h >> 8) / 16777216.0;
}
float vnoise(vec2 p) {
  vec2 i = floor(p);
  vec2 f = p - i;
  vec2 u = f * f * (3.0 - 2.0 * f);
  float a = hash(i), b = hash(i + vec2(1.0, 0.0)), c = hash(i + vec2(0.0, 1.0)), d = hash(i + vec2(1.0, 1.0));
  return mix(mix(a, b, u.x), mix(c, d, u.x), u.y);
}
float fbm(vec2 p) {
  float s = 0.0, a = 0.5;
  for (int o = 0; o < 4; o++) { s += a * vnoise(p); p *= 2.03; a *= 0.5; }
  return s;
}
void over(inout vec4 acc, vec3 c, float a) {
  a = clamp(a, 0.0, 1.0);
  c = clamp(c, 0.0, 1.0);
  acc.rgb = c * a + acc.rgb * (1.0 - a);
  acc.a = a + acc.a * (1.0 - a);
}
// Outline noise made periodic in the angle so the blot closes without a seam.
float outline(float a, float seed) {
  float w = (a + 3.14159265) / 6.2831853;
  float n0 = fbm(vec2(1.7 * a + seed, 0.37 * seed));
  float n1 = fbm(vec2(1.7 * (a - 6.2831853) + seed, 0.37 * seed));
  return mix(n0, n1, w);
}

void stain(inout vec4 acc, vec2 p, int k, float t) {
  vec4 sh = shape[k];
  vec4 st = state[k];
  vec2 c = sh.xy;
  float r = max(sh.z, 0.001);
  float seed = sh.w * 97.0;
  vec2 d = p - c;
  if (st.w > 0.0) {
    float f = st.w;
    float ring = r * (0.3 + 1.6 * f);
    float glow = 3.0 + 10.0 * (1.0 - f);
    float g = clamp(1.0 - abs(length(d) - ring) / glow, 0.0, 1.0);
    over(acc, vec3(0.75, 1.0, 0.35), g * (1.0 - f) * 0.9);
    return;
  }
  bool pulled = k == int(cursor.w);
  if (!pulled && dot(d, d) > r * r * 2.3) return;
  if (pulled) {
    vec2 to = cursor.xy - c;
    float len = length(to);
    vec2 dir = len > 0.0 ? to / len : vec2(0.0);
    float along = dot(d, dir);
    d -= dir * cursor.z * 0.45 * r * clamp(along / r + 0.6, 0.0, 1.0);
  }
  float a = atan(d.y, d.x);
  float dist = length(d);
  float edge = r * (1.0 + 0.22 * (outline(a, seed) - 0.5) + 0.05 * sin(5.0 * a + seed));
  float corroding = st.y;
  if (dist > edge) {
    float o = dist - edge;
    float rim = 1.0 - o / (0.16 * r);
    if (rim > 0.0) over(acc, mix(vec3(0.06, 0.035, 0.02), vec3(1.0, 0.45, 0.08), rim * rim * corroding), 0.85 * rim);
    float halo = 1.0 - o / (0.4 * r);
    if (halo > 0.0) over(acc, vec3(0.55, 0.95, 0.2), 0.22 * (0.4 + corroding) * halo);
    return;
  }
  float depth = clamp((edge - dist) / (0.45 * r), 0.0, 1.0);
  vec3 col = mix(vec3(0.16, 0.24, 0.05), vec3(0.01, 0.012, 0.01), depth);
  float sheen = clamp(1.0 - depth * 3.0, 0.0, 1.0);
  vec3 acid = vec3(0.62, 1.0, 0.18);
  col = mix(col, acid, 0.35 * sheen);
  float alpha = 0.97;
  vec2 q = d / r;
  if (st.x < 0.5) {
    col = mix(col, vec3(0.09, 0.06, 0.035), 0.6);
    float n = fbm(q * 3.2 + vec2(seed));
    float band = smoothstep(0.46, 0.47, n) * (1.0 - smoothstep(0.5, 0.51, n));
    col = mix(col, mix(vec3(0.15, 0.08, 0.03), vec3(1.0, 0.5, 0.1), corroding), band);
  } else if (st.x < 1.5) {
    col = mix(col, acid, 0.55 * sheen);
    col += vec3(0.06 * sin(0.11 * dist - 3.1 * t) * (1.0 - depth));
    vec2 cell = floor(p / 9.0);
    float lit = hash(cell + vec2(floor(t * 2.3) * 17.0, floor(seed)));
    vec2 local = fract(p / 9.0) - 0.5;
    float bubble = lit < 0.07 ? (1.0 - smoothstep(0.25, 0.35, length(local))) : 0.0;
    col = mix(col, acid, bubble * corroding);
    float hl = 1.0 - smoothstep(0.0, 0.3, length(q - vec2(-0.35, -0.4)));
    col += vec3(0.25 * hl);
  } else {
    float smoke = fbm(q * 2.4 + vec2(0.25, -0.18) * t + vec2(seed));
    col = mix(col, vec3(0.35, 0.55, 0.25), 0.55 * smoke);
    col = mix(col, acid, 0.35 * sheen);
    alpha = 0.78 + 0.2 * smoke;
  }
  over(acc, col, alpha);
}

void hose(inout vec4 acc, vec2 p, float t) {
  int k = int(cursor.w);
  if (k < 0 || k >= int(view.w) || cursor.z <= 0.01) return;
  vec2 c = shape[k].xy;
  float r = shape[k].z;
  vec2 h = cursor.xy - c;
  float len2 = max(dot(h, h), 1e-6);
  float u = clamp(dot(p - c, h) / len2, 0.0, 1.0);
  float dist = length(p - c - h * u);
  float width = 0.2 * r * cursor.z * mix(1.0, 0.35, u) + 1.5;
  float a = 1.0 - smoothstep(width - 1.5, width, dist);
  if (a <= 0.0) return;
  float seg = fract(u * 7.0 - t * 5.0 * cursor.z);
  float drop = 1.0 - smoothstep(0.27, 0.3, seg);
  over(acc, vec3(0.5, 0.9, 0.15) + vec3(0.35 * drop), a);
}

void falls(inout vec4 acc, vec2 p, int from, int to) {
  for (int j = from; j < to; j++) {
    vec4 f = fall[j];
    if (f.w <= 0.0) continue;
    float rr = max(f.z, 1.0);
    vec2 q = p - f.xy;
    float dd = length(vec2(q.x, q.y * 0.62)) / rr;
    if (dd >= 1.0) continue;
    float soft = 1.0 - smoothstep(0.75, 1.0, dd);
    over(acc, mix(vec3(0.55, 0.95, 0.18), vec3(0.85, 1.0, 0.6), 1.0 - dd), soft * f.w);
  }
}

#ifdef QUADS
flat in int part;
// Only this quad's part, blended ONE, ONE_MINUS_SRC_ALPHA in instance order.
void main() {
  vec2 p = vec2(gl_FragCoord.x, view.y - gl_FragCoord.y);
  vec4 acc = vec4(0.0);
  int n = min(int(view.w), 48);
  if (part < n) stain(acc, p, part, view.z);
  else if (part == n) hose(acc, p, view.z);
  else falls(acc, p, part - n - 1, part - n);
  colour = acc;
}
#else
void main() {
  vec2 p = vec2(gl_FragCoord.x, view.y - gl_FragCoord.y);
  float t = view.z;
  vec4 acc = vec4(0.0);
  int n = min(int(view.w), 48);
  for (int k = 0; k < n; k++) stain(acc, p, k, t);
  hose(acc, p, t);
  falls(acc, p, 0, 4);
  colour = acc;
}
#endif
)";

}  // namespace quorvel::stainview
