// Reading the mind's form: per-link lists, the look and the springs. Nothing
// in a form can throw here; what is missing or not a number draws as zero.
import { edge_pairs } from '../being';
import { curve_kind } from './curve';

// The per-link lists, in the order the field eases them.
export const EASED = ['flow', 'bend', 'spread', 'activity', 'pulse', 'hue', 'lightness', 'opacity', 'accent'] as const;
export type EasedName = (typeof EASED)[number];
export const FORM_EASE_S = 0.25;
const HUE = EASED.indexOf('hue');

export interface Look {
  saturation: number;
  curve: number;
  density: number;
  grain: number;
  gaps: number;
  egg: boolean;
  ripe: number;
  colored: number;
  tone: number | null;
}

export const NEUTRAL_LOOK: Readonly<Look> = Object.freeze({
  saturation: 98, curve: 0, density: 1, grain: 1, gaps: 0, egg: false, ripe: 1, colored: 1, tone: null,
});

const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
const clamp = (v: number, lo: number, hi: number) => (v < lo ? lo : v > hi ? hi : v);
const or = (v: unknown, fallback: number) => (finite(v) ? v : fallback);

export function read_look(look: unknown): Look {
  if (!look || typeof look !== 'object') return { ...NEUTRAL_LOOK };
  const l = look as Record<string, unknown>;
  const tones = Array.isArray(l.tones) ? l.tones : [];
  const first = Array.isArray(tones[0]) ? tones[0][0] : undefined;
  return {
    saturation: clamp(or(l.saturation, 98), 0, 100),
    curve: curve_kind(l.curve),
    density: clamp(or(l.density, 1), 0.05, 4),
    grain: clamp(or(l.grain, 1), 0, 2),
    gaps: Math.floor(clamp(or(l.gaps, 0), 0, 6)),
    egg: l.egg === true,
    ripe: clamp(or(l.ripe, 1), 0, 1),
    colored: clamp(or(l.colored, 1), 0, 1),
    tone: finite(first) ? first : null,
  };
}

export interface Form {
  units: string[];
  n: number;
  links: number;
  drive: Float64Array; // 2 per unit
  rest: Float64Array;
  stiffness: Float64Array;
  // EASED.length values per link, link-major.
  values: Float64Array;
  bounded: boolean;
  look: Look;
  mouth: { opening: number; x: number; y: number } | null;
  has_organism: boolean;
}

function per_link(list: unknown, i: number): number {
  if (!Array.isArray(list) && !ArrayBuffer.isView(list)) return 0;
  const v = (list as ArrayLike<unknown>)[i];
  return finite(v) ? v : 0;
}

// The mind sends its per-link lists packed: base64 of little-endian 32-bit
// integers, each the value times the form's `grain`. Only the first `count`
// values are decoded; a text that does not decode counts as missing.
export function unpack_list(list: unknown, count: number, scale: number): unknown {
  if (typeof list !== 'string') return list;
  // Three bytes to every four characters.
  const chars = 4 * Math.ceil((4 * count) / 3);
  let bytes: string;
  try {
    bytes = atob(list.length > chars ? list.slice(0, chars) : list);
  } catch {
    return null;
  }
  const n = Math.min(count, Math.floor(bytes.length / 4));
  const out = new Float64Array(n);
  for (let i = 0; i < n; i++) {
    const o = 4 * i;
    const v = bytes.charCodeAt(o) | (bytes.charCodeAt(o + 1) << 8) | (bytes.charCodeAt(o + 2) << 16) | (bytes.charCodeAt(o + 3) << 24);
    out[i] = v / scale;
  }
  return out;
}

// The form as the field uses it; units become texts, links follow the
// being's edge pairs.
export function read_form(raw: unknown): Form | null {
  if (!raw || typeof raw !== 'object') return null;
  const f = raw as Record<string, unknown>;
  const units = Array.isArray(f.units) ? f.units.slice(0, 4096).map((u) => String(u)) : [];
  const n = units.length;
  const links = edge_pairs(n).length;
  const drive = new Float64Array(2 * n);
  for (let i = 0; i < 2 * n; i++) drive[i] = per_link(f.drive, i);
  const rest = new Float64Array(links);
  const stiffness = new Float64Array(links);
  const values = new Float64Array(links * EASED.length);
  const scale = finite(f.grain) && f.grain > 0 ? f.grain : 1;
  const lists = EASED.map((name) => unpack_list(f[name], links, scale));
  const rests = unpack_list(f.rest, links, scale);
  const stiffnesses = unpack_list(f.stiffness, links, scale);
  for (let i = 0; i < links; i++) {
    rest[i] = per_link(rests, i);
    stiffness[i] = per_link(stiffnesses, i);
    for (let k = 0; k < EASED.length; k++) values[i * EASED.length + k] = per_link(lists[k], i);
  }
  const organism = f.organism && typeof f.organism === 'object' ? (f.organism as Record<string, unknown>) : null;
  const m = organism?.mouth && typeof organism.mouth === 'object' ? (organism.mouth as Record<string, unknown>) : null;
  return {
    units, n, links, drive, rest, stiffness, values,
    bounded: f.bounded === true,
    look: read_look(f.look),
    mouth: m ? { opening: clamp(or(m.opening, 0), 0, 1), x: or(m.x, 0), y: or(m.y, 0) } : null,
    has_organism: organism !== null,
  };
}

// Eases one link's values (`current`, in EASED order) toward the form's
// values starting at `at` over `elapsed`; the hue takes the shorter way round.
export function ease_form(current: Float64Array, target: ArrayLike<number>, elapsed: number, at = 0): void {
  const blend = 1 - Math.exp(-Math.max(0, elapsed) / FORM_EASE_S);
  for (let k = 0; k < EASED.length; k++) {
    const want = target[at + k];
    if (k === HUE) {
      const d = ((((want - current[k]) % 360) + 540) % 360) - 180;
      current[k] = (((current[k] + d * blend) % 360) + 360) % 360;
    } else {
      current[k] += (want - current[k]) * blend;
    }
  }
}

let scratch = new Float64Array(64);

// One spring step of the neurons (x, y, vx, vy per unit) in field units.
export function spring_step(nodes: Float64Array, form: Form, elapsed: number, carried: boolean): void {
  const n = Math.min(form.n, Math.floor(nodes.length / 4));
  const dt = clamp(finite(elapsed) ? elapsed : 0, 0, 0.04);
  if (n === 0) return;
  let mdx = 0;
  let mdy = 0;
  let cx = 0;
  let cy = 0;
  for (let i = 0; i < n; i++) {
    mdx += form.drive[2 * i];
    mdy += form.drive[2 * i + 1];
    cx += nodes[4 * i];
    cy += nodes[4 * i + 1];
  }
  mdx /= n;
  mdy /= n;
  cx /= n;
  cy /= n;
  // In companion mode the window carries the mean push.
  const sx = carried ? mdx : 0;
  const sy = carried ? mdy : 0;
  if (scratch.length < 2 * n) scratch = new Float64Array(2 * n);
  scratch.fill(0, 0, 2 * n);
  const fx = scratch.subarray(0, n);
  const fy = scratch.subarray(n, 2 * n);
  const pairs = edge_pairs(n);
  for (let k = 0; k < pairs.length; k++) {
    const [a, b] = pairs[k];
    const dx = nodes[4 * b] - nodes[4 * a];
    const dy = nodes[4 * b + 1] - nodes[4 * a + 1];
    const d = Math.max(0.0001, Math.sqrt(dx * dx + dy * dy));
    const f = (d - form.rest[k]) * form.stiffness[k];
    fx[a] += (f * dx) / d;
    fy[a] += (f * dy) / d;
    fx[b] -= (f * dx) / d;
    fy[b] -= (f * dy) / d;
  }
  const damp = Math.exp(-2.2 * dt);
  for (let i = 0; i < n; i++) {
    const ax = fx[i] + (form.drive[2 * i] - sx) * 0.08 - 0.26 * cx;
    const ay = fy[i] + (form.drive[2 * i + 1] - sy) * 0.08 - 0.26 * cy;
    let vx = (nodes[4 * i + 2] + ax * dt) * damp;
    let vy = (nodes[4 * i + 3] + ay * dt) * damp;
    let x = nodes[4 * i] + vx * dt;
    let y = nodes[4 * i + 1] + vy * dt;
    if (form.bounded) {
      x = clamp(x, -0.35, 0.35);
      y = clamp(y, -0.35, 0.35);
      vx = clamp(vx, -1, 1);
      vy = clamp(vy, -1, 1);
    }
    if (!finite(x) || !finite(y) || !finite(vx) || !finite(vy)) {
      x = y = vx = vy = 0;
    }
    nodes[4 * i] = x;
    nodes[4 * i + 1] = y;
    nodes[4 * i + 2] = vx;
    nodes[4 * i + 3] = vy;
  }
}
