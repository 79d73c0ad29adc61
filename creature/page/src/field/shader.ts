// The particle placement as shader text, built from the placement's own
// table so the card and the processor share every number.
import { PLACE } from './placement';
import { FADE_S, MAX_RUNNING, SPREAD_S } from './waves';

const n = (v: number) => (Number.isInteger(v) ? v.toFixed(1) : String(v));

// GLSL ES 3.00: one point per particle. The frame record is a uniform block
// of four vec4s; links live in a float texture, four texels per link.
export function particle_vertex_glsl(): string {
  return `#version 300 es
precision highp float;
precision highp int;
layout(location = 0) in vec4 a_p0; // link, u, side, grain
layout(location = 1) in vec4 a_p1; // lit, changed, start, -
layout(std140) uniform Frame { vec4 f0; vec4 f1; vec4 f2; vec4 f3; };
uniform highp sampler2D u_links;
uniform int u_row; // links per texture row
uniform vec4 u_waves[${MAX_RUNNING * 3}];
out vec4 v_color;
out float v_size;
out float v_point;
out vec2 v_place;
const float PI = 3.141592653589793;

vec4 link_texel(int link, int k) {
  int row = link / u_row;
  int col = (link - row * u_row) * 4 + k;
  return texelFetch(u_links, ivec2(col, row), 0);
}

vec3 hsl_rgb(float h, float s, float l) {
  float t = fract(h / 360.0) * 12.0;
  s = clamp(s / 100.0, 0.0, 1.0);
  l = clamp(l / 100.0, 0.0, 1.0);
  float a = s * min(l, 1.0 - l);
  vec3 k = mod(vec3(0.0, 8.0, 4.0) + t, 12.0);
  return l - a * max(vec3(-1.0), min(min(k - 3.0, 9.0 - k), vec3(1.0)));
}

// Point and unit direction on the link's curve.
void curve_point(int kind, vec2 a, vec2 b, float bend, float t, out vec2 p, out vec2 dir) {
  vec2 c = b - a;
  float len = max(1.0, length(c));
  vec2 nrm = vec2(-c.y, c.x) / len;
  float s = 1.0 - t;
  vec2 d;
  if (kind == 1 || kind == 3) {
    vec2 p1 = kind == 1 ? a + c / 3.0 + 1.5 * bend * nrm : b + 2.2 * bend * nrm;
    vec2 p2 = kind == 1 ? a + 2.0 * c / 3.0 - 1.5 * bend * nrm : a + 2.2 * bend * nrm;
    p = s * s * s * a + 3.0 * s * s * t * p1 + 3.0 * s * t * t * p2 + t * t * t * b;
    d = 3.0 * s * s * (p1 - a) + 6.0 * s * t * (p2 - p1) + 3.0 * t * t * (b - p2);
  } else {
    vec2 q = (a + b) / 2.0 + nrm * bend;
    p = s * s * a + 2.0 * s * t * q + t * t * b;
    d = 2.0 * s * (q - a) + 2.0 * t * (b - q);
    if (kind == 2) {
      float w = 0.45 * bend;
      float ang = 4.0 * PI * t;
      p += nrm * w * sin(ang);
      d += nrm * w * 4.0 * PI * cos(ang);
    }
  }
  float dl = length(d);
  float cl = length(c);
  dir = dl > 1e-9 ? d / dl : (cl > 1e-9 ? c / cl : vec2(1.0, 0.0));
}

vec2 ripple(vec2 pt, float time, int count) {
  vec2 sum = vec2(0.0);
  for (int i = 0; i < ${MAX_RUNNING}; i++) {
    if (i >= count) break;
    vec4 w0 = u_waves[i * 3];     // x, y, born, attack
    vec4 w1 = u_waves[i * 3 + 1]; // duration, peak, frequency, speed
    vec4 w2 = u_waves[i * 3 + 2]; // rim, phase, until, shown
    float fade = clamp(min((w2.z - time) / ${n(FADE_S)}, (time - w2.w) / ${n(FADE_S)}), 0.0, 1.0);
    if (fade <= 0.0) continue;
    vec2 away = pt - w0.xy;
    float dist = length(away);
    float ahead = dist - w2.x;
    float travelled = abs(ahead) / w1.w;
    float since = time - w0.z - travelled;
    if (!(since > 0.0 && since < w1.x)) continue;
    float env = min(since / w0.w, (w1.x - since) / max(0.001, w1.x - w0.w));
    float spread = ahead < 0.0 ? 1.0 : sqrt(1.0 + travelled / ${n(SPREAD_S)});
    float push = w1.y * fade * env * sin(2.0 * PI * w1.z * (since + w2.y)) * (ahead < 0.0 ? -1.0 : 1.0) / spread / max(1.0, dist);
    sum += away * push;
  }
  return sum;
}

void main() {
  float time = f0.z;
  int link = int(a_p0.x + 0.5);
  vec4 l0 = link_texel(link, 0); // a.x, a.y, b.x, b.y
  vec4 l1 = link_texel(link, 1); // bend, spread, activity, pulse
  vec4 l2 = link_texel(link, 2); // hue, lightness, opacity, offset
  vec4 l3 = link_texel(link, 3); // accent
  float u = a_p0.y;
  float grain = a_p0.w;
  float k = exp(-${n(PLACE.BRIGHT_RATE)} * max(0.0, time - a_p1.y));
  float bright = a_p1.x > 0.5 ? 1.0 - (1.0 - a_p1.z) * k : a_p1.z * k;
  vec2 p;
  vec2 dir;
  curve_point(int(f1.y + 0.5), l0.xy, l0.zw, l1.x, fract(u + l2.w), p, dir);
  p += vec2(-dir.y, dir.x) * (a_p0.z * l1.y);
  int waves = int(f1.z + 0.5);
  if (waves > 0) p += ripple(p, time, waves);
  if (f3.w > 0.0) {
    vec2 d = p - f3.xy;
    float d2 = dot(d, d);
    float local = exp(-d2 / (2.0 * f3.z * f3.z));
    p -= d / max(1.0, sqrt(d2)) * f3.w * local;
  }
  float share = l3.x;
  bool accent = share > 0.0 && fract(${n(PLACE.ACCENT_U)} * u + ${n(PLACE.ACCENT_GRAIN)} * grain) < share;
  float size = (${n(PLACE.SIZE_BASE)} + ${n(PLACE.SIZE_ACTIVITY)} * l1.z + ${n(PLACE.SIZE_PULSE)} * l1.w + ${n(PLACE.SIZE_GRAIN)} * grain * f1.x) * sqrt(max(0.0, bright)) * f1.w;
  float hue = l2.x;
  float light = l2.y;
  float alpha = l2.z;
  float fl = float(link);
  if (accent) {
    size *= ${n(PLACE.ACCENT_SIZE)};
    float swing = clamp((share - ${n(PLACE.ACCENT_SWING_FROM)}) / ${n(PLACE.ACCENT_SWING_FULL - PLACE.ACCENT_SWING_FROM)}, 0.0, 1.0);
    hue = hue + 180.0 + swing * ${n(PLACE.ACCENT_SWING_DEG)} * sin(${n(PLACE.ACCENT_SWING_RATE)} * time + ${n(PLACE.ACCENT_SWING_LINK)} * fl);
    light = min(${n(PLACE.ACCENT_LIGHT_TOP)}, light + ${n(PLACE.ACCENT_LIGHT)});
    alpha = min(1.0, ${n(PLACE.ACCENT_ALPHA)} * alpha) * (0.65 + 0.35 * (0.5 + 0.5 * sin(${n(PLACE.ACCENT_TWINKLE_RATE)} * time + fl)));
  }
  vec2 centre = p + vec2(size / 2.0);
  v_place = centre;
  bool shown = bright >= ${n(PLACE.FAINTEST_LIGHT)} && size > 0.0 && alpha > 0.0;
  if (f2.z > 0.0 && f2.w > 0.0) {
    vec2 e = (p - f2.xy) / f2.zw;
    if (dot(e, e) < 1.0) shown = false;
  }
  float r = max(${n(PLACE.MIN_RADIUS)}, size / 2.0);
  alpha *= min(1.0, size * size / (PI * r * r));
  vec3 rgb = hsl_rgb(hue, f0.w, light);
  v_color = vec4(rgb * alpha, alpha);
  v_size = r;
  v_point = 2.0 * r + 2.0;
  gl_PointSize = v_point;
  vec2 clip = centre / f0.xy * 2.0 - 1.0;
  gl_Position = shown ? vec4(clip.x, -clip.y, 0.0, 1.0) : vec4(2.0, 2.0, 2.0, 1.0);
}
`;
}

export function particle_fragment_glsl(): string {
  return `#version 300 es
precision highp float;
in vec4 v_color;
in float v_size;
in float v_point;
out vec4 o_color;
void main() {
  float d = length(gl_PointCoord - 0.5) * v_point;
  float cover = clamp(v_size + ${n(PLACE.EDGE / 2)} - d, 0.0, ${n(PLACE.EDGE)}) / ${n(PLACE.EDGE)};
  if (cover <= 0.0) discard;
  o_color = v_color * cover;
}
`;
}

// Marks: instanced quads (never points, whose size the driver may clamp).
export function mark_vertex_glsl(): string {
  return `#version 300 es
precision highp float;
layout(location = 0) in vec4 a_m0; // x, y, radius, width
layout(location = 1) in vec4 a_m1; // red, green, blue, alpha
layout(location = 2) in vec4 a_m2; // glow
layout(std140) uniform Frame { vec4 f0; vec4 f1; vec4 f2; vec4 f3; };
out vec2 v_at;
flat out vec4 v_m0;
flat out vec4 v_m1;
flat out float v_glow;
void main() {
  vec2 corner = vec2(float(gl_VertexID & 1), float((gl_VertexID >> 1) & 1)) * 2.0 - 1.0;
  float extent = a_m0.z + a_m0.w + 3.0 * a_m2.x + 1.0;
  vec2 at = a_m0.xy + corner * extent;
  v_at = at;
  v_m0 = a_m0;
  v_m1 = a_m1;
  v_glow = a_m2.x;
  vec2 clip = at / f0.xy * 2.0 - 1.0;
  gl_Position = vec4(clip.x, -clip.y, 0.0, 1.0);
}
`;
}

export function mark_fragment_glsl(): string {
  return `#version 300 es
precision highp float;
in vec2 v_at;
flat in vec4 v_m0;
flat in vec4 v_m1;
flat in float v_glow;
out vec4 o_color;
void main() {
  float d = length(v_at - v_m0.xy);
  float r = v_m0.z;
  float w = v_m0.w;
  // Distance beyond the mark's edge: a disc's rim, or either side of a ring.
  float beyond = w > 0.0 ? abs(d - r) - w / 2.0 : d - r;
  float cover = clamp(0.5 - beyond, 0.0, 1.0);
  float light = v_glow > 0.0 && beyond > 0.0 ? exp(-2.0 * (beyond / v_glow) * (beyond / v_glow)) : 0.0;
  float a = v_m1.a * max(cover, light);
  if (a <= 0.0) discard;
  o_color = vec4(v_m1.rgb / 255.0 * a, a);
}
`;
}
