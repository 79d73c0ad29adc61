// Births on the real built engine with the fixture units, against the world double.
import { beforeEach, describe, expect, it } from 'vitest';
import { open_database } from '../database.js';
import * as engine from '../engine.js';
import { FakeHost } from '../fakes.js';
import { development_ancestor, serve_files } from '../test-ground.js';
import { bear_simulation_egg, birth_binding } from './birth.js';
import { prepare_simulation } from './bootstrap.js';
import { create_simulation } from './coordinator.js';
import { drawn_genome, genome_hash, genome_of } from './genome.js';
import { create_world, device, fake_worker, memory_slot, seed_of, transport_of } from './world-fixture.js';

type Rec = Record<string, any>;
(globalThis as Record<string, unknown>).localStorage = null;
const IDENTITY = 'identity-b';

beforeEach(() => {
  serve_files();
  delete (globalThis as Record<string, unknown>).__brindlow;
});

function client(world: Rec, dev: Rec, journal: Rec) {
  return create_simulation({
    seed: dev.seed, edition: world.edition(), spatial: dev.spatial, transport: transport_of(world, IDENTITY), journal,
    apply: fake_worker('x').apply, keys: dev.keys, sign: dev.sign, genome_digest: (i) => genome_hash(genome_of(i)),
  });
}
const run = (act: string, ...args: any[]) => {
  if (act !== 'bear_egg') throw new Error('unexpected ' + act);
  return bear_simulation_egg(args[0], args[1], args[2], args[3], args[4]);
};

describe('births', () => {
  it('draws a founder on an empty ground, proves its birth and wakes it with its birth record', async () => {
    const world = create_world();
    const dev = device(seed_of(9));
    const ancestor = development_ancestor(dev.seed);
    const journal = memory_slot();
    const sim = client(world, dev, journal);
    const prepared = await prepare_simulation({ core: null }, ancestor, sim, run, async () => ({ revision: '', records: [] }));
    const life = prepared.ancestor.simulation_life;
    expect(world.summary().proofs).toEqual([{ being_id: life.being_id, birth_sha512: life.birth_sha512, verified: true }]);
    expect(prepared.ground.birth).toMatchObject({ simulation_hash: world.edition().simulation_hash, born_at: life.issued_at, care_hatch_ms: 3600000 });
    const core = prepared.ground.core;
    expect((await engine.verify_being(core, prepared.ancestor)).current).toBe(true);
    const host = new FakeHost();
    const db = await open_database(host.state(), host.put, { storage: null });
    const guardian = await engine.kindle_being(core, prepared.ancestor, db.adapter);
    expect(await guardian.restore(core.being)).toBe(false);
    await guardian.conceive(core.being, prepared.ground.birth.born_at, null, null, prepared.ground.birth);
    await guardian.close();
    expect((await journal.load()).birth.prepared).toBe(true);
    await prepared.after_selection();
    expect((await journal.load()).birth).toBeNull();

    // The stored core now names its life: a second start only inspects it.
    const again = await prepare_simulation({ core }, ancestor, client(world, dev, journal), run, async () => ({ revision: '', records: [{}] }));
    expect(again.ground.birth).toBeUndefined();
    expect(again.ancestor.simulation_life.being_id).toBe(core.being);
    expect(world.summary().counts.founder.accepted).toBe(1);
  });

  it('answers a second founder with the code of an empty ground, and refuses an unknown creature', async () => {
    const world = create_world();
    const dev = device(seed_of(10));
    const ancestor = development_ancestor(dev.seed);
    await prepare_simulation({ core: null }, ancestor, client(world, dev, memory_slot()), run, async () => ({}));
    // Another home of the same person: the founder is taken.
    const other = device(seed_of(11));
    await expect(prepare_simulation({ core: null }, development_ancestor(other.seed), client(world, other, memory_slot()), run, async () => ({})))
      .rejects.toThrow('BRINDLOW_SIMULATION_CURRENT_DNA_REQUIRED');
    await expect(prepare_simulation({ core: { being: 'egg_' + '1'.repeat(64) } }, ancestor, client(world, dev, memory_slot()), run, async () => ({})))
      .rejects.toThrow('BRINDLOW_SIMULATION_PREVIOUS_PROOF_REQUIRED');
  });

  it('binds only reservations of eggs and valid provenance', async () => {
    const genome = drawn_genome(new Uint8Array(160));
    const egg = { stage: 'egg', origin: 'founder', being_id: 'egg_' + 'a'.repeat(64), simulation_hash: 'b'.repeat(128), issued_at: 5 };
    expect(await birth_binding(egg, genome, 'c'.repeat(128))).toMatchObject({ simulation_issued_at: 5, previous_being_id: null });
    await expect(birth_binding({ ...egg, stage: 'being' }, genome, 'c'.repeat(128))).rejects.toThrow('BRINDLOW_SIMULATION_RESERVATION');
    await expect(birth_binding(egg, genome, 'c')).rejects.toThrow('BRINDLOW_SIMULATION_RESERVATION');
    await expect(birth_binding({ ...egg, parent_being_id: 'a b' }, genome, 'c'.repeat(128))).rejects.toThrow('BRINDLOW_SIMULATION_PROVENANCE');
  });
});
