// A runtime double for the command client's tests: answers per command, every
// resolve_intent logged, the stream delivery's waiters and listeners captured.
import { createCommandClient, type ClientDeps, type CommandClient } from "./client";

export type Answer = (params: unknown) => unknown;

export interface FakeRuntime {
  client: CommandClient;
  sent: { command: string; params: unknown }[];
  answers: Record<string, Answer>;
  errors: { origin: string; error: unknown }[];
  cleared: number;
  frame(frame: unknown): void;
  ensured: number;
}

export const ok = (command: string, data: unknown = null, source = "stream_vospex") => ({ ok: true, command, source, data });
export const bad = (command: string, error: string, source = "stream_vospex") => ({ ok: false, command, source, error });

export function fakeRuntime(over: Partial<ClientDeps> = {}, now = () => Date.now()): FakeRuntime {
  const waiters: ((f: unknown) => void)[] = [];
  const listeners: ((f: unknown) => void)[] = [];
  const rt = {
    sent: [] as { command: string; params: unknown }[],
    answers: {} as Record<string, Answer>,
    errors: [] as { origin: string; error: unknown }[],
    cleared: 0,
    ensured: 0,
    frame(f: unknown) {
      for (const w of waiters) w(f);
      for (const l of listeners) l(f);
    },
  } as FakeRuntime;
  const deps: ClientDeps = {
    async invoke(name, args) {
      if (name === "device_spatial") return rt.answers.device_spatial?.(args);
      const payload = (args as { payload: { command: string; params: unknown } }).payload;
      rt.sent.push({ command: payload.command, params: payload.params });
      const fn = rt.answers[payload.command];
      if (!fn) return { ok: true, command: payload.command, source: "native_resolver", data: null };
      return fn(payload.params);
    },
    native: async () => true,
    delivery: () => ({
      ensure: async () => void rt.ensured++,
      addAlarmWaiter: (fn) => (waiters.push(fn), () => {}),
      subscribe: (fn) => (listeners.push(fn), () => {}),
    }),
    vault: {
      record_error: (origin, error) => void rt.errors.push({ origin, error }),
      clear_error_vault: () => void rt.cleared++,
    },
    version: "1.1.8",
    now,
    ...over,
  };
  rt.client = createCommandClient(deps);
  return rt;
}

/** A promise that the test settles by hand. */
export function deferred<T = unknown>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((a, b) => {
    resolve = a;
    reject = b;
  });
  return { promise, resolve, reject };
}
