// Sound moving the body: each grain the creature sings leaves its centre as
// an opening wave, each sound it hears closes in on it as a ring. Pure: no
// DOM, no timers, the running and waiting lists are allocated once.

// One record: origin x, y, born, attack, duration, peak, frequency, speed,
// rim, phase, until, shown (device pixels, field seconds).
export const WAVE_FLOATS = 12;
export const MAX_RUNNING = 32;
export const MAX_WAITING = 64;
export const SPREAD_S = 0.12;
export const FADE_S = 0.12;
export const FAINTEST = 0.35;
export const LEAD_S = 0.05;
export const SPEED = 0.55;
export const STEREO_REACH = 0.5;
export const RING_OUTSIDE = 0.06;
export const KEEP = 1e9;
const SWELL_FROM_S = 0.3;
const SWELL_OVER_S = 1.2;

export const enum W {
  X = 0, Y, BORN, ATTACK, DURATION, PEAK, FREQUENCY, SPEED, RIM, PHASE, UNTIL, SHOWN,
}

export interface Feel {
  amplitude: number;
  low: number;
  high: number;
  rise: number;
}

export const FEELS: Readonly<Record<'voiced' | 'heard' | 'swell', Readonly<Feel>>> = Object.freeze({
  voiced: Object.freeze({ amplitude: 0.012, low: 1, high: 3, rise: 0.5 }),
  heard: Object.freeze({ amplitude: 0.018, low: 2, high: 6, rise: 0.25 }),
  swell: Object.freeze({ amplitude: 0.026, low: 0.6, high: 1.2, rise: 0.5 }),
});

export interface WaveSound {
  after?: number;
  attack?: number;
  length?: number;
  phase?: number;
  gain?: number;
  pitch?: number;
  pan?: number;
  voiced?: number;
}

export interface BodyPlace {
  x: number;
  y: number;
  radius: number;
  scale: number;
  time: number;
}

const clamp = (v: number, lo: number, hi: number) => (v < lo ? lo : v > hi ? hi : v);
const num = (v: unknown, fallback = 0) => (typeof v === 'number' && Number.isFinite(v) ? v : fallback);

function build(out: Float64Array, s: WaveSound, body: BodyPlace, x: number, y: number, rim: number, feel: Feel): Float64Array {
  const length = Math.max(0, num(s.length));
  out[W.X] = x;
  out[W.Y] = y;
  out[W.BORN] = body.time + Math.max(0, num(s.after));
  out[W.ATTACK] = Math.max(0.001, num(s.attack), length * feel.rise);
  out[W.DURATION] = length;
  out[W.PEAK] = num(s.gain) * feel.amplitude * body.scale;
  out[W.FREQUENCY] = feel.low + (feel.high - feel.low) * clamp(num(s.pitch), 0, 1);
  out[W.SPEED] = SPEED * body.scale;
  out[W.RIM] = rim;
  out[W.PHASE] = Math.max(0, num(s.phase));
  out[W.UNTIL] = KEEP;
  out[W.SHOWN] = -KEEP;
  return out;
}

// A grain of the creature's own voice, born at the body's centre pulled
// toward its stereo side.
export function voice_wave(s: WaveSound, body: BodyPlace, out = new Float64Array(WAVE_FLOATS)): Float64Array {
  const x = body.x + clamp(num(s.pan), -1, 1) * STEREO_REACH * body.radius;
  return build(out, s, body, x, body.y, 0, FEELS.voiced);
}

// A heard sound: a ring just outside the body closing in; a held voiced
// note moves toward the slow swell.
export function heard_wave(s: WaveSound, body: BodyPlace, out = new Float64Array(WAVE_FLOATS)): Float64Array {
  const h = clamp((num(s.phase) - SWELL_FROM_S) / SWELL_OVER_S, 0, 1);
  const held = h * h * (3 - 2 * h) * clamp(num(s.voiced), 0, 1);
  const a = FEELS.heard;
  const b = FEELS.swell;
  const feel: Feel = {
    amplitude: a.amplitude + (b.amplitude - a.amplitude) * held,
    low: a.low + (b.low - a.low) * held,
    high: a.high + (b.high - a.high) * held,
    rise: a.rise + (b.rise - a.rise) * held,
  };
  return build(out, s, body, body.x, body.y, body.radius + RING_OUTSIDE * body.scale, feel);
}

function fade_of(w: ArrayLike<number>, o: number, time: number, lighting = true): number {
  const out = (w[o + W.UNTIL] - time) / FADE_S;
  return clamp(lighting ? Math.min(out, (time - w[o + W.SHOWN]) / FADE_S) : out, 0, 1);
}

// The largest displacement the wave at `o` can still give at `time`.
export function strength(w: ArrayLike<number>, time: number, o = 0): number {
  return strength_of(w, time, o, true);
}

function strength_of(w: ArrayLike<number>, time: number, o: number, lighting: boolean): number {
  const born = w[o + W.BORN];
  const duration = w[o + W.DURATION];
  const rim = w[o + W.RIM];
  const closing = rim > 0 && time < born + duration + rim / w[o + W.SPEED];
  const opened = closing ? 1 : Math.sqrt(1 + Math.max(0, time - born - duration) / SPREAD_S);
  return (w[o + W.PEAK] * fade_of(w, o, time, lighting)) / opened;
}

export interface Push {
  x: number;
  y: number;
}

// The push at a point, summed over the running waves.
export function ripple(list: ArrayLike<number>, count: number, time: number, px: number, py: number, out: Push = { x: 0, y: 0 }): Push {
  let dx = 0;
  let dy = 0;
  for (let i = 0; i < count; i++) {
    const o = i * WAVE_FLOATS;
    const fade = fade_of(list, o, time);
    if (fade <= 0) continue;
    const ax = px - list[o + W.X];
    const ay = py - list[o + W.Y];
    const distance = Math.sqrt(ax * ax + ay * ay);
    const ahead = distance - list[o + W.RIM];
    const travelled = Math.abs(ahead) / list[o + W.SPEED];
    const since = time - list[o + W.BORN] - travelled;
    const duration = list[o + W.DURATION];
    if (!(since > 0 && since < duration)) continue;
    const attack = list[o + W.ATTACK];
    const envelope = Math.min(since / attack, (duration - since) / Math.max(0.001, duration - attack));
    const spread = ahead < 0 ? 1 : Math.sqrt(1 + travelled / SPREAD_S);
    const wave = Math.sin(2 * Math.PI * list[o + W.FREQUENCY] * (since + list[o + W.PHASE]));
    const push = (list[o + W.PEAK] * fade * envelope * wave * (ahead < 0 ? -1 : 1)) / spread / Math.max(1, distance);
    dx += ax * push;
    dy += ay * push;
  }
  out.x = dx;
  out.y = dy;
  return out;
}

export interface WaveTally {
  born: number;
  shown: number;
  joined: number;
  faint: number;
  late: number;
  yielded: number;
}

export interface Waves {
  // Running records, MAX_RUNNING x WAVE_FLOATS; the first `count` are live.
  readonly list: Float64Array;
  readonly count: number;
  readonly waiting: number;
  readonly tally: Readonly<WaveTally>;
  add(record: ArrayLike<number>, source?: string): void;
  settle(time: number, reach: number): void;
  rebase(shift: number): void;
}

interface Source {
  born: number;
  end: number;
  frequency: number;
  phase: number;
}

// Sources are the voice's cords and the ear's microphones; a bound keeps a
// stream of odd keys from growing the table.
const MAX_SOURCES = 256;

export function create_waves(): Waves {
  const list = new Float64Array(MAX_RUNNING * WAVE_FLOATS);
  let count = 0;
  // Waiting records live in fixed slots; `order` keeps them sorted by born.
  const slots = new Float64Array(MAX_WAITING * WAVE_FLOATS);
  const free: number[] = [];
  for (let i = MAX_WAITING - 1; i >= 0; i--) free.push(i);
  const order: number[] = [];
  const sources = new Map<string, Source>();
  const tally: WaveTally = { born: 0, shown: 0, joined: 0, faint: 0, late: 0, yielded: 0 };
  const at = (slot: number) => slot * WAVE_FLOATS;

  function drop_waiting(index: number): void {
    free.push(order[index]);
    order.splice(index, 1);
  }

  function add(record: ArrayLike<number>, source?: string): void {
    tally.born++;
    if (!(record[W.PEAK] >= FAINTEST)) {
      tally.faint++;
      return;
    }
    const born = record[W.BORN];
    let phase = record[W.PHASE];
    const frequency = record[W.FREQUENCY];
    if (source !== undefined) {
      const prev = sources.get(source);
      if (prev && born < prev.end && frequency > 0) {
        phase = (prev.frequency * (born - prev.born + prev.phase)) / frequency;
        tally.joined++;
      }
      if (prev) sources.delete(source);
      else if (sources.size >= MAX_SOURCES) sources.delete(sources.keys().next().value as string);
      sources.set(source, { born, end: born + record[W.DURATION], frequency, phase });
    }
    if (free.length === 0) {
      // Full: the one with the smallest peak, this one included, is late.
      let weakest = -1;
      let least = record[W.PEAK];
      for (let i = 0; i < order.length; i++) {
        const p = slots[at(order[i]) + W.PEAK];
        if (p < least) { least = p; weakest = i; }
      }
      tally.late++;
      if (weakest < 0) return;
      drop_waiting(weakest);
    }
    const slot = free.pop() as number;
    const o = at(slot);
    for (let k = 0; k < WAVE_FLOATS; k++) slots[o + k] = record[k];
    slots[o + W.PHASE] = phase;
    let i = order.length;
    while (i > 0 && slots[at(order[i - 1]) + W.BORN] > born) i--;
    order.splice(i, 0, slot);
  }

  function remove_running(i: number): void {
    const last = (count - 1) * WAVE_FLOATS;
    if (i * WAVE_FLOATS !== last) list.copyWithin(i * WAVE_FLOATS, last, last + WAVE_FLOATS);
    count--;
  }

  function settle(time: number, reach: number): void {
    for (let i = count - 1; i >= 0; i--) {
      const o = i * WAVE_FLOATS;
      const gone = time - list[o + W.BORN] >= list[o + W.DURATION] + (reach + list[o + W.RIM]) / list[o + W.SPEED];
      if (gone || strength(list, time, o) < FAINTEST) remove_running(i);
    }
    while (order.length > 0) {
      const o = at(order[0]);
      if (!(slots[o + W.BORN] <= time + LEAD_S)) break;
      if (strength(slots, time, o) < FAINTEST) {
        tally.late++;
        drop_waiting(0);
        continue;
      }
      if (count >= MAX_RUNNING) break;
      const r = count * WAVE_FLOATS;
      list.set(slots.subarray(o, o + WAVE_FLOATS), r);
      const born = list[r + W.BORN];
      list[r + W.SHOWN] = time <= born ? born - FADE_S : time;
      count++;
      tally.shown++;
      drop_waiting(0);
    }
    if (order.length === 0 || count < MAX_RUNNING) return;
    let due = 0;
    while (due < order.length && slots[at(order[due]) + W.BORN] <= time + LEAD_S) due++;
    let yielding = 0;
    for (let i = 0; i < count; i++) if (list[i * WAVE_FLOATS + W.UNTIL] !== KEEP) yielding++;
    while (yielding < due) {
      let weakest = -1;
      let least = Infinity;
      for (let i = 0; i < count; i++) {
        const o = i * WAVE_FLOATS;
        if (list[o + W.UNTIL] !== KEEP) continue;
        // A wave still lighting up is judged by its full light: one that
        // entered late must not give its place away while it appears.
        const s = strength_of(list, time, o, false);
        if (s < least) { least = s; weakest = i; }
      }
      if (weakest < 0 || !(least < strength(slots, time, at(order[yielding])))) break;
      list[weakest * WAVE_FLOATS + W.UNTIL] = time + FADE_S;
      tally.yielded++;
      yielding++;
    }
  }

  function rebase(shift: number): void {
    for (let i = 0; i < count; i++) {
      const o = i * WAVE_FLOATS;
      list[o + W.BORN] -= shift;
      list[o + W.SHOWN] -= shift;
      if (list[o + W.UNTIL] !== KEEP) list[o + W.UNTIL] -= shift;
    }
    for (const slot of order) slots[at(slot) + W.BORN] -= shift;
    for (const s of sources.values()) {
      s.born -= shift;
      s.end -= shift;
    }
  }

  return {
    list,
    get count() { return count; },
    get waiting() { return order.length; },
    tally,
    add,
    settle,
    rebase,
  };
}
