// Test support for the nursery: two people on the world double in-process, the
// birth acts run in place, and a founder grown until it may brood.
import { expect } from 'vitest';
import { development_ancestor } from '../test-ground.js';
import { bear_simulation_egg, deliver_simulation_egg, receive_simulation_egg } from './birth.js';
import { prepare_simulation } from './bootstrap.js';
import { create_simulation } from './coordinator.js';
import { genome_hash, genome_of } from './genome.js';
import { device, fake_worker, memory_slot, seed_of, signed, transport_of } from './world-fixture.js';

type Rec = Record<string, any>;

export const acts: Record<string, (...a: any[]) => Promise<unknown>> = {
  bear_egg: (...a) => bear_simulation_egg(a[0], a[1], a[2], a[3], a[4]),
  deliver_egg: (...a) => deliver_simulation_egg(a[0], a[1], a[2]),
  receive_egg: (...a) => receive_simulation_egg(a[0], a[1], a[2]),
};
export const run = (act: string, ...args: unknown[]) => acts[act](...args);

export function person(world: Rec, n: number, identity: string, journal = memory_slot()) {
  const dev = device(seed_of(n), 'device-' + n, 't_' + String(n).repeat(64).slice(0, 64));
  const ancestor = development_ancestor(dev.seed);
  const sim = create_simulation({
    seed: dev.seed, edition: world.edition(), spatial: dev.spatial, transport: transport_of(world, identity), journal,
    apply: fake_worker('x').apply, keys: dev.keys, sign: dev.sign, genome_digest: (i) => genome_hash(genome_of(i)),
  });
  return { dev, ancestor, sim, identity, journal };
}

export const RULES = { incubation: 'presence', care_hatch_ms: 1000, brood_earliest_active_ms: 1000, brood_latest_active_ms: 1000, eggs_per_brood: 2 };

// A founder borne here and grown by steps of presence until it may brood.
export async function grown(world: Rec, a: ReturnType<typeof person>, clock: { now: number }) {
  const prepared: Rec = await prepare_simulation({ core: null }, a.ancestor, a.sim, run, async () => ({}));
  const core = prepared.ground.core;
  const genome = prepared.ground.birth.genome;
  const being = core.being;
  await a.sim.project(being, 0);
  const dna = await genome_hash(genome);
  for (let s = 1; s <= 6; s++) {
    clock.now += 480;
    const r = world.handle('post:brindlow/simulation', signed(world, a.dev, a.identity, 'step', being, { care_ms: 0, dna_sha512: dna }, s), a.identity);
    expect(r.ok).toBe(true);
  }
  const life = () => world.summary().lives.find((l: Rec) => l.being_id === being);
  expect(life()).toMatchObject({ stage: 'being' });
  const inheritance = JSON.stringify({ identity: being, stage: 'being', body: genome.expressed, genetics: { recessive: genome.recessive, pena_dna: null } });
  return { core, life, inheritance };
}
