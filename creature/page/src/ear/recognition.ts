// Recognition: the music stream's frames become observations of one piece,
// named by an acoustic id once 8 s (16 half-second slots) were heard.
import type { StreamAction } from './stream';

export interface RecognitionFrame {
  time: number;
  duration: number;
  rms: number;
  pitch: number;
  bend: number;
  envelope: number;
  centroid_hz: number;
  tonal: number;
  actions: StreamAction[];
}

export interface Observation {
  song_id: string;
  play_id: string;
  position: number;
  duration: number;
  confidence: number;
  contour: { pitch: number; bend: number; envelope: number; tonal: number };
  actions: StreamAction[];
}

export interface Recognition {
  observe(frame: RecognitionFrame): Observation[];
  readonly song_id: string | null;
}

// 32-bit FNV-1a over UTF-16 code units, as 8 lower-case hex digits.
export function fnv1a32(text: string): string {
  let h = 0x811c9dc5;
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, 0x01000193);
  }
  return (h >>> 0).toString(16).padStart(8, '0');
}

const SLOTS = 16;
const SLOT_S = 0.5;
const QUIET = 0.002;
const PENDING = 4096;

export function create_recognition(new_play_id: () => string): Recognition {
  let start = NaN;
  let last = NaN;
  let quiet_since = NaN;
  let play_id = '';
  let song: string | null = null;
  let slots: number[][] = [];
  let pending: Observation[] = [];

  function begin(t: number): void {
    start = t;
    quiet_since = NaN;
    play_id = new_play_id();
    song = null;
    slots = [];
    pending = [];
  }

  return {
    observe(f) {
      const ok =
        f && Number.isFinite(f.time) && Number.isFinite(f.duration) && f.duration >= 0 && f.duration <= 0.25 &&
        Number.isFinite(f.rms) && Array.isArray(f.actions) && Number.isFinite(f.pitch) &&
        Number.isFinite(f.centroid_hz) && Number.isFinite(f.tonal) && f.tonal >= 0 && f.tonal <= 1;
      if (!ok) throw new Error('BREVIK_RECOGNITION_FRAME');
      if (Number.isNaN(start) || f.time < last || f.time - last > 0.5) begin(f.time);
      if (f.rms < QUIET) {
        if (Number.isNaN(quiet_since)) quiet_since = f.time;
        if (f.time - quiet_since >= 2.5) begin(f.time);
      } else {
        quiet_since = NaN;
      }
      last = f.time;
      const position = f.time - start;
      const slot = Math.floor(position / SLOT_S);
      if (song === null && slot === slots.length && slots.length < SLOTS) {
        slots.push([Math.round(f.pitch), Math.round(f.centroid_hz / 250), Math.round(f.tonal * 4)]);
      }
      const obs: Observation = {
        song_id: '',
        play_id,
        position,
        duration: f.duration,
        confidence: 0.96,
        contour: { pitch: f.pitch, bend: f.bend, envelope: f.envelope, tonal: f.tonal },
        actions: f.actions.map((a) => ({ ...a, time: a.time - start })),
      };
      if (song === null && slots.length === SLOTS) {
        const text = JSON.stringify(slots);
        song = 'acoustic:' + fnv1a32(text) + ':' + text;
        const out = pending.map((p) => ({ ...p, song_id: song as string }));
        pending = [];
        obs.song_id = song;
        out.push(obs);
        return out;
      }
      if (song === null) {
        if (pending.length < PENDING) pending.push(obs);
        return [];
      }
      obs.song_id = song;
      return [obs];
    },
    get song_id() {
      return song;
    },
  };
}
