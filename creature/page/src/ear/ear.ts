// The ear: every active microphone in a worklet of its own, and the
// computer's output (the shell's packets) on an analysis thread. Only events
// leave it, each with the number of the microphone that heard it
// (-1 the output, 0 the outside ear).
import type { EarEvent } from './listener';
import { create_audio_packets, type AudioPackets, type Timers, type WorkerLike } from './packets';
import { create_brindlow_output } from './output';

export type HeardEvent = EarEvent & { mic: number };

export interface TrackLike {
  stop(): void;
}
export interface StreamLike {
  getTracks(): TrackLike[];
}
export interface DeviceLike {
  kind: string;
  deviceId: string;
}
export interface MediaLike {
  getUserMedia(c: { audio: Record<string, unknown> }): Promise<StreamLike>;
  enumerateDevices(): Promise<DeviceLike[]>;
  addEventListener(type: 'devicechange', fn: () => void): void;
  removeEventListener(type: 'devicechange', fn: () => void): void;
}
export interface NodeLike {
  connect(to: NodeLike): void;
  disconnect(): void;
}
export interface WorkletNodeLike extends NodeLike {
  port: { postMessage(m: unknown): void; onmessage: ((e: { data: unknown }) => void) | null };
}
export interface ContextLike {
  readonly sampleRate: number;
  readonly state: string;
  audioWorklet: { addModule(url: string): Promise<void> };
  createMediaStreamSource(s: StreamLike): NodeLike;
  close(): Promise<void>;
}

export interface EarEnv {
  media: MediaLike;
  create_context(): ContextLike;
  create_worklet(ctx: ContextLike, options: Record<string, unknown>): WorkletNodeLike;
  create_worker(): WorkerLike;
  // The system's selectable devices of one kind (the page's device filter).
  devices_of(devices: DeviceLike[], kind: 'audioinput' | 'audiooutput'): DeviceLike[];
  global: Record<string, unknown>;
  timers: Timers;
  console: { error(...a: unknown[]): void };
  // A shell that owns the microphones itself (none on this system's shells).
  shell?: { hears: boolean; tell(text: string): void };
}

export interface EarOptions {
  profiles?: Record<string, { spectrum?: unknown } | undefined>;
  opened?: () => void;
  env: EarEnv;
}

export interface Ear {
  hearing(on: boolean): void;
  rest(hidden: boolean): void;
  listen(fn: (e: HeardEvent) => void): () => void;
  readonly heard: { heard: number; open: boolean; mics: number };
}

export const WORKLET_URL = '/ear/worklet.mjs';
export const CONSTRAINTS = { echoCancellation: true, noiseSuppression: false, autoGainControl: false };

interface Mic {
  number: number;
  origin: string;
  stream: StreamLike;
  source: NodeLike;
  node: WorkletNodeLike;
}

interface Session {
  ctx: ContextLike | null;
  mics: Map<string, Mic>; // by device id; "" for the first (default) stream
  worker: WorkerLike | null;
  packets: AudioPackets | null;
  outside: AudioPackets | null;
  on_change: (() => void) | null;
  following: Promise<void>;
  closed: boolean;
}

let stream_ids = 0;

export function create_ear(o: EarOptions): Ear {
  const env = o.env;
  const profiles = o.profiles ?? {};
  const listeners = new Set<(e: HeardEvent) => void>();
  let wanted_on = false;
  let resting = false;
  let session: Session | null = null;
  let starting = false;
  let retry: unknown = null;
  let failures = 0;
  let heard = 0;
  let mic_numbers = 0;

  const wanted = () => wanted_on && !resting;

  function tell(e: EarEvent, mic: number): void {
    heard++;
    failures = 0;
    const ev = { ...e, mic } as HeardEvent;
    for (const fn of [...listeners]) fn(ev);
  }

  function open_mic(s: Session, id: string, stream: StreamLike): void {
    const ctx = s.ctx as ContextLike;
    const origin = id === '' ? 'default' : id;
    const node = env.create_worklet(ctx, {
      numberOfInputs: 1,
      numberOfOutputs: 0,
      processorOptions: { origin, source: 'microphone', profile: profiles[origin]?.spectrum },
    });
    const number = ++mic_numbers;
    node.port.onmessage = (e) => {
      const m = e.data as { sounds?: EarEvent[]; delivery?: number } | EarEvent;
      if (s.closed || !m) return;
      if ('sounds' in m && Array.isArray(m.sounds)) {
        for (const ev of m.sounds) tell({ ...ev, source: 'microphone', origin } as EarEvent, number);
        node.port.postMessage({ received: m.delivery });
      } else {
        tell(m as EarEvent, number);
      }
    };
    const source = ctx.createMediaStreamSource(stream);
    source.connect(node);
    s.mics.set(id, { number, origin, stream, source, node });
  }

  function close_mic(s: Session, id: string): void {
    const m = s.mics.get(id);
    if (!m) return;
    s.mics.delete(id);
    m.node.port.postMessage({ close: true });
    m.node.port.onmessage = null;
    m.source.disconnect();
    m.node.disconnect();
    for (const t of m.stream.getTracks()) t.stop();
  }

  async function follow_once(s: Session): Promise<void> {
    try {
      const listed = env.devices_of(await env.media.enumerateDevices(), 'audioinput');
      if (s.closed) return;
      const ids = new Set(listed.map((d) => d.deviceId));
      for (const id of [...s.mics.keys()]) if (id !== '' && !ids.has(id)) close_mic(s, id);
      for (const id of ids) {
        if (s.mics.has(id)) continue;
        try {
          const stream = await env.media.getUserMedia({ audio: { ...CONSTRAINTS, deviceId: { exact: id } } });
          if (s.closed) {
            for (const t of stream.getTracks()) t.stop();
            return;
          }
          open_mic(s, id, stream);
        } catch (e) {
          env.console.error('[Brindlow] a microphone did not open, he hears the others:', e);
        }
      }
      const listed_open = [...s.mics.keys()].some((id) => id !== '');
      if (listed_open) close_mic(s, '');
      else if (!s.mics.has('')) {
        const stream = await env.media.getUserMedia({ audio: { ...CONSTRAINTS } });
        if (s.closed) {
          for (const t of stream.getTracks()) t.stop();
          return;
        }
        open_mic(s, '', stream);
      }
    } catch (e) {
      env.console.error('[Brindlow] the microphones did not refresh:', e);
    }
  }

  function follow(s: Session): Promise<void> {
    s.following = s.following.then(() => (s.closed ? undefined : follow_once(s)));
    return s.following;
  }

  function fail_and_retry(): void {
    if (!session) return;
    close_session(session);
    session = null;
    if (!wanted()) return;
    const delay = Math.min(30000, 1000 * Math.pow(2, Math.min(5, failures)));
    failures++;
    retry = env.timers.set(() => {
      retry = null;
      settle();
    }, delay);
  }

  function start_threads(s: Session): void {
    const worker = env.create_worker();
    s.worker = worker;
    worker.postMessage({ profiles });
    const ctx = s.ctx;
    s.packets = create_audio_packets({
      worker,
      stream_id: ++stream_ids,
      timers: env.timers,
      on_event: (e) => tell(e, -1),
      on_fail: () => fail_and_retry(),
      reference: {
        rate: () => (ctx && ctx.state === 'running' ? ctx.sampleRate : null),
        post: (samples, reset) => {
          for (const m of s.mics.values()) m.node.port.postMessage({ reference: samples, reset });
        },
      },
    });
    env.global.brindlow_output = create_brindlow_output(s.packets);
    if (env.shell?.hears) {
      s.outside = create_audio_packets({
        worker,
        stream_id: ++stream_ids,
        timers: env.timers,
        on_event: (e) => tell(e, 0),
        on_fail: () => fail_and_retry(),
      });
      const outside = s.outside;
      env.global.brindlow_heard = (samples: unknown, rate: unknown, source: unknown, origin: unknown, reset: unknown) =>
        outside.send(samples, rate, source === 'output' ? 'output' : 'microphone', typeof origin === 'string' ? origin : 'default', reset === true);
      env.shell.tell('ear:open');
    }
  }

  function close_session(s: Session): void {
    if (s.closed) return;
    s.closed = true;
    s.packets?.close();
    s.outside?.close();
    s.worker?.terminate();
    if (env.global.brindlow_output) delete env.global.brindlow_output;
    if (s.outside) {
      delete env.global.brindlow_heard;
      env.shell?.tell('ear:close');
    }
    if (s.on_change) env.media.removeEventListener('devicechange', s.on_change);
    void s.following.then(() => {
      for (const id of [...s.mics.keys()]) close_mic(s, id);
      s.ctx?.close().catch(() => {});
    });
  }

  async function start(): Promise<void> {
    starting = true;
    const s: Session = {
      ctx: null, mics: new Map(), worker: null, packets: null, outside: null, on_change: null,
      following: Promise.resolve(), closed: false,
    };
    session = s;
    try {
      if (env.shell?.hears) {
        s.ctx = env.create_context();
        start_threads(s);
      } else {
        const first = await env.media.getUserMedia({ audio: { ...CONSTRAINTS } });
        s.ctx = env.create_context();
        await s.ctx.audioWorklet.addModule(WORKLET_URL);
        if (s.closed) {
          for (const t of first.getTracks()) t.stop();
        } else {
          open_mic(s, '', first);
          await follow(s);
          start_threads(s);
          s.on_change = () => void follow(s);
          env.media.addEventListener('devicechange', s.on_change);
        }
      }
      starting = false;
      if (!s.closed) o.opened?.();
    } catch (e) {
      starting = false;
      env.console.error('[Brindlow] the ear did not open, he hears nothing:', e);
      close_session(s);
      if (session === s) session = null;
      return;
    }
    if (!wanted() && session === s) {
      close_session(s);
      session = null;
    }
  }

  function settle(): void {
    if (wanted()) {
      if (!session && !starting && retry === null) void start();
      return;
    }
    if (retry !== null) {
      env.timers.clear(retry);
      retry = null;
    }
    if (session && !starting) {
      close_session(session);
      session = null;
    }
    // A start under way closes as soon as it finishes.
  }

  return {
    hearing(on) {
      wanted_on = on;
      settle();
    },
    rest(hidden) {
      resting = hidden;
      settle();
    },
    listen(fn) {
      listeners.add(fn);
      return () => listeners.delete(fn);
    },
    get heard() {
      const open = session !== null && !session.closed && !starting;
      const mics = open && session ? session.mics.size + (session.outside ? 1 : 0) : 0;
      return { heard, open, mics };
    },
  };
}
