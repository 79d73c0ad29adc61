// What the being hears between two steps: one notes table per microphone,
// kept across frames, and the summary the mind receives.
import { create_notes, heard_of, type Grain, type Heard, type HeardSound, type Note, type NoteSound } from '../field/hearing.js';
import type { Hearing } from './being-service.js';

type Rec = Record<string, any>;

// Microphones come and go; a page never follows this many at once.
const TABLES = 64;

const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
const unit = (v: unknown) => Math.min(1, Math.max(0, num(v)));

// The frame's sounds went through the journal and the core: read them as numbers.
function sound_of(s: Rec): HeardSound & NoteSound {
  const chroma = Array.isArray(s.chroma) ? s.chroma : [];
  return {
    gain: unit(s.gain),
    pitch: num(s.pitch),
    bright: num(s.bright),
    voiced: unit(s.voiced),
    chroma: Array.from({ length: 12 }, (_, c) => unit(chroma[c])),
    // As the mind's perception reads it: a sound without a phase counts as an attack.
    phase: num(s.phase),
    last: s.last === true,
    age: num(s.age),
  };
}

function grain_of(g: Rec): Grain {
  return { at: num(g.at), length: Math.max(0, num(g.length)), gain: unit(g.gain) };
}

const table_of = (s: Rec) => (typeof s.mic === 'number' && Number.isFinite(s.mic) ? 'mic:' + s.mic
  : typeof s.origin === 'string' && s.origin ? 'origin:' + s.origin : 'default');

export function create_being_hearing(): Hearing {
  const tables = new Map<string, (s: NoteSound, now: number) => Note | null>();
  return {
    reset() {
      tables.clear();
    },
    // `at` is the step's instant in ms; a sound's age is in seconds.
    hear(sound, at) {
      if (!sound || typeof sound !== 'object') return null;
      const key = table_of(sound as Rec);
      let notes = tables.get(key);
      if (!notes) {
        if (tables.size >= TABLES) tables.delete(tables.keys().next().value as string);
        notes = create_notes();
        tables.set(key, notes);
      }
      return notes(sound_of(sound as Rec), num(at) / 1000);
    },
    yields(expressed, sung, note): Heard | null {
      const sounds = (Array.isArray(expressed) ? expressed : []).filter((s) => s && typeof s === 'object').map((s) => sound_of(s as Rec));
      const grains = (Array.isArray(sung) ? sung : []).filter((g) => g && typeof g === 'object').map((g) => grain_of(g as Rec));
      return heard_of(sounds, grains, (note as Note | null) ?? null);
    },
  };
}
