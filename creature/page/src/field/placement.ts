// Where each particle of the body is drawn, how big and in what colour.
// The canvas painter runs this; the shader texts (field/shader) carry the
// same formulas, built from the same table, and tests hold them to it.
import { curve_point, type CurvePoint } from './curve';
import { ripple, type Push } from './waves';

// Numbers the shaders share with this module.
export const PLACE = Object.freeze({
  BRIGHT_RATE: 2.4,
  FAINTEST_LIGHT: 0.01,
  SIZE_BASE: 0.68,
  SIZE_ACTIVITY: 0.32,
  SIZE_PULSE: 0.24,
  SIZE_GRAIN: 0.65,
  ACCENT_SIZE: 1.35,
  ACCENT_U: 7.31,
  ACCENT_GRAIN: 3.7,
  ACCENT_SWING_FROM: 0.25,
  ACCENT_SWING_FULL: 0.4,
  ACCENT_SWING_DEG: 40,
  ACCENT_SWING_RATE: 0.35,
  ACCENT_SWING_LINK: 0.7,
  ACCENT_LIGHT: 24,
  ACCENT_LIGHT_TOP: 88,
  ACCENT_ALPHA: 1.15,
  ACCENT_TWINKLE_RATE: 3.1,
  MIN_RADIUS: 0.75,
  EDGE: 0.5,
});

export const LINK_FLOATS = 16;
export const PARTICLE_FLOATS = 8;
// Mark: x, y, radius, width, red, green, blue (0..255), alpha, glow, 3 padding.
export const MARK_FLOATS = 12;
// The frame record: 16 floats, 64 bytes.
export const FRAME_FLOATS = 16;

export const enum L { AX = 0, AY, BX, BY, BEND, SPREAD, ACTIVITY, PULSE, HUE, LIGHT, OPACITY, OFFSET, ACCENT }
export const enum P { LINK = 0, U, SIDE, GRAIN, LIT, CHANGED, START }
export const enum F {
  WIDTH = 0, HEIGHT, TIME, SATURATION, GRAIN, CURVE, WAVES, DOT, MOUTH_X, MOUTH_Y, MOUTH_RX, MOUTH_RY,
  TOUCH_X, TOUCH_Y, TOUCH_RADIUS, DEFORMATION,
}

// 32-bit FNV-1a over UTF-16 code units.
export function fnv1a(text: string): number {
  let h = 0x811c9dc5;
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, 0x01000193);
  }
  return h >>> 0;
}

// A unit number in 0..1 for particle `id`, stable for one creature.
export function unit_random(seed: number, id: number, salt: number): number {
  let v = Math.imul(seed ^ Math.imul(id + 1, 0x9e3779b1) ^ salt, 0x85ebca6b);
  v ^= v >>> 13;
  v = Math.imul(v, 0xc2b2ae35);
  v ^= v >>> 16;
  return (v >>> 0) / 4294967296;
}

export interface Seeded {
  u: number;
  side: number;
  grain: number;
}

export function seed_particle(seed: number, id: number, gaps: number, out: Seeded = { u: 0, side: 0, grain: 0 }): Seeded {
  const place = unit_random(seed, id, 0x51ed270b);
  if (gaps > 0) {
    const packet = Math.floor(unit_random(seed, id, 0x3c6ef372) * gaps);
    out.u = (packet + 0.6 * place) / gaps;
  } else {
    out.u = place;
  }
  out.side = 2 * unit_random(seed, id, 0x68bc21eb) - 1;
  out.grain = unit_random(seed, id, 0x02e5be93);
  return out;
}

export function brightness(lit: number, start: number, changed: number, time: number): number {
  const k = Math.exp(-PLACE.BRIGHT_RATE * Math.max(0, time - changed));
  return lit > 0 ? 1 - (1 - start) * k : start * k;
}

const frac = (v: number) => v - Math.floor(v);

// hsl (degrees, percent, percent) to 0..1 red, green, blue.
export function hsl_rgb(h: number, s: number, l: number, out: number[] = [0, 0, 0]): number[] {
  const twelfths = frac(h / 360) * 12;
  const ss = Math.min(1, Math.max(0, s / 100));
  const ll = Math.min(1, Math.max(0, l / 100));
  const a = ss * Math.min(ll, 1 - ll);
  for (let i = 0; i < 3; i++) {
    const k = (HSL_N[i] + twelfths) % 12;
    out[i] = ll - a * Math.max(-1, Math.min(k - 3, 9 - k, 1));
  }
  return out;
}
const HSL_N = [0, 8, 4];

export interface Placed {
  // Disc centre in device pixels, its diameter.
  x: number;
  y: number;
  size: number;
  hue: number;
  light: number;
  alpha: number;
  accent: boolean;
  shown: boolean;
  // The light of the particle itself.
  bright: number;
}

export function new_placed(): Placed {
  return { x: 0, y: 0, size: 0, hue: 0, light: 0, alpha: 0, accent: false, shown: false, bright: 0 };
}

const point: CurvePoint = { x: 0, y: 0, dx: 1, dy: 0 };
const push: Push = { x: 0, y: 0 };

// Places particle `p` (offset into `particles`) of link record `l`.
export function place_particle(frame: ArrayLike<number>, links: ArrayLike<number>, particles: ArrayLike<number>, p: number,
  waves: ArrayLike<number>, out: Placed = new_placed()): Placed {
  const time = frame[F.TIME];
  const link = particles[p + P.LINK];
  const l = link * LINK_FLOATS;
  const u = particles[p + P.U];
  const grain = particles[p + P.GRAIN];
  const bright = brightness(particles[p + P.LIT], particles[p + P.START], particles[p + P.CHANGED], time);
  out.bright = bright;
  const t = frac(u + links[l + L.OFFSET]);
  curve_point(frame[F.CURVE], links[l + L.AX], links[l + L.AY], links[l + L.BX], links[l + L.BY], links[l + L.BEND], t, point);
  const side = particles[p + P.SIDE] * links[l + L.SPREAD];
  let x = point.x - point.dy * side;
  let y = point.y + point.dx * side;
  if (frame[F.WAVES] > 0) {
    ripple(waves, frame[F.WAVES], time, x, y, push);
    x += push.x;
    y += push.y;
  }
  if (frame[F.DEFORMATION] > 0) {
    const dx = x - frame[F.TOUCH_X];
    const dy = y - frame[F.TOUCH_Y];
    const d2 = dx * dx + dy * dy;
    const r = frame[F.TOUCH_RADIUS];
    const local = Math.exp(-d2 / (2 * r * r));
    const k = (frame[F.DEFORMATION] * local) / Math.max(1, Math.sqrt(d2));
    x -= dx * k;
    y -= dy * k;
  }
  const accent_share = links[l + L.ACCENT];
  const accent = accent_share > 0 && frac(PLACE.ACCENT_U * u + PLACE.ACCENT_GRAIN * grain) < accent_share;
  let size = (PLACE.SIZE_BASE + PLACE.SIZE_ACTIVITY * links[l + L.ACTIVITY] + PLACE.SIZE_PULSE * links[l + L.PULSE]
    + PLACE.SIZE_GRAIN * grain * frame[F.GRAIN]) * Math.sqrt(Math.max(0, bright)) * frame[F.DOT];
  let hue = links[l + L.HUE];
  let light = links[l + L.LIGHT];
  let alpha = links[l + L.OPACITY];
  if (accent) {
    size *= PLACE.ACCENT_SIZE;
    const swing = Math.min(1, Math.max(0, (accent_share - PLACE.ACCENT_SWING_FROM) / (PLACE.ACCENT_SWING_FULL - PLACE.ACCENT_SWING_FROM)));
    hue = hue + 180 + swing * PLACE.ACCENT_SWING_DEG * Math.sin(PLACE.ACCENT_SWING_RATE * time + PLACE.ACCENT_SWING_LINK * link);
    light = Math.min(PLACE.ACCENT_LIGHT_TOP, light + PLACE.ACCENT_LIGHT);
    alpha = Math.min(1, PLACE.ACCENT_ALPHA * alpha) * (0.65 + 0.35 * (0.5 + 0.5 * Math.sin(PLACE.ACCENT_TWINKLE_RATE * time + link)));
  }
  out.x = x + size / 2;
  out.y = y + size / 2;
  out.size = size;
  out.hue = hue;
  out.light = light;
  out.alpha = alpha;
  out.accent = accent;
  let shown = bright >= PLACE.FAINTEST_LIGHT && size > 0;
  const rx = frame[F.MOUTH_RX];
  const ry = frame[F.MOUTH_RY];
  if (shown && rx > 0 && ry > 0) {
    const ex = (x - frame[F.MOUTH_X]) / rx;
    const ey = (y - frame[F.MOUTH_Y]) / ry;
    if (ex * ex + ey * ey < 1) shown = false;
  }
  out.shown = shown;
  return out;
}
