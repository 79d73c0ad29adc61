// The voice bank: its table of grains, its tuning, and the numbers that turn
// a cord's wish into a grain at a rate, a pan and shares over the outlets.
// Pure: no DOM, no audio.
import { fnv1a } from '../field/placement';

export const BANK_SCHEMA = 'quorvel.brindlow.balaio.v1';
export const TUNING_SCHEMA = 'quorvel.brindlow.tuning.v1';
export const THRESHOLD = 0.55;
export const BEND_OCTAVES = 1.5;
export const SHARE_FLOOR = 0.01;
const LOG2_100 = Math.log2(100);

export interface Grain {
  start: number;
  length: number;
  pitch: number;
  brightness: number;
  noise: number;
  motion: number;
  source: number;
}

export interface Bank {
  rate: number;
  grains: Grain[];
  // The grains list exactly as the table holds it, for the mark.
  rows: unknown[];
}

const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
const clamp = (v: number, lo: number, hi: number) => (v < lo ? lo : v > hi ? hi : v);

// The table, or an error naming what is wrong with it.
export function read_bank(table: unknown): Bank {
  if (!table || typeof table !== 'object') throw new Error('the voice table is not an object');
  const t = table as Record<string, unknown>;
  if (t.schema !== BANK_SCHEMA) throw new Error('the voice table has another schema');
  if (!Array.isArray(t.grains) || t.grains.length === 0) throw new Error('the voice table has no grains');
  const rate = finite(t.rate) && t.rate > 0 ? t.rate : 48000;
  const grains = t.grains.map((row, i) => {
    if (!Array.isArray(row) || row.length !== 7 || !row.every(finite)) throw new Error(`grain ${i} is not 7 numbers`);
    const [start, length, pitch, brightness, noise, motion, source] = row as number[];
    if (start < 0 || !(length > 0)) throw new Error(`grain ${i} has no place in the audio`);
    for (const m of [pitch, brightness, noise, motion]) if (m < 0 || m > 1) throw new Error(`grain ${i} has a measure outside 0..1`);
    return { start, length, pitch, brightness, noise, motion, source };
  });
  return { rate, grains, rows: t.grains };
}

// A grain must lie inside the decoded audio.
export function check_reach(bank: Bank, seconds: number): void {
  for (let i = 0; i < bank.grains.length; i++) {
    const g = bank.grains[i];
    if (g.start + g.length > seconds + 1e-9) throw new Error(`grain ${i} reaches past the audio`);
  }
}

export function balaio_mark(grains: unknown): string {
  return fnv1a(JSON.stringify(grains)).toString(16).padStart(8, '0');
}

// The stored natural pitches when the tuning measured this bank, else null.
export function tuning_of(rows: unknown[], tuning: unknown): Array<number | null> | null {
  if (!tuning || typeof tuning !== 'object') return null;
  const t = tuning as Record<string, unknown>;
  if (t.schema !== TUNING_SCHEMA || t.mark !== balaio_mark(rows)) return null;
  if (!Array.isArray(t.pitches) || t.pitches.length !== rows.length) return null;
  if (!t.pitches.every((p) => p === null || finite(p))) return null;
  return t.pitches as Array<number | null>;
}

export interface HeardPiece {
  pitch: number;
  voiced: number;
}

// The voiced-weighted mean pitch of what the ear heard of a grain.
export function natural_pitch(sounds: readonly HeardPiece[]): number | null {
  let sum = 0;
  let weight = 0;
  for (const s of sounds) {
    if (!finite(s.voiced) || !finite(s.pitch) || s.voiced <= 0) continue;
    sum += s.pitch * s.voiced;
    weight += s.voiced;
  }
  return weight > 0 ? sum / weight : null;
}

export interface SungRate {
  rate: number;
  line: number | null;
}

// The rate a grain plays at: its own bend toward the cord's pitch, walked
// along the imagined melody by `follow`.
export function sung_rate(own_rate: number, natural: number | null, line: number | null, follow: number, leap: number | null): SungRate {
  if (natural === null || !finite(natural)) return { rate: own_rate, line: null };
  const own = natural + Math.log2(own_rate) / LOG2_100;
  const from = line !== null && finite(line) ? line : own;
  const step = leap !== null && finite(leap) && Math.abs(leap) < 1 ? Math.atanh(leap) / LOG2_100 : 0;
  const share = clamp(finite(follow) ? follow : 0, 0, 1);
  const target = own + (from + step - own) * share;
  const rate = clamp(2 ** ((target - natural) * LOG2_100), 0.5, 2);
  return { rate, line: natural + Math.log2(rate) / LOG2_100 };
}

export function own_rate(cord_pitch: number, grain_pitch: number): number {
  return clamp(2 ** ((cord_pitch - grain_pitch) * BEND_OCTAVES), 0.5, 2);
}

// Equal-power shares of one grain over `count` outlets by its "where".
export function spread(where: number, count: number): number[] {
  const n = Math.max(1, Math.floor(finite(count) ? count : 1));
  const shares = new Array<number>(n).fill(0);
  if (n === 1) {
    shares[0] = 1;
    return shares;
  }
  const place = clamp(finite(where) ? where : 0, 0, 1) * (n - 1);
  const low = Math.min(n - 2, Math.floor(place));
  const part = place - low;
  shares[low] = Math.cos((part * Math.PI) / 2);
  shares[low + 1] = Math.sin((part * Math.PI) / 2);
  return shares;
}

// The nearest grain over the four measures; ties keep the first.
export function nearest_grain(grains: readonly Grain[], p: number, b: number, n: number, m: number): number {
  let best = 0;
  let least = Infinity;
  for (let i = 0; i < grains.length; i++) {
    const g = grains[i];
    const d = (g.pitch - p) ** 2 + (g.brightness - b) ** 2 + (g.noise - n) ** 2 + (g.motion - m) ** 2;
    if (d < least) { least = d; best = i; }
  }
  return best;
}

export type Cord = [number, number, number, number, number, number, number];

// A cord as the voice uses it: seven numbers, each held to 0..1.
export function read_cord(raw: unknown): Cord {
  const list = Array.isArray(raw) ? raw : [];
  return Array.from({ length: 7 }, (_, i) => clamp(finite(list[i]) ? list[i] : 0, 0, 1)) as Cord;
}

export function loudness(volume: number): number {
  return (volume - THRESHOLD) / (1 - THRESHOLD);
}

export function side_of(i: number, cords: number): number {
  return cords > 1 ? (i / (cords - 1)) * 1.2 - 0.6 : 0;
}
