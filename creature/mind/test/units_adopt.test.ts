import { describe, expect, it } from 'vitest';
import { code_of, seeded_crypto } from './fixtures.js';
import { creature_core } from './units_fixture.js';

const ID = 'adopted';
const grid = (rows: number, cols: number, f: (r: number, c: number) => number) =>
  Array.from({ length: rows }, (_, r) => Array.from({ length: cols }, (_, c) => f(r, c)));
const DEFAULT_BODY = { saturation: 98, thickness: 1, bend: 1, speed: 1, shine: 0, density: 1, grain: 1, gaps: 0, curve: 'classic',
  tones: [[34, 214], [190, 38], [274, 226], [151, 321], [352, 178], [52, 12], [42, 333]], pena: null };
const WHOLE_BODY = { ...DEFAULT_BODY, saturation: 70, curve: 'loop', gaps: 2, tones: DEFAULT_BODY.tones.map(([a, b]) => [a + 1, b + 1]) };

async function adopted(memory: Record<string, unknown>) {
  const c = await creature_core(undefined, seeded_crypto('adopt'));
  c.door.make(ID);
  c.door.call('adopt', JSON.stringify(memory));
  return JSON.parse(c.door.call('dump'));
}

const input12 = grid(12, 5, (r, c) => (r + 1) * 0.01 + c * 0.1);
const base = (schema: string, n = 12) => ({
  schema, identity: ID, created_at: '2024-01-01T00:00:00.000Z', field: Array(n).fill(0.01),
  input_weights: grid(n, 5, (r, c) => (r + 1) * 0.01 + c * 0.1), attention_weights: grid(n, n, () => 0.02),
  coupling: grid(n, n, (r, c) => (r === c ? 0.2 : 0.01)), consolidation_weights: grid(n, n, () => 0.03), output_weights: grid(5, n, () => 0.04),
});

describe('adopt', () => {
  it('repairs the memories of every earlier schema as it says', async () => {
    // v1: the clock era, Pascal-case lineage, a body with 8 gaps, no coupling, broken voice and tree
    const v1 = await adopted({
      ...base('quorvel.brindlow.memory.v1'), coupling: 'lost', stage: 'hatchling', body: { ...WHOLE_BODY, gaps: 8 },
      lineage: [{ date: '2024-01-02', class_name: 'BrindlowGeneration1', parent: 'MemoryGene' },
        { date: '2024-01-03', class_name: 'BrindlowGeneration2', parent: 'BrindlowGeneration1', traits: ['PulseGene', 'Form2Gene'] }],
      voice: { cords: [[[1, 2]]], sung: [] }, neurons: [{ id: 0, parents: ['memory_gene'], hue: 5 }], units: Array.from({ length: 12 }, (_, i) => i),
    });
    const rewired = input12.map(([a, b, c]) => [a, b, c, (a + b - c) * 0.28, (a - b + c) * 0.28]);
    const table1: Array<[string, unknown]> = [
      ['schema', 'quorvel.brindlow.memory.v6'], ['input_weights', rewired], ['body', DEFAULT_BODY], ['stage', 'being'],
      ['hatched_at', '2024-01-01T00:00:00.000Z'], ['colored', 1], ['voice', { cords: [], sung: [] }], ['last_contact', { x: 0, y: 0, at: 0 }],
      ['gains', Array(12).fill(1)], ['activity', Array(12).fill(0.0625)], ['salience', Array(12).fill(0)], ['pace', 0.0625],
      ['next_unit', 12], ['next_habit', 1], ['steps', 0], ['habit', null], ['last_lineage_date', ''], ['care_events', []], ['habits', []],
      ['lineage', [
        { date: '2024-01-02', class_name: 'brindlow_generation_1', parent: 'memory_gene', traits: ['memory_gene', 'pulse_gene', 'form_gene', 'curiosity_gene'] },
        { date: '2024-01-03', class_name: 'brindlow_generation_2', parent: 'brindlow_generation_1', traits: ['pulse_gene', 'form_2_gene'] }]],
    ];
    for (const [k, want] of table1) expect(v1[k], 'v1 ' + k).toEqual(want);
    expect(v1.coupling).toHaveLength(12);
    expect(v1.coupling.flat().every((x: number) => Math.abs(x) <= 0.17)).toBe(true);
    expect(v1.neurons.map((d: { id: number; parents: string[] }) => [d.id, d.parents[0]])).toEqual(Array.from({ length: 12 }, (_, i) => [i, ['memory_gene', 'pulse_gene', 'form_gene', 'curiosity_gene'][i % 4]]));
    // founders' hues from the default body's tones: part i mod 7, up for i < 7
    expect(v1.neurons.map((d: { hue: number }) => d.hue)).toEqual(Array.from({ length: 12 }, (_, i) => DEFAULT_BODY.tones[i % 7][i < 7 ? 0 : 1]));

    // v2: fourteen neurons, input rows of the wrong count, senses of every kind
    const m2 = {
      ...base('quorvel.brindlow.memory.v2', 14), input_weights: grid(12, 5, () => 0.1), body: WHOLE_BODY,
      senses: {
        sight: { at: 1, hold: 2500, values: [1, 2, 3], book: { 4: { 5: { weight: 1, note: [1, 2] } } }, key: 4, last_heard: 5 },
        prey: { at: 1, hold: 2500, values: [1, 0, 0], expect: true, book: { '-3': { 2: { weight: 1, note: [1, 2, 3] } } } },
        listed: { at: 1, hold: 2500, values: [1, 0, 0], book: [{ weight: 1, note: [1, 2, 3] }], key: 1 },
        gone: { at: 1, hold: 0, values: [1] },
      },
      sense_weights: { sight: { in: [[1]], out: [[1]], heard: 2 }, gone: { in: [[1]] }, ghost: { in: [] } },
    };
    const v2 = await adopted(m2);
    expect(v2.field).toHaveLength(14);
    expect(v2.input_weights).toHaveLength(14);
    expect(v2.input_weights.every((r: number[]) => Math.abs(r[3] - (r[0] + r[1] - r[2]) * 0.28) < 1e-15)).toBe(true);
    expect(v2.body).toEqual(WHOLE_BODY);
    expect(Object.keys(v2.senses).sort()).toEqual(['listed', 'prey', 'sight']);
    expect(v2.senses.sight).toEqual({ at: 1, hold: 2500, values: [1, 2, 3] });
    expect(v2.senses.prey.book).toEqual({ '-3': { 2: { weight: 1, note: [1, 2, 3] } } });
    expect(v2.senses.listed).toEqual({ at: 1, hold: 2500, values: [1, 0, 0] });
    expect(Object.keys(v2.sense_weights)).toEqual(['listed', 'prey', 'sight']);
    expect(v2.sense_weights.sight).toEqual({ heard: 2, in: grid(14, 3, () => 0), out: grid(3, 14, () => 0) });
    const c = await creature_core();
    c.door.make('x');
    const wired = JSON.parse(c.door.call('nerve', JSON.stringify({ identity: ID, name: 'prey', units: 14, count: 3, expect: true })));
    expect(v2.sense_weights.prey).toEqual(wired);
    expect(v2.neurons.map((d: { hue: number }) => d.hue)).toEqual(Array.from({ length: 14 }, (_, i) => WHOLE_BODY.tones[i % 7][i < 7 ? 0 : 1]));

    // v3: rewires columns 3 and 4; places of the wrong length are drawn again
    const v3 = await adopted({ ...base('quorvel.brindlow.memory.v3'), geometry: { nodes: [{ x: 1, y: 1 }] }, stage: 'egg', hatched_at: 'x',
      neurons: [{ id: 0, parents: ['memory_gene'], hue: 77 }, ...Array.from({ length: 11 }, (_, i) => ({ id: i + 1, parents: [i] }))],
      units: Array.from({ length: 12 }, (_, i) => i), next_unit: 40 });
    expect(v3.input_weights).toEqual(rewired);
    expect(v3.geometry.nodes).toHaveLength(12);
    expect(v3.geometry.nodes.every((d: Record<string, number>) => Math.abs(d.x) <= 0.1 && Math.abs(d.y) <= 0.1 && d.vx === 0 && d.vy === 0)).toBe(true);
    expect([v3.stage, v3.hatched_at, v3.colored, v3.next_unit]).toEqual(['egg', null, 0, 40]);
    // a neuron without a hue takes its first parent's
    expect(v3.neurons.map((d: { hue: number }) => d.hue)).toEqual(Array(12).fill(77));

    // v4: no rewiring; bad places become 0; a habit without its ends is dropped
    const v4 = await adopted({ ...base('quorvel.brindlow.memory.v4'), geometry: { nodes: Array.from({ length: 12 }, (_, i) => ({ x: i, y: null, vx: 'fast' })) },
      habit: { name: 'h', begin: [] }, units: [3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 20], next_unit: 5, next_habit: 0, voice: { cords: [grid(7, 10, () => 0.5)], sung: [1] } });
    expect(v4.input_weights).toEqual(input12);
    expect(v4.geometry.nodes[3]).toEqual({ x: 3, y: 0, vx: 0, vy: 0 });
    expect([v4.habit, v4.next_unit, v4.next_habit]).toEqual([null, 21, 1]);
    expect(v4.voice).toEqual({ cords: [grid(7, 10, () => 0.5)], sung: [1] });
  });

  it('keeps every learned weight of a current memory', async () => {
    const c = await creature_core(undefined, seeded_crypto('v6'));
    c.door.make(ID);
    c.door.call('conceive', JSON.stringify({ identity: ID, now: Date.UTC(2026, 0, 1), bytes: null }));
    c.door.call('see', JSON.stringify({ prey: 0.5, reading: 0.1, at: 5 }));
    c.door.call('feel', JSON.stringify({ x: 0, y: 0, fx: 0, fy: 0, at: 7 }));
    const dump = c.door.call('dump');
    const again = await creature_core(undefined, seeded_crypto('other'));
    again.door.make(ID);
    again.door.call('adopt', dump);
    expect(again.door.call('dump')).toBe(dump);
  });

  it('refuses a memory of another schema and writes nothing', async () => {
    const c = await creature_core();
    c.door.make(ID);
    await c.flush();
    const before = c.parts();
    for (const m of [{ ...base('quorvel.brindlow.memory.v5') }, { ...base('quorvel.brindlow.memory.v7') }, { field: [] }, [1], 'text']) {
      let got = 'accepted';
      try { c.door.call('adopt', typeof m === 'string' ? m : JSON.stringify(m)); } catch (e) { got = code_of(e); }
      expect(got).toBe('BRINDLOW_MEMORY_SCHEMA');
    }
    expect(c.parts()).toEqual(before);
  });
});
