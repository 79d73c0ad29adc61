import { describe, expect, it } from 'vitest';
import { code_of } from './fixtures.js';
import { creature_core, PARTS, unit_text } from './units_fixture.js';
import { creature_of, module_of } from '../src/kit/unit.js';

describe('the creature module', () => {
  it('joins the part tables, refusing a routine in two parts and a body that is not a routine', () => {
    const parts = PARTS.map((p) => module_of(unit_text(p)) as Record<string, unknown>);
    const table = creature_of(parts);
    expect(Object.keys(table).sort()).toEqual([...unit_text("creature").matchAll(/\(routine\.([a-z_]+)\)/g)].map((m) => m[1]).sort());
    expect(() => creature_of([...parts, { feel: (o: unknown) => o }])).toThrow('the routine feel lives in two parts of the creature');
    expect(() => creature_of([{ dump: 'o => 1' }])).toThrow('the routine dump is not a body');
  });

  it('holds the eighteen unit texts, each declared in its place', async () => {
    const { readdirSync } = await import('node:fs');
    expect(readdirSync(new URL('../units/', import.meta.url)).sort()).toEqual(['acts', 'archive', 'birth', 'creature', 'growth', 'habit', 'life',
      'memory', 'migrate', 'music', 'music-codec', 'numeric-matrix', 'organism', 'perception', 'senses', 'space', 'state', 'step'].map((n) => n + '.qvl').sort());
    const c = await creature_core();
    const { bind_unit } = await import('../src/kit/unit.js');
    c.session.unit(bind_unit(unit_text('life'), c.key));
    c.session.unit(bind_unit(unit_text('archive'), c.key));
  });

  it('gives a new being its four aggregates and a projection none, and leaves no routine pending', async () => {
    const c = await creature_core();
    const fresh = (c.door as unknown as { fresh(): { being: string[]; projection: string[] } }).fresh();
    for (const k of ['mind', 'pulse', 'story', 'organism']) {
      expect(fresh.being).toContain(k);
      expect(fresh.projection).not.toContain(k);
    }
    c.door.make('b');
    expect(c.door.call('catalogue')).toBe('{}');
    // Every routine the creature unit names answers for itself: none is still a placeholder.
    const routines = [...unit_text('creature').matchAll(/\(routine\.([a-z_]+)\)/g)].map((m) => m[1]);
    expect(routines).toEqual(expect.arrayContaining(['live', 'form', 'suck']));
    for (const op of routines) {
      let got = 'accepted';
      try { c.door.call(op, '{}'); } catch (e) { got = code_of(e); }
      if (got.startsWith('QUORVEL_ARGUMENTS')) { got = 'accepted'; try { c.door.call(op); } catch (e) { got = code_of(e); } }
      expect(got, op).not.toBe('BRINDLOW_UNIT_PENDING');
    }
  });
});
