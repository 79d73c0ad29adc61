// The conductor's workers: the life's, the house and nursery banks, one-shot
// and probe workers. Each is a being worker with its conversation; only the
// life's worker is fatal to the life.
import { create_conversation, type Conversation, type DurableRequest, type WorkerLike } from './creature/conversation.js';
import type { PageTimers } from './page-timers.js';

type Rec = Record<string, any>;

export interface WorkerEnv {
  make_worker: () => WorkerLike;
  timers: PageTimers;
  open_database: (identifier: string) => Promise<unknown>;
  keep_database: (identifier: string, state: unknown) => Promise<unknown>;
  mesh?: (message: unknown) => void;
  sha512_hex: (text: string) => Promise<string>;
}

export const NURSERY_PREFIX = 'quorvel.brindlow.nursery.v1|';
// The nursery's worker holds a whole kindled engine (about 90 MB of the web
// process) and is asked only in bursts (a tick's few saves, a claim): it ends
// once a few seconds pass without a request.
export const NURSERY_IDLE_MS = 5000;

export function nursery_database(sha512_hex: (t: string) => Promise<string>, identifier: string): Promise<string> {
  return sha512_hex(NURSERY_PREFIX + identifier);
}

export function create_workers(env: WorkerEnv, on_life_stop: (failure: Error) => void) {
  const durable = (m: DurableRequest) => (m.read_database ? env.open_database(m.identifier) : env.keep_database(m.identifier, m.database));

  const start = (fatal: (e: Error) => void, mesh?: (m: unknown) => void): Conversation =>
    create_conversation(env.make_worker(), { durable, fatal, mesh, timers: env.timers });

  let life: Conversation | null = null;

  // A bank worker answers "load" with its "house" answer; other acts go as named.
  // With `idle_ms`, a worker left without requests that long is ended (its
  // answers came after its database settled) and the next request opens another.
  const bank = (open: () => Promise<{ ancestor: Rec; storage_id: string }>, idle_ms?: number) => {
    let worker: Conversation | null = null;
    let loaded: Promise<unknown> | null = null;
    let busy = 0;
    let idle: number | null = null;
    const end = () => {
      if (idle !== null) env.timers.clear(idle);
      idle = null;
      worker?.end();
      worker = null;
      loaded = null;
    };
    const ensure = () => {
      if (!worker) {
        const own = start(() => { if (worker === own) { worker = null; loaded = null; } });
        worker = own;
        loaded = (async () => {
          const { ancestor, storage_id } = await open();
          const state = await env.open_database(storage_id);
          return own.ask('house', ancestor, state, storage_id);
        })();
        loaded.catch(() => { if (worker === own) end(); });
      }
      return { w: worker, loaded: loaded! };
    };
    const asked = async <T>(run: () => Promise<T>): Promise<T> => {
      busy++;
      if (idle !== null) env.timers.clear(idle);
      idle = null;
      try {
        return await run();
      } finally {
        if (--busy === 0 && idle_ms !== undefined && worker) idle = env.timers.set(end, idle_ms);
      }
    };
    return {
      ask: (act: string, ...args: unknown[]) => asked(async () => {
        const { w, loaded: first } = ensure();
        const answer = await first;
        if (act === 'load') return answer;
        return w.ask(act, ...args);
      }),
      end,
      get open() { return worker !== null; },
    };
  };

  let ancestor: Rec | null = null;
  const house = bank(async () => ({ ancestor: ancestor!, storage_id: ancestor!.identifier }));
  // The nursery's own copy is its journal after the first load, and a tick
  // saves only what changed: its worker is idle most of a life.
  const nursery = bank(async () => {
    const name = await nursery_database(env.sha512_hex, ancestor!.identifier);
    return { ancestor: ancestor!, storage_id: name };
  }, NURSERY_IDLE_MS);

  return {
    set_ancestor(a: Rec) { ancestor = a; },
    // The life's worker: made by the first request, kept for the whole life.
    ask(act: string, ...args: unknown[]) {
      if (!life) {
        const own = start((failure) => {
          if (life === own) life = null;
          on_life_stop(failure);
        }, env.mesh);
        life = own;
      }
      return life.ask(act, ...args);
    },
    relay(message: unknown) { life?.relay(message); },
    end_life() {
      const old = life;
      life = null;
      old?.end();
    },
    get has_life() { return life !== null; },
    get banks_open() { return { house: house.open, nursery: nursery.open }; },
    house: (act: string, value?: unknown) => (act === 'load' ? house.ask('load') : house.ask(act, value)),
    nursery: (act: string, value?: unknown) => (act === 'load' ? nursery.ask('load') : nursery.ask(act === 'save' ? 'summon' : act, value)),
    async run_isolated(act: string, ...args: unknown[]) {
      const own = start(() => {});
      try {
        return await own.ask(act, ...args);
      } finally {
        own.end();
      }
    },
    // A fresh worker for one recovery probe.
    probe: (act: string, ...args: unknown[]) => {
      const own = start(() => {});
      return {
        conversation: own,
        first: own.ask(act, ...args),
      };
    },
    end_all() {
      this.end_life();
      house.end();
      nursery.end();
    },
  };
}
export type Workers = ReturnType<typeof create_workers>;
