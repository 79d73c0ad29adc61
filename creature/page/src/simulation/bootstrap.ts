// Before the first wake: the world's own checks on the ground. A core the
// world knows wakes as its life; an empty ground draws a founder egg, bears
// it in a one-shot worker and proves the birth to the world.
import { canonical_json } from '/vendor/artifact.js';
import { database_of } from '../engine.js';
import { world_code } from './codes.js';
import type { Simulation } from './coordinator.js';
import { drawn_entropy, drawn_genome, sha512_hex } from './genome.js';

type Rec = Record<string, any>;
type Run = (act: string, ...args: unknown[]) => Promise<any>;

const LIVING = new Set(['egg', 'being']);
const birth_record = (life: Rec, genome: unknown, rules: Rec) => ({
  simulation_hash: life.simulation_hash, born_at: life.issued_at, genome, care_hatch_ms: rules.care_hatch_ms,
});

export async function prepare_simulation(ground: Rec, ancestor: Rec, sim: Simulation, run: Run, open_database: (id: string) => Promise<Rec>) {
  const listing = await sim.catalog();
  const rules = listing.simulation?.rules ?? {};
  const me = await sim.identity();
  const core = (ground.core ?? null) as Rec | null;
  const known = core ? listing.eggs.find((e: Rec) => e?.being_id === core.being) : null;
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

  // 2. A birth in progress, or a founder drawn now.
  let j = sim.cached()!;
  let birth = j.birth;
  if (!birth && rules.founder_base === 'drawn_at_birth') {
    // A creature the world does not know is never replaced without its archive.
    if (core) throw new Error('BRINDLOW_SIMULATION_PREVIOUS_PROOF_REQUIRED');
    // An egg another home already proved is that home's birth, not this one's.
    let egg = listing.eggs.find((e: Rec) => e?.origin === 'founder' && !e.previous_being_id && e.stage === 'egg' && e.owner_id === me && !e.birth_sha512);
    if (!egg) {
      try {
        egg = (await sim.command('founder', null, {})).life;
      } catch (e) {
        if (world_code(e) === 'BRINDLOW_SIMULATION_FOUNDER') throw new Error('BRINDLOW_SIMULATION_CURRENT_DNA_REQUIRED');
        throw e;
      }
    }
    if (!egg || egg.origin !== 'founder' || egg.previous_being_id || egg.stage !== 'egg') throw new Error('BRINDLOW_SIMULATION_RESERVATION');
    const genome = drawn_genome(drawn_entropy());
    const digest = await sha512_hex(canonical_json({ core: null, database: null, genome }));
    const born = await run('bear_egg', ancestor, egg, genome, digest, null);
    birth = { born, reservation: egg, replaced: null, archive: null, prepared: false };
    j = { ...sim.cached()!, birth };
    await sim.persist(j);
  }
  // 3. A rollover from an earlier world needs the old creature's archive.
  if (!birth) throw new Error(core ? 'BRINDLOW_SIMULATION_PREVIOUS_PROOF_REQUIRED' : 'BRINDLOW_SIMULATION_CURRENT_DNA_REQUIRED');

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
    before_selection: async () => undefined,
    after_selection: clear_birth(birth.born.core.being),
  };
}
