// The creature's body: springs between its neurons, links eased toward the
// mind's latest form, and a population of particles sized to what the
// painter can afford, handed over as flat lists every drawn frame.
import { edge_pairs } from '../being';
import { create_body_feedback, mouth_anchor, mouth_ellipse, touch_of } from './body-feedback';
import { curve_point, type CurvePoint } from './curve';
import { EASED, FORM_EASE_S, ease_form, read_form, spring_step, type Form, type Look, NEUTRAL_LOOK } from './form';
import { F, L, LINK_FLOATS, MARK_FLOATS, PARTICLE_FLOATS, brightness, fnv1a, hsl_rgb, seed_particle, type Seeded } from './placement';
import {
  FRAME_MS, MOVE_PX, QUALITY_EVERY_MS, canvas_capacity, ceiling, create_governor, create_pacing, frame_floor, next_gap,
  population_target, software_card, worth_painting, type Machine,
} from './quality';
import { FIELD_DARK, LIGHT_RGB, create_scene, room, type Painter, type Renderer, type Scene } from './scene';
import { create_waves, heard_wave, voice_wave, type WaveSound } from './waves';

// The embryo's three marks, as offsets of the body's scale.
const EMBRYO_MARKS = [-0.045, 0, 0.045];

export { EASED, FORM_EASE_S, ease_form, FIELD_DARK };
export const BODY_SCALE = 0.8;
export const BODY_REACH = 0.42;
export const REBASE_S = 3600;
export const FADE_LINK_S = 2.2;
const TOUCH_TRACE_MS = 1150;
const SHELL_ARCS = 18;
const EMBRYO = 0.58;
const HATCH_RATE = 0.9;
const UNRIPE_LIGHT = 24;
const MAX_DPR = 2;
const CARD_FRESH_MS = 2000;
const HIT_LINKS = 512;
// How long a particle's light still changes after it was lit or unlit (e^-2.4t below 1 %).
const LIGHTING_S = 2;
// Visible steps of a link's and a mark's light, counted like a pixel of movement.
const HUE_STEP = 2;
const LIGHT_STEP = 1;
const ALPHA_STEP = 0.02;
const CHANNEL_STEP = 2;

export interface LifeRecord {
  identity?: string;
  form?: unknown;
  nodes?: Array<{ x: number; y: number; vx: number; vy: number }>;
  touch?: { x: number; y: number; time: number } | null;
  waiting?: boolean;
  mode?: 'companion' | 'window';
  render_paused?: boolean;
  fainted?: boolean;
  contact_preview?: { pressed: boolean; x?: number; y?: number } | null;
}

export interface FieldEnv {
  canvas: { width: number; height: number; clientWidth: number; clientHeight: number };
  life: LifeRecord;
  // The painters in the order they are tried; each gets its own canvas.
  painters: Array<() => Promise<Painter>>;
  // What each of `painters` would be, for the fall-back texts.
  painter_kinds?: Renderer[];
  // Where the canvas sits on the page, its size in page pixels.
  rect?: () => { left: number; top: number; width: number; height: number };
  dpr?: () => number;
  screen?: () => { width: number; height: number };
  now?: () => number;
  frame?: (run: (ms: number) => void) => void;
  hidden?: () => boolean;
  machine?: Machine;
  log?: (text: string, error?: unknown) => void;
  // Benchmarks hold the population still and may lift the ceiling.
  governed?: boolean;
  ceiling?: number;
  // Called after a fall-back with the painter that took over.
  switched?: (painter: Painter) => void;
}

export interface Hit {
  x: number;
  y: number;
  fx: number;
  fy: number;
}

export interface FieldDiagnostics {
  renderer: Renderer | 'none';
  adapter: string;
  gpu_ms: number | null;
  particles: number;
  ceiling: number;
  cost: number;
  links: number;
  waves: { now: number; waiting: number; tally: Record<string, number> };
  // The least gap to the next frame (ms), how far the last worked-out frame
  // moved from the painted picture (device pixels) and whether something ran by itself.
  pace: { gap_ms: number; moved_px: number; busy: boolean };
}

export interface BodyField {
  start(): void;
  readonly painted: Promise<Renderer | 'none'>;
  reset(): void;
  resize(): void;
  to_field(px: number, py: number): { fx: number; fy: number };
  hit(px: number, py: number): Hit | null;
  reach(): number;
  ripple(sound: WaveSound & { cord?: number }): void;
  ripple_in(sound: WaveSound & { mic?: number }): void;
  lowest(): { x: number; y: number } | null;
  food(point: { x: number; y: number } | null): void;
  // One frame at `ms`, as the animation frame would run it.
  tick(ms: number): void;
  // The least time from the last frame to the next one worth working out, in ms.
  gap(): number;
  // The next frame is due at once (a new form, a press, a sound).
  hurry(form?: boolean): void;
  diagnostics(): FieldDiagnostics;
  readonly scene: Scene;
  population(request: number): void;
  // The painter drawing now (tests read its placement back).
  painter(): Painter | null;
  stop(): void;
}

interface Particle {
  id: number;
  u: number;
  side: number;
  grain: number;
  lit: number;
  changed: number;
  start: number;
}

interface LinkState {
  key: string;
  left: number;
  right: number;
  shell: number; // arc number, or -1
  values: Float64Array; // eased EASED values
  offset: number;
  particles: Particle[];
  record: Float64Array; // the last record drawn
  fading_since: number | null;
}

const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
const clamp = (v: number, lo: number, hi: number) => (v < lo ? lo : v > hi ? hi : v);

export function create_field(env: FieldEnv): BodyField {
  const log = env.log ?? ((text: string, error?: unknown) => console.error(text, error ?? ''));
  const now_ms = env.now ?? (() => performance.now());
  const dpr_of = () => clamp(finite(env.dpr?.()) ? (env.dpr as () => number)() : 1, 0.5, MAX_DPR);
  const rect_of = env.rect ?? (() => ({ left: 0, top: 0, width: env.canvas.clientWidth, height: env.canvas.clientHeight }));
  const life = env.life;
  const scene = create_scene();
  let waves = create_waves();
  const pacing = create_pacing();
  const governor = create_governor();
  const feedback = create_body_feedback();

  let painter: Painter | null = null;
  let painter_index = -1;
  let switching = false;
  let settle_painted: (r: Renderer | 'none') => void = () => {};
  const painted = new Promise<Renderer | 'none'>((resolve) => { settle_painted = resolve; });

  let epoch = now_ms();
  let time = 0;
  let seed = fnv1a(String(life.identity ?? ''));
  let next_id = 0;
  let shape_key = '';
  let form: Form | null = null;
  let form_raw: unknown = undefined;
  let form_version = 0;
  let links: LinkState[] = [];
  let fading: LinkState[] = [];
  let units: string[] = [];
  let nodes = new Float64Array(0);
  let target = 0;
  let goal = 1200;
  let egg_level = 0;
  let colored = 1;
  let ripe = 1;
  let look: Look = { ...NEUTRAL_LOOK };
  let last_quality = now_ms();
  let last_gap = 16.7;
  let last_drawn_ms: number | null = null;
  let still_key = '';
  let food_point: { x: number; y: number } | null = null;
  let running = false;
  let frame_failed = false;
  // The last painted picture, to tell how far the next one moved.
  let painted_links: Float64Array = new Float64Array(0);
  let painted_link_count = -1;
  let painted_marks: Float64Array = new Float64Array(0);
  let painted_mark_count = -1;
  const painted_frame = new Float64Array(16);
  let painted_ms: number | null = null;
  // The last worked-out frame's distance from the painted picture, and its time: the speed's reference.
  let ref_px = 0;
  let ref_ms = 0;
  let gap_ms = FRAME_MS;
  let lit_at = -Infinity;
  let moved_px = 0;
  let was_busy = false;
  let dirty = true;
  // Geometry of the last frame, in device pixels.
  let cx = 0;
  let cy = 0;
  let scale_page = 0;
  let inner = 0;
  let dpr = 1;
  let mouth: { x: number; y: number; rx: number; ry: number } | null = null;
  const point: CurvePoint = { x: 0, y: 0, dx: 1, dy: 0 };
  const seeded: Seeded = { u: 0, side: 0, grain: 0 };
  const rgb = [0, 0, 0];

  function all_links(): LinkState[] {
    return fading.length ? links.concat(fading) : links;
  }

  function particle_light(p: Particle, t: number): number {
    return brightness(p.lit, p.start, p.changed, t);
  }

  function set_lit(p: Particle, lit: number): void {
    if (p.lit === lit) return;
    p.start = particle_light(p, time);
    p.changed = time;
    p.lit = lit;
    lit_at = time;
    dirty = true;
  }

  function born(): Particle {
    const id = next_id++;
    seed_particle(seed, id, look.gaps, seeded);
    dirty = true;
    lit_at = time;
    return { id, u: seeded.u, side: seeded.side, grain: seeded.grain, lit: 1, changed: time, start: 0 };
  }

  function active_count(): number {
    let n = 0;
    for (const l of links) for (const p of l.particles) if (p.lit) n++;
    return n;
  }

  function set_particle_population(request: number): void {
    target = population_target(request, goal);
    for (const l of all_links()) {
      const kept = l.particles.filter((p) => p.lit || particle_light(p, time) >= 0.01);
      if (kept.length !== l.particles.length) dirty = true;
      l.particles = kept;
    }
    const count = links.length;
    if (count === 0) return;
    const base = Math.floor(target / count);
    const extra = target % count;
    links.forEach((l, i) => {
      const want = base + (i < extra ? 1 : 0);
      let lit = 0;
      for (const p of l.particles) if (p.lit) lit++;
      for (let k = l.particles.length - 1; k >= 0 && lit < want; k--) {
        if (!l.particles[k].lit) { set_lit(l.particles[k], 1); lit++; }
      }
      while (lit < want) { l.particles.push(born()); lit++; }
      for (let k = l.particles.length - 1; k >= 0 && lit > want; k--) {
        if (l.particles[k].lit) { set_lit(l.particles[k], 0); lit--; }
      }
    });
  }

  function measure(): { width: number; height: number } {
    if (life.mode === 'companion' && env.screen) return env.screen();
    const r = rect_of();
    return { width: r.width, height: r.height };
  }

  function recompute_goal(): void {
    const m = measure();
    const d = dpr_of();
    const pixels = Math.max(1, m.width * m.height * d * d);
    // A card that paints on the processor affords what the canvas would.
    const capacity = !painter ? canvas_capacity(pixels, env.machine)
      : on_processor() ? Math.min(painter.capacity(pixels), canvas_capacity(pixels, env.machine))
        : painter.capacity(pixels);
    goal = env.ceiling ?? ceiling(capacity, Math.max(1, links.length), look.density);
  }

  function node_start(i: number, raw: unknown): [number, number] {
    const list = raw && typeof raw === 'object' ? (raw as Record<string, unknown>).nodes : undefined;
    const n = Array.isArray(list) ? list[i] : undefined;
    if (n && typeof n === 'object' && finite((n as Record<string, unknown>).x) && finite((n as Record<string, unknown>).y)) {
      return [(n as { x: number }).x, (n as { y: number }).y];
    }
    const a = (2 * Math.PI * i) / Math.max(1, units.length);
    return [0.05 * Math.cos(a), 0.05 * Math.sin(a)];
  }

  function take_form(raw: unknown): void {
    form_raw = raw;
    form_version++;
    form = read_form(raw);
    if (!form) return;
    look = form.look;
    const key = form.units.join(',') + (look.egg ? '|ovo' : '');
    if (key === shape_key) return;
    const first = shape_key === '' && links.length === 0;
    const previous_target = target;
    shape_key = key;
    // Nodes follow their units.
    const old_units = units;
    const old_nodes = nodes;
    units = form.units;
    nodes = new Float64Array(4 * units.length);
    units.forEach((u, i) => {
      const j = old_units.indexOf(u);
      if (j >= 0) nodes.set(old_nodes.subarray(4 * j, 4 * j + 4), 4 * i);
      else [nodes[4 * i], nodes[4 * i + 1]] = node_start(i, raw);
    });
    const by_key = new Map<string, LinkState>();
    for (const l of links) by_key.set(l.key, l);
    for (const l of fading) if (!by_key.has(l.key)) by_key.set(l.key, l);
    const next: LinkState[] = [];
    edge_pairs(units.length).forEach(([a, b], i) => {
      const k = units[a] + ':' + units[b];
      let l = by_key.get(k);
      const values = form!.values.subarray(i * EASED.length, (i + 1) * EASED.length);
      if (l) {
        by_key.delete(k);
        l.fading_since = null;
      } else {
        l = { key: k, left: a, right: b, shell: -1, values: Float64Array.from(values), offset: 0, particles: [], record: new Float64Array(LINK_FLOATS), fading_since: null };
      }
      l.left = a;
      l.right = b;
      next.push(l);
    });
    if (look.egg) {
      for (let n = 0; n < SHELL_ARCS; n++) {
        const k = 'shell:' + n;
        let l = by_key.get(k);
        if (l) { by_key.delete(k); l.fading_since = null; } else {
          l = { key: k, left: -1, right: -1, shell: n, values: new Float64Array(EASED.length), offset: 0, particles: [], record: new Float64Array(LINK_FLOATS), fading_since: null };
        }
        next.push(l);
      }
    }
    const still_fading = fading.filter((l) => by_key.has(l.key));
    for (const l of links) {
      if (!by_key.has(l.key)) continue;
      l.fading_since = time;
      for (const p of l.particles) set_lit(p, 0);
      still_fading.push(l);
    }
    links = next;
    fading = still_fading;
    dirty = true;
    recompute_goal();
    set_particle_population(first || previous_target === 0 ? 0.58 * goal : previous_target);
  }

  function body_centre(): void {
    const r = rect_of();
    dpr = dpr_of();
    cx = (r.width * dpr) / 2;
    cy = (r.height * dpr) / 2;
    const m = measure();
    let farthest = 0;
    for (let i = 0; i < units.length; i++) farthest = Math.max(farthest, Math.hypot(nodes[4 * i], nodes[4 * i + 1]));
    scale_page = (Math.min(m.width, m.height) * BODY_SCALE) / Math.max(1, farthest / BODY_REACH);
    inner = scale_page * dpr * (1 - EMBRYO * egg_level);
  }

  function farthest_node(): number {
    let farthest = 0;
    for (let i = 0; i < units.length; i++) farthest = Math.max(farthest, Math.hypot(nodes[4 * i], nodes[4 * i + 1]));
    return farthest;
  }

  function shell_point(s: number, t: number): [number, number] {
    const angle = 2 * Math.PI * s + Math.PI / 2;
    const up = -Math.sin(angle);
    const breath = 1 + 0.022 * Math.sin(1.1 * t + 2 * angle) + 0.014 * Math.sin(0.63 * t - 3 * angle + 1.7);
    return [Math.cos(angle) * 0.1 * (1 - 0.14 * Math.max(0, -up)) * breath, -up * 0.13 * breath];
  }

  const warmth = (rank: number) => clamp(ripe * 9 - rank, 0, 1);
  const shell_hue = () => (look.tone ?? 196);

  function write_links(elapsed: number, still: boolean, faint: boolean): void {
    const list = all_links();
    scene.links = room(scene.links, list.length * LINK_FLOATS);
    scene.link_count = list.length;
    const scale_dev = scale_page * dpr;
    // Faint posture: spread, flattened onto the lowest neuron.
    let floor = -Infinity;
    if (faint) for (let i = 0; i < units.length; i++) floor = Math.max(floor, nodes[4 * i + 1]);
    const px = (i: number) => (faint ? nodes[4 * i] * 1.18 : nodes[4 * i]);
    const py = (i: number) => (faint ? floor - (floor - nodes[4 * i + 1]) * 0.38 : nodes[4 * i + 1]);
    const embryo_light = 1 - 0.55 * egg_level;
    list.forEach((l, slot) => {
      const r = l.record;
      if (l.fading_since !== null) {
        scene.links.set(r, slot * LINK_FLOATS);
        return;
      }
      if (l.shell >= 0) {
        const n = l.shell;
        const [ax, ay] = shell_point(n / SHELL_ARCS, time);
        const [bx, by] = shell_point((n + 1) / SHELL_ARCS, time);
        const w = warmth(Math.min(n, SHELL_ARCS - 1 - n));
        if (!still) l.offset = (l.offset + 0.05 * elapsed) % 1;
        r[L.AX] = cx + ax * scale_dev;
        r[L.AY] = cy + ay * scale_dev;
        r[L.BX] = cx + bx * scale_dev;
        r[L.BY] = cy + by * scale_dev;
        r[L.BEND] = -0.006 * scale_dev;
        r[L.SPREAD] = 0.005 * scale_dev;
        r[L.ACTIVITY] = 0.25 + 0.5 * w;
        r[L.PULSE] = 0;
        r[L.HUE] = shell_hue() + 10 * Math.sin((2 * Math.PI * n) / SHELL_ARCS);
        r[L.LIGHT] = 52 + 26 * w;
        r[L.OPACITY] = 0.7 + 0.3 * w;
        r[L.OFFSET] = l.offset;
        r[L.ACCENT] = 0;
      } else {
        const i = slot;  // links come first in the list, fading ones after
        const v = l.values;
        if (!still && form) {
          ease_form(v, form.values, elapsed, i * EASED.length);
        }
        if (!still) l.offset = ((l.offset + v[0] * elapsed) % 1 + 1) % 1;
        r[L.AX] = cx + px(l.left) * inner;
        r[L.AY] = cy + py(l.left) * inner;
        r[L.BX] = cx + px(l.right) * inner;
        r[L.BY] = cy + py(l.right) * inner;
        r[L.BEND] = v[1] * inner;
        r[L.SPREAD] = v[2] * inner;
        r[L.ACTIVITY] = v[3];
        r[L.PULSE] = v[4];
        r[L.HUE] = v[5];
        let light = UNRIPE_LIGHT + (v[6] - UNRIPE_LIGHT) * colored;
        if (faint) light = Math.max(26, light * 0.6);
        r[L.LIGHT] = light;
        r[L.OPACITY] = v[7] * embryo_light * (faint ? 0.8 : 1);
        r[L.OFFSET] = l.offset;
        r[L.ACCENT] = v[8] * colored;
      }
      scene.links.set(r, slot * LINK_FLOATS);
    });
  }

  function write_particles(): void {
    const list = all_links();
    let count = 0;
    for (const l of list) count += l.particles.length;
    scene.particles = room(scene.particles, count * PARTICLE_FLOATS);
    let o = 0;
    list.forEach((l, slot) => {
      for (const p of l.particles) {
        const q = scene.particles;
        q[o] = slot;
        q[o + 1] = p.u;
        q[o + 2] = p.side;
        q[o + 3] = p.grain;
        q[o + 4] = p.lit;
        q[o + 5] = p.changed;
        q[o + 6] = p.start;
        q[o + 7] = 0;
        o += PARTICLE_FLOATS;
      }
    });
    scene.particle_count = count;
    scene.particles_changed = true;
    dirty = false;
  }

  let marks = 0;
  function mark(x: number, y: number, radius: number, width: number, r: number, g: number, b: number, a: number, glow: number): void {
    scene.marks = room(scene.marks, (marks + 1) * MARK_FLOATS);
    const o = marks * MARK_FLOATS;
    const m = scene.marks;
    m[o] = x; m[o + 1] = y; m[o + 2] = radius; m[o + 3] = width;
    m[o + 4] = r; m[o + 5] = g; m[o + 6] = b; m[o + 7] = a; m[o + 8] = glow;
    m[o + 9] = 0; m[o + 10] = 0; m[o + 11] = 0;
    marks++;
  }
  const [LR, LG, LB] = LIGHT_RGB;

  function write_marks(): void {
    marks = 0;
    const scale_dev = scale_page * dpr;
    const t = time;
    if (!form && life.waiting) {
      for (let i = 0; i < 12; i++) {
        const a = (2 * Math.PI * i) / 12 + 0.11 * t;
        const radius = (0.018 + 0.004 * Math.sin(0.9 * t + i)) * scale_dev;
        mark(cx + Math.cos(a) * radius, cy + Math.sin(a) * radius, 1.2 * dpr, 0, LR, LG, LB, 0.2 + 0.1 * Math.sin(1.3 * t + 0.5 * i), 0);
      }
    }
    if (form && egg_level > 0.01) {
      hsl_rgb(shell_hue(), 85, 13, rgb);
      for (const off of EMBRYO_MARKS) {
        mark(cx, cy + off * scale_dev, 0.08 * scale_dev, 0, rgb[0] * 255, rgb[1] * 255, rgb[2] * 255, 0.55 * egg_level, 0.02 * scale_dev);
      }
      for (let i = 0; i < 40; i++) {
        const s = i / 40;
        const [x, y] = shell_point(s, t);
        const rank = Math.min(s, 1 - s) * SHELL_ARCS;
        const a = (0.04 + 0.22 * warmth(rank)) * egg_level;
        mark(cx + x * scale_dev, cy + y * scale_dev, 0.006 * scale_dev, 0, LR, LG, LB, a, 0.018 * scale_dev);
      }
      for (let j = 0; j < 5; j++) {
        const s = (j / 5 + 0.013 * t * (1 + 0.17 * j)) % 1;
        const [x, y] = shell_point(s, t);
        const pulse = 0.5 + 0.5 * Math.sin(1.7 * t + 2.1 * j);
        mark(cx + x * scale_dev, cy + y * scale_dev, 0.004 * scale_dev * (1 + 0.4 * pulse), 0, LR, LG, LB, (0.25 + 0.45 * pulse) * egg_level, 0.012 * scale_dev);
      }
    }
    // The last touch, while there is no organism.
    const touch = life.touch;
    if (touch && finite(touch.time) && finite(touch.x) && finite(touch.y) && !form?.has_organism) {
      const age = now_ms() - touch.time;
      if (age >= 0 && age < TOUCH_TRACE_MS) {
        const r = rect_of();
        mark((touch.x - r.left) * dpr, (touch.y - r.top) * dpr, (8 + 0.075 * age) * dpr, dpr, LR, LG, LB, (1 - age / TOUCH_TRACE_MS) * 0.32, 0);
      }
    }
    if (feedback.pressure > 0.0005) {
      const s = feedback.pressure / 0.009;
      const x = cx + feedback.fx * inner;
      const y = cy + feedback.fy * inner;
      const a = Math.min(0.55, 0.14 + 0.2 * s);
      const radius = (3 + 3 * s) * dpr;
      mark(x, y, radius, 0, LR, LG, LB, a, 0);
      mark(x, y, radius + (4 + 2 * Math.sin(4 * t)) * dpr, dpr, LR, LG, LB, a / 2, 0);
    }
    // Where dragged food would fall: a ring of the touch's size in the touch trace's light.
    if (food_point && form) {
      mark(cx + food_point.x * inner, cy + food_point.y * inner, touch_of(0, scale_page, dpr).radius, dpr, LR, LG, LB, 0.32, 0);
    }
    if (mouth && mouth.ry > 0.25 * dpr) {
      const opening = feedback.opening;
      for (let i = 0; i < 32; i++) {
        const a = (2 * Math.PI * i) / 32;
        mark(mouth.x + Math.cos(a) * mouth.rx, mouth.y + Math.sin(a) * mouth.ry, (0.65 + 0.35 * opening) * dpr, 0, LR, LG, LB, 0.15 + 0.4 * opening, 0);
      }
    }
    scene.mark_count = marks;
  }

  function place_mouth(): void {
    mouth = null;
    const e = mouth_ellipse(feedback.opening, scale_page, dpr);
    if (!e || !form || units.length === 0) return;
    let dx = 0;
    let dy = -1;
    if (food_point) { dx = food_point.x; dy = food_point.y; } else if (form.mouth && (form.mouth.x !== 0 || form.mouth.y !== 0)) { dx = form.mouth.x; dy = form.mouth.y; }
    if (food_point) {
      let mx = 0; let my = 0;
      for (let i = 0; i < units.length; i++) { mx += nodes[4 * i]; my += nodes[4 * i + 1]; }
      dx -= mx / units.length;
      dy -= my / units.length;
    }
    const k = mouth_anchor(nodes, units.length, dx, dy);
    mouth = { x: cx + nodes[4 * k] * inner, y: cy + nodes[4 * k + 1] * inner, rx: e.rx, ry: e.ry };
  }

  function write_frame(faint: boolean): void {
    const f = scene.frame;
    const r = rect_of();
    f[F.WIDTH] = Math.round(r.width * dpr);
    f[F.HEIGHT] = Math.round(r.height * dpr);
    f[F.TIME] = time;
    f[F.SATURATION] = look.saturation * Math.max(colored, egg_level) * (faint ? 0.18 : 1);
    f[F.GRAIN] = look.grain;
    f[F.CURVE] = look.curve;
    f[F.WAVES] = waves.count;
    f[F.DOT] = dpr;
    f[F.MOUTH_X] = mouth?.x ?? 0;
    f[F.MOUTH_Y] = mouth?.y ?? 0;
    f[F.MOUTH_RX] = mouth?.rx ?? 0;
    f[F.MOUTH_RY] = mouth?.ry ?? 0;
    const touch = touch_of(feedback.pressure, scale_page, dpr);
    f[F.TOUCH_X] = cx + feedback.fx * inner;
    f[F.TOUCH_Y] = cy + feedback.fy * inner;
    f[F.TOUCH_RADIUS] = touch.radius;
    f[F.DEFORMATION] = feedback.pressure > 0.0005 ? touch.deformation : 0;
    scene.transparent = life.mode === 'companion';
    scene.waves.set(waves.list);
    scene.wave_count = waves.count;
  }

  function rebase(): void {
    const shift = time;
    epoch += shift * 1000;
    time = 0;
    for (const l of all_links()) {
      for (const p of l.particles) p.changed -= shift;
      if (l.fading_since !== null) l.fading_since -= shift;
    }
    waves.rebase(shift);
    painted_frame[F.TIME] -= shift;
    lit_at -= shift;
    dirty = true;
  }

  function sync_nodes(): void {
    if (!Array.isArray(life.nodes)) life.nodes = [];
    const out = life.nodes;
    out.length = units.length;
    for (let i = 0; i < units.length; i++) {
      const n = out[i] ?? (out[i] = { x: 0, y: 0, vx: 0, vy: 0 });
      n.x = nodes[4 * i]; n.y = nodes[4 * i + 1]; n.vx = nodes[4 * i + 2]; n.vy = nodes[4 * i + 3];
    }
  }

  // One drawn frame; returns false when nothing was drawn.
  function frame(ms: number, elapsed: number): boolean {
    if (life.form !== form_raw) take_form(life.form);
    const paused = life.render_paused === true;
    const faint = life.fainted === true && !look.egg && !!form;
    if (paused) {
      // One still picture per form, canvas size, faint state and mode.
      const r = rect_of();
      const key = `${form_version}|${r.width}x${r.height}|${faint}|${life.mode}`;
      if (key === still_key) return false;
      still_key = key;
    } else {
      still_key = '';
      time = (ms - epoch) / 1000;
      if (time >= REBASE_S) rebase();
    }
    const dt = paused ? 0 : elapsed;
    const level = look.egg ? 1 : 0;
    egg_level += (level - egg_level) * Math.min(1, dt * HATCH_RATE);
    colored += (look.colored - colored) * Math.min(1, dt * HATCH_RATE);
    ripe += (look.ripe - ripe) * Math.min(1, dt * HATCH_RATE);
    if (form && !paused) {
      // The springs step at most 0.04 s at a time, however far apart the frames are.
      for (let left = dt; left > 1e-9; left -= 0.04) spring_step(nodes, form, Math.min(0.04, left), life.mode === 'companion' && !look.egg);
      sync_nodes();
    }
    const preview = life.contact_preview;
    feedback.step(dt, !!preview?.pressed, finite(preview?.x) ? preview!.x! : null, finite(preview?.y) ? preview!.y! : null, paused ? 0 : form?.mouth?.opening ?? 0);
    body_centre();
    // Links fade out, then leave.
    if (fading.length && !paused) {
      const before = fading.length;
      fading = fading.filter((l) => time - (l.fading_since as number) < FADE_LINK_S);
      if (fading.length !== before) dirty = true;
    }
    write_links(dt, paused, faint);
    place_mouth();
    const diag = Math.hypot(scene.frame[F.WIDTH], scene.frame[F.HEIGHT]);
    if (!paused) {
      waves.settle(time, diag);
    }
    write_frame(faint);
    write_marks();
    if (dirty || paused) write_particles();
    if (!form) { scene.link_count = 0; scene.particle_count = 0; }
    return true;
  }

  // How far the worked-out picture is from the painted one, in device pixels
  // (a visible step of light counts as one); Infinity when they differ in kind.
  function change_px(): number {
    if (scene.link_count !== painted_link_count || scene.mark_count !== painted_mark_count) return Infinity;
    const a = scene.links;
    const b = painted_links;
    let most = 0;
    for (let o = 0; o < scene.link_count * LINK_FLOATS; o += LINK_FLOATS) {
      for (const k of [L.AX, L.AY, L.BX, L.BY, L.BEND, L.SPREAD]) most = Math.max(most, Math.abs(a[o + k] - b[o + k]));
      // The particles travel along the band with its offset.
      let run = a[o + L.OFFSET] - b[o + L.OFFSET];
      run -= Math.round(run);
      const length = Math.hypot(a[o + L.BX] - a[o + L.AX], a[o + L.BY] - a[o + L.AY]) + 2 * Math.abs(a[o + L.BEND]);
      let hue = Math.abs(a[o + L.HUE] - b[o + L.HUE]) % 360;
      if (hue > 180) hue = 360 - hue;
      most = Math.max(most, Math.abs(run) * length, hue / HUE_STEP, Math.abs(a[o + L.LIGHT] - b[o + L.LIGHT]) / LIGHT_STEP,
        Math.abs(a[o + L.OPACITY] - b[o + L.OPACITY]) / ALPHA_STEP, Math.abs(a[o + L.ACCENT] - b[o + L.ACCENT]) / ALPHA_STEP,
        (Math.abs(a[o + L.ACTIVITY] - b[o + L.ACTIVITY]) * 0.32 + Math.abs(a[o + L.PULSE] - b[o + L.PULSE]) * 0.24) * dpr * 4);
    }
    const m = scene.marks;
    const q = painted_marks;
    for (let o = 0; o < scene.mark_count * MARK_FLOATS; o += MARK_FLOATS) {
      for (let k = 0; k < 4; k++) most = Math.max(most, Math.abs(m[o + k] - q[o + k]));
      for (let k = 4; k < 7; k++) most = Math.max(most, Math.abs(m[o + k] - q[o + k]) / CHANNEL_STEP);
      most = Math.max(most, Math.abs(m[o + 7] - q[o + 7]) / ALPHA_STEP, Math.abs(m[o + 8] - q[o + 8]));
    }
    const f = scene.frame;
    if (f[F.WIDTH] !== painted_frame[F.WIDTH] || f[F.HEIGHT] !== painted_frame[F.HEIGHT] || f[F.CURVE] !== painted_frame[F.CURVE]) return Infinity;
    most = Math.max(most, Math.abs(f[F.SATURATION] - painted_frame[F.SATURATION]) / LIGHT_STEP, Math.abs(f[F.GRAIN] - painted_frame[F.GRAIN]) * 4);
    for (let k = F.MOUTH_X; k <= F.DEFORMATION; k++) most = Math.max(most, Math.abs(f[k] - painted_frame[k]));
    // Particles lit or unlit last: how far their light moved since the painted picture.
    if (time - lit_at < LIGHTING_S) {
      const light = (t: number) => Math.exp(-2.4 * Math.max(0, t - lit_at));
      most = Math.max(most, (light(painted_frame[F.TIME]) - light(time)) / ALPHA_STEP);
    }
    return most;
  }

  // Something on the body runs by itself and is painted at the full rate.
  function busy(): boolean {
    return waves.count > 0 || waves.waiting > 0 || fading.length > 0 || feedback.pressure > 0.0005;
  }

  function keep_painted(): void {
    painted_links = room(painted_links, scene.link_count * LINK_FLOATS);
    painted_links.set(scene.links.subarray(0, scene.link_count * LINK_FLOATS));
    painted_link_count = scene.link_count;
    painted_marks = room(painted_marks, scene.mark_count * MARK_FLOATS);
    painted_marks.set(scene.marks.subarray(0, scene.mark_count * MARK_FLOATS));
    painted_mark_count = scene.mark_count;
    painted_frame.set(scene.frame.subarray(0, painted_frame.length));
  }

  const on_processor = () => !!painter && (env.machine?.processor === true || software_card(painter.adapter));
  // `resting`: a companion whose body has nothing running by itself.
  const floor_ms = (resting = false) => frame_floor(governor.cost, target, on_processor(), resting && life.mode === 'companion');

  async function take_painter(from: number): Promise<void> {
    for (let i = from; i < env.painters.length; i++) {
      try {
        const p = await env.painters[i]();
        painter = p;
        painter_index = i;
        scene.particles_changed = true;
        recompute_goal();
        if (links.length) set_particle_population(0.58 * goal);
        return;
      } catch (e) {
        log(fallback_text(i), e);
      }
    }
    painter = null;
  }

  // The painters are tried in the order WebGPU, WebGL 2, canvas.
  const FALL_TEXTS: Record<string, string> = {
    webgpu: '[Brindlow] WebGPU did not start, the field paints with WebGL 2:',
    webgl: '[Brindlow] WebGL 2 did not start, the field paints with Canvas 2D:',
  };
  function fallback_text(i: number): string {
    const kinds = env.painter_kinds ?? [];
    return FALL_TEXTS[kinds[i] ?? ''] ?? '[Brindlow] the field device could not be prepared:';
  }

  const ready = take_painter(0).then(() => settle_painted(painter?.renderer ?? 'none'));

  function draw_now(): void {
    if (!painter || switching) return;
    try {
      painter.draw(scene);
      scene.particles_changed = false;
      frame_failed = false;
    } catch (e) {
      // A painter that fails a frame gives way to the next one, once each.
      const failed = painter;
      const at = painter_index;
      painter = null;
      switching = true;
      log(FALL_TEXTS[failed.renderer] ?? '[Brindlow] the field frame was refused:', e);
      try { failed.destroy(); } catch { /* already gone */ }
      void take_painter(at + 1).then(() => {
        switching = false;
        if (painter) env.switched?.(painter);
      });
    }
  }

  function tick(ms: number): void {
    const elapsed = pacing.frame(ms, gap_ms);
    if (elapsed === null) return;
    // A gap the field asked for itself is no sign of a slow machine: only its lateness counts.
    if (last_drawn_ms !== null) last_gap = Math.max(0, ms - last_drawn_ms - Math.max(0, gap_ms - FRAME_MS));
    last_drawn_ms = ms;
    const started = now_ms();
    try {
      if (!frame(ms, elapsed)) return;
      const moved = change_px();
      moved_px = moved;
      was_busy = busy();
      const paint = life.render_paused === true || env.governed === false || worth_painting(moved, was_busy);
      // The speed from the frame before, whose distance was measured from the same picture.
      const slower = moved <= ref_px && painted_ms !== null;
      const speed_px = slower ? moved : moved - ref_px;
      const speed_ms = slower ? ms - (painted_ms as number) : ms - ref_ms;
      // After a pause or a hidden while, the speed is measured afresh at the full rate.
      const stale = ms - ref_ms > 2 * gap_ms + 50;
      gap_ms = busy() || stale || env.governed === false || !Number.isFinite(moved) ? floor_ms()
        : next_gap(speed_px, speed_ms, floor_ms(true), paint ? MOVE_PX : MOVE_PX - moved);
      ref_px = paint ? 0 : moved;
      ref_ms = ms;
      if (!paint) return;
      draw_now();
      keep_painted();
      painted_ms = ms;
    } catch (e) {
      // A frame that throws is told once; the next frame draws again.
      if (!frame_failed) log('[Brindlow] the field frame was refused:', e);
      frame_failed = true;
      return;
    }
    const work = now_ms() - started;
    const card = painter?.card() ?? null;
    governor.sample(work, last_gap, card && now_ms() - card.at < CARD_FRESH_MS ? card.ms : null);
    if (env.governed !== false && ms - last_quality >= QUALITY_EVERY_MS && !(env.hidden?.() ?? false) && life.render_paused !== true) {
      last_quality = ms;
      recompute_goal();
      const next = governor.decide(active_count(), goal);
      if (next !== null) set_particle_population(next);
    }
  }

  function loop(ms: number): void {
    if (!running) return;
    tick(ms);
    (env.frame ?? ((run) => requestAnimationFrame(run)))(loop);
  }

  function to_field(px: number, py: number): { fx: number; fy: number } {
    const r = rect_of();
    const d = dpr_of();
    const k = inner > 0 ? inner : 1;
    return { fx: ((px - r.left) * d - cx) / k, fy: ((py - r.top) * d - cy) / k };
  }

  return {
    start() {
      if (running) return;
      running = true;
      void ready.then(() => (env.frame ?? ((run) => requestAnimationFrame(run)))(loop));
    },
    painted,
    reset() {
      seed = fnv1a(String(life.identity ?? ''));
      next_id = 0;
      shape_key = '';
      form = null;
      form_raw = undefined;
      links = [];
      fading = [];
      units = [];
      nodes = new Float64Array(0);
      target = 0;
      epoch = now_ms();
      time = 0;
      pacing.reset();
      // The new clock starts without the old creature's waves.
      waves = create_waves();
      const egg = read_form(life.form)?.look.egg ?? false;
      egg_level = egg ? 1 : 0;
      const l = read_form(life.form)?.look ?? NEUTRAL_LOOK;
      colored = l.colored;
      ripe = l.ripe;
      dirty = true;
      still_key = '';
    },
    resize() {
      recompute_goal();
      if (active_count() > goal) set_particle_population(goal);
      still_key = '';
    },
    to_field,
    hit(px, py) {
      if (!form || life.render_paused) return null;
      const r = rect_of();
      const d = dpr_of();
      const x = (px - r.left) * d;
      const y = (py - r.top) * d;
      const answer = (): Hit => {
        const f = to_field(px, py);
        return { x: (2 * (px - r.left)) / Math.max(1, r.width) - 1, y: (2 * (py - r.top)) / Math.max(1, r.height) - 1, fx: f.fx, fy: f.fy };
      };
      if (mouth) {
        const ex = (x - mouth.x) / mouth.rx;
        const ey = (y - mouth.y) / mouth.ry;
        if (ex * ex + ey * ey <= 1) return answer();
      }
      const n = scene.link_count;
      const step = Math.max(1, Math.ceil(n / HIT_LINKS));
      const kind = scene.frame[F.CURVE];
      for (let i = 0; i < n; i += step) {
        const o = i * LINK_FLOATS;
        const s = scene.links;
        if (!(s[o + L.OPACITY] >= 0.04)) continue;
        const near = Math.max(12 * d, Math.abs(s[o + L.SPREAD]) + 8 * d);
        for (let k = 0; k < 9; k++) {
          curve_point(kind, s[o + L.AX], s[o + L.AY], s[o + L.BX], s[o + L.BY], s[o + L.BEND], k / 8, point);
          if (Math.hypot(point.x - x, point.y - y) <= near) return answer();
        }
      }
      return null;
    },
    reach() {
      return Math.max(farthest_node() * (1 - EMBRYO * egg_level) + 0.06, (0.13 * 1.036 + 0.045) * egg_level) * scale_page;
    },
    ripple(sound) {
      const cord = finite(sound?.cord) ? sound.cord : 0;
      gap_ms = floor_ms();
      waves.add(voice_wave(sound, { x: cx, y: cy, radius: this.reach() * dpr, scale: scale_page * dpr, time }), 'cord:' + cord);
    },
    ripple_in(sound) {
      const mic = finite(sound?.mic) ? sound.mic : 0;
      gap_ms = floor_ms();
      waves.add(heard_wave(sound, { x: cx, y: cy, radius: this.reach() * dpr, scale: scale_page * dpr, time }), 'ear:' + mic);
    },
    lowest() {
      if (units.length === 0) return null;
      let best = 0;
      for (let i = 1; i < units.length; i++) if (nodes[4 * i + 1] > nodes[4 * best + 1]) best = i;
      const r = rect_of();
      return { x: r.left + (cx + nodes[4 * best] * inner) / dpr, y: r.top + (cy + nodes[4 * best + 1] * inner) / dpr };
    },
    food(p) {
      food_point = p && finite(p.x) && finite(p.y) ? { x: p.x, y: p.y } : null;
    },
    tick,
    gap: () => gap_ms,
    // A new form on a resting companion on the processor still waits its resting floor: the eased change
    // shows at that rate. Anything else (a press, a sound, food, a resize) is painted at the full rate.
    hurry(form = false) { gap_ms = floor_ms(form); },
    diagnostics() {
      const card = painter?.card() ?? null;
      return {
        renderer: painter?.renderer ?? 'none',
        adapter: painter?.adapter ?? '',
        gpu_ms: card ? card.ms : null,
        particles: active_count(),
        ceiling: goal,
        cost: governor.cost,
        links: links.length,
        waves: { now: waves.count, waiting: waves.waiting, tally: { ...waves.tally } },
        pace: { gap_ms, moved_px, busy: was_busy },
      };
    },
    scene,
    population(request) { set_particle_population(request); },
    painter: () => painter,
    stop() { running = false; },
  };
}

