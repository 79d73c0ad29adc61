// Hearing for the mind: the ear's reflex while the creature sings, what was
// heard between two steps, and the notes of each microphone.

export interface Grain {
  at: number; // seconds: when the grain reaches the ear
  length: number; // seconds
  gain: number; // 0..1
}

export interface HeardSound {
  gain: number;
  pitch: number;
  bright: number;
  voiced: number;
  chroma: number[];
  phase: number;
}

export interface Note {
  values: [number, number, number, number];
  gain: number;
}

export interface Heard {
  loud: number;
  pitch: number;
  bright: number;
  voiced: number;
  tonal_x: number;
  tonal_y: number;
  beat: number;
  note: [number, number, number, number];
  note_own: number;
}

const PITCH_OCTAVES = Math.log2(8000 / 80);

function own_of(grains: readonly Grain[], at?: number): number {
  let most = 0;
  for (const g of grains) {
    if (at !== undefined && !(at >= g.at && at <= g.at + 2 * g.length)) continue;
    const v = Math.sqrt(Math.max(0, g.gain));
    if (v > most) most = v;
  }
  return most;
}

// 1 while nothing sung covers `time`; the ear closes as the creature sings.
export function open_at(grains: readonly Grain[], time: number): number {
  return 1 - 0.7 * own_of(grains, time);
}

export function heard_of(sounds: readonly HeardSound[], grains: readonly Grain[], note: Note | null): Heard | null {
  if (sounds.length === 0 && grains.length === 0) return null;
  const own = own_of(grains);
  const open = 1 - 0.7 * own;
  let loudest: HeardSound | null = null;
  let x = 0;
  let y = 0;
  let weight = 0;
  let onsets = 0;
  for (const s of sounds) {
    if (!loudest || s.gain > loudest.gain) loudest = s;
    if (s.phase === 0) onsets++;
    for (let c = 0; c < 12; c++) {
      const w = s.gain * (s.chroma[c] ?? 0);
      if (!(w > 0)) continue;
      const angle = (2 * Math.PI * ((7 * c) % 12)) / 12;
      x += w * Math.cos(angle);
      y += w * Math.sin(angle);
      weight += w;
    }
  }
  const v = note ? note.values : [0, 0, 0, 0];
  return {
    loud: loudest ? loudest.gain * open : 0,
    pitch: loudest ? loudest.pitch : 0,
    bright: loudest ? loudest.bright : 0,
    voiced: loudest ? loudest.voiced * open : 0,
    tonal_x: weight > 0 ? (x / weight) * open : 0,
    tonal_y: weight > 0 ? (y / weight) * open : 0,
    beat: Math.min(1, onsets / 2) * open,
    note: [v[0] * open, v[1], v[2], v[3] * open],
    note_own: own,
  };
}

export interface NoteSound {
  phase: number;
  last: boolean;
  age: number;
  pitch: number;
  voiced: number;
  gain: number;
}

// Notes of one microphone: each sound's first piece gives the note's values
// against a reference pitch that follows what was heard.
export function create_notes(): (s: NoteSound, now: number) => Note | null {
  let reference: number | null = null;
  let onset_prev: number | null = null;
  let gap_prev = 0;
  let ended: number | null = null;
  return (s, now) => {
    const onset = now - Math.min(60, Math.max(0, s.age));
    let note: Note | null = null;
    if (s.phase === 0) {
      const ref = reference ?? s.pitch;
      const pitch_value = Math.tanh(s.voiced * (s.pitch - ref) * PITCH_OCTAVES);
      if (onset_prev === null) {
        note = { values: [pitch_value, 1, 1, s.voiced], gain: s.gain };
      } else {
        const gap = Math.max(0, onset - onset_prev);
        const when = gap_prev === 0 ? 0.5 : gap / (gap + gap_prev);
        const rest = ended !== null && ended >= onset_prev ? Math.max(0, onset - ended) : 0;
        const silence = gap === 0 ? 0 : Math.min(1, rest / gap);
        note = { values: [pitch_value, when, silence, s.voiced], gain: s.gain };
        gap_prev = gap;
      }
      onset_prev = onset;
      reference = ref + s.voiced * (s.pitch - ref);
      ended = s.last ? now : null;
    } else if (s.last) {
      ended = now;
    }
    return note;
  };
}
