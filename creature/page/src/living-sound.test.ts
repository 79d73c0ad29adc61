// @vitest-environment happy-dom
// The living page's voice and ear under the conductor, with a scripted world,
// scripted workers, a fake voice and a fake ear: when it sings, what it hears
// and what it does not.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { create_conductor, type ConductorEnv } from './conductor.js';
import type { WorkerLike } from './creature/conversation.js';
import type { EarOptions } from './ear/ear.js';
import { living_sound } from './living-sound.js';
import { inert_organs } from './organs.js';
import { create_page_timers } from './page-timers.js';
import { CORE, IDENTITY, scripted_world } from './test-world.js';
import type { FeedbackOptions } from './voice/feedback.js';
import type { GrainEvent } from './voice/voice.js';

type Rec = Record<string, any>;
// Two cords: the first loud (loud 0.8, gain 0.64), the second below the threshold.
const CORDS = [[0.5, 0.5, 0.2, 0.3, 0.91, 0.5, 0], [0.4, 0.4, 0.1, 0.1, 0.55, 0.5, 0]];

// The voice as the page sees it: a grain per audible cord while it is neither cut nor paused.
function fake_voice() {
  const v = { cut: false, paused: false, sang: [] as Array<[unknown, unknown]>, grains: [] as GrainEvent[], refreshed: 0 };
  const listeners = new Set<(e: GrainEvent) => void>();
  const voice = {
    sing(cords: unknown, leap?: unknown) {
      v.sang.push([cords, leap]);
      if (v.cut || v.paused || !Array.isArray(cords)) return;
      cords.forEach((c: number[], i) => {
        const loud = (c[4] - 0.55) / 0.45;
        if (loud <= 0.02) return;
        const e = { after: 0.05, attack: 0.03, length: 0.2, gain: loud * loud, pitch: c[0], pan: 0, cord: i };
        v.grains.push(e);
        for (const l of listeners) l(e);
      });
    },
    listen(l: (e: GrainEvent) => void) { listeners.add(l); return () => listeners.delete(l); },
    refresh: async () => { v.refreshed += 1; },
    played: () => ({ played: v.grains.length, state: 'running', cut: v.cut, outlets: 1, loudest: 0, tuned: 0 }),
    pause() { v.paused = true; },
    resume() { v.paused = false; },
    sound(on: boolean) { v.cut = !on; },
    contexts: () => [],
    tuned: async () => {},
  };
  return { v, voice };
}

function fake_ear() {
  const e = { made: [] as EarOptions[], hearing: [] as boolean[], rest: [] as boolean[], listener: null as null | ((x: Rec) => void) };
  const make = (o: EarOptions) => {
    e.made.push(o);
    return {
      hearing: (on: boolean) => { e.hearing.push(on); },
      rest: (on: boolean) => { e.rest.push(on); },
      listen: (fn: (x: Rec) => void) => { e.listener = fn; return () => { e.listener = null; }; },
      heard: { heard: 0, open: false, mics: 0 },
    };
  };
  return { e, make, hear: (x: Rec) => e.listener?.({ mic: 1, ...x }) };
}

// Workers that answer at once; each frame's senses are kept and its life sings `state.sung`.
function scripted_workers() {
  const frames: Rec[] = [];
  const state = { sung: null as unknown, leap: 0.25 as unknown, organism: null as unknown, sensed: null as unknown };
  let lived = 0;
  const answer = (act: string, args: unknown[]): unknown => {
    switch (act) {
      case 'wake': return { form: { look: 'awake', drive: [[0, 0]] }, active: true, memory: '{"space":{}}', residence: null, profiles: { default: { spectrum: [1] } } };
      case 'frame': {
        frames.push(args[0] as Rec);
        lived += 1;
        const form = { look: 'awake', drive: [[0, 0]], organism: state.organism ?? { lived } };
        return { sensed: state.sensed, lived: { steps: 1, lived, form, sung: state.sung, leap: state.leap },
          applied_sequence: (args[0] as Rec).receipt.sequence, inheritance: {} };
      }
      case 'inheritance': return {};
      case 'checkpoint': case 'project': return { residence: null };
      default: return null;
    }
  };
  const make = (): WorkerLike => {
    const w: WorkerLike = {
      onmessage: null, onerror: null, onmessageerror: null,
      postMessage(m: unknown) {
        const r = m as Rec;
        if (typeof r.act === 'string') queueMicrotask(() => w.onmessage?.({ data: { id: r.id, result: answer(r.act, r.args) } }));
      },
      terminate() {},
    };
    return w;
  };
  return { make, frames, state };
}

function page(options: { voice_fails?: boolean } = {}) {
  const log: string[] = [];
  const workers = scripted_workers();
  const voice = fake_voice();
  const ear = fake_ear();
  const mouth = { played: [] as Array<{ organism: unknown; enabled: boolean; native: boolean }> };
  const ripples: Array<[Rec, number]> = [];
  const timers = create_page_timers({ watch_resume: () => {}, set_timer: (fn, ms) => setTimeout(fn, ms), clear_timer: (h) => clearTimeout(h as never) });
  let conductor: ReturnType<typeof create_conductor> | null = null;
  const organs = inert_organs();
  organs.field.ripple = (s, gain) => { ripples.push([s as Rec, gain]); };
  let stains_open = false;
  organs.stains.available = () => stains_open;
  Object.assign(organs, living_sound({
    timers,
    conductor: () => conductor,
    log: (...a) => log.push(a.join(' ')),
    make_voice: async (o) => {
      log.push('voice from ' + o.table + ' ' + o.audio + ' ' + o.tuning);
      if (options.voice_fails) throw new Error('the voice table answered 404');
      return voice.voice as never;
    },
    make_ear: ear.make as never,
    make_feedback: (o: FeedbackOptions) => ({
      unlock() {}, pause() {}, close() {}, context: () => null,
      play(organism: unknown) { mouth.played.push({ organism, enabled: o.enabled(), native: o.native() }); },
    }),
  }));
  let hidden = false;
  Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (hidden ? 'hidden' : 'visible') });
  const env: ConductorEnv = {
    ground: {
      open_ground: async () => ({ core: CORE, memory: null, territory: { id: 't' } }),
      open_engine: async () => IDENTITY,
      open_database: async () => ({ revision: 'r', records: [['k', 'v']], write_mode: 'changes' }),
      keep_database: async () => ({ revision: 'r2' }),
      keep_core: async () => null,
      residence_transport: async () => ({}),
      in_shell: () => false,
      tell_shell: () => {},
    },
    engine: {
      core_fits: async () => true,
      verify_being: async () => ({ current: true }),
      core_executes_here: async () => ({ executes: true, reason: 'current' }),
      granted_candidate: (c: Rec) => c,
      database_of: (c: Rec) => c.identifier,
      CORE_RUNTIME: 'quorvel.scope.v4',
    },
    load_world: async () => scripted_world({ senses: true }),
    make_worker: workers.make,
    organs,
    timers,
    make_intro: () => ({ start() { return this; }, until: (w) => (typeof w === 'function' ? w() : w), finished: Promise.resolve() }),
    document,
    window: window as never,
    session_storage: () => window.sessionStorage,
    reload: () => {},
    now: () => Date.now(),
    sha256_hex: async (t: string) => 'h' + t.length,
    sha512_hex: async (t: string) => 'n' + t.length,
    console: { log: (...a: unknown[]) => log.push(a.join(' ')), warn: (...a: unknown[]) => log.push(a.join(' ')) },
  };
  conductor = create_conductor(env);
  const set_hidden = (on: boolean) => {
    hidden = on;
    document.dispatchEvent(new Event('visibilitychange'));
  };
  const sound = (on: boolean) => (window as unknown as Rec).brindlow_sound(on);
  const open_stains = () => { stains_open = true; };
  return { c: conductor, log, workers, voice: voice.v, ear, mouth, ripples, set_hidden, sound, open_stains };
}

const run = async (ms: number) => { await vi.advanceTimersByTimeAsync(ms); };
// The frames lived since `from`: what the mind was given.
const since = (p: ReturnType<typeof page>, from: number) => p.workers.frames.slice(from);

beforeEach(() => {
  vi.useFakeTimers();
  document.body.innerHTML = '<canvas id="creature"></canvas><p id="feeding_notice" hidden></p>';
  window.sessionStorage.clear();
});
afterEach(() => { vi.useRealTimers(); });

describe('the living voice', () => {
  it('stays quiet until the window turns sound on, then sings with the leap, ripples and feeds what was sung', async () => {
    const p = page();
    p.workers.state.sung = CORDS;
    void p.c.open();
    await run(2000);
    expect(p.c.life.simulation_confirmed).toBe(true);
    expect(p.log).toContain('voice from /voice/balaio.json /voice/balaio.ogg /voice/balaio.tuning.json');
    // Sound is off until the window says otherwise: the mind's cords reach a cut voice.
    expect(p.voice.sang.length).toBeGreaterThan(2);
    expect(p.voice.cut).toBe(true);
    expect(p.voice.grains).toHaveLength(0);
    expect(p.ripples).toHaveLength(0);
    expect(p.workers.frames.every((f) => f.sung.length === 0)).toBe(true);
    expect(p.mouth.played.at(-1)!.enabled).toBe(false);

    p.sound(true);
    expect(p.voice.cut).toBe(false);
    expect(p.voice.paused).toBe(false);
    const from = p.workers.frames.length;
    await run(1000);
    expect(p.voice.sang.at(-1)).toEqual([CORDS, 0.25]);
    // Only the loud cord sounds; each of its grains ripples the body at full strength.
    expect(p.voice.grains.length).toBeGreaterThan(0);
    expect(p.voice.grains.every((g) => g.cord === 0)).toBe(true);
    expect(p.ripples.length).toBe(p.voice.grains.length);
    expect(p.ripples.every(([s, gain]) => s.cord === 0 && gain === 1)).toBe(true);
    const sung = since(p, from).flatMap((f) => f.sung);
    expect(sung.length).toBeGreaterThan(0);
    expect(sung[0]).toMatchObject({ cord: 0, length: 0.2, after: 0.05 });
    expect(sung[0].gain).toBeCloseTo(0.64, 6);
    // `at`: when the grain reaches the ear, in seconds of the page's clock.
    expect(sung.every((g) => g.at > 0 && Number.isFinite(g.at))).toBe(true);
    expect(p.mouth.played.at(-1)!.enabled).toBe(true);

    p.sound(false);
    const grains = p.voice.grains.length;
    await run(1000);
    expect(p.voice.cut).toBe(true);
    expect(p.voice.grains.length).toBe(grains);
  });

  it('goes quiet with a paused life and a hidden page, and sounds again when both return', async () => {
    const p = page();
    p.workers.state.sung = CORDS;
    void p.c.open();
    await run(2000);
    p.sound(true);
    await run(500);
    p.set_hidden(true);
    await run(10);
    expect(p.voice.paused).toBe(true);
    expect(p.ear.e.rest.at(-1)).toBe(true);
    expect(p.ear.e.hearing.at(-1)).toBe(false);
    const grains = p.voice.grains.length;
    await run(3000);
    expect(p.voice.grains.length).toBe(grains);
    p.set_hidden(false);
    expect(p.ear.e.rest.at(-1)).toBe(false);
    // The life confirms again no sooner than 5 s after the pause; then it sings and hears.
    await run(6000);
    expect(p.c.life.simulation_confirmed).toBe(true);
    expect(p.voice.paused).toBe(false);
    expect(p.voice.grains.length).toBeGreaterThan(grains);
    expect(p.ear.e.hearing.at(-1)).toBe(true);
  });

  it('leaves chewing to the shell while its stain channel speaks', async () => {
    const p = page();
    p.workers.state.organism = { mouth: { phase: 'chewing', phase_ms: 0 } };
    void p.c.open();
    await run(1000);
    expect(p.mouth.played.at(-1)).toMatchObject({ organism: { mouth: { phase: 'chewing' } }, native: false });
    p.open_stains();
    await run(500);
    expect(p.mouth.played.at(-1)!.native).toBe(true);
  });

  it('logs a voice that does not open, and the creature lives silent', async () => {
    const p = page({ voice_fails: true });
    p.workers.state.sung = CORDS;
    void p.c.open();
    await run(1000);
    p.sound(true);
    const lived = p.workers.frames.length;
    await run(2000);
    expect(p.log.filter((l) => l.startsWith('[Brindlow] the voice did not open, he lives quiet: the voice table answered 404'))).toHaveLength(1);
    expect(p.workers.frames.length).toBeGreaterThan(lived + 5);
    expect(p.c.activity.get().phase).toBe('active');
    expect(p.ear.e.made).toHaveLength(1);
    expect(p.ear.e.hearing.at(-1)).toBe(true);
  });
});

describe('the living ear', () => {
  it('opens with the wake\'s profiles and hears only with sound on and a confirmed life', async () => {
    const p = page();
    void p.c.open();
    await run(1000);
    expect(p.ear.e.made).toHaveLength(1);
    expect(p.ear.e.made[0].profiles).toEqual({ default: { spectrum: [1] } });
    expect(p.ear.e.hearing.includes(true)).toBe(false);
    p.sound(true);
    expect(p.ear.e.hearing.at(-1)).toBe(true);
    // The ear's opening refreshes the voice's outputs (listed only with the microphone allowed).
    p.ear.e.made[0].opened!();
    await run(0);
    expect(p.voice.refreshed).toBe(1);
    p.sound(false);
    expect(p.ear.e.hearing.at(-1)).toBe(false);
  });

  it('does not hear itself while its own grain sounds, and hears the rest with its arrival time', async () => {
    const p = page();
    void p.c.open();
    await run(1000);
    p.sound(true);
    p.workers.state.sung = CORDS;
    await vi.waitFor(async () => { await run(10); expect(p.voice.grains.length).toBeGreaterThan(0); });
    p.workers.state.sung = null;
    const from = p.workers.frames.length;
    // The grain reaches the ear 50 ms after it is played and closes it for twice its length.
    await run(100);
    const own = { source: 'output', origin: 'windows-output:' + '0'.repeat(64), own: true, gain: 0.3, phase: 0 };
    const room = { source: 'microphone', origin: 'default', gain: 0.2, phase: 0 };
    p.ear.hear({ ...own, mic: -1, pitch: 0.1 });
    p.ear.hear({ ...room, pitch: 0.2 });
    await run(1000);
    p.ear.hear({ ...own, mic: -1, pitch: 0.3 });
    await run(1000);
    const heard = since(p, from).flatMap((f) => f.heard);
    expect(heard.map((s) => s.pitch)).toEqual([0.2, 0.3]);
    expect(heard.every((s) => Number.isFinite(s.clock_ms))).toBe(true);
    // Nothing of what it heard reached the console.
    expect(p.log.some((l) => /pitch|windows-output/.test(l))).toBe(false);
  });

  it('ripples the body with what reached the mind\'s expression, damped while its own grain sounds, but not the output\'s', async () => {
    const p = page();
    void p.c.open();
    await run(1000);
    p.sound(true);
    const room = { mic: 1, source: 'microphone', origin: 'default', musical: true, gain: 0.4, phase: 0 };
    const output = { mic: -1, source: 'output', origin: 'windows-output:' + '0'.repeat(64), musical: true, gain: 0.4, phase: 0 };
    p.workers.state.sensed = { express: [room, output], caregiver: false, absorbed: 2 };
    p.ripples.length = 0;
    await run(400);
    const heard = () => p.ripples.filter(([s]) => s.source !== undefined);
    expect(heard().length).toBeGreaterThan(0);
    expect(heard().every(([s, gain]) => s.mic === 1 && gain === 1)).toBe(true);
    // A loud grain of its own (gain 0.64) closes the ear to 1 - 0.7 x 0.8 for twice its length.
    p.workers.state.sensed = null;
    p.workers.state.sung = CORDS;
    await vi.waitFor(async () => { await run(10); expect(p.voice.grains.length).toBeGreaterThan(0); });
    p.workers.state.sung = null;
    p.workers.state.sensed = { express: [room], caregiver: false, absorbed: 1 };
    p.ripples.length = 0;
    await vi.waitFor(async () => { await run(10); expect(heard().length).toBeGreaterThan(0); });
    expect(heard()[0][1]).toBeCloseTo(1 - 0.7 * 0.8, 12);
  });

  it('recognises a musical origin\'s piece once 8 s were heard, and counts nothing from an unmusical one', () => {
    let ids = 0;
    const sound = living_sound({
      timers: create_page_timers({ watch_resume: () => {}, set_timer: (fn, ms) => setTimeout(fn, ms), clear_timer: (h) => clearTimeout(h as never) }),
      conductor: () => null,
      make_feedback: () => ({ unlock() {}, play() {}, pause() {}, close() {}, context: () => null }),
      play_id: () => 'play-' + ++ids,
    });
    const frame = (time: number) => ({ time, duration: 0.1, rms: 0.05, pitch: 69, bend: 0, envelope: 0.05, centroid_hz: 900, tonal: 0.8, actions: [] });
    const frames = (from: number, n: number) => Array.from({ length: n }, (_, i) => frame(from + i * 0.1));
    const ear = sound.ear;
    expect(ear.recognise!('mic', { kind: 'music', musical: true, frames: frames(0, 40) })).toEqual([]);
    // Unmusical frames still carry the piece on, but give nothing.
    expect(ear.recognise!('mic', { kind: 'music', musical: false, frames: frames(4, 20) })).toEqual([]);
    // A frame the recognition refuses is skipped; the 16th half second names the piece.
    const found = ear.recognise!('mic', { kind: 'music', musical: true, frames: [...frames(6, 20), { ...frame(8), tonal: 7 }, frame(8)] }) as Rec[];
    expect(found.length).toBeGreaterThan(80);
    expect(found.every((o) => /^acoustic:[0-9a-f]{8}:/.test(o.song_id) && o.play_id === 'play-1')).toBe(true);
    ear.clear_recognisers!();
    expect(ear.recognise!('mic', { kind: 'music', musical: true, frames: frames(9, 1) })).toEqual([]);
    expect(ids).toBe(2);
  });
});
