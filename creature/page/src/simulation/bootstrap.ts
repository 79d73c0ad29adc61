// Before the first wake: the world's own checks on the ground. A core the
// world knows wakes as its life; an empty ground draws a founder egg, bears
// it in a one-shot worker and proves the birth to the world.
import { canonical_json } from '/vendor/artifact.js';
import { database_of } from '../engine.js';
import { world_code } from './codes.js';
import type { Simulation } from './coordinator.js';
import type { ProtectedArchive } from './archive.js';
import { drawn_entropy, drawn_genome, genome_of, sha512_hex } from './genome.js';

type Rec = Record<string, any>;
type Run = (act: string, ...args: unknown[]) => Promise<any>;

const LIVING = new Set(['egg', 'being']);
const birth_record = (life: Rec, genome: unknown, rules: Rec) => ({
  simulation_hash: life.simulation_hash, born_at: life.issued_at, genome, care_hatch_ms: rules.care_hatch_ms,
});

export async function prepare_simulation(ground: Rec, ancestor: Rec, sim: Simulation, run: Run, open_database: (id: string) => Promise<Rec>,
  archive: ProtectedArchive | null = null) {
  const listing = await sim.catalog();
  const rules = listing.simulation?.rules ?? {};
  const me = await sim.identity();
  const core = (ground.core ?? null) as Rec | null;
  // A life of an earlier world is not this world's: it rolls over.
  const known = core ? listing.eggs.find((e: Rec) => e?.being_id === core.being && e.simulation_hash === sim.edition.simulation_hash) : null;
  const clear_birth = (being: string) => async () => {
    const j = sim.cached()!;
    if (j.birth?.born?.core?.being !== being) return;
    const archives = j.birth.archive && !j.archives.some((a: Rec) => a.being_id === j.birth.archive.being_id) ? [...j.archives, j.birth.archive] : j.archives;
    await sim.persist({ ...j, birth: null, archives });
  };

  // 1. A core the world knows.
  if (core && known) {
    if (!LIVING.has(known.stage)) throw new Error('BRINDLOW_SIMULATION_' + String(known.stage).toUpperCase());
    const inspected = await sim.inspect(core.being);
    const j = sim.cached()!;
    const state = await open_database(database_of(core as never));
    const birth = j.birth?.born?.core?.being === core.being && !state?.records?.length
      ? birth_record(inspected.life, j.birth.born.genome, rules) : undefined;
    return { ground: { ...ground, birth }, ancestor: { ...ancestor, simulation_life: inspected.life }, after_selection: clear_birth(core.being) };
  }

  // Archives the creature a birth replaces; the reference is committed just before the new core is selected.
  const protect = async (old: Rec, memory: unknown, database: Rec | null, provenance: Rec) => {
    if (!archive) throw new Error('BRINDLOW_SIMULATION_PREVIOUS_PROOF_REQUIRED');
    const reference = await archive.stage(memory, old, database, provenance);
    const own = old.lineage?.chain?.at?.(-1) ?? {};
    return { reference, being_id: old.being, database: database_of(old as never), archive_sha512: provenance.archive_sha512,
      simulation_hash: own.simulation_hash ?? null, pending: provenance.pending ?? null };
  };

  // 2. A birth in progress, or a founder drawn now.
  let j = sim.cached()!;
  let birth = j.birth;
  const rollover_egg = core ? listing.eggs.find((e: Rec) => e?.origin === 'rollover' && e.previous_being_id === core.being && e.owner_id === me) : null;
  if (!birth && rules.founder_base === 'drawn_at_birth' && !rollover_egg) {
    // An egg another home already proved is that home's birth, not this one's.
    let egg = listing.eggs.find((e: Rec) => e?.origin === 'founder' && !e.previous_being_id && e.stage === 'egg' && e.owner_id === me && !e.birth_sha512);
    if (!egg) {
      try {
        egg = (await sim.command('founder', null, {})).life;
      } catch (e) {
        if (world_code(e) === 'BRINDLOW_SIMULATION_FOUNDER') {
          throw new Error(core ? 'BRINDLOW_SIMULATION_PREVIOUS_PROOF_REQUIRED' : 'BRINDLOW_SIMULATION_CURRENT_DNA_REQUIRED');
        }
        throw e;
      }
    }
    if (!egg || egg.origin !== 'founder' || egg.previous_being_id || egg.stage !== 'egg') throw new Error('BRINDLOW_SIMULATION_RESERVATION');
    const genome = drawn_genome(drawn_entropy());
    const database = core ? await open_database(database_of(core as never)) : null;
    const digest = await sha512_hex(canonical_json({ core, database, genome }));
    // A creature the world does not know is never replaced without its archive.
    const kept = core ? await protect(core, { identity: core.being }, database, {
      archive_sha512: digest, founder_base: 'drawn_at_birth', proven: sim.cached()?.receipt?.life?.being_id === core.being,
      pending: sim.cached()?.pending ?? null,
    }) : null;
    const born = await run('bear_egg', ancestor, egg, genome, digest, null);
    birth = { born, reservation: egg, replaced: core?.being ?? null, archive: kept, prepared: false };
    j = { ...sim.cached()!, birth };
    await sim.persist(j);
  }
  // 3. A rollover from an earlier world carries the old creature, archived first.
  if (!birth) {
    const own = core?.lineage?.chain?.at?.(-1);
    if (!core || typeof own?.simulation_hash !== 'string') throw new Error('BRINDLOW_SIMULATION_CURRENT_DNA_REQUIRED');
    const proven = j.receipt?.life;
    if (proven?.being_id !== core.being) throw new Error('BRINDLOW_SIMULATION_PREVIOUS_PROOF_REQUIRED');
    let memory: unknown = null;
    try {
      const held = j.inheritance;
      if (held && genome_of(held) && (typeof held === 'string' ? JSON.parse(held) : held).identity === core.being) memory = held;
    } catch { /* not this being's */ }
    if (memory === null) {
      const state = await open_database(database_of(core as never));
      const woke = await run('wake', core, Date.now(), { ...ancestor, simulation_life: proven }, state, true);
      memory = woke?.memory;
    }
    const database = await open_database(database_of(core as never));
    const digest = await sha512_hex(canonical_json({ core, memory, database }));
    const kept = await protect(core, memory, database, { archive_sha512: digest, pending: j.pending ?? null });
    let egg = rollover_egg;
    if (!egg) egg = (await sim.command('founder', null, { previous_being_id: core.being })).life;
    if (!egg || egg.origin !== 'rollover' || egg.previous_being_id !== core.being || egg.stage !== 'egg') throw new Error('BRINDLOW_SIMULATION_RESERVATION');
    const born = await run('bear_egg', ancestor, egg, genome_of(memory), digest, null);
    birth = { born, reservation: egg, replaced: core.being, archive: kept, prepared: false };
    j = { ...sim.cached()!, birth };
    await sim.persist(j);
  }

  // 4. The birth proven to the world.
  if (birth.reservation?.simulation_hash !== sim.edition.simulation_hash) throw new Error('BRINDLOW_SIMULATION_EDITION');
  let life = birth.life;
  if (!birth.prepared) {
    const receipt = await sim.command('prepare', birth.reservation.being_id, birth.born.proof);
    if (receipt.life?.birth_sha512 !== birth.born.proof.birth_sha512) throw new Error('BRINDLOW_SIMULATION_BIRTH_PROOF');
    life = receipt.life;
    const { eggs: _e, ...kept } = receipt;
    birth = { ...birth, prepared: true, life };
    await sim.persist({ ...sim.cached()!, birth, receipt: kept, pending: null });
  }

  // 5. The new core wakes with its birth record.
  return {
    ground: { ...ground, core: birth.born.core, birth: birth_record(life, birth.born.genome, rules) },
    ancestor: { ...ancestor, simulation_life: life },
    before_selection: async () => {
      if (birth.archive?.reference) await archive!.commit(birth.archive.reference);
    },
    after_selection: clear_birth(birth.born.core.being),
  };
}
