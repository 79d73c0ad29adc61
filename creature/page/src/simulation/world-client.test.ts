import { describe, expect, it } from 'vitest';
import { care_claim, create_simulation, SAME_RECEIPT } from './coordinator.js';
import { create_house_journal, HOUSE_JOURNAL_SCHEMA } from './journal.js';
import { genome_hash, genome_of } from './genome.js';
import { BODY, create_world, device, fake_worker, founded, inheritance_of, memory_slot, seed_of, transport_of } from './world-fixture.js';

type Rec = Record<string, any>;
const IDENTITY = 'identity-a';
const digest = (inheritance: unknown) => genome_hash(genome_of(inheritance));

async function setup() {
  const world = create_world();
  const dev = device(seed_of(1));
  const dna = await digest(inheritance_of('x', 0, BODY));
  const being = await founded(world, dev, IDENTITY, dna);
  return { world, dev, being };
}

function client(s: Rec, journal: Rec, worker: Rec, extra: Rec = {}) {
  const log: Rec[] = [];
  const pauses: unknown[] = [];
  const sim = create_simulation({
    seed: s.dev.seed, edition: s.world.edition(), spatial: s.dev.spatial, transport: extra.transport ?? transport_of(s.world, IDENTITY, log),
    journal, apply: (f) => worker.apply(f), pause: (e) => pauses.push(e), keys: s.dev.keys, sign: s.dev.sign, genome_digest: digest,
  });
  return { sim, log, pauses };
}

const frame = (n: number) => ({ reference: null, heard: [], observations: [], sung: [], at: n, nodes: null, took: null });
const world_life = (s: Rec) => s.world.summary().lives.find((l: Rec) => l.being_id === s.being);
const steps_of = (s: Rec) => s.world.summary().steps.filter((x: Rec) => x.being_id === s.being);

// A client whose life is inspected and projected, on a fresh journal.
const opened = async () => {
  const s = await setup();
  const journal = memory_slot();
  const worker = fake_worker(s.being);
  const c = client(s, journal, worker);
  await c.sim.inspect(s.being);
  await c.sim.project(s.being, 0);
  return { s, journal, worker, ...c };
};

describe('the world client', () => {
  it('confirms a life and runs steps the world applies once each', async () => {
    const { s, journal, worker, sim } = await opened();
    for (let i = 0; i < 3; i++) {
      const answer = await sim.step(s.being, inheritance_of(s.being, worker.last, BODY), frame(i), 10);
      expect(answer.applied_sequence).toBe(i + 1);
      expect(answer.incubation).toMatchObject({ stage: 'egg', care_hatch_ms: 3600000, mode: 'care' });
    }
    expect(world_life(s).sequence).toBe(3);
    expect(steps_of(s).map((x: Rec) => x.sequence)).toEqual([1, 2, 3]);
    expect((await journal.load()).pending).toBeNull();
  });

  // Each point cuts the step once; a fresh client on the same journal finishes it.
  const points: Array<[string, (s: Rec, j: Rec, w: Rec) => Rec]> = [
    ['before the pending step is stored', (s, j) => ({ journal: fail_save(j, 1, 'before') })],
    ['before the command reaches the world', (s) => ({ transport: cut_transport(s, 'before') })],
    ['after the world applied it, its answer lost', (s) => ({ transport: cut_transport(s, 'after') })],
    ['after the journal stored the receipt', (s, j, w) => ({ worker: { apply: async () => { throw new Error('crash'); } }, w })],
    ['after the worker applied it, before the journal cleared', (s, j) => ({ journal: fail_save(j, 3, 'before') })],
  ];
  it.each(points)('resumes a step cut %s, applying it exactly once', async (_name, cut) => {
    const s = await setup();
    const journal = memory_slot();
    const worker = fake_worker(s.being);
    const first = client(s, journal, worker);
    await first.sim.inspect(s.being);
    await first.sim.project(s.being, 0);
    await first.sim.step(s.being, inheritance_of(s.being, 0, BODY), frame(0), 0);
    const faults = cut(s, journal, worker);
    const broken = client(s, faults.journal ?? journal, faults.worker ?? worker, { transport: faults.transport });
    await expect(broken.sim.step(s.being, inheritance_of(s.being, worker.last, BODY), frame(1), 5)).rejects.toThrow();
    const stored = (await journal.load()).pending;
    const fresh = client(s, journal, worker);
    const answer = await fresh.sim.step(s.being, inheritance_of(s.being, worker.last, BODY), frame(9), 0);
    expect(answer.applied_sequence).toBe(2);
    const sent = fresh.log.filter((l) => l.operation === 'simulation-command').map((l) => l.command);
    if (stored?.receipt) expect(sent).toHaveLength(0);
    else if (stored) expect(sent).toEqual([stored.command]);
    expect(steps_of(s).map((x: Rec) => x.sequence)).toEqual([1, 2]);
    expect([...worker.applied]).toEqual([1, 2]);
    expect(world_life(s).sequence).toBe(worker.last);
    expect((await journal.load()).pending).toBeNull();
    // The stored frame is the one replayed, whatever the new one holds.
    if (stored) expect(worker.frames[1].at).toBe(1);
  });

  it.each([
    ['as the journal was left', false],
    ['after a fresh inspect replaced the journal\'s receipt', true],
  ])('applies again a confirmed frame the core lost after the journal was cleared, and sends nothing twice (%s)', async (_n, inspect) => {
    const { s, journal, worker, sim } = await opened();
    await sim.step(s.being, inheritance_of(s.being, 0, BODY), frame(0), 0);
    await sim.step(s.being, inheritance_of(s.being, 1, BODY), frame(1), 0);
    worker.forget();
    const fresh = client(s, journal, worker);
    if (inspect) await fresh.sim.inspect(s.being);
    const answer = await fresh.sim.step(s.being, inheritance_of(s.being, worker.last, BODY), frame(2), 0);
    expect(answer.applied_sequence).toBe(3);
    expect(worker.frames.map((f: Rec) => f.receipt.sequence)).toEqual([1, 2, 2, 3]);
    expect(worker.frames[2].at).toBe(1);
    expect(steps_of(s).map((x: Rec) => x.sequence)).toEqual([1, 2, 3]);
  });

  it('stores the last step\'s receipt once while it is the journal\'s own, and in full once another replaces it', async () => {
    const { s, journal, worker, sim } = await opened();
    await sim.step(s.being, inheritance_of(s.being, 0, BODY), frame(0), 0);
    const kept = sim.cached()!;
    expect(kept.last.receipt).toEqual(kept.receipt);
    const raw = await journal.load();
    expect(raw.last.receipt).toBe(SAME_RECEIPT);
    const life = JSON.stringify(kept.receipt.life);
    expect(JSON.stringify(raw).split(life).length - 1).toBe(1);

    // A fresh client reads it back whole, and a new receipt leaves the last one stored in full.
    const fresh = client(s, journal, worker);
    s.world.control({ advance: 1000 });
    await fresh.sim.inspect(s.being);
    const after = fresh.sim.cached()!;
    expect(after.last).toEqual(kept.last);
    const again = await journal.load();
    expect(again.last.receipt).toEqual(kept.receipt);
    expect(again.receipt).toEqual(after.receipt);
    expect(again.receipt.server_at).toBeGreaterThan(kept.receipt.server_at);
  });

  it('refuses a receipt of another code and keeps the step pending', async () => {
    const { s, journal, worker, sim, pauses } = await opened();
    s.world.control({ fault: { operation: 'step', code_hash: 'e'.repeat(128) } });
    await expect(sim.step(s.being, inheritance_of(s.being, 0, BODY), frame(0), 0)).rejects.toThrow('BRINDLOW_SIMULATION_EDITION');
    expect(pauses).toHaveLength(1);
    expect((await journal.load()).pending.receipt).toBeNull();
    expect(worker.applied.size).toBe(0);
  });

  it('queues at most 64 inputs, merging a second see, and hands play its frame', async () => {
    const s = await setup();
    const worker = fake_worker(s.being);
    const { sim } = client(s, memory_slot(), worker);
    await sim.inspect(s.being);
    await sim.project(s.being, 0);
    const played = sim.input('play', { kind: 'tap' });
    await sim.input('see', { a: 1 });
    for (let i = 0; i < 62; i++) await sim.input('feel', { i });
    await sim.input('see', { a: 2 });
    await expect(sim.input('feel', { i: 99 })).rejects.toThrow('BRINDLOW_SIMULATION_INPUT_LIMIT');
    await expect(sim.input('hear', {})).rejects.toThrow('BRINDLOW_SIMULATION_INPUT');
    await sim.step(s.being, inheritance_of(s.being, 0, BODY), frame(0), 0);
    expect(await played).toEqual({ played: 1 });
    const inputs = worker.frames[0].inputs;
    expect(inputs).toHaveLength(64);
    expect(inputs.filter((i: Rec) => i.act === 'see')).toEqual([{ act: 'see', value: { a: 2 } }]);
  });

  it('fails a step whose inheritance is not at the receipt', async () => {
    const s = await setup();
    const { sim } = client(s, memory_slot(), fake_worker(s.being));
    await sim.inspect(s.being);
    await sim.project(s.being, 0);
    await expect(sim.step(s.being, inheritance_of(s.being, 4, BODY), frame(0), 0)).rejects.toThrow('BRINDLOW_SIMULATION_SEQUENCE');
    expect(s.world.summary().counts.step).toBeUndefined();
  });

  it.each([[Number.NaN, 0], [-1, 0], [0.5, 1], [2 ** 53 + 5, Number.MAX_SAFE_INTEGER], [Infinity, 0], ['7', 0], [1234.4, 1234]])(
    'claims care %s as %s', (cared, claim) => {
      expect(care_claim(cared)).toBe(claim);
    });
});

describe('the house journal', () => {
  it('keeps two slots saved at once and takes an older value as the residence', async () => {
    let stored: unknown = { being_id: 'old', phase: 'pending' };
    const acts: string[] = [];
    const house = async (act: string, value?: unknown) => {
      acts.push(act);
      if (act === 'summon') stored = structuredClone(value);
      return structuredClone(stored);
    };
    const j = create_house_journal(house as never);
    expect(await j.residence.load()).toEqual({ being_id: 'old', phase: 'pending' });
    expect(await j.simulation.load()).toBeNull();
    await Promise.all([j.residence.save({ r: 1 }), j.simulation.save({ s: 1 })]);
    expect(stored).toEqual({ schema: HOUSE_JOURNAL_SCHEMA, residence: { r: 1 }, simulation: { s: 1 } });
    const copy = await j.simulation.load();
    copy.s = 2;
    expect(await j.simulation.load()).toEqual({ s: 1 });
    stored = { schema: HOUSE_JOURNAL_SCHEMA, residence: null };
    await expect(create_house_journal(house as never).residence.load()).rejects.toThrow('BRINDLOW_HOUSE_JOURNAL');
  });

  it('keeps a slot saved earlier when the house answers loads with what it first held', async () => {
    let stored: unknown = null;
    const first = null;
    const house = async (act: string, value?: unknown) => {
      if (act === 'summon') stored = structuredClone(value);
      return act === 'load' ? first : structuredClone(stored);
    };
    const j = create_house_journal(house as never);
    await j.simulation.save({ step: 1 });
    await j.residence.save({ call: 1 });
    await j.simulation.save({ step: 2 });
    expect(stored).toEqual({ schema: HOUSE_JOURNAL_SCHEMA, residence: { call: 1 }, simulation: { step: 2 } });
  });
});

function fail_save(slot: Rec, nth: number, _when: 'before') {
  let n = 0;
  return { load: () => slot.load(), async save(v: unknown) { n += 1; if (n === nth) throw new Error('crash'); return slot.save(v); } };
}

function cut_transport(s: Rec, when: 'before' | 'after') {
  const real = transport_of(s.world, IDENTITY);
  return async (r: Rec) => {
    if (r.operation === 'simulation-command' && r.command.operation === 'step') {
      if (when === 'before') throw new Error('BRINDLOW_RUNTIME_UNAVAILABLE:pipe_broken');
      s.world.control({ fault: { operation: 'step', drop_after: true } });
    }
    return real(r as never);
  };
}
