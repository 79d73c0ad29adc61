// Speech attention: per-window speech features and a judge that opens a short
// attention when several distinct voiced classes follow each other, as
// syllables do. Shared by the ear and the voice input.

export interface SpeechFeatures {
  level: number;
  zcr: number;
  centroid: number;
  low: number;
  f1: number;
  mid: number;
  f2i: number;
  fric: number;
  voiced: boolean;
}

export type SpeechClass = 'ps' | 'om' | 'si' | 'ga';

const BANDS: ReadonlyArray<readonly [keyof SpeechFeatures, number, number]> = [
  ['low', 60, 400],
  ['f1', 400, 1000],
  ['mid', 1000, 1800],
  ['f2i', 1800, 3500],
  ['fric', 3500, 9000],
];

export function empty_features(): SpeechFeatures {
  return { level: 0, zcr: 0, centroid: 0, low: 0, f1: 0, mid: 0, f2i: 0, fric: 0, voiced: false };
}

// samples: the window, oldest first; power: |X|^2 of its bins 0..n/2.
export function speech_features(
  samples: ArrayLike<number>,
  power: ArrayLike<number>,
  rate: number,
  out: SpeechFeatures = empty_features(),
): SpeechFeatures {
  const n = samples.length;
  let energy = 0;
  let crossings = 0;
  for (let i = 0; i < n; i++) {
    const x = samples[i];
    energy += x * x;
    if (i > 0 && (x >= 0) !== (samples[i - 1] >= 0)) crossings++;
  }
  out.level = n > 0 ? Math.sqrt(energy / n) : 0;
  out.zcr = n > 1 ? crossings / (n - 1) : 0;
  const width = rate / n;
  const top = Math.min(power.length - 1, Math.floor(n / 2) - 1);
  let total = 0;
  let moment = 0;
  for (let k = 1; k <= top; k++) {
    total += power[k];
    moment += power[k] * k * width;
  }
  out.centroid = total > 0 ? moment / total : 0;
  for (const [name, lo, hi] of BANDS) {
    let sum = 0;
    const from = Math.max(1, Math.ceil(lo / width));
    const to = Math.min(top, Math.floor(hi / width));
    for (let k = from; k <= to; k++) sum += power[k];
    (out as unknown as Record<string, number>)[name] = total > 0 ? sum / total : 0;
  }
  out.voiced = out.zcr < 0.17 && out.low + out.f1 >= 0.18;
  return out;
}

export function speech_class(f: SpeechFeatures): SpeechClass | null {
  if (f.level < 0.008) return null;
  if (!f.voiced) return f.fric > 0.45 && f.zcr > 0.18 ? 'ps' : null;
  if (f.low > 0.5 && f.f2i + f.fric < 0.15 && f.centroid < 800) return 'om';
  if (f.f2i > 0.28 && f.f2i > f.f1) return 'si';
  if (f.f1 + f.mid > 0.45 && f.f1 >= f.f2i) return 'ga';
  return null;
}

export interface SpeechAttention {
  // One window's features at a stream time in seconds.
  observe(f: SpeechFeatures, time: number): void;
  // 0.9 while attention is open, else 0.
  confidence(time: number): number;
  reset(): void;
}

const HOLD_S = 0.05;
const KEEP_S = 1.2;
const CLEAR_S = 0.12;
const ATTENTION_S = 0.35;

export function create_speech_attention(): SpeechAttention {
  const records: Array<{ cls: SpeechClass; time: number }> = [];
  let current: SpeechClass | null = null;
  let since = 0;
  let last: SpeechClass | null = null;
  let last_class_at = -Infinity;
  let open_until = -Infinity;

  return {
    observe(f, time) {
      const cls = speech_class(f);
      if (cls === null) {
        current = null;
        if (time - last_class_at >= CLEAR_S) last = null;
      } else {
        last_class_at = time;
        if (cls !== current) {
          current = cls;
          since = time;
        }
        if (time - since >= HOLD_S && cls !== last) {
          last = cls;
          records.push({ cls, time });
        }
      }
      while (records.length > 0 && time - records[0].time > KEEP_S) records.shift();
      if (records.length >= 3 && f.level >= 0.008 && f.f1 + f.mid + f.f2i > 0.2) {
        let distinct = 0;
        let seen = '';
        for (const r of records) {
          if (r.cls !== 'ps' && !seen.includes(r.cls)) {
            seen += r.cls + ',';
            distinct++;
          }
        }
        if (distinct >= 2) open_until = time + ATTENTION_S;
      }
    },
    confidence(time) {
      return time <= open_until ? 0.9 : 0;
    },
    reset() {
      records.length = 0;
      current = null;
      last = null;
      last_class_at = -Infinity;
      open_until = -Infinity;
    },
  };
}
