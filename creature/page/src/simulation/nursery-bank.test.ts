// The nursery over its own bank as the page runs it: the conductor's workers,
// each a being service on the built engine, the bank's worker answering "load"
// with what it held when it opened, saves reaching the host, and a reload that
// opens the bank again from what the host keeps.
import { beforeEach, describe, expect, it } from 'vitest';
import { FakeHost } from '../fakes.js';
import { serve_files } from '../test-ground.js';
import { in_process_worker, test_timers } from '../test-mind.js';
import { create_workers } from '../workers.js';
import { bear_simulation_egg, deliver_simulation_egg, receive_simulation_egg } from './birth.js';
import { sha512_hex } from './genome.js';
import type { Local } from './nursery.js';
import { grown, person, RULES } from './nursery-fixture.js';
import { create_nursery } from './world.js';
import { create_world } from './world-fixture.js';

type Rec = Record<string, any>;
(globalThis as Record<string, unknown>).localStorage = null;
beforeEach(() => {
  serve_files();
  delete (globalThis as Record<string, unknown>).__brindlow;
});

const birth = { bear_egg: bear_simulation_egg, deliver_egg: deliver_simulation_egg, receive_egg: receive_simulation_egg } as never;

// One page of one person: its workers over that person's hosts, and its nursery.
function page(p: ReturnType<typeof person>, hosts: Map<string, FakeHost>, local: () => Local | null, activated: Rec[] = []) {
  const host = (id: string) => {
    if (!hosts.has(id)) hosts.set(id, new FakeHost());
    return hosts.get(id)!;
  };
  const workers = create_workers({
    make_worker: () => in_process_worker({ birth, console: { log() {} } }),
    timers: test_timers(),
    open_database: async (id) => host(id).state(),
    keep_database: (id, state) => host(id).put(state as never),
    sha512_hex,
  }, () => {});
  workers.set_ancestor(p.ancestor);
  const nursery = create_nursery({
    simulation: p.sim, house: workers.nursery, run: workers.run_isolated, ancestor: p.ancestor, local,
    activation: async (core: Rec, b: Rec) => { activated.push({ core, birth: b }); },
  });
  return { workers, nursery };
}

const screen = async (n: Rec) => (await n.on_screen()).map((e: Rec) => [e.being_id, e.landed]).sort();

describe('the nursery on its bank', () => {
  it('keeps the eggs it laid and the egg it claimed across ticks and a reload of both pages', async () => {
    const clock = { now: 1_770_000_000_000 };
    const world = create_world({ now: () => clock.now });
    // One brood is due by the grown life's active time, a second is not.
    world.control({ rules: { ...RULES, brood_earliest_active_ms: 1500, brood_latest_active_ms: 1500 } });
    const a = person(world, 41, 'identity-a');
    const b = person(world, 42, 'identity-b');
    const { core, life, inheritance } = await grown(world, a, clock);
    const parent = () => ({ core, life: life(), inheritance });
    const hosts_a = new Map<string, FakeHost>();
    const hosts_b = new Map<string, FakeHost>();

    let pa = page(a, hosts_a, parent);
    const laid = (await pa.nursery.tick()).eggs.filter((e: Rec) => e.origin === 'offspring').map((e: Rec) => e.being_id).sort();
    expect(laid).toHaveLength(2);
    expect(await screen(pa.nursery)).toEqual([[laid[0], false], [laid[1], false]]);
    await pa.nursery.land([laid[0]]);
    const invitation = await pa.nursery.invitation(laid[0]);
    await pa.nursery.tick();
    expect(await screen(pa.nursery)).toEqual([[laid[0], true], [laid[1], false]]);

    // The claim is kept by the tick that follows it.
    const activated: Rec[] = [];
    let pb = page(b, hosts_b, () => null, activated);
    await pb.nursery.claim(invitation);
    await pb.nursery.tick();
    expect(pb.nursery.waiting()).toBe(true);

    // Both pages open again: fresh workers read each bank from its host.
    pa.workers.end_all();
    pb.workers.end_all();
    pa = page(a, hosts_a, parent);
    pb = page(b, hosts_b, () => null, activated);
    expect(await screen(pa.nursery)).toEqual([[laid[0], true], [laid[1], false]]);
    expect(await pa.nursery.invitation(laid[0])).toBe(invitation);
    await pb.nursery.tick();
    expect(pb.nursery.waiting()).toBe(true);

    // The egg's secret and core survived: it is delivered, received and activated.
    await pa.nursery.tick();
    await pb.nursery.tick();
    expect(activated.map((x) => x.core.being)).toEqual([laid[0]]);
    expect(world.summary().lives.find((l: Rec) => l.being_id === laid[0]).delivery.status).toBe('received');
    expect(pb.nursery.pending()).toBe(false);
    expect(await screen(pa.nursery)).toEqual([[laid[1], false]]);
  });
});
