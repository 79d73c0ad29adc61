// The body's organs as the conductor calls them, and their inert stand-ins:
// no body on any canvas, nothing heard, a voice that does not open. The
// living page replaces what it carries (living-organs).
import type { StainsLife } from './stains.js';

type Rec = Record<string, any>;

export interface Field {
  reach(): number;
  show(form: unknown): void;
  ripple(sound: unknown, gain: number): void;
  reset(): void;
  nodes(): unknown;
  echo_openness(): number;
  hit(x: number, y: number): boolean;
  // The body under a client point: x, y across the canvas (-1..1) and fx, fy in body units; null off the body.
  touch_at?(x: number, y: number): { x: number; y: number; fx: number; fy: number } | null;
  // The touch's preview ({position, pressed}) or the mind's product; null clears it.
  preview?(shown: unknown): void;
  // A client point in body coordinates (the body's centre 0, its reach 1).
  to_field?(x: number, y: number): { fx: number; fy: number };
  // Where dropped food would fall, in body coordinates (null: nowhere).
  food?(point: { x: number; y: number } | null): void;
  // The mind's organism projection, shown as soon as an act answers it.
  organism?(projection: unknown): void;
  resize(): void;
  paused(on: boolean): void;
  // The lowest visible point of the body in page pixels.
  lowest?(): { x: number; y: number } | null;
}
export interface Ear {
  open(profiles: unknown, route: (sound: Rec) => void): Promise<void> | void;
  rest(on: boolean): void;
  hearing(on: boolean): void;
  clear_recognisers?(): void;
  recognise?(origin: string, sound: Rec): unknown[];
  close?(): void;
}
export interface Voice {
  pause(): void;
  resume(): void;
  sound(on: boolean): void;
  sing(sung: unknown, leap?: unknown): void;
  // Each grain as it is played: when it reaches the ear, its length and gain.
  listen?(listener: (grain: Rec) => void): () => void;
}
export interface PlayLife {
  ask: (act: string, ...a: unknown[]) => Promise<unknown>;
  // Queues an input of the next world step; answers that step's play state.
  input?: (act: 'play', value: unknown) => Promise<unknown>;
  spatial?: () => unknown;
}
export interface Play {
  start(life: PlayLife): void;
  pause(reason: string): void;
  close(reason: string): void;
  part(answer: unknown): void;
  take_press?(event: unknown): boolean;
  settle?(): Promise<void>;
}
export interface Stains {
  open(life?: StainsLife): void;
  // The organism's latest product (its digestion and gesture).
  update?(product: unknown): void;
  close(): void;
  pause(): void;
  resume(): void;
  settled(): Promise<boolean>;
  // Whether the shell's channel is there (its effect voices sound the mouth).
  available?(): boolean;
}
export interface Organs {
  field: Field;
  ear: Ear;
  open_voice(urls: { score: string; sound: string; tuning: string }): Promise<Voice>;
  play: Play;
  stains: Stains;
  feeding: {
    hover(on: boolean, event?: unknown): boolean;
    drop(files: unknown, point?: { x?: number; y?: number }): void;
    ready(): boolean;
    // A drag that ended off the body: the shell's announcement of it is not used later.
    forget?(): void;
    cancel?(): void;
    destroy(): void;
  };
  contact: { begin(event: unknown): void; move?(event: unknown): void; end(event?: unknown, cancelled?: boolean): void; tick(): void; active?(): boolean };
  nest: { destroy(): void };
  eggs: { release(): void };
  feedback: { unlock(): void; play?(organism: unknown, shell_sounds?: boolean): void; pause(): void; close(): void };
}

export function inert_organs(): Organs {
  const noop = () => {};
  return {
    field: {
      reach: () => 0,
      show: noop, ripple: noop, nodes: () => [], echo_openness: () => 1,
      hit: () => false,
      touch_at: () => null,
      preview: noop, reset: noop, resize: noop, paused: noop, food: noop, organism: noop,
      to_field: () => ({ fx: 0, fy: 0 }),
      lowest: () => null,
    },
    ear: { open: noop, rest: noop, hearing: noop },
    open_voice: () => Promise.reject(new Error('this build carries no voice')),
    play: { start: noop, pause: noop, close: noop, part: noop },
    stains: { open: noop, close: noop, pause: noop, resume: noop, settled: () => Promise.resolve(true) },
    feeding: { hover: () => false, drop: noop, ready: () => false, destroy: noop },
    contact: { begin: noop, end: noop, tick: noop },
    nest: { destroy: noop },
    eggs: { release: noop },
    feedback: { unlock: noop, pause: noop, close: noop },
  };
}
