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
