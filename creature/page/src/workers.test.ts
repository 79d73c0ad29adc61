// The conductor's bank workers: the nursery's ends when left idle and the next
// request opens another over what the host keeps; the house's stays.
import { describe, expect, it } from 'vitest';
import type { WorkerLike } from './creature/conversation.js';
import { create_workers, NURSERY_IDLE_MS } from './workers.js';

type Rec = Record<string, any>;

function harness() {
  const pending = new Map<number, { fn: () => void; ms: number }>();
  let next = 1;
  const timers = {
    set(fn: () => void, ms: number) { pending.set(next, { fn, ms }); return next++; },
    clear(id: number) { pending.delete(id); },
  };
  // Runs the timers of one delay, as if it had passed.
  const pass = (ms: number) => {
    for (const [id, t] of [...pending]) if (t.ms === ms) { pending.delete(id); t.fn(); }
  };
  const kept = new Map<string, unknown>();
  const made: Array<{ acts: string[]; ended: boolean }> = [];
  const make_worker = (): WorkerLike => {
    const me = { acts: [] as string[], ended: false };
    made.push(me);
    let store = '';
    const w: WorkerLike = {
      onmessage: null, onerror: null, onmessageerror: null,
      terminate() { me.ended = true; },
      postMessage(m: Rec) {
        me.acts.push(m.act);
        let result: unknown = null;
        if (m.act === 'house') { store = m.args[2]; result = kept.get(store) ?? null; }
        if (m.act === 'summon') kept.set(store, m.args[0]);
        queueMicrotask(() => w.onmessage?.({ data: { id: m.id, result } }));
      },
    };
    return w;
  };
  const workers = create_workers({
    make_worker, timers, open_database: async () => null, keep_database: async () => null,
    sha512_hex: async (t: string) => `sha(${t})`,
  }, () => {});
  workers.set_ancestor({ identifier: 'me' });
  return { workers, made, kept, pass, idle: () => [...pending.values()].filter((t) => t.ms === NURSERY_IDLE_MS).length };
}

describe('bank workers', () => {
  it('ends the nursery worker once idle and opens a fresh one for the next request', async () => {
    const h = harness();
    expect(await h.workers.nursery('load')).toBe(null);
    await h.workers.nursery('save', { n: 1 });
    expect(h.made).toHaveLength(1);
    expect(h.made[0].acts).toEqual(['house', 'summon']);
    expect(h.idle()).toBe(1);

    h.pass(NURSERY_IDLE_MS);
    expect(h.made[0].ended).toBe(true);
    expect(h.workers.banks_open.nursery).toBe(false);

    // The fresh worker reads the bank the first one kept before it is asked.
    expect(await h.workers.nursery('load')).toEqual({ n: 1 });
    await h.workers.nursery('save', { n: 2 });
    expect(h.made).toHaveLength(2);
    expect(h.made[1].acts).toEqual(['house', 'summon']);
    expect(h.kept.get('sha(quorvel.brindlow.nursery.v1|me)')).toEqual({ n: 2 });
  });

  it('keeps the nursery worker while a request is in flight and restarts the wait after each', async () => {
    const h = harness();
    const first = h.workers.nursery('load');
    expect(h.idle()).toBe(0);
    await first;
    expect(h.idle()).toBe(1);
    const save = h.workers.nursery('save', { n: 1 });
    expect(h.idle()).toBe(0);
    await save;
    expect(h.idle()).toBe(1);
    expect(h.made).toHaveLength(1);
    expect(h.made[0].ended).toBe(false);
  });

  it('keeps the house worker, which the journal asks every step', async () => {
    const h = harness();
    await h.workers.house('load');
    await h.workers.house('summon', { residence: 1 });
    expect(h.idle()).toBe(0);
    h.pass(NURSERY_IDLE_MS);
    expect(h.workers.banks_open.house).toBe(true);
    expect(h.made[0].ended).toBe(false);
  });
});
