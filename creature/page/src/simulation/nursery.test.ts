// Two people on one world: a grown creature's brood, an invitation, a claim,
// the egg's delivery and its receipt, on the real built engine.
import { beforeEach, describe, expect, it } from 'vitest';
import * as engine from '../engine.js';
import { serve_files } from '../test-ground.js';
import { genome_hash } from './genome.js';
import { create_nursery } from './nursery.js';
import { grown, person, RULES, run } from './nursery-fixture.js';
import { create_world, memory_slot } from './world-fixture.js';

type Rec = Record<string, any>;
(globalThis as Record<string, unknown>).localStorage = null;
beforeEach(() => {
  serve_files();
  delete (globalThis as Record<string, unknown>).__brindlow;
});

const receiver = (b: ReturnType<typeof person>, journal: Rec, activated: Rec[]) => create_nursery({
  simulation: b.sim, journal, run, ancestor: b.ancestor, local: () => null,
  activation: async (received, birth) => { activated.push({ received, birth }); },
});

describe('the nursery', () => {
  it('broods, invites, and delivers an egg another person claims and activates', async () => {
    const clock = { now: 1_750_000_000_000 };
    const world = create_world({ now: () => clock.now });
    world.control({ rules: RULES });
    const a = person(world, 21, 'identity-a');
    const b = person(world, 22, 'identity-b');
    const { core, life, inheritance } = await grown(world, a, clock);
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
    const nursery_b = receiver(b, memory_slot(), activated);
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

  it('bears its eggs again on their rollover eggs: the same secret, a claim made before the rollover delivered after it', async () => {
    const clock = { now: 1_760_000_000_000 };
    const world = create_world({ now: () => clock.now });
    world.control({ rules: RULES });
    const a = person(world, 31, 'identity-a');
    const b = person(world, 32, 'identity-b');
    const { core, life, inheritance } = await grown(world, a, clock);
    const journal_a = memory_slot();
    const journal_b = memory_slot();
    let parent: Rec | null = { core, life: life(), inheritance };
    const nursery_of = (p: ReturnType<typeof person>) => create_nursery({
      simulation: p.sim, journal: journal_a, run, ancestor: { ...p.ancestor, simulation_life: life() }, local: () => parent,
      activation: async () => { throw new Error('not here'); },
    });
    const eggs = (await nursery_of(a).tick()).eggs.filter((e: Rec) => e.origin === 'offspring');
    const [claimed, open] = eggs.map((e: Rec) => e.being_id);
    const invitation = await nursery_of(a).invitation(claimed);
    const kept_open = await nursery_of(a).invitation(open);
    // B's claim reaches the world; the delivery has not happened when the world rolls over.
    await receiver(b, journal_b, []).claim(invitation);
    // C's claim never reaches it: C keeps the claim until the rollover shows it has no egg.
    const c = person(world, 33, 'identity-c');
    const journal_c = memory_slot();
    world.control({ fault: { operation: 'claim', drop: true } });
    await expect(receiver(c, journal_c, []).claim(kept_open)).rejects.toThrow('pipe_broken');
    expect((await journal_c.load()).incoming.being_id).toBe(open);

    world.control({ rollover: 'next' });
    const W2 = world.edition().simulation_hash;
    parent = null;
    const a2 = person(world, 31, 'identity-a');
    const b2 = person(world, 32, 'identity-b');
    const nursery_a = nursery_of(a2);
    await nursery_a.tick();
    const next_of = (id: string) => world.summary().lives.find((l: Rec) => l.previous_being_id === id && l.simulation_hash === W2);
    const [claimed2, open2] = [next_of(claimed), next_of(open)];
    expect(claimed2).toMatchObject({ origin: 'rollover', owner_id: 'identity-b', stage: 'egg', brood_id: eggs[0].brood_id });
    expect(open2).toMatchObject({ origin: 'rollover', owner_id: null, producer_public: a2.dev.keys.dsa_public_key });
    expect(claimed2.birth_sha512).toMatch(/^[0-9a-f]{128}$/);
    // The unowned egg is invited again with its old secret; only the new world's egg is on screen.
    expect(await nursery_a.invitation(open2.being_id)).toBe(kept_open.replace(world.summary().worlds[0], W2).replace(open, open2.being_id));
    expect((await nursery_a.on_screen()).map((e: Rec) => e.being_id)).toEqual([open2.being_id]);
    await expect(nursery_a.invitation(open)).rejects.toThrow('BRINDLOW_SIMULATION_INVITATION');

    const nursery_c = receiver(person(world, 33, 'identity-c'), journal_c, []);
    await expect(nursery_c.tick()).rejects.toThrow('BRINDLOW_SIMULATION_EDITION');
    expect((await journal_c.load()).incoming).toBe(null);

    // B's claim moves to the rollover egg, the producer delivers it, B activates it.
    const activated: Rec[] = [];
    const nursery_b = receiver(b2, journal_b, activated);
    await nursery_b.tick();
    expect(nursery_b.waiting()).toBe(true);
    await nursery_a.tick();
    await nursery_b.tick();
    expect(activated).toHaveLength(1);
    expect(activated[0].received.being).toBe(claimed2.being_id);
    expect(activated[0].birth).toMatchObject({ simulation_hash: W2 });
    expect((await engine.verify_being(activated[0].received, { ...b2.ancestor, simulation_life: activated[0].birth.life })).current).toBe(true);
    expect(nursery_b.pending()).toBe(false);
    // Borne once: a further tick changes nothing in the world.
    const before = world.summary().counts.prepare.accepted;
    await nursery_a.tick();
    expect(world.summary().counts.prepare.accepted).toBe(before);
  });
});
