// Packets to an analysis thread: one in the thread, at most the newest one
// waiting (a replaced packet breaks continuity, so its successor is marked
// reset). A thread that errors or stalls closes the packets.
import type { EarEvent } from './listener';

export interface WorkerLike {
  postMessage(message: unknown, transfer?: Transferable[]): void;
  addEventListener(type: 'message' | 'error' | 'messageerror', fn: (e: { data?: unknown }) => void): void;
  terminate(): void;
}

type Transferable = ArrayBuffer;

export interface Timers {
  set(fn: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

export interface AudioPacketsOptions {
  worker: WorkerLike;
  stream_id: number;
  timers: Timers;
  on_event(e: EarEvent): void;
  on_fail(reason: string): void;
  // The output's samples at the context rate, for every microphone's echo
  // reducer (null when no context runs).
  reference?: { rate(): number | null; post(samples: Float32Array, reset: boolean): void };
  stall_ms?: number;
}

export interface AudioPackets {
  send(samples: unknown, rate: unknown, source: string, origin: string, reset: boolean, own?: boolean): Promise<boolean>;
  close(): void;
  readonly closed: boolean;
}

export const MAX_SAMPLES = 131072;

export function packet_ok(samples: unknown, rate: unknown): samples is Float32Array {
  if (!(samples instanceof Float32Array) || samples.length > MAX_SAMPLES) return false;
  if (typeof rate !== 'number' || !Number.isFinite(rate) || rate < 8000 || rate > 192000) return false;
  for (let i = 0; i < samples.length; i++) if (!Number.isFinite(samples[i])) return false;
  return true;
}

// Nearest-sample resampling.
export function resample_nearest(x: Float32Array, from: number, to: number): Float32Array {
  if (from === to) return x.slice();
  const n = Math.max(0, Math.round((x.length * to) / from));
  const out = new Float32Array(n);
  for (let i = 0; i < n; i++) out[i] = x[Math.min(x.length - 1, Math.round((i * from) / to))];
  return out;
}

interface Packet {
  samples: Float32Array;
  rate: number;
  source: string;
  origin: string;
  reset: boolean;
  own: boolean;
  resolve(ok: boolean): void;
}

export function create_audio_packets(o: AudioPacketsOptions): AudioPackets {
  const stall = o.stall_ms ?? 4000;
  let closed = false;
  let ids = 0;
  let flight: (Packet & { id: number }) | null = null;
  let waiting: Packet | null = null;
  let timer: unknown = null;

  function fail(reason: string): void {
    if (closed) return;
    close();
    o.on_fail(reason);
  }

  function pump(): void {
    if (closed || flight || !waiting) return;
    const p = waiting;
    waiting = null;
    const id = ++ids;
    flight = { ...p, id };
    if (p.source === 'output' && o.reference) {
      const to = o.reference.rate();
      if (to) o.reference.post(resample_nearest(p.samples, p.rate, to), p.reset);
    }
    timer = o.timers.set(() => fail('stalled'), stall);
    try {
      o.worker.postMessage(
        { samples: p.samples, rate: p.rate, source: p.source, origin: p.origin, reset: p.reset, own: p.own, packet_id: id, stream_id: o.stream_id },
        [p.samples.buffer as ArrayBuffer],
      );
    } catch {
      fail('post');
    }
  }

  o.worker.addEventListener('message', (e) => {
    const m = e.data as { stream_id?: number; packet_id?: number; processed?: number; event?: EarEvent } | undefined;
    if (closed || !m || m.stream_id !== o.stream_id || !flight) return;
    if (m.processed !== undefined) {
      if (m.processed !== flight.id) return;
      o.timers.clear(timer);
      const done = flight;
      flight = null;
      done.resolve(true);
      pump();
      return;
    }
    if (m.packet_id === flight.id && m.event) {
      const ev = flight.own && 'attack' in m.event ? { ...m.event, own: true } : m.event;
      o.on_event(ev);
    }
  });
  o.worker.addEventListener('error', () => fail('error'));
  o.worker.addEventListener('messageerror', () => fail('error'));

  function close(): void {
    if (closed) return;
    closed = true;
    o.timers.clear(timer);
    flight?.resolve(false);
    waiting?.resolve(false);
    flight = null;
    waiting = null;
  }

  return {
    send(samples, rate, source, origin, reset, own = false) {
      if (closed || !packet_ok(samples, rate)) return Promise.resolve(false);
      return new Promise<boolean>((resolve) => {
        let r = reset;
        if (waiting) {
          waiting.resolve(false);
          r = true;
        }
        waiting = { samples, rate: rate as number, source, origin, reset: r, own, resolve };
        pump();
      });
    },
    close,
    get closed() {
      return closed;
    },
  };
}
