import fc from 'fast-check';
import { describe, expect, it } from 'vitest';
import { probe_core } from './state_probe_fixture.js';

const AVOID = new Set(['__proto__', 'prototype', 'constructor', 'caller', 'callee', '__defineGetter__', '__defineSetter__', '__lookupGetter__', '__lookupSetter__']);
const clean = (v: unknown): boolean => {
  if (v === null || typeof v !== 'object') return true;
  if (Array.isArray(v)) return v.every(clean);
  return Object.keys(v).every((k) => !AVOID.has(k)) && Object.values(v).every(clean);
};
// Numbers, dense lists (packed when rectangular) and records, as JSON would normalise them.
const number_list = fc.array(fc.double({ noNaN: true, noDefaultInfinity: true }), { maxLength: 5000 });
const value = fc.oneof(
  { weight: 3, arbitrary: fc.jsonValue({ maxDepth: 4 }) },
  { weight: 1, arbitrary: fc.record({ list: number_list, rows: fc.array(fc.array(fc.integer(), { minLength: 3, maxLength: 3 }), { maxLength: 4 }) }) },
).filter(clean);
const normal = (v: unknown) => JSON.parse(JSON.stringify(v));

describe('the value-tree writer against a JSON model', () => {
  it('reads back every write, stores equal rewrites as nothing, and reopens to the same value', async () => {
    await fc.assert(fc.asyncProperty(fc.array(value, { minLength: 1, maxLength: 4 }), async (values) => {
      const c = await probe_core();
      for (const v of values) {
        c.run('write', { on: 'tree', value: v });
        expect(c.run('walk')).toStrictEqual(normal(v));
        expect(c.run('read', { on: 'tree' })).toStrictEqual(normal(v));
      }
      await c.flush();
      const puts = c.adapter.puts;
      const last = values[values.length - 1];
      c.run('write', { on: 'tree', value: normal(last) });
      await c.flush();
      expect(c.adapter.puts).toBe(puts);
      const again = await c.reopen();
      expect(again.run('read', { on: 'tree' })).toStrictEqual(normal(last));
      again.run('write', { on: 'tree', value: normal(last) });
      await again.flush();
      expect(c.adapter.puts).toBe(puts);
    }), { numRuns: Number(process.env.QUORVEL_FUZZ_RUNS ?? 20) });
  }, 120000);
});

// The weights record as export_weights must give it: extras, present matrices in
// their fixed order, then the senses sorted, each with its members before in, out, next, arrival.
const MATRICES = ['input_weights', 'attention_weights', 'coupling', 'consolidation_weights', 'output_weights', 'motor'];
function exported(w: Record<string, any>) {
  const out: Record<string, unknown> = {};
  for (const k of Object.keys(w)) if (!MATRICES.includes(k) && k !== 'sense_weights') out[k] = w[k];
  for (const k of MATRICES) if (k in w) out[k] = w[k];
  if ('sense_weights' in w) {
    const sw: Record<string, unknown> = {};
    for (const name of Object.keys(w.sense_weights).sort()) {
      const s = w.sense_weights[name];
      const rec: Record<string, unknown> = {};
      for (const k of Object.keys(s)) if (!['in', 'out', 'next', 'arrival'].includes(k)) rec[k] = s[k];
      for (const k of ['in', 'out', 'next', 'arrival']) if (k in s) rec[k] = s[k];
      sw[name] = rec;
    }
    out.sense_weights = sw;
  }
  return normal(out);
}
const matrix = fc.integer({ min: 0, max: 5 }).chain((r) => fc.integer({ min: 1, max: 70 }).chain((c) =>
  fc.array(fc.array(fc.double({ noNaN: true, noDefaultInfinity: true, min: -4, max: 4 }), { minLength: c, maxLength: c }), { minLength: r, maxLength: r })));
const sense = fc.record({ in: matrix, out: matrix, next: matrix, arrival: fc.array(fc.double({ noNaN: true, noDefaultInfinity: true }), { maxLength: 8 }), heard: fc.jsonValue({ maxDepth: 1 }) },
  { requiredKeys: [] }).filter(clean);
const weights = fc.record({
  input_weights: matrix, attention_weights: matrix, coupling: matrix, consolidation_weights: matrix, output_weights: matrix, motor: matrix,
  sense_weights: fc.dictionary(fc.constantFrom('sight', 'prey', 'food', 'hearing', 'melody', 'Zeta', '10'), sense, { maxKeys: 5 }),
  note: fc.jsonValue({ maxDepth: 2 }),
}, { requiredKeys: [] }).filter(clean);

describe('the mind against a model of its export', () => {
  it('exports every import in the fixed order, skips equal imports, and reopens to the same weights', async () => {
    await fc.assert(fc.asyncProperty(fc.array(weights, { minLength: 1, maxLength: 3 }), async (list) => {
      const c = await probe_core();
      for (const w of list) {
        c.run('import', { value: w });
        expect(c.run('export')).toStrictEqual(exported(w));
        expect(c.run('walk_weights')).toStrictEqual(exported(w));
      }
      await c.flush();
      const puts = c.adapter.puts;
      c.run('import', { value: c.run('export') });
      await c.flush();
      expect(c.adapter.puts).toBe(puts);
      const again = await c.reopen();
      expect(again.run('export')).toStrictEqual(exported(list[list.length - 1]));
    }), { numRuns: Number(process.env.QUORVEL_FUZZ_RUNS ?? 20) });
  }, 120000);
});
