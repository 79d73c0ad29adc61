// The page's end of durable stream delivery. The runtime keeps every frame it
// emits as a debt until the page acknowledges it, so this module listens for
// the frames, tells the runtime when the page can take them, asks it to replay
// what is owed, and acknowledges each frame once it has been handled.

import type { Bridge } from "./bridge";
import { CODE as CODE_RE } from "./shape";

export const STREAM_FRAME_EVENT = "quorvel://stream-frame";
export const READY_EVENT = "quorvel:ui-delivery-ready";
export const NOT_READY_EVENT = "quorvel:ui-delivery-not-ready";

export const COMMAND_TIMEOUT_MS = 5000;
export const RETRY_DELAYS_MS = [250, 500, 1000] as const;
export const HANDLED_KEYS_KEPT = 512;

const DELIVERY_WORDS = new Set(["complete", "deferred", "quarantined", "degraded"]);
const KEY_RE = /^[0-9a-f]{64}$/;

export type FrameHandler = (frame: unknown) => void;

export interface DeliveryWindow {
  addEventListener(type: string, fn: () => void): void;
  __QUORVEL_UI_DELIVERY_READY__?: boolean;
}

export interface StreamReplayResult {
  frame_count: number;
  delivery: "complete" | "deferred" | "quarantined" | "degraded";
  delivery_error?: string;
}

export interface StreamDelivery {
  // Listener set up, and while the page is ready, readiness declared and owed
  // frames replayed. Rejects with the failure's code; the next call retries.
  ensure(): Promise<void>;
  // Alarm waiters see every frame before the listeners do, so a waiting
  // alarm answer is confirmed before the screens react to the same frame.
  addAlarmWaiter(fn: FrameHandler): () => void;
  subscribe(fn: FrameHandler): () => void;
}

export interface StreamDeliveryOptions {
  bridge: Bridge;
  win: DeliveryWindow;
  onError?: (origin: string, error: unknown) => void;
}

export class DeliveryError extends Error {}

function sleep(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

function bounded<T>(p: Promise<T>, code: string): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(new DeliveryError(code)), COMMAND_TIMEOUT_MS);
    p.then(
      (v) => {
        clearTimeout(timer);
        resolve(v);
      },
      (e) => {
        clearTimeout(timer);
        reject(e);
      },
    );
  });
}

function asError(e: unknown): Error {
  return e instanceof Error ? e : new DeliveryError(String(e));
}

// Four attempts in all; `proceed` lets a caller give up between attempts when
// what it asked for no longer holds.
async function withRetries<T>(op: () => Promise<T>, proceed: () => boolean = () => true): Promise<T> {
  let last: unknown;
  for (let attempt = 0; attempt <= RETRY_DELAYS_MS.length; attempt++) {
    if (attempt > 0) {
      await sleep(RETRY_DELAYS_MS[attempt - 1]);
      if (!proceed()) break;
    }
    try {
      return await op();
    } catch (e) {
      last = e;
    }
  }
  throw asError(last);
}

export function checkReplayResult(v: unknown): StreamReplayResult {
  const bad = () => new DeliveryError("NATIVE_STREAM_REPLAY_RESULT_INVALID");
  if (v === null || typeof v !== "object" || Array.isArray(v)) throw bad();
  const r = v as Record<string, unknown>;
  if (typeof r.frame_count !== "number" || !Number.isSafeInteger(r.frame_count) || r.frame_count < 0) throw bad();
  if (typeof r.delivery !== "string" || !DELIVERY_WORDS.has(r.delivery)) throw bad();
  const err = r.delivery_error;
  if (r.delivery === "complete") {
    if (err !== undefined && err !== null) throw bad();
  } else if (typeof err !== "string" || !CODE_RE.test(err)) {
    throw bad();
  }
  return r as unknown as StreamReplayResult;
}

export function createStreamDelivery(opts: StreamDeliveryOptions): StreamDelivery {
  const { bridge, win } = opts;
  const report = (origin: string, e: unknown) => opts.onError?.(origin, e);
  const waiters = new Set<FrameHandler>();
  const listeners = new Set<FrameHandler>();
  // Insertion-ordered: the oldest key is the first one dropped.
  const handled = new Set<string>();

  let listening: Promise<void> | null = null;
  let ensured: Promise<void> | null = null;
  // Readiness commands go one after another so a late "true" can never land
  // after the "false" that followed it.
  let readiness: Promise<unknown> = Promise.resolve();
  let replayRunning: Promise<void> | null = null;
  let replayAgain = false;

  const isReady = () => win.__QUORVEL_UI_DELIVERY_READY__ === true;

  function listen(): Promise<void> {
    if (!listening) {
      listening = bounded(bridge.listen(STREAM_FRAME_EVENT, onFrame), "NATIVE_STREAM_LISTEN_TIMEOUT").then(
        () => undefined,
        (e) => {
          listening = null;
          throw asError(e);
        },
      );
    }
    return listening;
  }

  function declare(ready: boolean): Promise<void> {
    const run = async () => {
      if (ready && !isReady()) return;
      await withRetries(
        async () => {
          const v = await bounded(bridge.invoke("set_stream_delivery_ready", { ready }), "NATIVE_STREAM_READINESS_TIMEOUT");
          if (v !== ready) throw new DeliveryError("NATIVE_STREAM_READINESS_RESULT_INVALID");
        },
        () => !ready || isReady(),
      );
    };
    const p = readiness.then(run, run);
    readiness = p.catch(() => undefined);
    return p;
  }

  async function replayOnce(): Promise<void> {
    await withRetries(async () => {
      const v = await bounded(bridge.invoke("replay_stream_frames", {}), "NATIVE_STREAM_REPLAY_TIMEOUT");
      checkReplayResult(v);
    });
  }

  // Acknowledgements arrive in bursts while a replay is still answering; they
  // fold into one more replay after the running one rather than one each.
  function replay(): Promise<void> {
    if (replayRunning) {
      replayAgain = true;
      return replayRunning;
    }
    replayRunning = (async () => {
      try {
        do {
          replayAgain = false;
          await replayOnce();
        } while (replayAgain);
      } finally {
        replayRunning = null;
      }
    })();
    return replayRunning;
  }

  async function acknowledge(frame: unknown, key: string | undefined): Promise<void> {
    const args: Record<string, unknown> = { frame };
    if (key !== undefined) args.delivery_key = key;
    const v = await bounded(bridge.invoke("acknowledge_stream_frame", args), "NATIVE_STREAM_ACK_TIMEOUT");
    if (typeof v !== "boolean") throw new DeliveryError("NATIVE_STREAM_ACK_RESULT_INVALID");
    if (!v) throw new DeliveryError("NATIVE_STREAM_ACK_REJECTED");
  }

  function remember(key: string): void {
    handled.add(key);
    if (handled.size > HANDLED_KEYS_KEPT) handled.delete(handled.values().next().value as string);
  }

  function offer(set: Set<FrameHandler>, frame: unknown, origin: string): void {
    for (const fn of [...set]) {
      try {
        fn(frame);
      } catch (e) {
        report(origin, e);
      }
    }
  }

  function onFrame(frame: unknown, meta?: Record<string, unknown>): void {
    // A frame that arrives while the page cannot take it stays owed.
    if (!isReady()) return;
    const raw = meta?.delivery_key;
    const key = typeof raw === "string" && KEY_RE.test(raw) ? raw : undefined;
    // Forced replays re-emit every debt not yet acknowledged, including ones
    // whose acknowledgement was lost: acknowledge those without handling again.
    if (key === undefined || !handled.has(key)) {
      if (key !== undefined) remember(key);
      offer(waiters, frame, "stream.waiter");
      offer(listeners, frame, "stream.listener");
    }
    acknowledge(frame, key)
      .then(() => replay())
      .catch((e) => report("stream.delivery", e));
  }

  function ensure(): Promise<void> {
    if (!ensured) {
      const p = (async () => {
        await listen();
        if (!isReady()) return;
        await declare(true);
        if (isReady()) await replay();
      })();
      ensured = p;
      // A failed set-up is tried again by the next caller.
      p.catch(() => {
        if (ensured === p) ensured = null;
      });
    }
    return ensured;
  }

  function onReady(): void {
    ensured = null;
    ensure().catch((e) => report("stream.ready", e));
  }

  function onNotReady(): void {
    ensured = null;
    declare(false).catch((e) => report("stream.not-ready", e));
  }

  win.addEventListener(READY_EVENT, onReady);
  win.addEventListener(NOT_READY_EVENT, onNotReady);
  win.addEventListener("pagehide", () => {
    win.__QUORVEL_UI_DELIVERY_READY__ = false;
    onNotReady();
  });

  return {
    ensure,
    addAlarmWaiter(fn) {
      waiters.add(fn);
      return () => void waiters.delete(fn);
    },
    subscribe(fn) {
      listeners.add(fn);
      return () => void listeners.delete(fn);
    },
  };
}

let shared: StreamDelivery | null = null;

// The page's one delivery, started at boot before the shell mounts so the
// listener is in place when the shell declares the page ready.
export function startStreamDelivery(opts: StreamDeliveryOptions): StreamDelivery {
  if (!shared) {
    shared = createStreamDelivery(opts);
    shared.ensure().catch((e) => opts.onError?.("stream.start", e));
  }
  return shared;
}

export function streamDelivery(): StreamDelivery | null {
  return shared;
}
