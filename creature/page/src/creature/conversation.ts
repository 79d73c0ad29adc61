// The page's side of a being worker: numbered requests with time limits, and
// the relay of the worker's own database reads and writes to the ground.
export const LONG_ACTS = new Set(['bear_egg', 'wake', 'house', 'archive_house', 'receive', 'transfer', 'mesh_bear']);
export const SHORT_MS = 30000;
export const LONG_MS = 180000;

export interface WorkerLike {
  postMessage(message: unknown): void;
  terminate(): void;
  onmessage: ((e: { data: unknown }) => void) | null;
  onerror: ((e: { message?: string; preventDefault?: () => void }) => void) | null;
  onmessageerror: ((e: unknown) => void) | null;
}

export interface DurableRequest { identifier: string; sequence: number; read_database?: boolean; database?: unknown }

export interface ConversationHooks {
  durable: (request: DurableRequest) => Promise<unknown>;
  fatal: (failure: Error) => void;
  mesh?: (message: unknown) => void;
  timers: { set: (fn: () => void, ms: number) => number; clear: (id: number) => void };
}

export class ThreadError extends Error {
  constructor(message: string, readonly worker_stack = '') {
    super(message);
  }
}

export function create_conversation(worker: WorkerLike, hooks: ConversationHooks) {
  let next = 1;
  let failure: Error | null = null;
  const waiting = new Map<number, { act: string; timer: number; resolve: (v: any) => void; reject: (e: Error) => void }>();

  const fail = (error: Error, fatal: boolean) => {
    if (failure) return;
    failure = error;
    for (const w of waiting.values()) {
      hooks.timers.clear(w.timer);
      w.reject(error);
    }
    waiting.clear();
    try {
      worker.terminate();
    } catch { /* already gone */ }
    if (fatal) hooks.fatal(error);
  };

  worker.onmessage = (event) => {
    const m = event?.data as Record<string, any> | null;
    if (failure || !m || typeof m !== 'object' || Array.isArray(m)) return;
    if ('mesh' in m) {
      hooks.mesh?.(m.mesh);
      return;
    }
    if ('database' in m || m.read_database === true) {
      const sequence = m.sequence;
      hooks.durable(m as DurableRequest).then(
        (state) => { if (!failure) worker.postMessage({ durable: sequence, state }); },
        (e) => { if (!failure) worker.postMessage({ durable: sequence, error: String((e as Error)?.message ?? e) }); },
      );
      return;
    }
    if ('refused' in m) {
      fail(new Error(String(m.refused)), true);
      return;
    }
    const w = typeof m.id === 'number' ? waiting.get(m.id) : undefined;
    if (!w) return;
    waiting.delete(m.id);
    hooks.timers.clear(w.timer);
    if ('error' in m) {
      const head = typeof m.act === 'string' && m.act ? m.act + (m.stage ? '/' + m.stage : '') + ': ' : '';
      w.reject(new ThreadError(head + String(m.error), typeof m.stack === 'string' ? m.stack : ''));
    } else {
      w.resolve(m.result);
    }
  };
  worker.onerror = (event) => {
    event?.preventDefault?.();
    fail(new Error('the being thread failed: ' + (event?.message || 'module did not load')), true);
  };
  worker.onmessageerror = () => fail(new Error('BRINDLOW_THREAD_MESSAGE'), true);

  return {
    ask<T = any>(act: string, ...args: unknown[]): Promise<T> {
      if (failure) return Promise.reject(failure);
      const id = next++;
      return new Promise<T>((resolve, reject) => {
        const timer = hooks.timers.set(() => {
          fail(new Error('BRINDLOW_THREAD_TIMEOUT:' + act), true);
        }, LONG_ACTS.has(act) ? LONG_MS : SHORT_MS);
        waiting.set(id, { act, timer, resolve, reject });
        try {
          worker.postMessage({ id, act, args });
        } catch (e) {
          fail(e instanceof Error ? e : new Error(String(e)), true);
        }
      });
    },
    relay(message: unknown) {
      if (failure) return;
      try {
        worker.postMessage({ mesh: message });
      } catch (e) {
        fail(e instanceof Error ? e : new Error(String(e)), true);
      }
    },
    end() {
      fail(new Error('BRINDLOW_THREAD_CLOSED'), false);
    },
    get failed() { return failure; },
  };
}
export type Conversation = ReturnType<typeof create_conversation>;
