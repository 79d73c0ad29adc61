// The acts and organism libraries, alone as a member core carries them.
import { readFileSync } from 'node:fs';
import fc from 'fast-check';
import { describe, expect, it } from 'vitest';
import { code_of, MemoryAdapter, published } from './fixtures.js';
import { stored_core } from './core_fixture.js';
import { unit_text } from './units_fixture.js';
import { bind_unit } from '../src/kit/unit.js';

const PROBE = readFileSync(new URL('./units/organs.qvl', import.meta.url), 'utf8');
type Run = (on: string, op: string, args?: unknown[]) => any;

async function organs(adapter = new MemoryAdapter()) {
  const core = await stored_core(adapter);
  const declare = (c: { session: { unit: (t: string) => unknown }; key: string }) => {
    for (const lib of ['state', 'numeric-matrix', 'acts', 'organism']) c.session.unit(bind_unit(unit_text(lib), c.key));
    c.session.unit(bind_unit(PROBE, c.key));
    const door = published.get('__brindlow_organs')!;
    return ((on, op, args = []) => door.run(on, op, args)) as Run;
  };
  const run = declare(core);
  return {
    run, flush: () => core.session.__database.__flush() as Promise<void>,
    reopen: async () => declare(await core.reopen(adapter)),
  };
}
const refusal = (f: () => unknown) => { try { f(); return 'accepted'; } catch (e) { return code_of(e); } };

// Reference values written from the description of the acts, independent of the units.
function fnv(text: string, offset = 2166136261, prime = 16777619) {
  let h = BigInt(offset);
  for (let i = 0; i < text.length; i++) h = ((h ^ BigInt(text.charCodeAt(i))) * BigInt(prime)) % 4294967296n;
  return Number(h);
}
function reference(kind: string, dna: string, occasion: number, mass: number, fatigue: number, phase: string) {
  const h = fnv(dna);
  const trait = h / 4294967295;
  const variant = Number((BigInt((h ^ occasion) >>> 0) * 1597334677n) % 4294967296n) / 4294967295;
  const cadence = 0.82 + trait * 0.28 + variant * 0.15;
  const base = { feeding: 2200, laying: 3600, evacuation: 2800 }[kind]!;
  const wave = (pos: number, p: number) => { const d = (p - pos) / 0.16; return Math.exp(-d * d); };
  const contraction = (p: number) => Math.sin(Math.PI * Math.min(1, Math.max(0, p))) ** 2;
  const relief = (p: number) => { const t = Math.max(0, p - 0.7); return Math.sin(t * 60) * Math.exp(-t * 14); };
  const clamp = (v: number) => Math.min(1, Math.max(-1, v));
  const strain = (raw: number) => {
    const p = Math.min(1, Math.max(0, raw));
    if (kind === 'feeding') return clamp(wave(0.55, p) + (p > 0.18 && p < 0.62 ? Math.abs(Math.sin(p * (40 + variant * 20))) * 0.35 : 0) + relief(p) * 0.1);
    if (kind === 'laying') return clamp(contraction(Math.min(1, p / 0.7)) + relief(p) * 0.15);
    const soft = { gas: 1.2, liquid: 1.1, solid: 0.9 }[phase]!;
    return clamp((contraction(Math.min(1, p / 0.72)) + wave(0.36, p) * 0.2) * soft + relief(p) * 0.2);
  };
  return { seed: variant, cadence, amplitude: Math.min(0.1, 0.035 + trait * 0.025 + mass * 0.02), duration_ms: base * cadence * (1 + fatigue * 0.15), strain };
}

const HOST = 'ab'.repeat(32);
const tok = (n: number) => n.toString(16).padStart(32, '0');

describe('gesture programs', () => {
  it('hash the DNA with FNV-1a and vary by occasion, as the reference computes', async () => {
    expect([fnv(''), fnv('a'), fnv('foobar')].map((h) => h.toString(16))).toEqual(['811c9dc5', 'e40c292c', 'bf9cf968']);
    const { run } = await organs();
    const progress = [0, 0.1, 0.2, 0.4, 0.55, 0.7, 0.75, 0.9, 1, 1.3];
    for (const [kind, dna, occasion, mass, fatigue, phase] of [
      ['feeding', 'a', 0, 0.3, 0, 'liquid'], ['laying', 'ção-ñ', 7, 0.5, 1, 'solid'], ['evacuation', 'foobar', 4294967297, 1, 0.4, 'gas'],
      ['evacuation', '', 3, 0, 0, 'solid'],
    ] as const) {
      const got = run('act', 'strain', [kind, dna, occasion, mass, fatigue, phase, progress]);
      const want = reference(kind, dna, occasion, mass, fatigue, phase);
      for (const k of ['seed', 'cadence', 'amplitude', 'duration_ms'] as const) expect(got.program[k], kind + k).toBeCloseTo(want[k], 12);
      got.strain.forEach((s: number, i: number) => expect(s).toBeCloseTo(want.strain(progress[i]), 12));
    }
    for (const bad of [['feeding', 'a', -1, 0, 0, 'liquid'], ['feeding', 'a', 0.5, 0, 0, 'liquid'], ['feeding', 'a', 0, 1.1, 0, 'liquid'],
      ['feeding', 'a', 0, 0, 0, 'plasma'], ['feeding', 'x'.repeat(4097), 0, 0, 0, 'gas']]) {
      expect(refusal(() => run('act', 'strain', [...bad, [0]]))).toBe('BRINDLOW_ACT_INPUT');
    }
  });
});

describe('the act in progress', () => {
  it('emits every threshold crossed in one advance, closes with strain 0 and waits for acknowledgements', async () => {
    const { run } = await organs();
    expect(refusal(() => run('act', 'begin_act', ['dance', 'd', 0, 0, 'gas', tok(1)]))).toBe('BRINDLOW_ACT_KIND');
    expect(refusal(() => run('act', 'begin_act', ['laying', 'd', 0, 0, 'gas', 'ABC']))).toBe('BRINDLOW_ACT_ID');
    expect(run('act', 'begin_act', ['laying', 'd', 0.5, 0, 'gas', tok(1)])).toBe(true);
    let p = run('act', 'projection');
    expect(p.phase).toBe('anticipation');
    expect(p.markers.map((m: any) => m.marker_id)).toEqual([tok(1) + ':anticipation']);
    expect(p.markers[0].intensity).toBeCloseTo(0.55, 12);
    expect(refusal(() => run('act', 'advance', [1001]))).toBe('BRINDLOW_ACT_TIME');
    const duration = p.duration_ms;
    // Jump to just below release, then past everything at once.
    run('act', 'update', [{ elapsed_ms: duration * 0.6 }]);
    run('act', 'advance', [0]);
    expect(run('act', 'projection').phase).toBe('effort');
    run('act', 'update', [{ elapsed_ms: duration - 1 }]);
    run('act', 'advance', [1000]);
    p = run('act', 'projection');
    expect(p.markers.map((m: any) => m.phase)).toEqual(['anticipation', 'effort', 'release', 'recovery', 'closed']);
    expect([p.phase, p.active, p.strain]).toEqual(['closed', false, 0]);
    expect(run('act', 'begin_act', ['feeding', 'd', 0, 0, 'gas', tok(2)])).toBe(false);
    for (const m of p.markers) expect(run('act', 'acknowledge', [m.marker_id])).toBe(true);
    expect(run('act', 'acknowledge', [p.markers[0].marker_id])).toBe(false);
    expect(run('act', 'begin_act', ['feeding', 'd', 0, 0, 'gas'])).toBe(true);
    const next = run('act', 'projection');
    expect(next.id).toMatch(/^[0-9a-f]{32}$/);
    expect(run('act', 'snapshot').sequence).toBe(2);
  });

  it('follows a reference model of phases and markers under any advances', async () => {
    const { run } = await organs();
    await fc.assert(fc.asyncProperty(fc.array(fc.integer({ min: 0, max: 1000 }), { minLength: 1, maxLength: 12 }), async (steps) => {
      run('act', 'update', [{ active: false, markers: [] }]);
      run('act', 'begin_act', ['evacuation', 'm', 0.2, 0.1, 'liquid', tok(9)]);
      const duration = run('act', 'projection').duration_ms;
      let lived = 0;
      let emitted = 0;
      for (const s of steps) {
        run('act', 'advance', [s]);
        lived = Math.min(duration, lived + s);
        const progress = lived / duration;
        emitted = [0.18, 0.62, 0.78, 1].filter((t) => progress >= t).length;
        const phase = progress >= 1 ? 'closed' : progress >= 0.78 ? 'recovery' : progress >= 0.62 ? 'release' : progress >= 0.18 ? 'effort' : 'anticipation';
        const p = run('act', 'projection');
        expect(p.phase).toBe(phase);
        expect(p.markers.length).toBe(1 + emitted);
        expect(p.active).toBe(progress < 1);
      }
    }), { numRuns: 40 });
  });
});

describe('digestion and stains', () => {
  async function gut() {
    const o = await organs();
    o.run('gut', 'bind', [HOST, 0]);
    o.run('gut', 'feed', [10, 0.5]);
    return o;
  }
  const release = (run: Run, n: number) => { expect(run('gut', 'queue', [tok(n), 0.5, 'gas'])).toBe(true); expect(run('gut', 'release', [tok(n)])).toBe(true); };

  it('answers each receipt as the contract says', async () => {
    const { run } = await gut();
    expect(refusal(() => run('gut', 'bind', ['AB'.repeat(32), 0]))).toBe('BRINDLOW_STAIN_HOST');
    expect(run('gut', 'bind', [HOST, 5])).toBe(false);
    expect(run('gut', 'urge', [0, 1000, 0])).toBe(true);
    release(run, 1);
    const seq = run('gut', 'projection').pending_sequence;
    expect(seq).toBe(1);
    // unsaved: kept pending for the same token
    expect(run('gut', 'receipt', [tok(1), HOST, seq, false, 'unsaved', 10])).toBe(false);
    expect(run('gut', 'projection')).toMatchObject({ pending_id: tok(1), last_refusal: 'unsaved', retry_after_ms: 30010 });
    expect(refusal(() => run('gut', 'receipt', [tok(1), HOST, seq, false, 'whatever', 10]))).toBe('BRINDLOW_STAIN_RECEIPT');
    // full: cleared, and nothing queues for 30 s of active life
    expect(run('gut', 'receipt', [tok(1), HOST, seq, false, 'full', 100])).toBe(false);
    expect(run('gut', 'projection').pending_id).toBe('');
    expect(run('gut', 'urge', [30099, 1000, 0])).toBe(false);
    expect(run('gut', 'urge', [30100, 1000, 0])).toBe(true);
    // stale: quarantined, its files reserved
    release(run, 2);
    expect(run('gut', 'receipt', [tok(2), HOST, 2, false, 'stale', 30100])).toBe(false);
    expect(run('gut', 'projection')).toMatchObject({ uncertain_count: 1, reserved_files: 10, pending_id: '' });
    expect(run('gut', 'queue', [tok(3), 0.5, 'gas'])).toBe(false);
    // accepted: delivered, the gut empties
    run('gut', 'feed', [2, 0]);
    release(run, 4);
    expect(run('gut', 'projection').pending_files).toBe(2);
    expect(run('gut', 'receipt', [tok(4), HOST, 3, true, 'cleaned', 40000])).toBe(true);
    expect(run('gut', 'projection')).toMatchObject({ files: 10, pending_id: '', last_refusal: '', retry_after_ms: 0 });
    expect(run('gut', 'queue', [tok(4), 0.5, 'gas'])).toBe(false);
    expect(run('gut', 'observe', [HOST, 3, 2, 0.25])).toBe(true);
    expect(run('gut', 'observe', [HOST, 2, 2, 0.25])).toBe(false);
    expect(refusal(() => run('gut', 'observe', [HOST, 4, 17, 0.25]))).toBe('BRINDLOW_STAIN_STATE');
    expect(run('gut', 'cleaned', [HOST, 1])).toBe(true);
    expect(run('gut', 'cleaned', [HOST, 1])).toBe(false);
    expect(run('gut', 'cleaned', ['cd'.repeat(32), 5])).toBe(false);
  });

  it('holds at most 16 uncertain releases, settles them after an hour and lets a host rebind at the limit', async () => {
    const { run } = await gut();
    for (let i = 1; i <= 16; i++) {
      run('gut', 'feed', [1, 0]);
      release(run, i);
      run('gut', 'receipt', [tok(i), HOST, i, false, 'stale', 1000 * i]);
    }
    run('gut', 'feed', [5, 0]);
    expect(run('gut', 'projection')).toMatchObject({ uncertain_count: 16, reserved_files: 26 });
    expect(run('gut', 'urge', [100000, 1000, 0])).toBe(false);
    expect(run('gut', 'queue', [tok(40), 0.5, 'gas'])).toBe(false);
    // A seventeenth refuses.
    run('gut', 'update', [{ pending_id: tok(41), pending_host: HOST, pending_sequence: 17, pending_files: 1, pending_released: true }]);
    expect(refusal(() => run('gut', 'quarantine_pending', ['stale']))).toBe('BRINDLOW_STAIN_UNCERTAIN_LIMIT');
    // Rebinding settles the oldest first, so the pending stain is held and the new host bound.
    expect(run('gut', 'bind', ['cd'.repeat(32), 20000])).toBe(true);
    let p = run('gut', 'projection');
    expect(p).toMatchObject({ uncertain_count: 16, host: 'cd'.repeat(32), pending_id: '', last_refusal: 'residence', retry_after_ms: 50000 });
    expect([p.reserved_files, p.files]).toEqual([26 - 11 + 1, 31 - 11]);
    // An hour of active life later every release is settled as lost: none is released twice.
    expect(run('gut', 'urge', [3620001, 1000, 0])).toBe(true);
    p = run('gut', 'projection');
    expect(p).toMatchObject({ uncertain_count: 0, reserved_files: 0, reserved_mass: 0 });
    expect(p.files).toBe(20 - 16);
  });

  it('keeps the gut across a wake', async () => {
    const o = await gut();
    release(o.run, 7);
    await o.flush();
    const again = await o.reopen();
    expect(again('gut', 'projection')).toMatchObject({ pending_id: tok(7), pending_released: true, files: 10, host: HOST });
  });
});

describe('the mouth', () => {
  it('goes hover, awaiting, chewing, swallowed, idle; checks its receipt and keeps a committed meal', async () => {
    const { run } = await organs();
    const phase = () => run('organism', 'projection').mouth.phase;
    run('organism', 'feeding_hover', [true]);
    expect(run('organism', 'projection').mouth.opening).toBe(0.75);
    for (const bad of [['', 1, 0, 0, 0], ['s', 0, 0, 0, 0], ['s', 40, 25, 0, 0], ['s', 1, 0, 2.5, 0], ['s', 1.5, 0, 0, 0]]) {
      expect(refusal(() => run('organism', 'feeding_begin', bad))).toBe('BRINDLOW_FEEDING_INPUT');
    }
    run('organism', 'feeding_begin', ['s1', 3, 1, 0.5, -0.5]);
    expect(phase()).toBe('awaiting');
    expect(refusal(() => run('organism', 'feeding_begin', ['s2', 1, 0, 0, 0]))).toBe('BRINDLOW_FEEDING_ACTIVE');
    expect(refusal(() => run('organism', 'feeding_receipt', ['s1', 2, 0]))).toBe('BRINDLOW_FEEDING_RECEIPT');
    expect(run('organism', 'feeding_receipt', ['other', 3, 0])).toBe(false);
    expect(refusal(() => run('organism', 'feeding_receipt', ['s1', 3, 0, 1.5]))).toBe('BRINDLOW_DIGESTION_INPUT');
    expect(run('organism', 'feeding_receipt', ['s1', 2, 1, 0.4])).toBe(true);
    const p = run('organism', 'projection');
    expect(p.mouth).toMatchObject({ phase: 'chewing', x: 0.5, y: -0.5 });
    expect(p.mouth.opening).toBeCloseTo(0.45, 12);
    expect(p.digestion.files).toBe(2);
    expect(run('organism', 'continuity')).toMatchObject({ pending_feeding: true });
    expect(run('organism', 'continuity').pending_feeding_mass).toBeCloseTo(2 * 0.045 + 0.4 * 0.15, 12);
    run('organism', 'advance', [959, 0, 0, false]);
    expect(phase()).toBe('chewing');
    run('organism', 'advance', [1, 0, 0, false]);
    expect(phase()).toBe('swallowed');
    run('organism', 'advance', [640, 0, 0, false]);
    expect(phase()).toBe('idle');
  });

  it('lets a committed meal survive a cancel and a wake, fed once by its late receipt', async () => {
    const { run } = await organs();
    run('organism', 'feeding_begin', ['s1', 2, 0, 0, 0]);
    expect(refusal(() => run('mouth', 'commit', ['s1']))).toBe('BRINDLOW_FEEDING_SESSION');
    run('organism', 'snapshot');
    run('organism', 'advance', [0, 0, 0, true]);
    const mouth = (op: string, args: unknown[] = []) => run('organism', op, args);
    mouth('feeding_hover', [false]);
    // commit through the organism's mouth is the guardian's; here the loose mouth shows the rules
    run('mouth', 'begin_feeding', ['m', 2, 0, 0, 0]);
    run('mouth', 'commit', ['m']);
    run('mouth', 'cancel');
    expect(run('mouth', 'snapshot')).toMatchObject({ awaiting: true, phase: 'awaiting' });
    run('mouth', 'abandon');
    expect(run('mouth', 'snapshot')).toMatchObject({ awaiting: false, phase: 'rejected', committed: false, late_session: 'm' });
    run('mouth', 'begin_feeding', ['n', 1, 0, 0, 0]);
    expect(run('mouth', 'receipt', ['m', 2, 0])).toBe(true);
    expect(run('mouth', 'receipt', ['m', 2, 0])).toBe(false);
    expect(run('mouth', 'snapshot')).toMatchObject({ session: 'n', awaiting: true });
  });
});

describe('the organism', () => {
  it('begins a pending meal, lays a due egg, evacuates on the urge and releases the stain at release', async () => {
    const o = await organs();
    const { run } = o;
    for (const [d, m] of [[1.2, 'solid'], [0.9, 'gas'], [1, 'liquid']] as const) {
      run('organism', 'configure', [d]);
      expect(run('organism', 'projection').matter).toBe(m);
    }
    run('organism', 'configure_acts', ['dna-1']);
    expect(refusal(() => run('organism', 'configure_acts', ['dna-2']))).toBe('BRINDLOW_ACT_GENOME');
    expect(refusal(() => run('organism', 'advance', [10, 2, 0, false]))).toBe('BRINDLOW_ORGANISM_TIME');
    expect(refusal(() => run('organism', 'laying', [0]))).toBe('BRINDLOW_LAYING_ORDINAL');
    expect(run('organism', 'laying', [1])).toBe(true);
    expect(run('organism', 'laying', [1])).toBe(false);
    // Asleep nothing begins but a meal.
    run('organism', 'advance', [100, 0, 0, true]);
    expect(run('organism', 'projection').gesture.active).toBe(false);
    run('organism', 'advance', [100, 0, 0, false]);
    let g = run('organism', 'projection').gesture;
    expect([g.kind, g.active]).toEqual(['laying', true]);
    expect(run('organism', 'continuity').laying_done).toBe(1);
    while (run('organism', 'projection').gesture.active) run('organism', 'advance', [1000, 0, 0, false]);
    // The next act waits for the desktop's acknowledgements: a meal stays pending.
    run('organism', 'feeding_begin', ['s', 1, 0, 0, 0]);
    run('organism', 'feeding_receipt', ['s', 1, 0]);
    run('organism', 'advance', [10, 0, 0, false]);
    expect(run('organism', 'continuity').pending_feeding).toBe(true);
    expect(run('organism', 'projection').gesture.kind).toBe('laying');
    for (const m of run('organism', 'projection').gesture.markers) expect(run('organism', 'acknowledge', [m.marker_id])).toBe(true);
    run('organism', 'advance', [10, 0, 0, false]);
    g = run('organism', 'projection').gesture;
    expect([g.kind, g.phase, run('organism', 'continuity').pending_feeding]).toEqual(['feeding', 'anticipation', false]);
    while (run('organism', 'projection').gesture.active) run('organism', 'advance', [1000, 0, 0, false]);
    for (const m of run('organism', 'projection').gesture.markers) run('organism', 'acknowledge', [m.marker_id]);
    // A bound, full gut evacuates; the stain is released when the act reaches release.
    run('organism', 'bind', [HOST, 0]);
    run('organism', 'feed', [40, 1]);
    run('organism', 'advance', [1000, 0, 0, false]);
    g = run('organism', 'projection').gesture;
    const d = run('organism', 'projection').digestion;
    expect([g.kind, d.pending_id, d.pending_released, d.phase]).toEqual(['evacuation', g.id, false, 'liquid']);
    expect(d.seed).toBeCloseTo(run('organism', 'program_seed'), 12);
    while (run('organism', 'projection').gesture.phase !== 'release') run('organism', 'advance', [100, 0, 0, false]);
    expect(run('organism', 'projection').digestion.pending_released).toBe(true);
    await o.flush();
    const again = await o.reopen();
    expect(again('organism', 'projection')).toEqual(run('organism', 'projection'));
  });
});

describe('the mouth against a reference model', () => {
  type M = { phase: string; session: string; accepted: number; deleted: number; awaiting: boolean; committed: boolean; ms: number; late: string };
  const step = (m: M, op: any[]): M | 'refused' => {
    const n = { ...m };
    switch (op[0]) {
      case 'hover': if (!m.awaiting) { if (op[1]) n.phase = 'hover'; else if (m.phase === 'hover') n.phase = 'idle'; } return n;
      case 'begin_feeding': if (m.awaiting) return 'refused';
        return { ...n, session: op[1], accepted: op[2], deleted: 0, awaiting: op[2] > 0, committed: false, ms: 0, phase: op[2] > 0 ? 'awaiting' : 'rejected' };
      case 'receipt':
        if (m.late && m.late === op[1] && !(m.awaiting && m.session === op[1])) return { ...n, late: '' };
        if (m.session !== op[1]) return n;
        if (m.accepted !== op[2] + op[3]) return 'refused';
        if (!m.awaiting) return n;
        return { ...n, deleted: op[2], awaiting: false, ms: 0, phase: op[2] > 0 ? 'chewing' : 'rejected' };
      case 'commit': if (!m.awaiting || m.session !== op[1]) return 'refused'; return { ...n, committed: true };
      case 'cancel': if ((m.committed && m.awaiting) || (!m.awaiting && m.phase !== 'hover')) return n; return { ...n, awaiting: false, ms: 0, phase: 'rejected' };
      case 'abandon': { const late = m.committed && m.awaiting ? m.session : m.late; return step({ ...n, committed: false, late }, ['cancel']) as M; }
      case 'reject': if (m.awaiting) return n; return { ...n, ms: 0, phase: 'rejected' };
      default: {
        const t = Math.min(60000, m.ms + op[1]);
        n.ms = t;
        if (m.phase === 'chewing' && t >= 960) { if (m.deleted > 0 && !m.awaiting) { n.phase = 'swallowed'; n.ms = 0; } }
        else if ((m.phase === 'swallowed' || m.phase === 'rejected') && t >= 640) n.phase = 'idle';
        return n;
      }
    }
  };
  const session = fc.constantFrom('a', 'b');
  const command = fc.oneof(
    fc.tuple(fc.constant('hover'), fc.boolean()),
    fc.tuple(fc.constant('begin_feeding'), session, fc.integer({ min: 0, max: 3 }), fc.constant(1), fc.constant(0), fc.constant(0)),
    fc.tuple(fc.constant('receipt'), session, fc.integer({ min: 0, max: 3 }), fc.integer({ min: 0, max: 2 })),
    fc.tuple(fc.constant('commit'), session), fc.tuple(fc.constant('cancel')), fc.tuple(fc.constant('abandon')), fc.tuple(fc.constant('reject')),
    fc.tuple(fc.constant('advance'), fc.integer({ min: 0, max: 1000 })),
  );
  it('moves through the same phases under any sequence of desktop events', async () => {
    const { run } = await organs();
    await fc.assert(fc.asyncProperty(fc.array(command, { maxLength: 25 }), async (ops) => {
      run('mouth', 'update', [{ phase: 'idle', session: null, accepted: 0, deleted: 0, rejected: 0, awaiting: false, committed: false, phase_ms: 0, late_session: null }]);
      let m: M = { phase: 'idle', session: '', accepted: 0, deleted: 0, awaiting: false, committed: false, ms: 0, late: '' };
      for (const op of ops) {
        const next = step(m, op);
        const got = refusal(() => run('mouth', op[0], op.slice(1)));
        expect(got === 'accepted' || got === 'BRINDLOW_FEEDING_ACTIVE' || got === 'BRINDLOW_FEEDING_RECEIPT' || got === 'BRINDLOW_FEEDING_SESSION').toBe(true);
        expect(got !== 'accepted', JSON.stringify(op)).toBe(next === 'refused');
        if (next !== 'refused') m = next;
        const s = run('mouth', 'snapshot');
        expect([s.phase, s.awaiting, s.committed, s.late_session ?? ''], JSON.stringify(ops)).toEqual([m.phase, m.awaiting, m.committed, m.late]);
      }
    }), { numRuns: 60 });
  });
});

describe('stains against a reference model', () => {
  type G = { files: number; pending: string; released: boolean; seq: number; retry: number; delivered: string[]; uncertain: string[]; reserved: number; refusal: string };
  const REASONS = ['stale', 'full', 'unsaved', 'invalid', 'other_host', 'residence', 'identity'];
  it('queues, releases and settles receipts as the contract says under any order', async () => {
    const { run } = await organs();
    const command = fc.oneof(
      fc.tuple(fc.constant('feed'), fc.integer({ min: 0, max: 3 })),
      fc.tuple(fc.constant('queue'), fc.integer({ min: 1, max: 4 })),
      fc.tuple(fc.constant('release')),
      fc.tuple(fc.constant('receipt'), fc.boolean(), fc.constantFrom('', 'already', 'cleaned', ...REASONS)),
    );
    await fc.assert(fc.asyncProperty(fc.array(command, { maxLength: 20 }), async (ops) => {
      run('gut', 'update', [{ files: 0, total_files: 0, reserve_mass: 0, pending_id: null, pending_host: null, pending_sequence: 0, pending_files: 0,
        pending_mass: 0, pending_released: false, retry_after_ms: 0, delivered: [], uncertain: [], reserved_files: 0, reserved_mass: 0, sequence: 0,
        last_refusal: null, host: HOST }]);
      const m: G = { files: 0, pending: '', released: false, seq: 0, retry: 0, delivered: [], uncertain: [], reserved: 0, refusal: '' };
      let pending_files = 0;
      for (const op of ops) {
        if (op[0] === 'feed') { run('gut', 'feed', [op[1], 0]); m.files += op[1]; continue; }
        if (op[0] === 'queue') {
          const token = tok(op[1]);
          const want = !m.pending && m.files - m.reserved >= 1 && m.uncertain.length < 16 && !m.delivered.includes(token) && !m.uncertain.includes(token);
          expect(run('gut', 'queue', [token, 0.5, 'gas'])).toBe(want);
          if (want) { m.seq += 1; m.pending = token; m.released = false; pending_files = m.files - m.reserved; }
          continue;
        }
        if (op[0] === 'release') {
          const want = !!m.pending && !m.released;
          expect(run('gut', 'release', [m.pending || tok(0)])).toBe(want);
          if (want) m.released = true;
          continue;
        }
        const [, accepted, reason] = op as [string, boolean, string];
        const matches = !!m.pending && m.released;
        const bad = accepted ? !['', 'already', 'cleaned'].includes(reason) : !REASONS.includes(reason);
        const got = refusal(() => run('gut', 'receipt', [m.pending || tok(0), HOST, m.seq, accepted, reason, 100]));
        if (!matches) { expect(got).toBe('accepted'); continue; }
        if (bad) { expect(got).toBe('BRINDLOW_STAIN_RECEIPT'); continue; }
        if (!accepted) {
          m.refusal = reason;
          if (reason === 'stale') { m.uncertain.push(m.pending); m.reserved += pending_files; }
          if (reason !== 'unsaved') { m.pending = ''; m.released = false; }
        } else if (!m.delivered.includes(m.pending)) {
          m.delivered.push(m.pending); m.files -= pending_files; m.pending = ''; m.released = false; m.refusal = '';
        }
      }
      const p = run('gut', 'projection');
      expect([p.files, p.pending_id, p.pending_released, p.sequence, p.uncertain_count, p.reserved_files, p.last_refusal])
        .toEqual([m.files, m.pending, m.released, m.seq, m.uncertain.length, m.reserved, m.refusal]);
    }), { numRuns: 60 });
  });
});
