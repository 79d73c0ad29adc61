// Two people on one world: a grown creature's brood, an invitation, a claim,
// the egg's delivery and its receipt, on the real built engine.
import { beforeEach, describe, expect, it } from 'vitest';
import * as engine from '../engine.js';
import { development_ancestor, serve_files } from '../test-ground.js';
import { bear_simulation_egg, deliver_simulation_egg, receive_simulation_egg } from './birth.js';
import { prepare_simulation } from './bootstrap.js';
import { create_simulation } from './coordinator.js';
import { genome_hash, genome_of } from './genome.js';
import { create_nursery } from './nursery.js';
import { create_world, device, fake_worker, memory_slot, seed_of, signed, transport_of } from './world-fixture.js';

type Rec = Record<string, any>;
(globalThis as Record<string, unknown>).localStorage = null;
beforeEach(() => {
  serve_files();
  delete (globalThis as Record<string, unknown>).__brindlow;
});

const acts: Record<string, (...a: any[]) => Promise<unknown>> = {
  bear_egg: (...a) => bear_simulation_egg(a[0], a[1], a[2], a[3], a[4]),
  deliver_egg: (...a) => deliver_simulation_egg(a[0], a[1], a[2]),
  receive_egg: (...a) => receive_simulation_egg(a[0], a[1], a[2]),
};
const run = (act: string, ...args: unknown[]) => acts[act](...args);

function person(world: Rec, n: number, identity: string) {
  const dev = device(seed_of(n), 'device-' + n, 't_' + String(n).repeat(64).slice(0, 64));
  const ancestor = development_ancestor(dev.seed);
  const journal = memory_slot();
  const sim = create_simulation({
    seed: dev.seed, edition: world.edition(), spatial: dev.spatial, transport: transport_of(world, identity), journal,
    apply: fake_worker('x').apply, keys: dev.keys, sign: dev.sign, genome_digest: (i) => genome_hash(genome_of(i)),
  });
  return { dev, ancestor, sim, identity, journal };
}

describe('the nursery', () => {
  it('broods, invites, and delivers an egg another person claims and activates', async () => {
    let now = 1_750_000_000_000;
    const world = create_world({ now: () => now });
    world.control({ rules: { incubation: 'presence', care_hatch_ms: 1000, brood_earliest_active_ms: 1000, brood_latest_active_ms: 1000, eggs_per_brood: 2 } });
    const a = person(world, 21, 'identity-a');
    const b = person(world, 22, 'identity-b');

    // The parent: a founder borne here, grown by steps of presence.
    const prepared = await prepare_simulation({ core: null }, a.ancestor, a.sim, run, async () => ({}));
    const core = prepared.ground.core;
    const genome = prepared.ground.birth.genome;
    const being = core.being;
    await a.sim.project(being, 0);
    const dna = await genome_hash(genome);
    for (let s = 1; s <= 6; s++) {
      now += 480;
      const r = world.handle('post:brindlow/simulation', signed(world, a.dev, a.identity, 'step', being, { care_ms: 0, dna_sha512: dna }, s), a.identity);
      expect(r.ok).toBe(true);
    }
    const life = () => world.summary().lives.find((l: Rec) => l.being_id === being);
    expect(life()).toMatchObject({ stage: 'being' });
    const inheritance = JSON.stringify({ identity: being, stage: 'being', body: genome.expressed, genetics: { recessive: genome.recessive, pena_dna: null } });
    const laid: Rec[] = [];
    const nursery_a = create_nursery({
      simulation: a.sim, journal: memory_slot(), run, ancestor: { ...a.ancestor, simulation_life: life() },
      local: () => ({ core, life: life(), inheritance }), activation: async () => { throw new Error('not here'); }, laying: (brood) => { laid.push(brood); },
    });
    const after_brood = await nursery_a.tick();
    expect(after_brood.reason).toBe('birthing');
    expect(laid).toHaveLength(1);
    const eggs = after_brood.eggs.filter((e: Rec) => e.origin === 'offspring');
    expect(eggs).toHaveLength(2);
    expect((await nursery_a.on_screen()).map((e: Rec) => e.being_id).sort()).toEqual(eggs.map((e: Rec) => e.being_id).sort());
    const invitation = await nursery_a.invitation(eggs[0].being_id);

    // The other person claims it; the producer delivers; the claimant receives and activates.
    const activated: Rec[] = [];
    const nursery_b = create_nursery({
      simulation: b.sim, journal: memory_slot(), run, ancestor: b.ancestor, local: () => null,
      activation: async (received, birth) => { activated.push({ received, birth }); },
    });
    await expect(nursery_b.claim('quorvel:brindlow:egg:v1:nonsense')).rejects.toThrow('BRINDLOW_SIMULATION_INVITATION');
    const claimed = await nursery_b.claim(invitation);
    expect(claimed.reason).toBe('no_core');
    expect(nursery_b.waiting()).toBe(true);
    await nursery_a.tick();
    await nursery_b.tick();
    expect(activated).toHaveLength(1);
    const { received, birth } = activated[0];
    expect(received.being).toBe(eggs[0].being_id);
    expect(birth).toMatchObject({ simulation_hash: world.edition().simulation_hash, care_hatch_ms: 1000 });
    expect(await genome_hash(birth.genome)).toBe(birth.life.dna_sha512);
    expect((await engine.verify_being(received, { ...b.ancestor, simulation_life: birth.life })).current).toBe(true);
    expect(world.summary().lives.find((l: Rec) => l.being_id === eggs[0].being_id).delivery.status).toBe('received');
    expect(nursery_b.pending()).toBe(false);

    // The same person may not take a second egg of this brood; the refusal drops the claim.
    const second = await nursery_a.invitation(eggs[1].being_id);
    await expect(nursery_b.claim(second)).rejects.toThrow(/brindlow_simulation_recipient/);
    expect(nursery_b.pending()).toBe(false);
  });
});
