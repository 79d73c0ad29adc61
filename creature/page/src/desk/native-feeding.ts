// The feeding transport of this desktop: the web view cannot attach files to
// a message and its DOM drop carries none, so the shell keeps the dropped
// paths under a token that it announces inside the native drop. The page
// sends the token with the count of opaque stand-ins, never a file.
import type { FeedingTimers, FeedingTransport } from './feeding.js';

const TOKEN = /^[a-f0-9]{32}$/;
// The announcement may trail the DOM drop; one older than this belongs to another drop.
export const ANNOUNCE_WAIT_MS = 500;
export const ANNOUNCE_FRESH_MS = 1000;

// Opaque stand-ins for the files of one native drop.
export class DropStandIns implements ArrayLike<unknown> {
  readonly [n: number]: unknown;
  constructor(readonly drop: string, readonly length: number) {}
}

export interface NativeChannel {
  listen(fn: (value: unknown) => void): () => void;
  post(text: string): void;
}

export interface NativeFeedingTransport extends FeedingTransport {
  // The stand-ins of the drop the shell announced last, waiting briefly for it.
  next_drop(): Promise<DropStandIns | null>;
  // A drop that did not land on the body: its announcement is not used later.
  forget(): void;
}

export function native_feeding_transport(channel: NativeChannel, timers: FeedingTimers, now: () => number = () => Date.now()): NativeFeedingTransport {
  let announced: { drop: string; count: number; at: number } | null = null;
  let waiting: ((s: DropStandIns | null) => void) | null = null;
  const listeners = new Set<(v: unknown) => void>();

  const take = () => {
    const a = announced;
    announced = null;
    return a ? new DropStandIns(a.drop, a.count) : null;
  };

  channel.listen((value) => {
    const r = value !== null && typeof value === 'object' ? (value as Record<string, unknown>) : null;
    if (r?.op === 'feeding_dropped') {
      if (typeof r.drop === 'string' && TOKEN.test(r.drop) && Number.isSafeInteger(r.count) && (r.count as number) >= 0 && (r.count as number) <= 256) {
        announced = { drop: r.drop, count: r.count as number, at: now() };
        if (waiting) { const w = waiting; waiting = null; w(take()); }
      }
      return;
    }
    for (const fn of Array.from(listeners)) fn(value);
  });

  return {
    listen(fn) {
      const own = (v: unknown) => fn(v);
      listeners.add(own);
      return () => { listeners.delete(own); };
    },
    send(request, files = null) {
      // op first: the shell routes by the first bytes.
      const { op, ...rest } = request;
      if (files === null || files === undefined) {
        channel.post(JSON.stringify({ op, ...rest }));
        return;
      }
      if (!(files instanceof DropStandIns)) throw new Error('BRINDLOW_FEEDING_UNSUPPORTED');
      channel.post(JSON.stringify({ op, ...rest, drop: files.drop, count: files.length }));
    },
    next_drop() {
      if (announced && now() - announced.at <= ANNOUNCE_FRESH_MS) return Promise.resolve(take());
      announced = null;
      if (waiting) { const w = waiting; waiting = null; w(null); }
      return new Promise((resolve) => {
        let done = false;
        const settle = (s: DropStandIns | null) => { if (!done) { done = true; resolve(s); } };
        waiting = settle;
        timers.set_timeout(() => { if (waiting === settle) waiting = null; settle(null); }, ANNOUNCE_WAIT_MS);
      });
    },
    forget() { announced = null; },
  };
}
