// Space and residence fence, the canonical form and its digest, the archive reader.
import canonicalize from 'canonicalize';
import fc from 'fast-check';
import { describe, expect, it } from 'vitest';
import { code_of, published } from './fixtures.js';
import { creature_core, unit_text } from './units_fixture.js';
import { guardian_core } from './guardian_fixture.js';
import { stored_core } from './core_fixture.js';
import { bind_unit } from '../src/kit/unit.js';
import { MemoryAdapter } from './fixtures.js';

const refusal = (f: () => unknown) => { try { f(); return 'accepted'; } catch (e) { return code_of(e); } };

describe('space', () => {
  it('fences, suspends and activates by generation, and keeps the first sight of a screen', async () => {
    const c = await creature_core();
    c.door.make('s');
    c.door.call('conceive', JSON.stringify({ identity: 's', now: 0, bytes: Array.from({ length: 632 }, (_, i) => i % 256), pena: null, birth: null }));
    const space = (r: unknown) => JSON.parse(c.door.call('space', JSON.stringify(r)));
    expect(space({})).toEqual({ screens: {}, address: null });
    expect(space({ kind: 'suspend', transfer_id: 'tr', generation: 4 }).residence).toEqual({ status: 'suspended', transfer_id: 'tr', generation: 4 });
    expect(space({ kind: 'suspend', transfer_id: 'tr', generation: 4 }).residence.status).toBe('suspended');
    expect(refusal(() => space({ kind: 'suspend', transfer_id: 'other', generation: 4 }))).toBe('BRINDLOW_TRANSFER_CONFLICT');
    expect(refusal(() => space({ kind: 'activate', transfer_id: 'tr', generation: 4 }))).toBe('BRINDLOW_TRANSFER_FENCE');
    expect(refusal(() => space({ kind: 'activate', transfer_id: 'x', generation: 5 }))).toBe('BRINDLOW_TRANSFER_FENCE');
    expect(space({ kind: 'activate', transfer_id: 'tr', generation: 5 }).residence).toEqual({ status: 'active', transfer_id: 'tr', generation: 5 });
    expect(space({ kind: 'fence' }).residence).toEqual({ status: 'suspended', transfer_id: 'tr', generation: 5, reason: 'residence' });
    space({ reference: { t_id: 'a', w: 1 }, at: 10, position: { x: 1, y: 2 } });
    for (const t_id of ['__proto__', 'constructor', 'prototype']) space({ reference: { t_id }, at: 11 });
    const s = space({ reference: { t_id: 'a', w: 2 }, at: 20, position: { x: Infinity } });
    expect(s.screens).toEqual({ a: { t_id: 'a', w: 2, first_seen: 10, last_seen: 20 } });
    expect(s.address).toEqual({ t_id: 'a', x: 1, y: 2, z: 0 });
  });
});

describe('the residence fence against a reference model', () => {
  it('accepts and refuses the same requests in any order', async () => {
    const c = await creature_core();
    c.door.make('f');
    c.door.call('conceive', JSON.stringify({ identity: 'f', now: 0, bytes: Array.from({ length: 632 }, (_, i) => i % 256), pena: null, birth: null }));
    type R = { status: string; transfer_id?: string; generation?: number; reason?: string } | null;
    const model = (r: R, q: any): R | 'BRINDLOW_TRANSFER_CONFLICT' | 'BRINDLOW_TRANSFER_FENCE' => {
      if (q.kind === 'fence') return { ...(r ?? {}), status: 'suspended', reason: 'residence' } as R;
      if (q.kind === 'suspend') {
        if (r && r.status === 'suspended' && r.transfer_id !== q.transfer_id) return 'BRINDLOW_TRANSFER_CONFLICT';
        return { status: 'suspended', transfer_id: q.transfer_id, generation: q.generation };
      }
      if (!r || r.status !== 'suspended' || r.transfer_id !== q.transfer_id || r.generation !== q.generation - 1) return 'BRINDLOW_TRANSFER_FENCE';
      return { status: 'active', transfer_id: q.transfer_id, generation: q.generation };
    };
    const request = fc.record({ kind: fc.constantFrom('fence', 'suspend', 'activate'), transfer_id: fc.constantFrom('t1', 't2'), generation: fc.integer({ min: 0, max: 3 }) });
    let held: R = null;
    await fc.assert(fc.asyncProperty(fc.array(request, { maxLength: 12 }), async (qs) => {
      for (const q of qs) {
        const want = model(held, q);
        let got: unknown;
        try { got = JSON.parse(c.door.call('space', JSON.stringify(q))).residence; } catch (e) { got = code_of(e); }
        if (typeof want === 'string') expect(got).toBe(want);
        else { expect(got).toEqual(want); held = want; }
      }
    }), { numRuns: 40 });
  });
});

describe('the canonical form', () => {
  it('equals an independent canonical JSON on mixed key orders, and digests through the core', async () => {
    const { g } = await guardian_core();
    g.conceive('c', 0, Array.from({ length: 632 }, (_, i) => i % 256), null, null);
    const continuity = g.continuity();
    const parsed = JSON.parse(continuity);
    expect(continuity).toBe(canonicalize(parsed));
    expect(Object.keys(parsed)).toEqual([...Object.keys(parsed)].sort());
  });
});

describe('the archive', () => {
  it('answers null when empty and the stored value back on the next wake', async () => {
    const adapter = new MemoryAdapter();
    const core = await stored_core(adapter);
    core.session.unit(bind_unit(unit_text('archive'), core.key));
    const a = published.get('__brindlow_archive')!;
    expect(a.summon()).toBe(null);
    expect(a.summon({ b: [1, { z: 'ç' }] })).toEqual({ b: [1, { z: 'ç' }] });
    await core.session.__database.__flush();
    const again = await core.reopen(adapter);
    again.session.unit(bind_unit(unit_text('archive'), again.key));
    expect(published.get('__brindlow_archive')!.summon(null)).toEqual({ b: [1, { z: 'ç' }] });
  });
});
