import { describe, expect, it } from 'vitest';
import { seeded_crypto } from './fixtures.js';
import { creature_core } from './units_fixture.js';
import { DEFAULT_LIMITS, sealed_estimate } from '../src/storage/scope.js';

const N = 128;
const ID = 'full';
const row = (n: number, f: (i: number) => number) => Array.from({ length: n }, (_, i) => f(i));
const grid = (rows: number, cols: number, s: number) => row(rows, (r) => row(cols, (c) => Math.sin(r * 31 + c * 7 + s) * 0.3));

// A creature with every list at its bound: the largest mind, senses and story it keeps.
function full_memory() {
  const field = row(N, (i) => Math.cos(i) * 0.5);
  const senses: Record<string, unknown> = {};
  const sense_weights: Record<string, unknown> = {};
  const sizes: Record<string, number> = { sight: 7, prey: 3, food: 3, hearing: 24, melody: 12 };
  for (const [name, count] of Object.entries(sizes)) {
    const expect = name !== 'sight';
    senses[name] = { at: 1000, hold: 2500, values: row(count, (i) => i / count), point: null, expect, fresh: false };
    sense_weights[name] = expect
      ? { in: grid(N, count, 1), out: grid(count, N, 2), next: grid(count, N, 3), arrival: row(N, (i) => i / N) }
      : { in: grid(N, count, 1), out: grid(count, N, 2) };
  }
  return {
    schema: 'quorvel.brindlow.memory.v6', identity: ID, created_at: '2025-01-01T00:00:00.000Z', stage: 'being',
    hatched_at: '2025-01-01T00:00:00.000Z', field, units: row(N, (i) => i), next_unit: N,
    neurons: row(N, (i) => ({ id: i, parents: [i < 12 ? 'memory_gene' : i - 12], hue: (i * 37) % 360, step: i * 100 })),
    geometry: { nodes: row(N, (i) => ({ x: Math.sin(i), y: Math.cos(i), vx: 0.01, vy: -0.01 })) },
    gains: row(N, () => 1.5), biases: row(N, (i) => i / 1000), activity: row(N, () => 0.07), unit_surprise: row(N, () => 0.01),
    salience: row(N, () => 0.02), stroke: row(N, () => 0.1), echo: row(N, () => 0.2), senses,
    sleep: { v: 1, debt: 0.3, mode: 'awake', episodes: row(32, (e) => ({ at: e * 1000, field: field.map((x) => x * e / 32), weight: 0.5 })) },
    voice: { cords: row(7, (k) => grid(7, 10, k)), sung: [] },
    input_weights: grid(N, 5, 4), attention_weights: grid(N, N, 5), coupling: grid(N, N, 6), consolidation_weights: grid(N, N, 7),
    output_weights: grid(5, N, 8), motor: grid(N, 3, 9), sense_weights,
    care_events: row(512, (e) => ({ at: new Date(1735689600000 + e * 60000).toISOString(), x: 0.1, y: 0.2, fx: 0.3, fy: 0.4, field })),
    lineage: row(366, (d) => ({ date: new Date(1735732800000 + d * 86400000).toISOString().slice(0, 10), class_name: 'brindlow_generation_' + (d + 1),
      parent: d ? 'brindlow_generation_' + d : 'memory_gene', traits: ['memory_gene', 'pulse_gene', 'form_gene', 'curiosity_gene'], units: N, field, care_count: d })),
    habits: [],
  };
}

describe('a creature at its bounds', () => {
  it('flushes within half of the scope\'s estimate, keeps at most 512 touches, and reads back whole', async () => {
    const c = await creature_core(undefined, seeded_crypto('caps'));
    c.door.make(ID);
    const memory = full_memory();
    c.door.call('adopt', JSON.stringify(memory));
    c.door.call('feel', JSON.stringify({ x: 0, y: 0, fx: 0, fy: 0, at: 2000 }));
    await c.flush();
    const parts = c.parts();
    let estimate = 0;
    for (const v of Object.values(parts)) estimate += sealed_estimate(v);
    if (process.env.QUORVEL_PRINT_SIZES) console.log(`estimate ${estimate} of ${DEFAULT_LIMITS.max_sealed_chars}, ${Object.keys(parts).length} records`);
    expect(estimate).toBeLessThanOrEqual(DEFAULT_LIMITS.max_sealed_chars / 2);
    expect(Object.keys(parts).length).toBeLessThan(DEFAULT_LIMITS.max_keys / 2);
    const dump = JSON.parse(c.door.call('dump'));
    expect(dump.care_events).toHaveLength(512);
    expect(dump.care_count).toBe(1);
    expect(dump.care_events[0].at).toBe(memory.care_events[1].at);
    expect(dump.coupling).toEqual(memory.coupling);
    const again = await c.reopen();
    expect(again.door.call('dump')).toBe(c.door.call('dump'));
  }, 120000);
});
