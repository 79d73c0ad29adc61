// The sound cutter: hears by frequency band, keeps a background per band,
// and cuts what stands above it into sounds (short ones whole, long ones in
// overlapping pieces). Pure: no DOM, no timers, buffers made once.
import { fft } from './fft';
import { speech_features, empty_features, type SpeechFeatures } from './voice';

export const PITCH_OCTAVES = Math.log2(8000 / 80);

const WINDOW = 2048;
const HOP = 256;
const LOW_HZ = 80;
const HIGH_HZ = 8000;
const TOP_NOTE_HZ = 4200;
const HARMONIC_TOP_HZ = 4000;
const ONSET_RATIO = 3;
const KEEP_RATIO = 1.5;
const QUIET = 0.002;
const END_SHARE = 0.3;
const RELEASE_S = 0.02;
const PIECE_S = 0.12;
const GAP_S = 0.03;
const ADAPT_S = 4;
const FALL_S = 0.05;
const FULL = 0.3;
const NOVELTY_FRAMES = 4;
const NOVELTY_ONSET = 0.35;
const NOVELTY_REARM = 0.15;
const NOTE_S = 0.05;
const YIN_THRESHOLD = 0.15;
const YIN_CLEAR = 0.85;
const YIN_ALONE = 0.7;
const HARMONICS = 6;
const SEARCH_STEPS = 96;
const FIT = 0.4;
const CHROMA_LO = 200;
const CHROMA_HI = 5000;
const PARTIAL_FLOOR = 0.01;
const C0 = 16.351597831287414;
const TINY = Number.MIN_VALUE;
const EPS = 1e-9;

export interface Sound {
  source: string;
  musical: boolean;
  after: number;
  attack: number;
  length: number;
  gain: number;
  pitch: number;
  pan: number;
  phase: number;
  voiced: number;
  chroma: number[];
  bright: number;
  last: boolean;
  span: number;
  age: number;
}

export interface Profile {
  sample_rate: number;
  floor: number[];
}

export interface Features extends SpeechFeatures {
  // 10 log10(power / 2048^2 + tiny) for bins 0..1024.
  db: Float32Array;
}

export interface Cutter {
  (block: ArrayLike<number>): Sound | undefined;
  readonly profile: Profile;
  readonly musical: boolean;
  readonly features: Features;
  readonly time: number;
}

// The amplitude of a sine whose power in the periodic Hann window, summed
// over its bins, is `power`.
export function amplitude(power: number): number {
  return Math.sqrt((32 * power) / (3 * WINDOW * WINDOW));
}

export function band_range(rate: number): [number, number] {
  const width = rate / WINDOW;
  return [Math.max(1, Math.ceil(LOW_HZ / width)), Math.min(WINDOW / 2 - 1, Math.floor(HIGH_HZ / width))];
}

export function octave_scale(hz: number): number {
  return Math.min(1, Math.max(0, Math.log2(Math.max(1, hz) / LOW_HZ) / PITCH_OCTAVES));
}

function usable_profile(p: unknown, rate: number, bands: number): number[] | null {
  if (!p || typeof p !== 'object') return null;
  const { sample_rate, floor } = p as Partial<Profile>;
  if (sample_rate !== rate || !Array.isArray(floor) || floor.length !== bands) return null;
  for (const v of floor) if (typeof v !== 'number' || !Number.isFinite(v) || v < 0) return null;
  return floor;
}

interface Measure {
  pitch: number;
  voiced: number;
  bright: number;
  chroma: number[];
}

interface Piece {
  start: number;
  length: number;
  peak: number;
  attack: number;
  best: number;
  measured: boolean;
}

interface Open {
  length: number;
  strongest: number;
  armed: boolean;
  pieces: number;
  last: Measure | null;
  piece: Piece;
}

// A parabola through three values; the vertex offset, limited to +-0.5.
function vertex(a: number, b: number, c: number): number {
  const d = a - 2 * b + c;
  if (!(Math.abs(d) > 0)) return 0;
  const o = (0.5 * (a - c)) / d;
  return Math.max(-0.5, Math.min(0.5, o));
}

export function create_sounds(rate: number, stored?: unknown, source = 'microphone'): Cutter {
  const output = source === 'output';
  const width = rate / WINDOW;
  const [lo, hi] = band_range(rate);
  const bands = hi - lo + 1;
  const hop_s = HOP / rate;
  const rise = 1 - Math.exp(-hop_s / ADAPT_S);
  const fall = 1 - Math.exp(-hop_s / FALL_S);
  const contour_max = Math.max(1, Math.floor((0.7 * rate) / HOP));
  const recent_frames = Math.max(2, Math.ceil((0.04 * rate) / HOP));

  const ring = new Float64Array(WINDOW);
  const frame = new Float64Array(WINDOW);
  const re = new Float64Array(WINDOW);
  const im = new Float64Array(WINDOW);
  const power = new Float64Array(WINDOW / 2 + 1);
  const previous = new Float64Array(bands);
  const salient = new Float64Array(WINDOW / 2 + 1);
  const hann = new Float64Array(WINDOW);
  for (let n = 0; n < WINDOW; n++) hann[n] = 0.5 - 0.5 * Math.cos((2 * Math.PI * n) / WINDOW);
  const yin_n = 2 * WINDOW;
  const yre = new Float64Array(yin_n);
  const yim = new Float64Array(yin_n);
  const max_lag = Math.min(1024, Math.ceil(rate / LOW_HZ));
  const min_lag = Math.max(2, Math.floor(rate / TOP_NOTE_HZ));
  const diff = new Float64Array(max_lag + 2);
  const prefix = new Float64Array(WINDOW + 1);
  const novelty_ring = new Float64Array(NOVELTY_FRAMES);
  const contour = new Float64Array(contour_max);
  const chroma_acc = new Float64Array(12);
  const db = new Float32Array(WINDOW / 2 + 1);

  const given = usable_profile(stored, rate, bands);
  const floor = new Float64Array(bands);
  if (given) floor.set(given);
  const hold_until_full = given !== null;

  let written = 0;
  let since_hop = 0;
  let time = 0;
  let novelty_at = 0;
  let contour_len = 0;
  let contour_at = 0;
  let have_previous = false;

  // The latest analysis.
  let dominant_hz = 0;
  let tonal = false;
  let f_onset = 0;
  let f_keep = 0;
  let f_kept = 0;
  let f_novelty = 0;
  let f_continuous = false;
  let salient_total = 0;
  let total_power = 0;
  let musical_until = -Infinity;
  let attack_until = -Infinity;
  let last_tonal_pitch = NaN;
  let stable_pitch = NaN;
  let stable_at = -Infinity;
  let change_at = -Infinity;
  let note_arrived = false;
  let output_loud = false;
  let turns = 0;
  let span = 0;
  let recent_span = 0;

  let features_at = -1;
  let analyses = 0;
  const feats: Features = Object.assign(empty_features(), { db });

  let envelope = 0;
  let silence = 0;
  let open: Open | null = null;

  function musical_now(): boolean {
    return output ? output_loud : time < musical_until;
  }

  function contour_stats(): void {
    turns = 0;
    span = 0;
    recent_span = 0;
    if (contour_len === 0) return;
    let min = Infinity;
    let max = -Infinity;
    let extreme = 0;
    let dir = 0;
    let first_lo = Infinity;
    let first_hi = -Infinity;
    const first = (contour_at - contour_len + contour_max) % contour_max;
    for (let i = 0; i < contour_len; i++) {
      const v = contour[(first + i) % contour_max];
      if (v < min) min = v;
      if (v > max) max = v;
      if (dir === 0) {
        if (v < first_lo) first_lo = v;
        if (v > first_hi) first_hi = v;
        if (v > first_lo + 0.08) { dir = 1; extreme = v; }
        else if (v < first_hi - 0.08) { dir = -1; extreme = v; }
      } else if (dir > 0) {
        if (v > extreme) extreme = v;
        else if (v < extreme - 0.08) { turns++; dir = -1; extreme = v; }
      } else {
        if (v < extreme) extreme = v;
        else if (v > extreme + 0.08) { turns++; dir = 1; extreme = v; }
      }
    }
    span = max - min;
    const n = Math.min(contour_len, recent_frames);
    let rmin = Infinity;
    let rmax = -Infinity;
    for (let i = contour_len - n; i < contour_len; i++) {
      const v = contour[(first + i) % contour_max];
      if (v < rmin) rmin = v;
      if (v > rmax) rmax = v;
    }
    recent_span = rmax - rmin;
  }

  function analyse(): void {
    analyses++;
    const start = written % WINDOW;
    for (let n = 0; n < WINDOW; n++) {
      const x = ring[(start + n) % WINDOW];
      frame[n] = x;
      re[n] = x * hann[n];
      im[n] = 0;
    }
    fft(re, im, false);
    for (let k = 0; k <= WINDOW / 2; k++) power[k] = re[k] * re[k] + im[k] * im[k];
    time = written / rate;
    const full = written >= WINDOW;

    let best = lo;
    total_power = 0;
    for (let k = lo; k <= hi; k++) {
      total_power += power[k];
      if (power[k] > power[best]) best = k;
    }
    const lp = (k: number) => Math.log(power[k] + TINY);
    const off = best > 0 && best < WINDOW / 2 ? vertex(lp(best - 1), lp(best), lp(best + 1)) : 0;
    dominant_hz = (best + off) * width;
    const pitch = 12 * Math.log2(Math.max(dominant_hz, 1e-9) / LOW_HZ);
    tonal = total_power > 0 && power[best] > 0.3 * total_power;
    output_loud = amplitude(total_power) > QUIET;

    if (tonal) {
      if (!Number.isNaN(last_tonal_pitch) && Math.abs(pitch - last_tonal_pitch) > 0.25) attack_until = time + 0.08;
      last_tonal_pitch = pitch;
    }
    if (tonal && amplitude(total_power) > QUIET) {
      contour[contour_at] = pitch;
      contour_at = (contour_at + 1) % contour_max;
      if (contour_len < contour_max) contour_len++;
    } else {
      contour_len = 0;
    }
    contour_stats();

    if (tonal && dominant_hz >= 180 && dominant_hz <= 1800 && contour_len >= recent_frames && recent_span < 0.12) {
      if (time - stable_at < 2 && Math.abs(pitch - stable_pitch) > 0.8) {
        if (time - change_at < 1.8) musical_until = time + 2;
        change_at = time;
        attack_until = time + 0.08;
        note_arrived = true;
      }
      stable_pitch = pitch;
      stable_at = time;
    }
    if (tonal && dominant_hz >= 180 && dominant_hz <= TOP_NOTE_HZ && turns >= 3 && span >= 0.25 && span <= 1.5) {
      musical_until = time + 2;
    }
    const musical = musical_now();

    let onset_sum = 0;
    let keep_sum = 0;
    let fresh = 0;
    for (let i = 0; i < bands; i++) {
      const k = lo + i;
      const p = power[k];
      const b = floor[i];
      const risen = p - ONSET_RATIO * ONSET_RATIO * b;
      if (risen > 0) onset_sum += risen;
      if (have_previous && p > previous[i]) fresh += p - previous[i];
      previous[i] = p;
      const kept = p - KEEP_RATIO * KEEP_RATIO * b;
      salient[k] = kept > 0 ? kept : 0;
      keep_sum += salient[k];
      if (full) {
        if (p > b) {
          let protect = false;
          if (musical) {
            if (output) protect = true;
            else {
              const bin0 = dominant_hz / width;
              for (let h = 1; h <= HARMONICS && !protect; h++) if (Math.abs(k - h * bin0) <= 2.5) protect = true;
            }
          }
          if (!protect) floor[i] = b + (p - b) * rise;
        } else {
          floor[i] = b + (p - b) * fall;
        }
      }
    }
    have_previous = true;
    salient_total = keep_sum;
    novelty_ring[novelty_at] = fresh;
    novelty_at = (novelty_at + 1) % NOVELTY_FRAMES;
    let fresh_sum = 0;
    for (let i = 0; i < NOVELTY_FRAMES; i++) fresh_sum += novelty_ring[i];
    f_onset = amplitude(onset_sum);
    f_keep = total_power > 0 ? keep_sum / total_power : 0;
    f_kept = amplitude(keep_sum);
    f_novelty = fresh_sum / Math.max(keep_sum, fresh_sum, TINY);
    f_continuous =
      tonal && time >= attack_until && (musical || (turns >= 2 && span < 1.5)) && recent_span < 1.2;
  }

  // The lone note of the window: YIN through an autocorrelation of twice its length.
  function yin(): { hz: number; clear: number } {
    for (let n = 0; n < yin_n; n++) {
      yre[n] = n < WINDOW ? frame[n] : 0;
      yim[n] = 0;
    }
    fft(yre, yim, false);
    for (let n = 0; n < yin_n; n++) {
      yre[n] = yre[n] * yre[n] + yim[n] * yim[n];
      yim[n] = 0;
    }
    fft(yre, yim, true);
    prefix[0] = 0;
    for (let n = 0; n < WINDOW; n++) prefix[n + 1] = prefix[n] + frame[n] * frame[n];
    // d(t) over the first W - t samples against their shift by t.
    let running = 0;
    diff[0] = 1;
    for (let t = 1; t <= max_lag; t++) {
      const m = WINDOW - t;
      const d = prefix[m] + (prefix[WINDOW] - prefix[t]) - 2 * yre[t];
      running += d;
      diff[t] = running > 0 ? (d * t) / running : 1;
    }
    let lag = -1;
    for (let t = min_lag; t <= max_lag; t++) {
      if (diff[t] < YIN_THRESHOLD) {
        while (t + 1 <= max_lag && diff[t + 1] < diff[t]) t++;
        lag = t;
        break;
      }
    }
    if (lag < 0) {
      lag = min_lag;
      for (let t = min_lag; t <= max_lag; t++) if (diff[t] < diff[lag]) lag = t;
    }
    let refined = lag;
    let value = diff[lag];
    if (lag > min_lag && lag < max_lag) {
      const a = diff[lag - 1];
      const b = diff[lag];
      const c = diff[lag + 1];
      const d = a - 2 * b + c;
      if (d > 0) {
        const o = Math.max(-1, Math.min(1, (0.5 * (a - c)) / d));
        refined = lag + o;
        value = b - 0.25 * (a - c) * o;
      }
    }
    return { hz: rate / refined, clear: Math.min(1, Math.max(0, 1 - value)) };
  }

  function measure(): Measure {
    let moment = 0;
    for (let k = lo; k <= hi; k++) moment += salient[k] * k * width;
    const centroid = salient_total > 0 ? moment / salient_total : 0;
    const bright = centroid > 0 ? octave_scale(centroid) : 0;

    // Harmonic search from 80 Hz in 1/96 octave steps.
    let best_f = 0;
    let best_score = -1;
    const steps = Math.floor(SEARCH_STEPS * Math.log2(HARMONIC_TOP_HZ / LOW_HZ));
    for (let s = 0; s <= steps; s++) {
      const f0 = LOW_HZ * Math.pow(2, s / SEARCH_STEPS);
      let score = 0;
      for (let h = 1; h <= HARMONICS; h++) {
        const k = Math.round((h * f0) / width);
        if (k < lo || k > hi) continue;
        score += Math.sqrt(salient[k]) / Math.sqrt(h);
      }
      if (score > best_score) {
        best_score = score;
        best_f = f0;
      }
    }
    let fit = 0;
    let standing = 0;
    if (salient_total > 0 && best_score > 0) {
      let explained = 0;
      let weight = 0;
      let sum = 0;
      for (let h = 1; h <= HARMONICS; h++) {
        if (h * best_f >= HIGH_HZ) break;
        let k = Math.round((h * best_f) / width);
        if (k < lo || k > hi) continue;
        if (k + 1 <= hi && salient[k + 1] > salient[k] && salient[k + 1] >= salient[k - 1]) k++;
        else if (k - 1 >= lo && salient[k - 1] > salient[k]) k--;
        const a = salient[k - 1] ?? 0;
        const b = salient[k];
        const c = k + 1 <= hi ? salient[k + 1] : 0;
        if (b > 0) {
          const o = vertex(Math.log(a + TINY), Math.log(b + TINY), Math.log(c + TINY));
          sum += (((k + o) * width) / h) * b;
          weight += b;
        }
        explained += (k - 1 >= lo ? a : 0) + b + c;
      }
      fit = Math.min(1, explained / salient_total);
      standing = weight > 0 ? sum / weight : 0;
    }

    chroma_acc.fill(0);
    let strongest = 0;
    for (let k = lo; k <= hi; k++) if (salient[k] > strongest) strongest = salient[k];
    for (let k = Math.max(lo, 1); k <= hi; k++) {
      const s = salient[k];
      if (s <= 0 || s < PARTIAL_FLOOR * strongest) continue;
      if (!(s > salient[k - 1] && s >= (k + 1 <= WINDOW / 2 ? salient[k + 1] : 0))) continue;
      const o = vertex(Math.log(salient[k - 1] + TINY), Math.log(s + TINY), Math.log(salient[k + 1] + TINY));
      const f = (k + o) * width;
      if (f < CHROMA_LO || f > CHROMA_HI) continue;
      const cls = ((Math.round(12 * Math.log2(f / C0)) % 12) + 12) % 12;
      chroma_acc[cls] += s;
    }
    let top = 0;
    for (let c = 0; c < 12; c++) if (chroma_acc[c] > top) top = chroma_acc[c];
    const chroma: number[] = new Array(12);
    for (let c = 0; c < 12; c++) chroma[c] = top > 0 ? Math.round((chroma_acc[c] / top) * 1000) / 1000 : 0;

    let hz = bright > 0 ? LOW_HZ * Math.pow(100, bright) : 0;
    let voiced = fit;
    if (f_keep >= YIN_ALONE) {
      const lone = yin();
      voiced = lone.clear;
      if (lone.clear >= YIN_CLEAR) hz = lone.hz;
      else if (fit >= FIT && standing > 0) hz = standing;
    } else if (fit >= FIT && standing > 0) {
      hz = standing;
    }
    return { pitch: octave_scale(hz), voiced, bright, chroma };
  }

  function sound_of(p: Piece, whole: boolean, last: boolean, m: Measure, total: number): Sound {
    return {
      source,
      musical: musical_now(),
      after: 0,
      attack: whole ? p.attack : p.length,
      length: whole ? p.length : 2 * p.length,
      gain: Math.min(1, Math.sqrt(p.peak / FULL)),
      pitch: m.pitch,
      pan: 0,
      phase: p.start,
      voiced: m.voiced,
      chroma: m.chroma,
      bright: m.bright,
      last,
      span: last ? total : 0,
      age: p.start + p.length,
    };
  }

  function new_piece(start: number): Piece {
    return { start, length: 0, peak: 0, attack: 0, best: -1, measured: false };
  }

  function finish(o: Open, last: boolean): Sound {
    const p = o.piece;
    const m = o.last ?? measure();
    const whole = last && o.pieces === 0;
    return sound_of(p, whole, last, m, o.length);
  }

  const cut = ((block: ArrayLike<number>): Sound | undefined => {
    const n = block.length;
    if (n === 0) return undefined;
    let energy = 0;
    let peak = 0;
    for (let i = 0; i < n; i++) {
      const x = block[i];
      ring[written % WINDOW] = x;
      written++;
      energy += x * x;
      const a = x < 0 ? -x : x;
      if (a > peak) peak = a;
      if (++since_hop === HOP) {
        since_hop = 0;
        analyse();
      }
    }
    time = written / rate;
    if (hold_until_full && written < WINDOW) return undefined;
    const block_s = n / rate;
    const strength = Math.sqrt(energy / n);
    const arrived = note_arrived;
    note_arrived = false;
    envelope = Math.max(strength, envelope * Math.exp(-block_s / RELEASE_S));
    const standout = envelope * Math.sqrt(Math.max(0, f_keep));

    let ended: Sound | undefined;
    if (!open) {
      silence += block_s;
      if (silence + EPS >= GAP_S && f_onset > QUIET && strength > QUIET) {
        open = { length: 0, strongest: 0, armed: false, pieces: 0, last: null, piece: new_piece(0) };
      } else {
        return undefined;
      }
    } else {
      if (f_novelty < NOVELTY_REARM) open.armed = true;
      const split =
        strength > QUIET &&
        ((arrived && open.length + EPS >= PIECE_S) ||
          (open.armed && open.length + EPS >= NOTE_S && !f_continuous && f_novelty > NOVELTY_ONSET && f_kept > QUIET));
      if (split) {
        ended = finish(open, true);
        open = { length: 0, strongest: 0, armed: false, pieces: 0, last: null, piece: new_piece(0) };
      }
    }

    const o = open;
    const p = o.piece;
    o.length += block_s;
    p.length += block_s;
    if (peak > p.peak) p.peak = peak;
    if (standout > p.best) {
      p.best = standout;
      p.attack = p.length;
    }
    if (!p.measured && p.length + EPS >= PIECE_S / 2) {
      p.measured = true;
      o.last = measure();
    }
    if (standout > o.strongest) o.strongest = standout;
    if (ended) return ended;

    if (standout <= END_SHARE * o.strongest) {
      const s = finish(o, true);
      open = null;
      silence = 0;
      return s;
    }
    if (p.length + EPS >= PIECE_S) {
      const s = finish(o, false);
      o.pieces++;
      o.piece = new_piece(o.length);
      return s;
    }
    return undefined;
  }) as Cutter;

  Object.defineProperties(cut, {
    profile: {
      get: (): Profile => ({ sample_rate: rate, floor: Array.from(floor) }),
    },
    musical: { get: () => musical_now() },
    time: { get: () => time },
    features: {
      get: (): Features => {
        if (features_at !== analyses) {
          features_at = analyses;
          speech_features(frame, power, rate, feats);
          for (let k = 0; k <= WINDOW / 2; k++) db[k] = 10 * Math.log10(power[k] / (WINDOW * WINDOW) + TINY);
        }
        return feats;
      },
    },
  });
  return cut;
}
