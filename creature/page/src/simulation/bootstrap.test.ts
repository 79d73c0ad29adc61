import { describe, expect, it } from 'vitest';
import { canonical_json, device_keys } from '/vendor/artifact.js';
import { prepare_simulation } from './bootstrap.js';
import { create_simulation } from './coordinator.js';
import { genome_hash, genome_of } from './genome.js';
import { BODY, create_world, device, founded, inheritance_of, memory_slot, seed_of, transport_of } from './world-fixture.js';
// @ts-expect-error the double is plain Node JavaScript
import { sha512_hex } from '../../../../tools/world-double/world.mjs';

type Rec = Record<string, any>;
const IDENTITY = 'identity-b';
const digest = (inheritance: unknown) => genome_hash(genome_of(inheritance));

function client(world: Rec, dev: Rec, journal: Rec) {
  return create_simulation({
    seed: dev.seed, edition: world.edition(), spatial: dev.spatial, transport: transport_of(world, IDENTITY), journal,
    apply: async () => ({}), keys: dev.keys, sign: dev.sign, genome_digest: digest,
  });
}

// The one-shot worker's bearing as the world sees it: a certificate this device signed.
function bearer(dev: Rec, log: string[]) {
  return async (act: string, ...args: any[]) => {
    log.push(act);
    if (act === 'wake') return { memory: inheritance_of(args[0].being, 0, BODY) };
    const [, egg, genome, archive_sha512] = args;
    const dna = await genome_hash(genome);
    const own = device_keys(seed_of(201)).dsa_public_key;
    const unsigned = { v: 'cert', being: egg.being_id, simulation_hash: egg.simulation_hash, simulation_issued_at: egg.issued_at, dna_sha512: dna,
      dsa_public: own, identifier: 'core-' + egg.being_id.slice(4, 12) };
    const cert = { ...unsigned, signature: dev.sign(unsigned) };
    const proof = { simulation_hash: egg.simulation_hash, simulation_issued_at: egg.issued_at, dna_sha512: dna, archive_sha512,
      previous_being_id: egg.previous_being_id ?? null, previous_simulation_hash: egg.previous_simulation_hash ?? null, parent_being_id: null,
      birth_certificate: cert, birth_sha512: sha512_hex(canonical_json(cert)), birth_public: own, instance_public: dev.keys.dsa_public_key };
    return { core: { being: egg.being_id, identifier: unsigned.identifier, lineage: { chain: [cert] } }, genome, proof };
  };
}

function recording_archive(log: string[]) {
  const staged: Rec[] = [];
  return {
    staged,
    async stage(memory: unknown, core: Rec, database: unknown, provenance: Rec) {
      log.push('stage');
      staged.push({ memory, core, database, provenance });
      return { schema: 'quorvel.brindlow.archive.v1', identity: core.being, payload_sha512: provenance.archive_sha512 } as never;
    },
    async read() { return {}; },
    async commit(reference: Rec) { log.push('commit:' + reference.identity); return reference as never; },
  };
}

const old_core = (being: string, world: string) => ({ being, identifier: 'core-old', lineage: { chain: [{ being, simulation_hash: world }] } });
const empty_database = async () => ({ revision: '', records: [] });

describe('preparing the first wake', () => {
  it('draws a founder on an empty ground and proves its birth', async () => {
    const world = create_world();
    const dev = device(seed_of(3));
    const log: string[] = [];
    const sim = client(world, dev, memory_slot());
    const prepared = await prepare_simulation({ core: null }, { identifier: 'house' }, sim, bearer(dev, log), empty_database, recording_archive(log));
    expect(log).toEqual(['bear_egg']);
    const life = world.summary().lives.find((l: Rec) => l.being_id === prepared.ground.core.being);
    expect(life).toMatchObject({ origin: 'founder', owner_id: IDENTITY });
    expect(life.birth_sha512).toBe(prepared.ancestor.simulation_life.birth_sha512);
    expect(prepared.ground.birth.genome).toEqual(genome_of({ identity: 'x', stage: 'egg', body: prepared.ground.birth.genome.expressed,
      genetics: { recessive: prepared.ground.birth.genome.recessive, pena_dna: null } }));
  });

  it('archives a creature the world does not know before bearing its replacement, and commits it before selection', async () => {
    const world = create_world();
    const dev = device(seed_of(4));
    const log: string[] = [];
    const archive = recording_archive(log);
    const journal = memory_slot();
    const core = old_core('egg_' + '9'.repeat(64), 'e'.repeat(128));
    const database = { revision: 'r1', records: [['k', 'v']] };
    const prepared = await prepare_simulation({ core }, { identifier: 'house' }, client(world, dev, journal), bearer(dev, log), async () => database, archive);
    expect(log).toEqual(['stage', 'bear_egg']);
    expect(archive.staged[0]).toMatchObject({ memory: { identity: core.being }, core, database,
      provenance: { founder_base: 'drawn_at_birth', proven: false, pending: null } });
    expect((await journal.load()).birth.archive).toMatchObject({ being_id: core.being, simulation_hash: 'e'.repeat(128) });
    expect(prepared.ground.core.being).not.toBe(core.being);
    await prepared.before_selection();
    expect(log.at(-1)).toBe('commit:' + core.being);
    // Without an archive the creature stays: nothing is reserved or borne.
    const bare = create_world();
    await expect(prepare_simulation({ core }, { identifier: 'house' }, client(bare, dev, memory_slot()), bearer(dev, []), async () => database, null))
      .rejects.toThrow('BRINDLOW_SIMULATION_PREVIOUS_PROOF_REQUIRED');
    expect(bare.summary().lives.filter((l: Rec) => l.birth_sha512)).toEqual([]);
  });

  it('carries a creature into a new world on its rollover egg, its genome and archive kept', async () => {
    const world = create_world();
    const dev = device(seed_of(5));
    const inheritance = inheritance_of('x', 0, BODY);
    const being = await founded(world, dev, IDENTITY, await digest(inheritance));
    const old_world = world.edition().simulation_hash;
    const journal = memory_slot();
    const first = client(world, dev, journal);
    await first.inspect(being);
    const own_inheritance = inheritance_of(being, 4, BODY);
    await first.persist({ ...first.cached(), inheritance: own_inheritance });
    world.control({ rollover: 'next' });
    const log: string[] = [];
    const archive = recording_archive(log);
    const prepared = await prepare_simulation({ core: old_core(being, old_world) }, { identifier: 'house' }, client(world, dev, journal),
      bearer(dev, log), empty_database, archive);
    expect(log).toEqual(['stage', 'bear_egg']);
    expect(archive.staged[0].memory).toBe(own_inheritance);
    const life = prepared.ancestor.simulation_life;
    expect(life).toMatchObject({ origin: 'rollover', previous_being_id: being, simulation_hash: world.edition().simulation_hash });
    expect(prepared.ground.birth.genome).toEqual(genome_of(own_inheritance));
    await prepared.before_selection();
    expect(log.at(-1)).toBe('commit:' + being);
  });
});
