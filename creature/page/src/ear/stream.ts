// Music stream: frames of level, pitch, tonality and flux every hop, with
// note actions (attack, sustain and contour while held, release).
import { fft } from './fft';

export interface StreamAction {
  id: number;
  time: number;
  lane: number;
  type: 0 | 1 | 2; // attack, sustain or contour, release
  tier: 'gamma' | 'delta' | 'omega';
  phase: number;
  pitch?: number;
  bend?: number;
  envelope?: number;
}

export interface StreamFrame {
  sample_end: number;
  time: number;
  duration: number;
  rms: number;
  envelope: number;
  pitch_hz: number;
  pitch: number;
  bend: number;
  tonal: number;
  flux: number;
  centroid_hz: number;
  actions: StreamAction[];
}

export interface MusicStream {
  // Frames completed by these samples (a shared empty list when none).
  push(samples: ArrayLike<number>): StreamFrame[];
  readonly level: number;
  reset(): void;
}

export interface StreamOptions {
  rate: number;
  window?: number;
  hop?: number;
  min_level?: number;
}

const NONE: StreamFrame[] = [];

export function create_music_stream(o: StreamOptions): MusicStream {
  const rate = o.rate;
  const window = o.window ?? 2048;
  const hop = o.hop ?? 512;
  const min_level = o.min_level ?? 0.002;
  if (
    !Number.isFinite(rate) || rate < 8000 || rate > 192000 ||
    !Number.isInteger(window) || window < 256 || window > 8192 || (window & (window - 1)) !== 0 ||
    !Number.isInteger(hop) || hop < 1 || hop > window ||
    !Number.isFinite(min_level) || min_level < 0
  ) {
    throw new Error('BREVIK_STREAM_CONFIGURATION');
  }
  const ring = new Float64Array(window);
  const re = new Float64Array(window);
  const im = new Float64Array(window);
  const half = window / 2;
  const mag = new Float64Array(half + 1);
  const prev = new Float64Array(half + 1);
  const hann = new Float64Array(window);
  for (let n = 0; n < window; n++) hann[n] = 0.5 - 0.5 * Math.cos((2 * Math.PI * n) / window);
  const width = rate / window;
  const lo = Math.max(1, Math.ceil(80 / width));
  const hi = Math.min(half - 1, Math.floor(4200 / width));
  const decay = Math.exp(-hop / rate / 0.08);

  let written = 0;
  let envelope = 0;
  let level = 0;
  let prev_level = 0;
  let have_prev = false;
  let loud_pitch = NaN;
  let flux_avg = 0;
  let ids = 0;
  let note: { id: number; lane: number; start: number; held: boolean } | null = null;
  let last_attack = -Infinity;

  function frame(): StreamFrame {
    const start = written % window;
    let energy = 0;
    for (let n = 0; n < window; n++) {
      const x = ring[(start + n) % window];
      energy += x * x;
      re[n] = x * hann[n];
      im[n] = 0;
    }
    fft(re, im, false);
    let sum = 0;
    let moment = 0;
    for (let k = 0; k <= half; k++) {
      mag[k] = Math.hypot(re[k], im[k]);
      sum += mag[k];
      moment += mag[k] * k * width;
    }
    let best = lo;
    for (let k = lo; k <= hi; k++) if (mag[k] > mag[best]) best = k;
    const a = Math.log(mag[best - 1] + 1e-30);
    const b = Math.log(mag[best] + 1e-30);
    const c = Math.log(mag[best + 1] + 1e-30);
    const d = a - 2 * b + c;
    const off = d < 0 ? Math.max(-0.5, Math.min(0.5, (0.5 * (a - c)) / d)) : 0;
    const pitch_hz = (best + off) * width;
    const pitch = 69 + 12 * Math.log2(pitch_hz / 440);
    const tonal = sum > 0 ? Math.min(1, (2 * (mag[best - 1] + mag[best] + mag[best + 1])) / sum) : 0;
    let flux = 0;
    if (have_prev && sum > 0) {
      for (let k = 0; k <= half; k++) {
        const around = Math.max(prev[k], k > 0 ? prev[k - 1] : 0, k < half ? prev[k + 1] : 0);
        if (mag[k] > around) flux += mag[k] - around;
      }
      flux /= sum;
    }
    prev.set(mag);
    have_prev = true;
    const rms = Math.sqrt(energy / window);
    envelope = Math.max(rms, envelope * decay);
    const time = written / rate;
    const loud = rms >= min_level;
    const bend = loud && !Number.isNaN(loud_pitch) ? pitch - loud_pitch : 0;
    if (loud) loud_pitch = pitch;

    const actions: StreamAction[] = [];
    const lane = Math.abs(Math.round(pitch)) % 4;
    const release = () => {
      if (!note) return;
      actions.push({ id: note.id, time, lane: note.lane, type: 2, tier: 'omega', phase: time - note.start });
      note = null;
    };
    const spike = flux > Math.max(0.18, 3 * flux_avg) && rms >= 0.99 * prev_level && time - last_attack > 0.12;
    if (loud && (!note || spike)) {
      release();
      note = { id: ++ids, lane, start: time, held: false };
      last_attack = time;
      actions.push({ id: note.id, time, lane, type: 0, tier: 'gamma', phase: 0 });
    } else if (!loud) {
      release();
    } else if (note) {
      if (!note.held && time - note.start >= 0.3 && tonal > 0.65) {
        note.held = true;
        actions.push({ id: note.id, time, lane: note.lane, type: 1, tier: 'delta', phase: time - note.start });
      } else if (note.held) {
        actions.push({ id: note.id, time, lane: note.lane, type: 1, tier: 'delta', phase: time - note.start, pitch, bend, envelope });
      }
    }
    flux_avg += 0.02 * (flux - flux_avg);
    prev_level = rms;
    level = rms;
    return {
      sample_end: written,
      time,
      duration: hop / rate,
      rms,
      envelope,
      pitch_hz,
      pitch,
      bend,
      tonal,
      flux,
      centroid_hz: sum > 0 ? moment / sum : 0,
      actions,
    };
  }

  return {
    push(samples) {
      let out: StreamFrame[] | null = null;
      for (let i = 0; i < samples.length; i++) {
        const x = samples[i];
        if (!Number.isFinite(x)) throw new Error('BREVIK_STREAM_SAMPLE');
        ring[written % window] = x;
        written++;
        if (written >= window && (written - window) % hop === 0) {
          (out ??= []).push(frame());
        }
      }
      return out ?? NONE;
    },
    get level() {
      return level;
    },
    reset() {
      ring.fill(0);
      written = 0;
      envelope = 0;
      level = 0;
      have_prev = false;
      note = null;
      loud_pitch = NaN;
      flux_avg = 0;
      last_attack = -Infinity;
    },
  };
}
