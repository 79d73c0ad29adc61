import { execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { code_of, seeded_crypto } from './fixtures.js';
import { creature_core } from './units_fixture.js';

const PYTHON = process.env.QUORVEL_SYSTEM_PYTHON ?? '/usr/bin/python3';
const MODEL = fileURLToPath(new URL('./python/creature_model.py', import.meta.url));
const model = (q: unknown) => JSON.parse(execFileSync(PYTHON, [MODEL], { input: JSON.stringify(q) }).toString());
const BYTES = Array.from({ length: 632 }, (_, i) => i % 256);
const NOW = Date.UTC(2026, 2, 1, 9, 30);
const ID = 'brindle-ção-1';

const PENA = {
  dna: 'pena-dna', token_id: 't1', wild: 1,
  traits: {
    colors: [{ offset: 0, hue: 10, saturation: 0.5, lightness: 0.4 }, { offset: 0.5, hue: 200, saturation: 0.9, lightness: 0.6 },
      { offset: 1, hue: 330, saturation: 0.2, lightness: 0.8 }],
    curve: 'wave', gaps: 3.7, width_base: 80, spine_bend: -30, animation_speed: 2, density: 130, roughness: 0.3, metalness: 0.9,
  },
};
const BIRTH = {
  genome: { schema: 'g1', dna: 'abc', expressed: { saturation: 70, thickness: 1.1, bend: 0.9, speed: 1, shine: 1, density: 1, grain: 1, gaps: 2, curve: 'loop',
    tones: [[1, 2], [3, 4], [5, 6], [7, 8], [9, 10], [11, 12], [13, 14]] }, pena_dna: { dna: 'pd' } },
  simulation_hash: 'h'.repeat(16), care_hatch_ms: 60000,
};

function close(a: unknown, b: unknown, path = ''): void {
  if (typeof a === 'number' && typeof b === 'number') {
    expect(Math.abs(a - b), path).toBeLessThanOrEqual(1e-12 * Math.max(1, Math.abs(b)));
    return;
  }
  if (Array.isArray(b)) {
    expect(Array.isArray(a), path).toBe(true);
    expect((a as unknown[]).length, path).toBe(b.length);
    b.forEach((x, i) => close((a as unknown[])[i], x, path + '/' + i));
    return;
  }
  if (b && typeof b === 'object') {
    for (const k of Object.keys(b)) close((a as Record<string, unknown>)[k], (b as Record<string, unknown>)[k], path + '/' + k);
    return;
  }
  expect(a, path).toEqual(b);
}

async function born(seed: Record<string, unknown>, crypto = seeded_crypto('birth')) {
  const c = await creature_core(undefined, crypto);
  c.door.make(ID);
  c.door.call('conceive', JSON.stringify({ identity: ID, now: NOW, bytes: BYTES, pena: null, birth: null, ...seed }));
  return c;
}

describe('conceive', () => {
  it('gives the same creature for the same bytes and matches the model, with and without a feather and as a world birth', async () => {
    const seeds = [{}, { pena: PENA }, { birth: BIRTH }];
    const expected = model({ conceive: seeds.map((s) => ({ identity: ID, now: NOW, bytes: BYTES, pena: null, birth: null, ...s })) }).conceive;
    for (let i = 0; i < seeds.length; i++) {
      const one = await born(seeds[i], seeded_crypto('a'));
      const two = await born(seeds[i], seeded_crypto('b'));
      const dump = one.door.call('dump');
      expect(two.door.call('dump')).toBe(dump);
      const memory = JSON.parse(dump);
      close(memory, expected[i]);
      expect(memory.schema).toBe('quorvel.brindlow.memory.v6');
      expect(memory.sense_weights).toEqual({});
      expect([memory.care_events, memory.lineage, memory.habits]).toEqual([[], [], []]);
      expect(Object.keys(memory)[0]).toBe('motor_base');
    }
    const world = JSON.parse((await born({ birth: BIRTH })).door.call('dump'));
    expect([world.stage, world.hatched_at, world.colored, world.simulation.server_at]).toEqual(['egg', null, 0, NOW]);
  });

  it('draws its chance from the core when no bytes are given', async () => {
    const a = await born({ bytes: null }, seeded_crypto('one'));
    const b = await born({ bytes: null }, seeded_crypto('two'));
    const c = await born({ bytes: null }, seeded_crypto('one'));
    expect(a.door.call('dump')).not.toBe(b.door.call('dump'));
    expect(a.door.call('dump')).toBe(c.door.call('dump'));
  });

  it('refuses a seed it cannot read and writes nothing', async () => {
    const c = await creature_core();
    c.door.make(ID);
    await c.flush();
    const before = c.parts();
    const cases: unknown[] = [
      'not json', '[1]', 'null', JSON.stringify({ identity: 'other', now: NOW, bytes: null }),
      JSON.stringify({ identity: ID, now: 'soon', bytes: null }), JSON.stringify({ identity: ID, bytes: null }),
      JSON.stringify({ identity: ID, now: NOW, bytes: BYTES.slice(1) }), JSON.stringify({ identity: ID, now: NOW, bytes: [...BYTES.slice(1), 256] }),
      JSON.stringify({ identity: ID, now: NOW, bytes: [...BYTES.slice(1), 1.5] }), JSON.stringify({ identity: ID, now: 1e300, bytes: null }),
    ];
    for (const seed of cases) {
      let got = 'accepted';
      try { c.door.call('conceive', seed as string); } catch (e) { got = code_of(e); }
      expect(got, String(seed)).toBe('BRINDLOW_BIRTH_INPUT');
    }
    expect(c.parts()).toEqual(before);
  });
});

describe('world confirmations', () => {
  it('replays, readies, pauses, hatches and refuses, the record unchanged after each refusal', async () => {
    const c = await born({ birth: BIRTH });
    const sim = () => JSON.parse(c.door.call('dump')).simulation;
    const conf = (o: Record<string, unknown>) => JSON.stringify({ being_id: ID, simulation_hash: BIRTH.simulation_hash, sequence: 1, stage: 'egg',
      care_ms: 10, active_ms: 10, server_at: NOW + 10, ...o });
    const steps: Array<[string, 'confirm' | 'applied', string, string]> = [
      ['replay of the applied sequence', 'confirm', conf({ sequence: 0, care_ms: 0, active_ms: 0, server_at: NOW }), 'applied'],
      ['two ahead', 'confirm', conf({ sequence: 2 }), 'BRINDLOW_SIMULATION_CONFIRMATION'],
      ['another being', 'confirm', conf({ being_id: 'x' }), 'BRINDLOW_SIMULATION_CONFIRMATION'],
      ['another hash', 'confirm', conf({ simulation_hash: 'x' }), 'BRINDLOW_SIMULATION_CONFIRMATION'],
      ['an unknown stage', 'confirm', conf({ stage: 'ghost' }), 'BRINDLOW_SIMULATION_CONFIRMATION'],
      ['care above the hatching bound in the egg', 'confirm', conf({ care_ms: 60001 }), 'BRINDLOW_SIMULATION_CONFIRMATION'],
      ['a fractional care', 'confirm', conf({ care_ms: 1.5 }), 'BRINDLOW_SIMULATION_CONFIRMATION'],
      ['a server instant going back', 'confirm', conf({ server_at: NOW - 1 }), 'BRINDLOW_SIMULATION_CONFIRMATION'],
      ['rotten', 'confirm', conf({ stage: 'rotten' }), 'BRINDLOW_SIMULATION_PAUSED'],
      ['archived', 'confirm', conf({ stage: 'archived' }), 'BRINDLOW_SIMULATION_PAUSED'],
      ['applied before any permit', 'applied', JSON.stringify({ sequence: 0 }), 'BRINDLOW_SIMULATION_CONFIRMATION:0:0:false'],
      ['the next instant', 'confirm', conf({}), 'ready'],
      ['applied for another sequence', 'applied', JSON.stringify({ sequence: 2 }), 'BRINDLOW_SIMULATION_CONFIRMATION:2:1:true'],
      ['applied', 'applied', JSON.stringify({ sequence: 1 }), 'done'],
      ['care going back', 'confirm', conf({ sequence: 2, care_ms: 5 }), 'BRINDLOW_SIMULATION_CONFIRMATION'],
      ['hatching', 'confirm', conf({ sequence: 2, stage: 'being', care_ms: 60000, hatched_at: NOW + 20, server_at: NOW + 30 }), 'ready'],
      ['applied after hatching', 'applied', JSON.stringify({ sequence: 2 }), 'done'],
      ['an egg again', 'confirm', conf({ sequence: 3, stage: 'egg', care_ms: 60000, server_at: NOW + 40 }), 'BRINDLOW_SIMULATION_CONFIRMATION'],
      ['care past the bound once out of the egg', 'confirm', conf({ sequence: 3, stage: 'being', care_ms: 70000, server_at: NOW + 40 }), 'ready'],
    ];
    for (const [what, op, arg, want] of steps) {
      const before = c.door.call('dump');
      let got: string;
      try {
        const r = c.door.call(op === 'confirm' ? 'simulation_confirm' : 'simulation_applied', arg);
        got = r === undefined || r === null ? 'done' : r;
      } catch (e) { got = code_of(e); }
      expect(got, what).toBe(want);
      if (got.startsWith('BRINDLOW_') || got === 'applied') expect(c.door.call('dump'), what).toBe(before);
    }
    const memory = JSON.parse(c.door.call('dump'));
    expect([memory.stage, memory.hatched_at, memory.unprocessed, memory.tried_at]).toEqual(['being', new Date(NOW + 20).toISOString(), 0, 0]);
    expect(sim()).toMatchObject({ sequence: 3, applied_sequence: 2, permit: true, care_ms: 70000 });
  });

  it('hatches at the server instant when the confirmation has no hatching instant', async () => {
    const c = await born({ birth: BIRTH });
    c.door.call('simulation_confirm', JSON.stringify({ being_id: ID, simulation_hash: BIRTH.simulation_hash, sequence: 1, stage: 'being',
      care_ms: 60000, active_ms: 1, server_at: NOW + 99 }));
    expect(JSON.parse(c.door.call('dump')).hatched_at).toBe(new Date(NOW + 99).toISOString());
  });
});

describe('nerves and cords', () => {
  it('wire from the identity as the model does, on every machine', async () => {
    const c = await born({});
    const needs = [{ identity: ID, name: 'prey', units: 12, count: 3, expect: true }, { identity: 'b1', name: 'food', units: 4, count: 3, expect: true },
      { identity: ID, name: 'calm', units: 3, count: 2, expect: false }];
    const cords = [{ identity: ID, number: 0 }, { identity: 'b1', number: 5 }];
    const want = model({ nerve: needs, cord: cords });
    needs.forEach((n, i) => close(JSON.parse(c.door.call('nerve', JSON.stringify(n))), want.nerve[i]));
    cords.forEach((n, i) => close(JSON.parse(c.door.call('cord', JSON.stringify(n))), want.cord[i]));
    const vectors = model({ fnv: ['', 'a', 'foobar', 'b1:prey'], mulberry: [[0x4a8be9c6, 3]] });
    expect(vectors.fnv).toEqual([0x811c9dc5, 0xe40c292c, 0xbf9cf968, 0x4a8be9c6]);
    expect(vectors.mulberry[0]).toEqual([0.5910550090484321, 0.8437960294540972, 0.39483040873892605]);
    const prey = JSON.parse(c.door.call('nerve', JSON.stringify({ identity: 'b1', name: 'prey', units: 1, count: 3, expect: true })));
    expect(prey.in[0]).toEqual([0.5910550090484321, 0.8437960294540972, 0.39483040873892605].map((u) => (u * 2 - 1) * 2));
  });
});
