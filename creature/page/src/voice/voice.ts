// The creature's voice: for every audible cord, the nearest grain of the
// bank bent to the cord's pitch, panned by its index and shared over the
// system's outputs by its "where". What it sings is the mind's.
import { devices_of } from '../devices';
import {
  SHARE_FLOOR, balaio_mark, check_reach, loudness, natural_pitch, nearest_grain, own_rate, read_bank, read_cord, side_of, spread,
  sung_rate, tuning_of, TUNING_SCHEMA, type Bank,
} from './bank';
import { hear_grain } from './hear';

export { balaio_mark, natural_pitch, spread, sung_rate, tuning_of, TUNING_SCHEMA };

export const MASTER_GAIN = 0.25;
export const ATTACK_S = 0.03;
// Decodes of the bank after the sound comes back, before the voice gives up.
const REDECODE_TRIES = 3;

export interface GrainEvent {
  after: number;
  attack: number;
  length: number;
  gain: number;
  pitch: number;
  pan: number;
  cord: number;
}

// Makes the audio context of one output (null: the default output).
export type ContextFactory = (sink_id: string | null) => BaseAudioContext;

export interface VoiceOptions {
  table: string;
  audio: string;
  tuning?: string;
  fetch?: (url: string) => Promise<Response>;
  contexts?: ContextFactory;
  // Lists the system's devices; absent, the default output alone serves.
  devices?: () => Promise<Array<{ kind: string; deviceId: string }>>;
  // Whether contexts can be bound to an output.
  sink_selection?: boolean;
  // When a grain starts in a context (tests script offline times).
  clock?: (context: BaseAudioContext) => number;
  // Runs the next piece of background work (self-tuning).
  task?: (run: () => void) => void;
  log?: (text: string, error?: unknown) => void;
}

export interface Played {
  played: number;
  state: string;
  cut: boolean;
  outlets: number;
  loudest: number;
  tuned: number;
}

export interface Voice {
  sing(cords: unknown, leap?: unknown): void;
  listen(listener: (e: GrainEvent) => void): () => void;
  refresh(): Promise<void>;
  played(): Played;
  pause(): void;
  resume(): void;
  sound(on: boolean): void;
  // The outlets' contexts, first the default one (tests render them).
  contexts(): BaseAudioContext[];
  // Settles when self-tuning has measured every grain.
  tuned(): Promise<void>;
}

interface Outlet {
  id: string | null;
  context: BaseAudioContext;
  master: GainNode;
}

function default_contexts(sink_id: string | null): BaseAudioContext {
  return sink_id === null ? new AudioContext() : new AudioContext({ sinkId: sink_id } as AudioContextOptions);
}

export async function create_voice(o: VoiceOptions): Promise<Voice> {
  const get = o.fetch ?? ((url: string) => fetch(url));
  const make = o.contexts ?? default_contexts;
  const log = o.log ?? ((text: string, error?: unknown) => console.error(text, error ?? ''));
  const clock = o.clock ?? ((c: BaseAudioContext) => c.currentTime);
  const task = o.task ?? ((run: () => void) => setTimeout(run, 0));
  const sink_selection = o.sink_selection ?? (typeof AudioContext !== 'undefined' && 'setSinkId' in AudioContext.prototype);

  const table_answer = await get(o.table);
  if (!table_answer.ok) throw new Error(`the voice table answered ${table_answer.status}`);
  const bank: Bank = read_bank(await table_answer.json());
  const audio_answer = await get(o.audio);
  if (!audio_answer.ok) throw new Error(`the voice audio answered ${audio_answer.status}`);
  const bytes = await audio_answer.arrayBuffer();

  const outlets: Outlet[] = [];
  let paused = false;
  let cut = false;
  const quiet = () => paused || cut;

  function open_outlet(id: string | null): Outlet {
    const context = make(id);
    const master = context.createGain();
    master.gain.value = MASTER_GAIN;
    const limiter = context.createDynamicsCompressor();
    limiter.threshold.value = -3;
    limiter.knee.value = 0;
    limiter.ratio.value = 20;
    limiter.attack.value = 0.003;
    limiter.release.value = 0.25;
    master.connect(limiter).connect(context.destination);
    const outlet = { id, context, master };
    if (quiet()) void suspend(outlet);
    return outlet;
  }

  const suspend = async (out: Outlet) => {
    const c = out.context as AudioContext;
    if (typeof c.suspend === 'function' && !(out.context instanceof (globalThis.OfflineAudioContext ?? class {}))) await c.suspend().catch(() => {});
  };
  const wake = async (out: Outlet) => {
    const c = out.context as AudioContext;
    if (typeof c.resume === 'function' && !(out.context instanceof (globalThis.OfflineAudioContext ?? class {}))) await c.resume().catch(() => {});
  };

  outlets.push(open_outlet(null));
  // One decode serves every outlet. With the sound cut the samples (about
  // 30 MB) are let go and decoded again from the bytes when it comes back.
  const decode = (): Promise<AudioBuffer> => outlets[0].context.decodeAudioData(bytes.slice(0));
  let buffer: AudioBuffer | null = await decode();
  check_reach(bank, buffer.duration);
  // Each release starts a new generation; a decode only lands in its own. A
  // decode that fails (its context closed under it, say) is tried again when
  // the voice is next asked to sing, a few times at most.
  let generation = 0;
  let decoding = -1;
  let tries = 0;
  const release = () => { buffer = null; generation++; tries = 0; };
  const restore = () => {
    if (buffer || cut || decoding === generation || tries >= REDECODE_TRIES) return;
    tries++;
    const mine = (decoding = generation);
    decode().then((b) => { if (mine === generation && !cut) buffer = b; },
      (e) => log('[Brindlow] the voice could not decode its bank again:', e))
      .finally(() => { if (decoding === mine) decoding = -1; });
  };

  let pitches: Array<number | null> = new Array(bank.grains.length).fill(null);
  let tuned_count = 0;
  let settle_tuned: () => void = () => {};
  const tuned = new Promise<void>((r) => { settle_tuned = r; });
  const stored = o.tuning ? await get(o.tuning).then((r) => (r.ok ? r.json() : null)).catch(() => null) : null;
  const known = tuning_of(bank.rows, stored);
  if (known) {
    pitches = known.slice();
    tuned_count = pitches.filter((p) => p !== null).length;
    settle_tuned();
  } else {
    // Measures itself one grain per task: the body's frames never wait.
    const samples = buffer.getChannelData(0);
    const rate = buffer.sampleRate;
    let next = 0;
    const one = () => {
      if (next >= bank.grains.length) { settle_tuned(); return; }
      const i = next++;
      try {
        pitches[i] = hear_grain(samples, rate, bank.grains[i].start, bank.grains[i].length);
        if (pitches[i] !== null) tuned_count++;
      } catch (e) {
        log('[Brindlow] the voice could not hear itself:', e);
      }
      task(one);
    };
    task(one);
  }

  const listeners = new Set<(e: GrainEvent) => void>();
  const lines = new Map<number, number | null>();
  let played = 0;
  let loudest = 0;
  let following: Promise<void> = Promise.resolve();

  async function follow(): Promise<void> {
    if (!sink_selection || !o.devices) return;
    const listed = devices_of(await o.devices(), 'audiooutput').map((d) => d.deviceId);
    for (let i = outlets.length - 1; i >= 0; i--) {
      const out = outlets[i];
      if (out.id === null ? listed.length > 0 : !listed.includes(out.id)) {
        outlets.splice(i, 1);
        void (out.context as AudioContext).close?.().catch(() => {});
      }
    }
    const next: Outlet[] = [];
    for (const id of listed) {
      const have = outlets.find((x) => x.id === id);
      if (have) { next.push(have); continue; }
      try {
        next.push(open_outlet(id));
      } catch (e) {
        log('[Brindlow] an output did not open, the voice goes around it:', e);
      }
    }
    if (next.length === 0) next.push(outlets.find((x) => x.id === null) ?? open_outlet(null));
    outlets.splice(0, outlets.length, ...next);
  }

  function running(out: Outlet): boolean {
    return out.context.state === 'running' || (out.context.state === 'suspended' && out.context instanceof (globalThis.OfflineAudioContext ?? class {}));
  }

  function play(out: Outlet, at: number, grain: number, rate: number, heard: number, gain: number, side: number): void {
    const c = out.context;
    const g = bank.grains[grain];
    const source = c.createBufferSource();
    source.buffer = buffer!;
    source.playbackRate.value = rate;
    const envelope = c.createGain();
    envelope.gain.setValueAtTime(0, at);
    envelope.gain.linearRampToValueAtTime(gain, at + ATTACK_S);
    envelope.gain.setValueAtTime(gain, Math.max(at + ATTACK_S, at + heard - ATTACK_S));
    envelope.gain.linearRampToValueAtTime(0, at + heard);
    const pan = c.createStereoPanner();
    pan.pan.value = side;
    source.connect(envelope).connect(pan).connect(out.master);
    source.start(at, g.start, g.length);
    source.stop(at + heard + 0.01);
  }

  return {
    sing(raw, leap_raw) {
      const cords = Array.isArray(raw) ? raw.map(read_cord) : [];
      for (const c of cords) loudest = Math.max(loudest, c[4]);
      if (cut || cords.length === 0) return;
      if (!buffer) { restore(); return; }
      const live = outlets.filter(running);
      if (live.length === 0) return;
      const leap = typeof leap_raw === 'number' && Number.isFinite(leap_raw) ? leap_raw : null;
      cords.forEach((c, i) => {
        const loud = loudness(c[4]);
        // At most 0.02 is silent; 0.559 must not slip through by rounding.
        if (loud <= 0.02 + 1e-9) return;
        const k = nearest_grain(bank.grains, c[0], c[1], c[2], c[3]);
        const g = bank.grains[k];
        const sung = sung_rate(own_rate(c[0], g.pitch), pitches[k], lines.get(i) ?? null, c[6], leap);
        lines.set(i, sung.line);
        const heard = g.length / sung.rate;
        const side = side_of(i, cords.length);
        const shares = spread(c[5], outlets.length);
        let any = false;
        let best = -1;
        let delay = 0;
        outlets.forEach((out, j) => {
          if (!running(out) || shares[j] < SHARE_FLOOR) return;
          play(out, clock(out.context), k, sung.rate, heard, loud * loud * shares[j], side);
          any = true;
          if (shares[j] > best) {
            best = shares[j];
            const ctx = out.context as AudioContext;
            delay = (Number.isFinite(ctx.baseLatency) ? ctx.baseLatency : 0) + (Number.isFinite(ctx.outputLatency) ? ctx.outputLatency : 0);
          }
        });
        if (!any) return;
        played++;
        const event: GrainEvent = { after: delay, attack: ATTACK_S, length: heard, gain: loud * loud, pitch: c[0], pan: side, cord: i };
        for (const l of listeners) l(event);
      });
    },
    listen(l) {
      listeners.add(l);
      return () => listeners.delete(l);
    },
    refresh() {
      following = following.then(follow).catch((e) => log('[Brindlow] the outputs did not refresh:', e));
      return following;
    },
    played() {
      return { played, state: outlets[0]?.context.state ?? 'closed', cut, outlets: outlets.length, loudest, tuned: tuned_count };
    },
    pause() { paused = true; for (const out of outlets) void suspend(out); },
    resume() { paused = false; if (!quiet()) for (const out of outlets) void wake(out); },
    sound(on) {
      cut = !on;
      for (const out of outlets) void (quiet() ? suspend(out) : wake(out));
      if (cut) release();
      else restore();
    },
    contexts: () => outlets.map((x) => x.context),
    tuned: () => tuned,
  };
}

