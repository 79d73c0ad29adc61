// Listener of one microphone or origin: the sound cutter, the music stream and
// the speech attention over the same blocks, giving the ear's events.
import { create_sounds, octave_scale, type Profile, type Sound } from './sounds';
import { create_music_stream, type StreamFrame } from './stream';
import { create_speech_attention, speech_class, type SpeechFeatures } from './voice';

export type SoundEvent = Sound & { origin: string; own?: boolean };

export interface VoiceEvent {
  kind: 'voice';
  origin: string;
  source: string;
  voice_confidence: number;
  section: string | null;
  features: SpeechFeatures;
}

export interface ContourEvent {
  kind: 'contour';
  origin: string;
  source: string;
  musical: boolean;
  voiced: number;
  gain: number;
  pitch: number;
  phase: 1;
  span: number;
  contour: { pitch: number; bend: number; envelope: number; tonal: number };
}

export interface MusicEvent {
  kind: 'music';
  origin: string;
  source: string;
  musical: boolean;
  frames: StreamFrame[];
}

export interface ProfileEvent {
  kind: 'profile';
  origin: string;
  profile: Profile;
}

export type EarEvent = SoundEvent | VoiceEvent | ContourEvent | MusicEvent | ProfileEvent;

export interface ListenerOptions {
  rate: number;
  origin: string;
  source: 'microphone' | 'output';
  profile?: unknown;
}

export interface Listener {
  // Events of this block (a shared empty list when none).
  (block: Float32Array): EarEvent[];
  readonly rate: number;
}

// The cutter sees blocks of at most one render quantum, as in the worklet.
const QUANTUM = 128;
const TICK_S = 0.1;
const PROFILE_S = 5;
const LOUD = 0.002;
const NONE: EarEvent[] = [];

function speech_only(f: SpeechFeatures): SpeechFeatures {
  const { level, zcr, centroid, low, f1, mid, f2i, fric, voiced } = f;
  return { level, zcr, centroid, low, f1, mid, f2i, fric, voiced };
}

export function create_listener(o: ListenerOptions): Listener {
  const { rate, origin, source } = o;
  const cut = create_sounds(rate, o.profile, source);
  const stream = create_music_stream({ rate });
  const attention = source === 'microphone' ? create_speech_attention() : null;
  const tick = Math.round(rate * TICK_S);
  const every_profile = Math.round(rate * PROFILE_S);
  let written = 0;
  let next_tick = tick;
  let next_profile = every_profile;
  let frames: StreamFrame[] = [];
  let sounding_since = NaN;
  let latest: StreamFrame | null = null;

  // Blocks of exactly one quantum; a rest waits for the next call.
  const carry = new Float32Array(QUANTUM);
  let carried = 0;

  function quantum(part: Float32Array, out: EarEvent[] | null): EarEvent[] | null {
    const s = cut(part);
    if (s) (out ??= []).push({ ...s, origin });
    const fr = stream.push(part);
    for (const f of fr) {
      frames.push(f);
      latest = f;
      if (f.rms >= LOUD) {
        if (Number.isNaN(sounding_since)) sounding_since = f.time - f.duration;
      } else {
        sounding_since = NaN;
      }
    }
    written += part.length;
    const time = written / rate;
    if (attention) attention.observe(cut.features, time);
    if (written >= next_tick) {
      next_tick += tick;
      if (attention) {
        const confidence = attention.confidence(time);
        if (confidence >= 0.85) {
          const f = cut.features;
          (out ??= []).push({
            kind: 'voice', origin, source, voice_confidence: confidence, section: speech_class(f), features: speech_only(f),
          });
        }
      }
      if (latest && !Number.isNaN(sounding_since)) {
        const hz = latest.pitch_hz;
        (out ??= []).push({
          kind: 'contour',
          origin,
          source,
          musical: cut.musical,
          voiced: latest.tonal,
          gain: latest.envelope,
          pitch: octave_scale(hz),
          phase: 1,
          span: time - sounding_since,
          contour: { pitch: latest.pitch, bend: latest.bend, envelope: latest.envelope, tonal: latest.tonal },
        });
      }
      if (frames.length > 0) {
        (out ??= []).push({ kind: 'music', origin, source, musical: cut.musical, frames });
        frames = [];
      }
    }
    if (written >= next_profile) {
      next_profile += every_profile;
      (out ??= []).push({ kind: 'profile', origin, profile: cut.profile });
    }
    return out;
  }

  const listen = ((block: Float32Array): EarEvent[] => {
    let out: EarEvent[] | null = null;
    let at = 0;
    if (carried === 0 && block.length === QUANTUM) return quantum(block, null) ?? NONE;
    while (at < block.length) {
      if (carried === 0 && block.length - at >= QUANTUM) {
        out = quantum(block.subarray(at, at + QUANTUM), out);
        at += QUANTUM;
        continue;
      }
      const n = Math.min(QUANTUM - carried, block.length - at);
      carry.set(block.subarray(at, at + n), carried);
      carried += n;
      at += n;
      if (carried === QUANTUM) {
        carried = 0;
        out = quantum(carry, out);
      }
    }
    return out ?? NONE;
  }) as Listener;
  Object.defineProperty(listen, 'rate', { value: rate });
  return listen;
}
