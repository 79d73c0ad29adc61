// The particle placement as shader text, built from the placement's own
// table so the card and the processor share every number.
import { PLACE } from './placement';
import { FADE_S, MAX_RUNNING, SPREAD_S } from './waves';

const n = (v: number) => (Number.isInteger(v) ? v.toFixed(1) : String(v));

// How far a mark's quad reaches beyond its edge, in glows: there its light
// exp(-2 x^2) is under half a step of an 8-bit colour, so no drawn pixel
// changes, and on the processor each pixel of the quad costs its shading.
export const MARK_GLOW_REACH = 1.8;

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
  float extent = a_m0.z + a_m0.w + ${n(MARK_GLOW_REACH)} * a_m2.x + 1.0;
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

// WGSL: the same placement for the WebGPU painter; particles and marks are
// instanced four-corner strips, and a compute entry writes the placed
// centres for readback.
export function field_wgsl(): string {
  return `
struct Frame { size: vec2f, time: f32, saturation: f32, grain: f32, curve: f32, waves: f32, dot: f32, mouth: vec4f, touch: vec4f };
@group(0) @binding(0) var<uniform> frame: Frame;
@group(0) @binding(1) var<storage, read> links: array<vec4f>;
@group(0) @binding(2) var<storage, read> particles: array<vec4f>;
@group(0) @binding(3) var<storage, read> waves: array<vec4f>;
const PI = 3.141592653589793;

fn hsl_rgb(h: f32, s0: f32, l0: f32) -> vec3f {
  let t = fract(h / 360.0) * 12.0;
  let s = clamp(s0 / 100.0, 0.0, 1.0);
  let l = clamp(l0 / 100.0, 0.0, 1.0);
  let a = s * min(l, 1.0 - l);
  let k = (vec3f(0.0, 8.0, 4.0) + t) % vec3f(12.0);
  return l - a * max(vec3f(-1.0), min(min(k - 3.0, 9.0 - k), vec3f(1.0)));
}

struct Point { p: vec2f, dir: vec2f };
fn curve_point(kind: i32, a: vec2f, b: vec2f, bend: f32, t: f32) -> Point {
  let c = b - a;
  let len = max(1.0, length(c));
  let nrm = vec2f(-c.y, c.x) / len;
  let s = 1.0 - t;
  var p: vec2f;
  var d: vec2f;
  if (kind == 1 || kind == 3) {
    var p1 = b + 2.2 * bend * nrm;
    var p2 = a + 2.2 * bend * nrm;
    if (kind == 1) { p1 = a + c / 3.0 + 1.5 * bend * nrm; p2 = a + 2.0 * c / 3.0 - 1.5 * bend * nrm; }
    p = s * s * s * a + 3.0 * s * s * t * p1 + 3.0 * s * t * t * p2 + t * t * t * b;
    d = 3.0 * s * s * (p1 - a) + 6.0 * s * t * (p2 - p1) + 3.0 * t * t * (b - p2);
  } else {
    let q = (a + b) / 2.0 + nrm * bend;
    p = s * s * a + 2.0 * s * t * q + t * t * b;
    d = 2.0 * s * (q - a) + 2.0 * t * (b - q);
    if (kind == 2) {
      let w = 0.45 * bend;
      let ang = 4.0 * PI * t;
      p += nrm * w * sin(ang);
      d += nrm * w * 4.0 * PI * cos(ang);
    }
  }
  let dl = length(d);
  let cl = length(c);
  var dir = vec2f(1.0, 0.0);
  if (dl > 1e-9) { dir = d / dl; } else if (cl > 1e-9) { dir = c / cl; }
  return Point(p, dir);
}

fn ripple(pt: vec2f, time: f32, count: i32) -> vec2f {
  var sum = vec2f(0.0);
  for (var i = 0; i < min(count, ${MAX_RUNNING}); i++) {
    let w0 = waves[i * 3];
    let w1 = waves[i * 3 + 1];
    let w2 = waves[i * 3 + 2];
    let fade = clamp(min((w2.z - time) / ${n(FADE_S)}, (time - w2.w) / ${n(FADE_S)}), 0.0, 1.0);
    if (fade <= 0.0) { continue; }
    let away = pt - w0.xy;
    let dist = length(away);
    let ahead = dist - w2.x;
    let travelled = abs(ahead) / w1.w;
    let since = time - w0.z - travelled;
    if (!(since > 0.0 && since < w1.x)) { continue; }
    let env = min(since / w0.w, (w1.x - since) / max(0.001, w1.x - w0.w));
    var spread = sqrt(1.0 + travelled / ${n(SPREAD_S)});
    var sign = 1.0;
    if (ahead < 0.0) { spread = 1.0; sign = -1.0; }
    let push = w1.y * fade * env * sin(2.0 * PI * w1.z * (since + w2.y)) * sign / spread / max(1.0, dist);
    sum += away * push;
  }
  return sum;
}

struct Placed { centre: vec2f, radius: f32, color: vec4f, shown: bool };
fn place(index: u32) -> Placed {
  let time = frame.time;
  let q0 = particles[index * 2u];
  let q1 = particles[index * 2u + 1u];
  let link = i32(q0.x + 0.5);
  let l0 = links[link * 4];
  let l1 = links[link * 4 + 1];
  let l2 = links[link * 4 + 2];
  let l3 = links[link * 4 + 3];
  let u = q0.y;
  let grain = q0.w;
  let k = exp(-${n(PLACE.BRIGHT_RATE)} * max(0.0, time - q1.y));
  var bright = q1.z * k;
  if (q1.x > 0.5) { bright = 1.0 - (1.0 - q1.z) * k; }
  let cp = curve_point(i32(frame.curve + 0.5), l0.xy, l0.zw, l1.x, fract(u + l2.w));
  var p = cp.p + vec2f(-cp.dir.y, cp.dir.x) * (q0.z * l1.y);
  let count = i32(frame.waves + 0.5);
  if (count > 0) { p += ripple(p, time, count); }
  if (frame.touch.w > 0.0) {
    let d = p - frame.touch.xy;
    let d2 = dot(d, d);
    let local = exp(-d2 / (2.0 * frame.touch.z * frame.touch.z));
    p -= d / max(1.0, sqrt(d2)) * frame.touch.w * local;
  }
  let share = l3.x;
  let accent = share > 0.0 && fract(${n(PLACE.ACCENT_U)} * u + ${n(PLACE.ACCENT_GRAIN)} * grain) < share;
  var size = (${n(PLACE.SIZE_BASE)} + ${n(PLACE.SIZE_ACTIVITY)} * l1.z + ${n(PLACE.SIZE_PULSE)} * l1.w + ${n(PLACE.SIZE_GRAIN)} * grain * frame.grain) * sqrt(max(0.0, bright)) * frame.dot;
  var hue = l2.x;
  var light = l2.y;
  var alpha = l2.z;
  let fl = f32(link);
  if (accent) {
    size *= ${n(PLACE.ACCENT_SIZE)};
    let swing = clamp((share - ${n(PLACE.ACCENT_SWING_FROM)}) / ${n(PLACE.ACCENT_SWING_FULL - PLACE.ACCENT_SWING_FROM)}, 0.0, 1.0);
    hue = hue + 180.0 + swing * ${n(PLACE.ACCENT_SWING_DEG)} * sin(${n(PLACE.ACCENT_SWING_RATE)} * time + ${n(PLACE.ACCENT_SWING_LINK)} * fl);
    light = min(${n(PLACE.ACCENT_LIGHT_TOP)}, light + ${n(PLACE.ACCENT_LIGHT)});
    alpha = min(1.0, ${n(PLACE.ACCENT_ALPHA)} * alpha) * (0.65 + 0.35 * (0.5 + 0.5 * sin(${n(PLACE.ACCENT_TWINKLE_RATE)} * time + fl)));
  }
  var shown = bright >= ${n(PLACE.FAINTEST_LIGHT)} && size > 0.0 && alpha > 0.0;
  if (frame.mouth.z > 0.0 && frame.mouth.w > 0.0) {
    let e = (p - frame.mouth.xy) / frame.mouth.zw;
    if (dot(e, e) < 1.0) { shown = false; }
  }
  let r = max(${n(PLACE.MIN_RADIUS)}, size / 2.0);
  alpha *= min(1.0, size * size / (PI * r * r));
  let rgb = hsl_rgb(hue, frame.saturation, light);
  return Placed(p + vec2f(size / 2.0), r, vec4f(rgb * alpha, alpha), shown);
}

struct Out { @builtin(position) position: vec4f, @location(0) local: vec2f, @location(1) @interpolate(flat) radius: f32, @location(2) color: vec4f };
fn corner(i: u32) -> vec2f { return vec2f(f32(i & 1u), f32((i >> 1u) & 1u)) * 2.0 - 1.0; }
fn clip(at: vec2f) -> vec4f { let c = at / frame.size * 2.0 - 1.0; return vec4f(c.x, -c.y, 0.0, 1.0); }

@vertex fn particle_vertex(@builtin(vertex_index) v: u32, @builtin(instance_index) i: u32) -> Out {
  let q = place(i);
  var o: Out;
  let local = corner(v) * (q.radius + 1.0);
  o.position = clip(q.centre + local);
  if (!q.shown) { o.position = vec4f(2.0, 2.0, 2.0, 1.0); }
  o.local = local;
  o.radius = q.radius;
  o.color = q.color;
  return o;
}

@fragment fn particle_fragment(o: Out) -> @location(0) vec4f {
  let d = length(o.local);
  let cover = clamp(o.radius + ${n(PLACE.EDGE / 2)} - d, 0.0, ${n(PLACE.EDGE)}) / ${n(PLACE.EDGE)};
  if (cover <= 0.0) { discard; }
  return o.color * cover;
}

@group(0) @binding(4) var<storage, read> marks: array<vec4f>;
struct MarkOut { @builtin(position) position: vec4f, @location(0) at: vec2f, @location(1) @interpolate(flat) m0: vec4f, @location(2) @interpolate(flat) m1: vec4f, @location(3) @interpolate(flat) glow: f32 };
@vertex fn mark_vertex(@builtin(vertex_index) v: u32, @builtin(instance_index) i: u32) -> MarkOut {
  let m0 = marks[i * 3u];
  let m1 = marks[i * 3u + 1u];
  let m2 = marks[i * 3u + 2u];
  let extent = m0.z + m0.w + ${n(MARK_GLOW_REACH)} * m2.x + 1.0;
  let at = m0.xy + corner(v) * extent;
  var o: MarkOut;
  o.position = clip(at);
  o.at = at;
  o.m0 = m0;
  o.m1 = m1;
  o.glow = m2.x;
  return o;
}
@fragment fn mark_fragment(o: MarkOut) -> @location(0) vec4f {
  let d = length(o.at - o.m0.xy);
  var beyond = d - o.m0.z;
  if (o.m0.w > 0.0) { beyond = abs(d - o.m0.z) - o.m0.w / 2.0; }
  let cover = clamp(0.5 - beyond, 0.0, 1.0);
  var light = 0.0;
  if (o.glow > 0.0 && beyond > 0.0) { light = exp(-2.0 * (beyond / o.glow) * (beyond / o.glow)); }
  let a = o.m1.a * max(cover, light);
  if (a <= 0.0) { discard; }
  return vec4f(o.m1.rgb / 255.0 * a, a);
}

@group(0) @binding(5) var<storage, read_write> placed: array<vec2f>;
@compute @workgroup_size(64) fn place_all(@builtin(global_invocation_id) id: vec3u) {
  if (id.x >= arrayLength(&placed)) { return; }
  placed[id.x] = place(id.x).centre;
}
`;
}
