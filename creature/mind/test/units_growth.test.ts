// Growth, pruning and habits against independent models.
import { execFileSync } from 'node:child_process';
import { describe, expect, it } from 'vitest';
import { creature_core } from './units_fixture.js';

const MODEL = new URL('./python/growth_model.py', import.meta.url).pathname;
const model = (q: unknown) => JSON.parse(execFileSync('/usr/bin/python3', [MODEL], { input: JSON.stringify(q) }).toString());
const ID = 'cresce-ção';

async function being(change: (m: any) => void = () => {}) {
  const c = await creature_core();
  c.door.make(ID);
  c.door.call('conceive', JSON.stringify({ identity: ID, now: Date.UTC(2026, 2, 1), bytes: Array.from({ length: 632 }, (_, i) => (i * 31) % 256), pena: null, birth: null }));
  const m = JSON.parse(c.door.call('dump'));
  change(m);
  c.door.call('adopt', JSON.stringify(m));
  return c;
}
function close(a: unknown, b: unknown, path = ''): void {
  if (typeof b === 'number') { expect(Math.abs((a as number) - b), path).toBeLessThanOrEqual(1e-12); return; }
  if (Array.isArray(b)) { expect((a as unknown[]).length, path).toBe(b.length); b.forEach((x, i) => close((a as unknown[])[i], x, `${path}/${i}`)); return; }
  if (b && typeof b === 'object') { for (const k of Object.keys(b)) close((a as any)[k], (b as any)[k], `${path}/${k}`); return; }
  expect(a, path).toEqual(b);
}

describe('growth', () => {
  it('divides the most surprised neuron with its strongest partner, as the model does entry by entry', async () => {
    const c = await being((m) => { m.unit_surprise = m.unit_surprise.map((_: number, i: number) => (i === 5 ? 0.9 : i === 8 ? 0.9 : 0.1)); m.steps = 321; });
    const before = JSON.parse(c.door.call('dump'));
    const want = model({ grow: { identity: ID, pulse: before, weights: before } }).grow;
    expect(want.pulse.draws).toBe(90);
    const born = JSON.parse(c.door.call('grow'));
    close(born, want.pulse.child);
    expect(born.parents[0]).toBe(5);
    const after = JSON.parse(c.door.call('dump'));
    for (const k of ['attention_weights', 'coupling', 'consolidation_weights', 'input_weights', 'output_weights']) close(after[k], want.weights[k], k);
    for (const k of ['field', 'biases', 'gains']) close(after[k], want.pulse[k], k);
    close(after.geometry.nodes, want.pulse.nodes, 'nodes');
    expect(after.coupling[12][12]).toBe(after.coupling[5][5]);
    expect(after.unit_surprise[5]).toBe(0.45);
    // The child's id enters the thread: a second division at the same step differs.
    const second = JSON.parse(c.door.call('grow'));
    expect(second.id).toBe(13);
    expect(JSON.parse(c.door.call('dump')).coupling[13][0]).not.toBe(after.coupling[12][0]);
  });

  it('prunes only a neuron below 8% of the mean salience, and never while all are 0', async () => {
    const lists = [Array(12).fill(0), [1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0.08], [1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0.05]];
    const want = model({ prune: lists.map((s) => ({ salience: s, units: s.map((_, i) => i) })) }).prune;
    for (const [i, s] of lists.entries()) {
      const c = await being((m) => { m.salience = s; });
      expect(c.door.call('prune')).toBe(want[i]);
    }
    expect(want).toEqual(['', '', '11']);
    const c = await being((m) => { m.salience = lists[2]; });
    c.door.call('prune');
    const d = JSON.parse(c.door.call('dump'));
    expect([d.units.length, d.coupling.length, d.coupling[0].length, d.output_weights[0].length, d.neurons.length]).toEqual([11, 11, 11, 11, 12]);
  });
});

describe('habits', () => {
  it('begins with an added gesture named for the creature and the number 1, and writes code that reads and writes the pulse once', async () => {
    const c = await being();
    const idea = JSON.parse(c.door.call('imagine'));
    const mark = model({ lanes: [ID] }).lanes[0].slice(0, 6);
    expect(idea).toMatchObject({ name: `habit_${mark}_1`, parent: 'creature', action: 'add' });
    expect(idea.ops.length).toBe(1);
    expect(JSON.parse(c.door.call('dump')).next_habit).toBe(2);
    const empty = c.door.call('write', JSON.stringify({ end: 'end', ops: [] }));
    expect(empty.split('\n')).toEqual(['after => {', 'const q_pulse = pulse.get.snapshot', 'let q_field = Array.isArray(q_pulse.field) ? q_pulse.field.slice() : []',
      'const q_n = q_field.length', 'q_pulse.field = q_field', 'pulse.get.update(q_pulse)', '}']);
    const negative = c.door.call('write', JSON.stringify({ end: 'begin', ops: [{ op: 'stir', a: -0.25 }] }));
    expect(negative).toContain('const q_a1 = 0 - 0.25');
    expect(negative).not.toMatch(/e-|\\n/);
  });

  it('decodes a coverage payload with Python', async () => {
    const c = await being();
    const spans = Array.from({ length: 9 }, (_, i) => [i / 7, i / 7 + 0.5]);
    const packed = JSON.parse(c.door.call('music_pack', JSON.stringify(['s', { coverage: spans }])));
    expect(model({ coverage: packed[1].coverage.data }).coverage).toEqual(spans);
  });
});
