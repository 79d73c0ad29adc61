// The guardian's doors: waking older layouts, refusals that change nothing, the gates of the organs, the verdict.
import { execFileSync } from 'node:child_process';
import { describe, expect, it } from 'vitest';
import { code_of } from './fixtures.js';
import { guardian_core, probe } from './guardian_fixture.js';

const ID = 'guarda-1';
const T0 = Date.UTC(2026, 2, 1, 8);
const BYTES = Array.from({ length: 632 }, (_, i) => (i * 13) % 256);
const SEED = { identity: ID, now: T0, bytes: BYTES, pena: null, birth: null };
const refusal = (f: () => unknown) => { try { f(); return 'accepted'; } catch (e) { return code_of(e); } };

async function alive() {
  const c = await guardian_core();
  c.g.conceive(ID, T0, BYTES, null, null);
  c.g.log();
  return c;
}

describe('waking', () => {
  it('brings a creature of layout 0 up to the current one, once, with the same continuity on every wake', async () => {
    const c = await guardian_core();
    probe().store(ID, SEED, 0, null);
    await c.flush();
    const one = await c.reopen();
    expect(one.g.restore(ID)).toBe(true);
    const memory = JSON.parse(one.g.memory());
    expect(memory.sleep).toEqual({ v: 1, mode: 'awake', debt: 0, since: 0, woke: 0, life_s: 0, seq: 0, dream_next: 90, dream: null, episodes: [], dreams: [], keys: [] });
    const first = JSON.parse(one.g.continuity());
    expect(first.format_version).toBe(1);
    expect(one.g.feeding({ kind: 'hover', enabled: false }).organism.matter).toBe('liquid');
    await one.flush();
    const two = await one.reopen();
    expect(two.g.restore(ID)).toBe(true);
    expect(JSON.parse(two.g.continuity())).toEqual(first);
    expect(refusal(() => two.g.restore('someone-else'))).toBe('BRINDLOW_IDENTITY_MISMATCH');
  });

  it('refuses a layout from the future and leaves it stored as it was', async () => {
    const c = await guardian_core();
    probe().store(ID, SEED, 2, null);
    await c.flush();
    const before = new Map(c.adapter.map);
    const again = await c.reopen();
    expect(refusal(() => again.g.restore(ID))).toBe('BRINDLOW_MIGRATION_FUTURE');
    await again.flush();
    expect(new Map(c.adapter.map)).toEqual(before);
  });

  it('skips a kept habit that may not become code, with its log line, and expresses the last good one', async () => {
    const c = await guardian_core();
    const good = { name: 'habit_abcdef_1', parent: 'creature', end: 'end', action: 'add', ops: [{ op: 'tune', a: 0.02 }],
      program: { name: 'habit_abcdef_1', begin: [], end: [{ op: 'tune', a: 0.02 }] }, source: 'ignored', kept_at: '2026-03-01T08:00:00.000Z', sessions: [1] };
    const odd = { ...good, name: 'habit_abcdef_2', parent: 'habit_abcdef_1', end: 'middle' };
    const evil = { ...good, name: 'constructor', ops: [{ op: 'tune', a: 7 }] };
    probe().store(ID, SEED, 1, [good, odd, evil]);
    await c.flush();
    const again = await c.reopen();
    again.g.restore(ID);
    expect(again.g.log()).toEqual(['[brindlow] vida pronta', '[brindlow] o habito habit_abcdef_2 nao diz a fase',
      '[brindlow] o habito ? nao diz a fase', '[brindlow] expressa o habito habit_abcdef_1']);
    expect(again.g.expressed()).toBe(true);
    expect(Object.keys(again.g.types())).toEqual(expect.arrayContaining(['habit_abcdef_1', 'being_v2_abcdef_1', 'trial_v2_abcdef_1', 'hatch_abcdef_1']));
    // The woken being is stored as a being and wakes again.
    await again.flush();
    const third = await again.reopen();
    expect(third.g.restore(ID)).toBe(true);
    expect(third.g.log()).toContain('[brindlow] expressa o habito habit_abcdef_1');
  });
});

describe('the doors refuse bad input and change nothing', () => {
  it('checks contacts, feeding and stains observations', async () => {
    const { g } = await alive();
    const before = g.memory();
    for (const [op, arg, code] of [
      ['contact', { kind: 'begin', sequence: 0, at: 1 }, 'BRINDLOW_CONTACT_INPUT'],
      ['contact', { kind: 'begin', sequence: 1.5, at: 1 }, 'BRINDLOW_CONTACT_INPUT'],
      ['contact', { kind: 'begin', sequence: 1 }, 'BRINDLOW_CONTACT_TIME'],
      ['feeding', 'begin', 'BRINDLOW_FEEDING_INPUT'],
      ['feeding', { kind: 'bite' }, 'BRINDLOW_FEEDING_INPUT'],
      ['stains', [], 'BRINDLOW_STAIN_INPUT'],
      ['stains', { kind: 'receipt', accepted: 'yes' }, 'BRINDLOW_STAIN_INPUT'],
      ['stains', { kind: 'wipe' }, 'BRINDLOW_STAIN_INPUT'],
    ] as const) expect(refusal(() => g[op](arg)), JSON.stringify(arg)).toBe(code);
    expect(g.memory()).toBe(before);
  });

  it('gates contacts by sequence and lets a sample of another sequence pass unseen', async () => {
    const { g } = await alive();
    g.contact({ kind: 'begin', sequence: 3, at: T0 + 10, fx: 0.1, fy: 0.1 });
    expect(refusal(() => g.contact({ kind: 'begin', sequence: 4, at: T0 + 20 }))).toBe('BRINDLOW_CONTACT_ACTIVE');
    const held = g.memory();
    g.contact({ kind: 'sample', sequence: 9, at: T0 + 30, fx: 0.5, fy: 0.5 });
    expect(g.memory()).toBe(held);
    g.contact({ kind: 'sample', sequence: 3, at: T0 + 40, fx: 0.5, fy: 0.4 });
    expect(JSON.parse(g.memory()).last_contact).toMatchObject({ fx: 0.5, fy: 0.4, at: T0 + 40 });
    g.contact({ kind: 'end', sequence: 3 });
    expect(refusal(() => g.contact({ kind: 'begin', sequence: 3, at: T0 + 50 }))).toBe('BRINDLOW_CONTACT_ACTIVE');
    g.contact({ kind: 'begin', sequence: 4, at: T0 + 60 });
    // A touch through contact opens no care session.
    expect(g.habit().candidate).toBe(null);
  });

  it('rejects food while asleep and keeps a refused receipt from changing the organs', async () => {
    const { g } = await alive();
    expect(g.feeding({ kind: 'begin', session: 's1', eligible: 2, rejected: 0, fx: 0, fy: 0 }).allowed).toBe(true);
    const before = g.memory();
    expect(refusal(() => g.feeding({ kind: 'receipt', session: 's1', deleted: 1, failed: 0 }))).toBe('BRINDLOW_FEEDING_RECEIPT');
    expect(g.memory()).toBe(before);
    expect(g.feeding({ kind: 'receipt', session: 's1', deleted: 2, failed: 0, mass_hint: 0.5 }).organism.mouth.phase).toBe('chewing');
    probe().doze(ID);
    const asleep = g.feeding({ kind: 'begin', session: 's2', eligible: 1, rejected: 0, fx: 0, fy: 0 });
    expect([asleep.allowed, asleep.organism.mouth.phase]).toEqual([false, 'rejected']);
  });
});

describe('the step', () => {
  const BIRTH = { genome: { schema: 'g1', dna: 'abc', expressed: { saturation: 70, thickness: 1.1, bend: 0.9, speed: 1, shine: 1, density: 1, grain: 1, gaps: 2, curve: 'loop',
    tones: [[1, 2], [3, 4], [5, 6], [7, 8], [9, 10], [11, 12], [13, 14]] }, pena_dna: { dna: 'pd' } }, simulation_hash: 'h'.repeat(16), care_hatch_ms: 60000 };
  async function world() {
    const c = await guardian_core();
    c.g.conceive(ID, T0, BYTES, null, BIRTH);
    let seq = 0;
    const frame = (at: number, took: number, inside: () => void = () => {}) => {
      seq += 1;
      c.g.simulation_confirm({ being_id: ID, simulation_hash: BIRTH.simulation_hash, sequence: seq, stage: 'being', care_ms: 0, active_ms: seq, server_at: at, hatched_at: T0 });
      inside();
      const r = c.g.step(at, null, null, took);
      c.g.simulation_applied({ sequence: seq });
      return r.steps;
    };
    return { ...c, frame };
  }

  it('lives between 1 and 93 steps of a simulated gap, fewer when the mind is slower, and one-step plans only', async () => {
    const w = await world();
    expect(refusal(() => w.g.step(T0 + 1000, null, null, 160))).toBe('BRINDLOW_SIMULATION_UNCONFIRMED');
    expect(w.frame(T0 + 3200, 160)).toBe(20);
    expect(w.frame(T0 + 6400, 320)).toBe(10);
    expect(w.frame(T0 + 6400 + 3600000, 160)).toBe(93);
    expect(w.frame(T0 + 6400 + 3600000 + 50, 160)).toBe(1);
    expect(refusal(() => w.g.live({ times: [1, 2] }))).toBe('BRINDLOW_SIMULATION_UNCONFIRMED');
    w.frame(T0 + 3610000, 160, () => {
      expect(refusal(() => w.g.live({ times: [T0 + 3609000, T0 + 3609100] }))).toBe('BRINDLOW_SIMULATION_SINGLE_STEP');
      expect(w.g.live({ times: [T0 + 3609000] }).steps).toBe(1);
    });
  });
});

describe('a plan that asks for a change at every step', () => {
  it('ends after a thousand calls of the being with the steps lived so far', async () => {
    const { g } = await alive();
    // The stand-in asks to prune after each step; with every neuron serving nothing dissolves.
    const times = Array.from({ length: 1200 }, (_, i) => T0 + 1000 + i * 160);
    const lived = g.live({ times, churn: true });
    expect(lived.steps).toBe(1000);
    expect(lived.requests).toBe(1000);
    expect(JSON.parse(g.memory()).steps).toBe(1000);
  });
});

describe('a failed live', () => {
  it('refuses with the being\'s code, logs the being by type and identity only, and changes nothing', async () => {
    const { g } = await guardian_core({ standin: false });
    g.conceive(ID, T0, BYTES, null, null);
    g.log();
    const before = g.memory();
    expect(refusal(() => g.live({ times: [T0 + 1000, 'later'] }))).toBe('BRINDLOW_PLAN_INPUT');
    const lines = g.log();
    expect(lines).toHaveLength(1);
    expect(lines[0]).toMatch(/^\[brindlow\] live falhou em guarda-1 \(being guarda-1\), 2 passos, habito em prova nenhum: BRINDLOW_PLAN_INPUT \| pulso e mente: [a-z_]+(,[a-z_]+)*$/);
    expect(g.memory()).toBe(before);
  });
});

describe('the verdict', () => {
  it('matches the independent model on the session lists', async () => {
    const { g } = await alive();
    const lists = [[0.1, 0.2, 0.1, 0.3, 0.2], Array.from({ length: 14 }, (_, i) => (i % 2 ? 0.1 : -0.09)),
      [0.2, 0.25, 0.22, 0.19, 0.21, 0.24], [0.2, -0.3, 0.1, -0.4, 0.05, -0.2], [0.5], []];
    const model = JSON.parse(execFileSync('/usr/bin/python3', [new URL('./python/verdict_model.py', import.meta.url).pathname], { input: JSON.stringify(lists) }).toString());
    expect(lists.map((l) => g.judge(l))).toEqual(model);
    expect(model.slice(0, 3)).toEqual([null, 'lose', 'keep']);
  });
});
