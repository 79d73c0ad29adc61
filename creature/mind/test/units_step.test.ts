// The step of life lived through the creature's own routines, states set up by adoption.
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { code_of } from './fixtures.js';
import { step_core } from './units_step_fixture.js';

const BYTES = Array.from({ length: 632 }, (_, i) => (i * 7) % 256);
const NOW = Date.UTC(2026, 2, 20, 12);
const ID = 'b1';
type Core = Awaited<ReturnType<typeof step_core>>;
type Plan = Record<string, unknown>;

const row = (s: number, n = 12) => Array.from({ length: n }, (_, i) => Math.sin(s * 12.9898 + i * 3.7));
const instants = (k: number, from = NOW + 160, gap = 160) => Array.from({ length: k }, (_, i) => from + gap * i);
const dump = (c: Core) => JSON.parse(c.door.call('dump'));
const live = (c: Core, plan: Plan) => JSON.parse(c.door.call('live', JSON.stringify(plan)));
const noisy = (times: number[], n = 12, extra: Plan = {}) => ({ times, noise: times.map((_, s) => row(s, n)), ...extra });

// A being conceived from fixed bytes, then adopted with the members a case needs.
async function born(patch: Record<string, unknown> = {}, n = 12, refuse_from_ms = Infinity) {
  const c = await step_core(undefined, refuse_from_ms);
  c.door.make(ID);
  c.door.call('conceive', JSON.stringify({ identity: ID, now: NOW, bytes: BYTES, pena: null, birth: null }));
  if (n !== 12 || Object.keys(patch).length) {
    const m = dump(c);
    if (n !== 12) {
      const grow = (l: number[], v: number) => [...l, ...Array(n - 12).fill(v)];
      Object.assign(m, {
        field: grow(m.field, 0.01), units: Array.from({ length: n }, (_, i) => i), next_unit: n,
        neurons: Array.from({ length: n }, (_, i) => ({ id: i, parents: ['memory_gene'], hue: (i * 37) % 360 })),
        geometry: { nodes: Array.from({ length: n }, (_, i) => ({ x: Math.cos(i) * 0.1, y: Math.sin(i) * 0.1, vx: 0, vy: 0 })) },
        input_weights: undefined, attention_weights: undefined, coupling: undefined, consolidation_weights: undefined,
        output_weights: undefined, motor: undefined, stroke: undefined,
      });
    }
    c.door.call('adopt', JSON.stringify({ ...m, ...patch }));
  }
  return c;
}
const refusal = (f: () => unknown) => { try { f(); return ''; } catch (e) { return code_of(e); } };
const EMOTION = { v: 1, comfort: 0, startle: 0, frustration: 0, missing: 0, arousal: 0.4, agency: 0.5, agency_seen: 0, intensity: 0,
  state: 'neutral', candidate: 'neutral', candidate_s: 0, temper: [1, 1, 1, 1], loud_habit: 0 };
const SLEEP = { v: 1, mode: 'awake', debt: 0, since: 0, woke: 0, life_s: 1000, seq: 0, dream_next: 90, dream: null, episodes: [], dreams: [], keys: [] };

describe('the plan', () => {
  it('refuses a plan that is not an object with finite times and writes nothing', async () => {
    const c = await born();
    const before = dump(c);
    for (const bad of ['x', '[]', '{"times":5}', '{"times":[1,"2"]}', '{"times":[1e400]}', '{}', 'null']) {
      expect(refusal(() => c.door.call('live', bad))).toBe('BRINDLOW_PLAN_INPUT');
    }
    expect(dump(c)).toEqual(before);
  });

  it('reads malformed noise, nodes, took and heard as absent', async () => {
    const a = await born();
    const b = await born();
    const times = instants(3);
    live(a, { times, noise: 'x', nodes: 5, took: -1, heard: [1] });
    live(b, { times });
    expect(dump(a)).toEqual(dump(b));
    // noise entries out of range count as missing neurons, the step still has noise
    const d = await born();
    const e = await born();
    live(d, { times, noise: times.map((_, s) => row(s).map((x, i) => (i === 5 ? 7 : x))) });
    live(e, { times, noise: times.map((_, s) => row(s).map((x, i) => (i === 5 ? null : x))) });
    expect(dump(d)).toEqual(dump(e));
  });

  it('a plan of no steps writes nothing and draws the form from the last felt step', async () => {
    const c = await born();
    const before = dump(c);
    const out = live(c, { times: [], form: true, took: 5, nodes: before.geometry.nodes });
    expect(out).toMatchObject({ change: '', lived: 0, touched: 0, error: 0, dreamed: 0, sung: null, leap: null });
    expect(dump(c)).toEqual(before);
    expect(c.door.call('sensed')).toBe('null');
    const lived = live(c, noisy(instants(4), 12, { form: true }));
    expect(JSON.parse(c.door.call('form'))).toEqual(lived.form);
    expect(JSON.parse(c.door.call('sensed')).signals.care).toHaveLength(12);
  });

  it('a refusal inside the plan leaves the being as it was', async () => {
    // The organs refuse once 59 steps of life went through them.
    const c = await born({}, 12, 59 * 160);
    const before = dump(c);
    const felt = c.door.call('sensed');
    expect(refusal(() => live(c, noisy(instants(93), 12, { voice: true })))).toBe('BRINDLOW_TEST_ORGAN');
    expect(dump(c)).toEqual(before);
    expect(c.door.call('sensed')).toBe(felt);
  });

  it('a step without noise has no noise term, spark, heading, colour or feelings', async () => {
    const c = await born({ spark: 0.7, heading: 1, colored: 0.5 });
    const out = live(c, { times: instants(5) });
    const m = dump(c);
    expect(out.lived).toBe(5);
    expect([m.spark, m.heading, m.colored, m.surprise_mean]).toEqual([0.7, 1, 0.5, 0]);
    expect('emotion' in m || 'sleep' in m).toBe(false);
    const d = await born({ spark: 0.7, heading: 1, colored: 0.5 });
    live(d, noisy(instants(5)));
    expect(dump(d).field).not.toEqual(m.field);
  });

  it('one plan lived whole or split at a change lives the same', async () => {
    const a = await born();
    const b = await born();
    const times = instants(12, NOW + 160, 1000);
    const plan = noisy(times, 12, { voice: true });
    live(a, plan);
    live(b, { ...plan, times: times.slice(0, 5), noise: plan.noise.slice(0, 5) });
    live(b, { ...plan, times: times.slice(5), noise: plan.noise.slice(5) });
    const [x, y] = [dump(a), dump(b)];
    expect(y).toEqual(x);
  });
});

describe('malformed memories', () => {
  const finite_form = (form: Record<string, any>) => {
    for (const k of ['rest', 'stiffness', 'flow', 'bend', 'spread', 'activity', 'pulse', 'hue', 'lightness', 'opacity', 'accent']) expect(typeof form[k]).toBe('string');
    expect(form.drive.every(Number.isFinite)).toBe(true);
    for (const v of Object.values(form.look)) if (typeof v === 'number') expect(Number.isFinite(v)).toBe(true);
  };
  it.each([
    ['an emotion and a sleep that are not whole', { emotion: { ...EMOTION, v: 2, comfort: 5 }, sleep: { ...SLEEP, mode: 'dozing', debt: 3 } }],
    ['a voice and walk of the wrong shape', { voice: { cords: [[[1, 2]]], sung: 'x', spent: 'x', breath: [null], shaped: [[1]] }, stroke: [1, 2], heading: 'north' }],
    ['senses with odd members', { senses: { melody: { at: NOW, hold: 600, values: [0.2, 0.5, 0.5, 0.5], expect: true, fresh: true, leap: 9, own: 'x', scale: 12, key: 'z',
      book: { x: { y: { weight: 1, note: [1, 2, 3, 4] } } }, thought: { values: 'q' } }, prey: { at: NOW, hold: 2500, values: [1, 0, 0], expect: true, point: { x: 'a' } } },
      hearing_contour: { at: 'x', pitch: 1 }, last_contact: { x: 'left', at: NOW, fx: 0.01 } }],
  ])('%s are repaired, never refused', async (_, patch) => {
    const c = await born(patch);
    const out = live(c, noisy(instants(4), 12, { voice: true, form: true, heard: { 1: { loud: 'x', note: [NaN, 2, -3, 'x'], note_own: 9 }, 2: 'x' } }));
    expect(out.lived).toBe(4);
    finite_form(out.form);
    const m = dump(c);
    expect(m.emotion).toMatchObject({ v: 1 });
    expect(['awake', 'asleep']).toContain(m.sleep.mode);
    expect(m.sleep.debt).toBeLessThanOrEqual(1);
    expect(m.stroke).toHaveLength(12);
    expect(m.field.every(Number.isFinite)).toBe(true);
  });
});

describe('the change', () => {
  const cases: Array<[string, Record<string, unknown>, number, Plan, string, number]> = [
    ['an egg without a world hatches at its 30000th step', { stage: 'egg', steps: 29995, colored: 0 }, 12, {}, 'hatch', 5],
    ['grow at unprocessed n x 60', { unprocessed: 720 }, 12, {}, 'grow', 1],
    ['no growth while a step takes 160 ms', { unprocessed: 720 }, 12, { took: 160 }, '', 8],
    ['no growth at the neuron cap', { unprocessed: 128 * 60 }, 128, {}, '', 8],
    ['prune at step 1000 with 13 neurons', { steps: 999 }, 13, {}, 'prune', 1],
    ['never prune with 12 neurons', { steps: 999 }, 12, {}, '', 8],
    ['try with a touch and unprocessed past the last attempt', { unprocessed: 12, tried_at: 0, last_contact: { x: 0, y: 0, fx: 0, fy: 0, at: NOW, novelty: 1 } }, 12, {}, 'try', 1],
    ['no try while a habit is on trial', { unprocessed: 12, tried_at: 0, last_contact: { x: 0, y: 0, fx: 0, fy: 0, at: NOW, novelty: 1 } }, 12, { trying: true }, '', 8],
    ['no try short of the neuron count', { unprocessed: 12, tried_at: 12, last_contact: { x: 0, y: 0, fx: 0, fy: 0, at: NOW, novelty: 1 } }, 12, {}, '', 8],
  ];
  it.each(cases)('%s', async (_, patch, n, extra, change, lived) => {
    const c = await born(patch, n);
    const out = live(c, { times: instants(8), ...extra });
    expect([out.change, out.lived]).toEqual([change, lived]);
    const m = dump(c);
    expect(m.steps).toBe(Number(patch.steps ?? 0) + lived);
    if (change === 'hatch') expect(m.colored).toBeCloseTo(0.35, 12);
  });
});

describe('the felt record', () => {
  it('of a call ended by a change holds the weight changes of its last lived step', async () => {
    // The 1000th step asks to prune: the first of this plan's five, so four are left unlived.
    const c = await born({ steps: 998 }, 13);
    const t = instants(6);
    live(c, noisy(t.slice(0, 1), 13));
    const before = dump(c);
    const out = live(c, { times: t.slice(1), noise: t.slice(1).map((_, s) => row(s + 1, 13)) });
    expect([out.change, out.lived]).toEqual(['prune', 1]);
    const after = dump(c);
    const bytes = Uint8Array.from(Buffer.from(JSON.parse(c.door.call('sensed')).turned, 'base64'));
    const turned = Array.from(new Float64Array(bytes.buffer), (x) => x + 0);
    const d = (k: string, l: number, r: number) => after[k][l][r] - before[k][l][r];
    const pair = (k: string, l: number, r: number) => (d(k, l, r) + d(k, r, l)) / 2;
    const want: number[] = [];
    for (let l = 0; l < 13; l++) for (let r = l + 1; r < 13; r++) {
      want.push(pair('attention_weights', l, r) + pair('coupling', l, r) + pair('consolidation_weights', l, r) + 0);
    }
    expect(turned).toEqual(want);
    expect(turned.some((x) => x !== 0)).toBe(true);
  });
});

describe('songbook', () => {
  const note = (leap: number, own: number, at: number) => ({ loud: 0.2, pitch: 0.5, at, note: [leap, 0.5, 0.5, 0.9], note_own: own });
  it('writes an outside continuation at 0.018, a sung one by the warmth of the last touch', async () => {
    const touched = NOW + 100;
    const c = await born({ last_contact: { x: 0, y: 0, fx: 5, fy: 5, at: touched, novelty: 0 } });
    const t = instants(4, NOW + 160, 200);
    // keys: 12 atanh(0.3) = 3.7 -> 4; 12 atanh(0.5) = 6.6 -> 7; sung wholly itself 0.15 / 0.3 = 0.5 -> 7
    live(c, { times: t, heard: { 0: note(0.3, 0, t[0]), 1: note(0.5, 0, t[1]), 2: note(0.3, 0, t[2]), 3: note(0.15, 1, t[3]) } });
    const book = dump(c).senses.melody.book;
    const warm = 0.018 * Math.exp(-(t[3] - touched) / 4200);
    expect(book['4']['7'].weight).toBeCloseTo(0.018 * (1 - warm) + warm, 15);
    expect(book['7']['4'].weight).toBeCloseTo(0.018, 15);
    expect(Object.keys(book).sort()).toEqual(['4', '7']);
    // a note after the last one faded writes nothing
    live(c, { times: [t[3] + 5000], heard: { 0: note(0.5, 0, t[3] + 5000) } });
    expect(dump(c).senses.melody.book).toEqual(book);
  });
});

describe('feelings and sleep', () => {
  const feeling = async (sleep: Record<string, unknown>, emotion: Record<string, unknown> = {}, patch: Record<string, unknown> = {}) =>
    born({ sleep: { ...SLEEP, ...sleep }, emotion: { ...EMOTION, ...emotion }, ...patch });

  it('fills the debt by lived time, faster with arousal and effort, and empties it asleep', async () => {
    for (const mode of ['awake', 'asleep']) {
      const c = await feeling({ mode, debt: 0.5, since: NOW + 1e9 });
      live(c, noisy([NOW + 600000]));
      const m = dump(c);
      const load = 1 + 0.4 * m.emotion.arousal + 0.4 * m.motor_effort;
      expect(m.sleep.life_s).toBeCloseTo(1015, 12);
      expect(m.sleep.debt).toBeCloseTo(mode === 'awake' ? 0.5 + 15 / 9000 * load : 0.5 - 15 / 1500, 14);
    }
  });

  it.each([[0.8, 0.5, 'awake'], [0.97, 0.5, 'asleep'], [0.8, 0, 'asleep']])('debt %f with fear %f stays %s', async (debt, fear, mode) => {
    const c = await feeling({ debt }, fear > 0 ? { state: 'fear', candidate: 'fear', intensity: fear, startle: 0.9, arousal: 0.9 } : {});
    live(c, noisy([NOW + 160]));
    expect(dump(c).sleep.mode).toBe(mode);
  });

  it('a touch wakes it; at debt 0.9 it falls asleep again only 180 s later', async () => {
    const c = await feeling({ mode: 'asleep', debt: 0.9, since: NOW - 1000 });
    c.door.call('feel', JSON.stringify({ x: 0, y: 0, fx: 3, fy: 3, at: NOW + 100 }));
    live(c, noisy([NOW + 160]));
    expect(dump(c).sleep).toMatchObject({ mode: 'awake', woke: NOW + 160 });
    live(c, noisy(instants(11, NOW + 160 + 15000, 15000)));
    expect(dump(c).sleep.mode).toBe('awake');
    live(c, noisy([NOW + 160 + 180000]));
    expect(dump(c).sleep).toMatchObject({ mode: 'asleep', since: NOW + 160 + 180000 });
  });

  it('switches to fear after 0.2 s of leading and to joy only after 1 s', async () => {
    const loud = (at: number) => ({ loud: 1, pitch: 0.5, at });
    for (const [mood, threshold] of [['fear', 0.2], ['joy', 1]] as const) {
      const c = await feeling({}, {}, { surprise_mean: 1e-9 });
      const seen: Array<{ state: string; candidate: string; candidate_s: number }> = [];
      for (let s = 0; s < 20; s++) {
        const at = NOW + 160 * (s + 1);
        if (mood === 'joy') c.door.call('feel', JSON.stringify({ x: 0, y: 0, fx: 4, fy: 4, at }));
        live(c, noisy([at], 12, mood === 'fear' ? { heard: { 0: loud(at) } } : {}));
        seen.push(dump(c).emotion);
      }
      const first = seen.findIndex((e) => e.state === mood);
      expect(first).toBeGreaterThan(0);
      expect(seen[first].candidate_s).toBeGreaterThanOrEqual(threshold);
      expect(seen[first - 1].candidate === mood ? seen[first - 1].candidate_s : 0).toBeLessThan(threshold);
    }
  });

  it.each([[0.8, false], [0.7, true]])('a held joy (comfort %f) yields to fear only by a margin above 0.06', async (comfort, switches) => {
    const c = await feeling({}, { state: 'joy', candidate: 'fear', candidate_s: 10, comfort, startle: 0.6, arousal: 0.6, intensity: 0.3 }, { spark: 0.6 });
    live(c, noisy([NOW + 160]));
    const e = dump(c).emotion;
    const joy = e.comfort * (1 - e.startle) * (1 - e.frustration);
    const fear = e.startle * (0.5 + 0.5 * e.arousal) * (1 - 0.5 * 0.5);
    expect(fear - joy > 0.06).toBe(switches);
    expect(Math.abs(fear - joy - 0.06)).toBeLessThan(0.04);
    expect(e.state).toBe(switches ? 'fear' : 'joy');
  });

  it('keeps 32 episodes, the weakest older one leaving, never the newest', async () => {
    const episodes = Array.from({ length: 32 }, (_, k) => ({ id: 'e' + (k + 1), life_s: 100 + k, mood: { state: 'joy', intensity: k === 7 ? 0 : 0.9 },
      keys: [], hues: [], touch: 0 }));
    const c = await feeling({ episodes, seq: 32, life_s: 1000 });
    c.door.call('feel', JSON.stringify({ x: 0, y: 0, fx: 3, fy: 3, at: NOW + 150 }));
    live(c, noisy([NOW + 160]));
    const kept = dump(c).sleep.episodes;
    expect(kept).toHaveLength(32);
    expect(kept.map((e: { id: string }) => e.id)).not.toContain('e8');
    expect(kept[31]).toMatchObject({ id: 'e33', touch: 1, life_s: 1000 });
  });

  it('dreams worn fragments and reports its end', async () => {
    const episodes = [1, 2, 3, 4].map((k) => ({ id: 'e' + k, life_s: 900 + k, mood: { state: k === 2 ? 'sadness' : 'joy', intensity: k === 2 ? 0.8 : 0.4 },
      keys: [k, k + 3, -k], hues: [k * 44], touch: 0 }));
    const c = await feeling({ mode: 'asleep', debt: 0.6, since: NOW - 1e6, episodes, seq: 4, dream_next: 0 });
    const times = instants(30, NOW + 15000, 15000);
    live(c, { times, noise: times.map((_, s) => (s === 0 ? row(s).map((x, i) => (i === 2 ? -1 : x)) : row(s))) });
    const sl = dump(c).sleep;
    expect(sl.dreams.length).toBeGreaterThanOrEqual(1);
    const report = sl.dreams[0];
    expect(report).toMatchObject({ dream_id: 'd5', origin: 'dream', transform_profile: 'degrade_v1', completion: 'done', dream_sequence: 5 });
    expect(report.source_episode_ids.length).toBe(3);
    expect(new Set(report.source_episode_ids).size).toBe(3);
  });
});

describe('walk and voice', () => {
  it.each([[12, 12, '', 1], [20, 12, '', 2], [20, 12, 160, 1]])('%i neurons born, %i living, took %s: %i cords', async (born_count, _, took, cords) => {
    const neurons = Array.from({ length: born_count }, (_, i) => ({ id: i, parents: [i < 12 ? 'memory_gene' : i - 12], hue: 10 }));
    const c = await born({ neurons, next_unit: born_count });
    const out = live(c, noisy([NOW + 160], 12, { voice: true, ...(took === '' ? {} : { took }) }));
    const v = dump(c).voice;
    expect(v.cords).toHaveLength(cords);
    expect(v.sung).toHaveLength(cords);
    expect(out.voiced).toHaveLength(1);
    expect(out.sung).toEqual(v.sung);
  });

  it('an egg is mute and learns to walk at half the rate', async () => {
    const being = await born({ motor_base: 0.5 });
    const egg = await born({ stage: 'egg', motor_base: 0.5 });
    const plan = noisy([NOW + 160], 12, { voice: true });
    const a = live(being, plan);
    const b = live(egg, plan);
    expect(b.sung).toEqual([]);
    expect(a.sung).toHaveLength(1);
    const [ma, mb] = [dump(being).motor, dump(egg).motor];
    for (let i = 0; i < 12; i++) for (let k = 0; k < 3; k++) expect(mb[i][k]).toBe(ma[i][k] / 2);
  });

  it('spark 0 without noise walks at the slowest gait', async () => {
    const c = await born({ spark: 0, gait: 1 });
    live(c, { times: instants(3) });
    expect(dump(c).gait).toBeCloseTo(1 + 3 * 2 * Math.PI * 0.3 * 0.16, 12);
  });

  it('sucks colours only while the step surprised it', async () => {
    const c = await born();
    const tones = [[34, 214], [190, 38], [274, 226], [151, 321], [352, 178], [52, 12], [42, 333]];
    const moment = (surprise: number) => JSON.stringify({ tones, saturation: 80, shine: 0, colors: [{ hue: 120, saturation: 1, lightness: 0.9, weight: 1 }],
      trace: 1, noise: Array(12).fill(-0.99), signals: Array(7).fill(Array(12).fill(0.5)), surprise });
    expect(JSON.parse(c.door.call('suck', moment(0)))).toEqual({ tones, saturation: 80, shine: 0 });
    const got = JSON.parse(c.door.call('suck', moment(0.05)));
    // every tone moved 12 % of the short way toward 120 degrees
    const toward = (t: number) => (((t + ((((120 - t) % 360) + 540) % 360 - 180) * 0.12) % 360) + 360) % 360;
    expect(got.tones).toEqual(tones.map(([a, b]) => [toward(a), toward(b)]));
    expect(got.saturation).toBeGreaterThan(80);
    expect(got.shine).toBeGreaterThan(0);
  });
});

describe('angles', () => {
  // The step's wrap and short way avoid floating remainders in range; they must still give the
  // two-remainder results bit for bit, or the lives' digests would move with them.
  it('wrap and the short way equal the two-remainder forms bit for bit', () => {
    const source = readFileSync(new URL('../units/step.qvl', import.meta.url), 'utf8');
    const take = (name: string) => {
      const m = source.match(new RegExp('\\n    const ' + name + ' = (\\([^)]*\\) => \\{[\\s\\S]*?\\n    \\})\\n'));
      expect(m, name).not.toBeNull();
      return new Function('return ' + m![1])() as (a: number, b: number) => number;
    };
    const wrap = take('wrap');
    const short = take('short');
    const wrap_ref = (x: number, m: number) => ((x % m) + m) % m;
    const short_ref = (a: number, b: number) => (((b - a) % 360) + 540) % 360 - 180;
    const edges = [0, -0, 5e-324, -5e-324, 1e-15, -1e-15, 360, -360, 720, -720, 359.99999999999994, -359.99999999999994,
      1e-16 - 360, 180, -180, 540, 1080, 2 * Math.PI, -2 * Math.PI, 1e20, -1e20, NaN, Infinity, -Infinity, 3, 12.5];
    const moduli = [360, 2 * Math.PI, 12, 7, 1, 0, -5, NaN, Infinity];
    let seed = 11;
    const next = () => { seed = (seed * 16807) % 2147483647; return seed / 2147483647; };
    const values = [...edges, ...Array.from({ length: 4000 }, (_, i) => (next() - 0.5) * [1, 20, 800, 1e-12][i % 4] + [0, 360, -360, 720][(i >> 2) % 4])];
    const wrong: string[] = [];
    for (const a of values) {
      for (const m of moduli) if (!Object.is(wrap(a, m), wrap_ref(a, m))) wrong.push(`wrap(${a}, ${m})`);
      for (const b of edges) if (!Object.is(short(a, b), short_ref(a, b)) || !Object.is(short(b, a), short_ref(b, a))) wrong.push(`short(${a}, ${b})`);
    }
    expect(wrong.slice(0, 5)).toEqual([]);
  });
});

describe('the form', () => {
  const open = (form: Record<string, any>, n: number) => {
    const out: Record<string, number[]> = {};
    for (const k of ['rest', 'stiffness', 'flow', 'bend', 'spread', 'activity', 'pulse', 'hue', 'lightness', 'opacity', 'accent']) {
      const bytes = Buffer.from(form[k], 'base64');
      const ints = new Int32Array(bytes.buffer, bytes.byteOffset, bytes.length / 4);
      expect(ints.length).toBe(n * (n - 1) / 2);
      out[k] = Array.from(ints, (x) => x / form.grain);
    }
    return out;
  };

  it('opens as the page opens it, and Python reads the same integers', async () => {
    const c = await born();
    const out = live(c, noisy(instants(6), 12, { form: true }));
    const form = out.form;
    expect(form.grain).toBe(10000);
    const m = open(form, 12);
    expect(form.drive).toHaveLength(24);
    for (const d of form.drive) { expect(Math.abs(d)).toBeLessThanOrEqual(1); expect(Math.round(d * 10000) / 10000).toBe(d); }
    for (const k of Object.keys(m)) for (const x of m[k]) expect(Number.isFinite(x)).toBe(true);
    expect(Object.keys(form.look).sort()).toEqual(['asleep', 'colored', 'curve', 'density', 'dreaming', 'egg', 'gaps', 'grain', 'mood', 'ripe', 'saturation', 'tones'].sort());
    const py = execFileSync('python3', ['-c', "import sys,json,base64,struct\nf=json.load(sys.stdin)\nb=base64.b64decode(f['hue'])\nprint(json.dumps([struct.unpack('<i',b[i:i+4])[0] for i in range(0,len(b),4)]))"],
      { input: JSON.stringify(form) }).toString();
    expect(JSON.parse(py)).toEqual(m.hue.map((x) => Math.round(x * 10000)));
    const turned = Buffer.from(JSON.parse(c.door.call('sensed')).turned, 'base64');
    expect(turned.length).toBe(66 * 8);
  });

  // Founders 0 and 1; 2 hangs from 0, 3 from 2, 4 from 3; 5's parent 99 was pruned and hung from 4; the rest are founders.
  const tree = [
    { id: 0, parents: ['memory_gene'] }, { id: 1, parents: ['pulse_gene'] }, { id: 2, parents: [0] }, { id: 3, parents: [2] }, { id: 4, parents: [3] },
    { id: 99, parents: [4] }, { id: 5, parents: [99, 1] },
    ...[6, 7, 8, 9, 10, 11].map((id) => ({ id, parents: ['form_gene'] })),
  ].map((d) => ({ ...d, hue: 20 }));
  const pair = (l: number, r: number, n = 12) => l * n - (l * (l + 1)) / 2 + (r - l - 1);

  it.each([
    ['a restored creature without a felt record', tree, [[0, 2, 1], [2, 3, 1], [4, 5, 1], [0, 3, 2], [1, 3, 3], [0, 1, 1], [1, 6, 1], [0, 11, 1], [0, 6, 2]]],
    ['twelve founders in a closed circle', Array.from({ length: 12 }, (_, id) => ({ id, parents: ['memory_gene'], hue: 20 })), [[0, 1, 1], [0, 11, 1], [0, 2, 2], [0, 6, 6]]],
  ])('%s: hops shown by opacity and stiffness', async (_, neurons, hops) => {
    const c = await born({ neurons, units: Array.from({ length: 12 }, (__, i) => i) });
    expect(c.door.call('sensed')).toBe('null');
    const form = JSON.parse(c.door.call('form'));
    const m = open(form, 12);
    for (const [l, r, hop] of hops as number[][]) {
      const at = pair(l, r);
      if (hop >= 3) expect(m.opacity[at]).toBe(0);
      else expect(m.opacity[at]).toBeGreaterThan(0);
      // stiffness over hop squared: (2.6 + 3.8 bond)(0.3 + 0.7 structure) is at least 0.78 and at most 6.4
      expect(m.stiffness[at] * hop * hop).toBeGreaterThanOrEqual(0.78 - 1e-4);
      expect(m.stiffness[at] * hop * hop).toBeLessThanOrEqual(6.4 + 1e-4);
      expect(m.rest[at] / hop).toBeGreaterThan(0.052 * 0.55 - 1e-4);
    }
  });

  it('two founders are joined by one link', async () => {
    const neurons = [{ id: 0, parents: ['memory_gene'] }, { id: 1, parents: ['pulse_gene'] },
      ...Array.from({ length: 10 }, (_, k) => ({ id: k + 2, parents: [k < 5 ? 0 : 1] }))].map((d) => ({ ...d, hue: 20 }));
    const c = await born({ neurons });
    const m = open(JSON.parse(c.door.call('form')), 12);
    expect(m.opacity[pair(0, 1)]).toBeGreaterThan(0);
    expect(m.opacity[pair(2, 7)]).toBe(0);
    expect(m.opacity[pair(2, 3)]).toBeGreaterThan(0);
  });

  it.each([[{ stage: 'egg', steps: 15000 }, 0.5, true], [{}, 1, false]])('ripe of %j is %f', async (patch, ripe, egg) => {
    const c = await born(patch);
    const look = JSON.parse(c.door.call('form')).look;
    expect([look.ripe, look.egg]).toEqual([ripe, egg]);
  });
});

describe('an independent model', () => {
  const MEASURES = ['rest', 'stiffness', 'flow', 'bend', 'spread', 'activity', 'pulse', 'hue', 'lightness', 'opacity', 'accent'];
  const near = (a: unknown, b: unknown, where: string, tol = 1e-12): void => {
    if (typeof a === 'number' && typeof b === 'number') {
      if (!(Math.abs(a - b) <= tol * Math.max(Math.abs(a), Math.abs(b)) + 1e-14)) throw new Error(`${where}: ${a} != ${b}`);
      return;
    }
    if (Array.isArray(a) && Array.isArray(b)) {
      if (a.length !== b.length) throw new Error(`${where}: length ${a.length} != ${b.length}`);
      a.forEach((x, i) => near(x, b[i], `${where}[${i}]`, tol));
      return;
    }
    if (a && b && typeof a === 'object' && typeof b === 'object') {
      const ka = Object.keys(a).sort();
      expect(ka, where).toEqual(Object.keys(b).sort());
      for (const k of ka) near((a as any)[k], (b as any)[k], `${where}.${k}`, tol);
      return;
    }
    expect(a, where).toEqual(b);
  };
  const note = (leap: number, own: number, at: number) => ({ loud: 0.7, pitch: 0.4, voiced: 0.8, bright: 0.3, tonal_x: -0.2, tonal_y: 0.5, beat: 0.1,
    at, note: [leap, 0.6, 0.4, 0.9], note_own: own });

  // A short life gives the memory a melody with a songbook, an eaten meal, its cords and feelings; then a touch,
  // and the plan: noise, voice, the form and a heard summary with a note.
  type Shape = { start?: (m: any, at: number) => Record<string, unknown>; plan?: (p: Plan, times: number[]) => Plan; before?: (c: Core, at: number) => void };
  async function lived_case(n: number, count: number, shape: Shape = {}) {
    const first = await born({ spark: 0.5 }, n);
    first.door.call('eat', JSON.stringify({ count: 2, mass: 0.5, x: 0.05, y: -0.02 }));
    const early = instants(4, NOW + 160, 160);
    live(first, noisy(early, n, { voice: true, heard: { 0: note(0.3, 0, early[0]), 2: note(-0.4, 0.3, early[2]) } }));
    const at = early[3] + 200;
    const lived = dump(first);
    const start = { ...lived, surprise_mean: 0.02, ...shape.start?.(lived, at) };
    const c = await born(start);
    c.door.call('feel', JSON.stringify({ x: 0.3, y: -0.2, fx: 0.01, fy: 0.02, at }));
    shape.before?.(c, at);
    const memory = dump(c);
    const times = instants(count, at + 40, 160);
    const plain = noisy(times, n, { voice: true, form: true, took: 33, heard: { 0: note(0.55, 0.2, times[0] - 10) } });
    const plan = shape.plan ? shape.plan(plain, times) : plain;
    const out = live(c, plan);
    const felt = JSON.parse(c.door.call('sensed'));
    const ran = (script: string) => JSON.parse(execFileSync('python3', [new URL(`./python/${script}`, import.meta.url).pathname],
      { input: JSON.stringify({ memory, plan }) }).toString());
    return { memory, plan, out, after: dump(c), felt: felt && { ...felt, turned: Array.from(new Float64Array(Uint8Array.from(Buffer.from(felt.turned, 'base64')).buffer)) }, ran };
  }
  const CASES = [[12, 1], [12, 3], [12, 5], [24, 3]];
  const MEMBERS = ['field', 'input_weights', 'attention_weights', 'coupling', 'consolidation_weights', 'output_weights', 'sense_weights', 'motor',
    'senses', 'emotion', 'sleep', 'spark', 'heading', 'gait', 'stroke', 'voice', 'pace', 'gains', 'activity', 'salience', 'unit_surprise',
    'information_fast', 'information_slow', 'unprocessed', 'colored', 'neurons', 'body', 'steps', 'last_tick_at', 'surprise_mean', 'motor_base',
    'motor_want', 'motor_missed', 'motor_effort', 'movement_reference', 'step_ms'];
  const OUTCOME = ['lived', 'touched', 'error', 'voiced', 'waited'];
  // The form's measures are integers of ten-thousandths: a last-bit difference may move one by one.
  const form_near = (form: Record<string, any>, model: Record<string, number[]>) => {
    for (const k of MEASURES) {
      const b = Buffer.from(form[k], 'base64');
      const ints = Array.from(new Int32Array(b.buffer, b.byteOffset, b.length / 4));
      ints.forEach((x, i) => expect(Math.abs(x - Math.round(model[k][i] * 10000)), `${k}[${i}]`).toBeLessThanOrEqual(1));
    }
    form.drive.forEach((x: number, i: number) => expect(Math.abs(x - model.drive[i])).toBeLessThanOrEqual(1.0001e-4));
  };

  // Both models are compared with the same life of each case: the creature lives it once.
  const lived = new Map<string, ReturnType<typeof lived_case>>();
  const agrees = (script: string) => async (n: number, count: number) => {
    const key = `${n}:${count}`;
    if (!lived.has(key)) lived.set(key, lived_case(n, count));
    const { out, after, felt, ran } = await lived.get(key)!;
    const model = ran(script);
    for (const k of MEMBERS) near(after[k], model.memory[k], k);
    for (const k of OUTCOME) near(out[k], model.outcome[k], k);
    near(felt, model.felt, 'felt');
    form_near(out.form, model.form);
  };
  it.each(CASES)('agrees at %i neurons on %i steps from an adopted memory', agrees('step_model.py'));
  // The second model, written apart from the units from the description of the step alone.
  it.each(CASES)('a second model agrees at %i neurons on %i steps', agrees('step_reference.py'));

  // States that reach what the short life above does not: sleep and dreams, sight and prey, a second cord, moods
  // that shape the imagination, the egg, the tree and the heard contour, a dreamt plan, missing noise.
  const EP = (id: number, life_s: number, state: string, intensity: number, keys: number[], hues: number[]) =>
    ({ id: `e${id}`, life_s, mood: { state, intensity }, keys, hues, touch: 0 });
  const EPISODES = [EP(1, 900, 'joy', 0.6, [4, -7, 9], [30, 200]), EP(2, 950, 'fear', 0.4, [2, 2], []), EP(3, 990, 'joy', 0.8, [-3, 5, 7, 1], [95])];
  const asleep = (m: any, at: number, dream: unknown) => ({ sleep: { ...m.sleep, mode: 'asleep', debt: 0.5, since: at + 1, life_s: 1000, seq: 4,
    dream_next: 990, episodes: EPISODES, dream } });
  const imagining = (m: any, state: string) => ({
    emotion: { ...m.emotion, state, candidate: state, intensity: 0.7 },
    senses: { ...m.senses, melody: { ...m.senses.melody, at: NOW - 20000, key: -7, thought: undefined, book: { '-7': { '-7': { weight: 0.2, note: [-0.5, 0.6, 0.4, 1] },
      '3': { weight: 0.5, note: [0.24, 0.5, 0.5, 0.8] }, '9': { weight: 0.3, note: [0.64, 0.6, 0.4, 1] } } } } },
    sense_weights: { ...m.sense_weights, melody: { ...m.sense_weights.melody, heard: [0.5, 0.01], arrival: m.field.map((x: number) => Math.sign(x) * 2) },
      food: { ...m.sense_weights.food, heard: [0.4, 0.02], arrival: m.field.map((x: number) => Math.sign(x) * 2) } },
  });
  const silent = (p: Plan) => ({ ...p, heard: {} });
  const VARIED: [string, number, number, Shape][] = [
    ['asleep in a dream', 12, 4, { start: (m, at) => asleep(m, at, { id: 'd4', seq: 4, sources: ['e1', 'e3'], keys: [4, -6, 8], hues: [30, 120],
      mood: { state: 'joy', strength: 0.3 }, beat: 1, spent_s: 5, length_s: 30, before: 'neutral' }) }],
    ['asleep as a dream begins', 12, 3, { start: (m, at) => asleep(m, at, null),
      plan: (p) => ({ ...p, noise: (p.noise as number[][]).map((r) => r.map((x, i) => (i === 2 ? -1 : x))) }) }],
    ['asleep and woken by a touch', 12, 3, { start: (m) => ({ ...asleep(m, NOW, null), sleep: { ...asleep(m, NOW, null).sleep, since: NOW, debt: 0.9 } }) }],
    ['a dream ending, then waking', 12, 4, { start: (m, at) => ({ ...asleep(m, at, { id: 'd4', seq: 4, sources: ['e1'], keys: [4], hues: [],
      mood: { state: 'fear', strength: 0.2 }, beat: 0, spent_s: 29.9, length_s: 30, before: 'joy' }), sleep: { ...asleep(m, at, null).sleep, debt: 0.10015,
      dream: { id: 'd4', seq: 4, sources: ['e1'], keys: [4], hues: [], mood: { state: 'fear', strength: 0.2 }, beat: 0, spent_s: 29.9, length_s: 30, before: 'joy' } } }) }],
    ['woken from a dream by a touch', 12, 3, { start: (m) => ({ sleep: { ...asleep(m, NOW, null).sleep, since: NOW, debt: 0.9,
      dream: { id: 'd4', seq: 4, sources: ['e3'], keys: [2, 6], hues: [90], mood: { state: 'joy', strength: 0.4 }, beat: 3, spent_s: 2, length_s: 40, before: 'neutral' } } }) }],
    ['falling asleep at the critical debt', 12, 3, { start: (m) => ({ sleep: { ...m.sleep, debt: 0.96999, episodes: EPISODES, life_s: 1000 } }) }],
    ['the thirty-third episode', 12, 3, { start: (m) => ({ sleep: { ...m.sleep, life_s: 5000,
      episodes: Array.from({ length: 32 }, (__, k) => EP(k + 1, 100 + k * 140, k % 3 ? 'joy' : 'fear', ((k * 7) % 10) / 10, [k], [])) } }) }],
    ['a grown tree of sixty', 12, 3, { start: (m) => ({ next_unit: 60, neurons: [...m.neurons.map((d: any, i: number) => (i < 2 ? d : { ...d, parents: [12 + i] })),
      ...Array.from({ length: 48 }, (__, k) => ({ id: 12 + k, parents: [k < 12 ? k % 2 : 12 + k - 12 + 1 > 59 ? 0 : k - 12], hue: (k * 41) % 360 }))] }) }],
    ['seeing colours and prey', 12, 4, { before: (c, at) => c.door.call('see', JSON.stringify({ light: 0.6, hue_x: 0.3, hue_y: -0.4, motion: 0.5,
      reading: 0.7, reading_x: 0.2, reading_y: -0.5, prey: 0.8, prey_x: 0.4, prey_y: 0.3, at,
      colors: [{ hue: 40, saturation: 0.9, lightness: 0.7, weight: 0.5 }, { hue: 250, saturation: 0.4, lightness: 0.2, weight: 0.3 }] })),
    start: () => ({ surprise_mean: 0.001 }) }],
    ['twenty neurons ever born', 12, 3, { start: (m) => ({ next_unit: 20,
      neurons: [...m.neurons, ...Array.from({ length: 8 }, (__, k) => ({ id: 12 + k, parents: [k], hue: 5 * k }))] }) }],
    ['angry, imagining from its songbook', 12, 5, { start: (m) => imagining(m, 'anger'), plan: silent }],
    ['glad, imagining', 12, 5, { start: (m) => imagining(m, 'joy'), plan: silent }],
    ['sad, imagining', 12, 5, { start: (m) => imagining(m, 'sadness'), plan: silent }],
    ['in the egg', 12, 3, { start: () => ({ stage: 'egg', steps: 200 }) }],
    ['a pruned parent, a heard contour and a bite', 12, 3, {
      start: (m, at) => ({ neurons: [...m.neurons.map((d: any, i: number) => (i < 4 ? d : { ...d, parents: [i === 5 ? 99 : i - 4] })),
        { id: 99, parents: [1], hue: 10 }], hearing_contour: { at: at + 300, pitch: 0.4, bend: 0.2, envelope: 0.25 },
        senses: { ...m.senses, food: { ...m.senses.food, at: at + 200 } } }) }],
    ['a dreamt plan', 12, 3, { plan: (p) => ({ ...p, dream: true }) }],
    ['noise missing for some neurons', 12, 3, { plan: (p) => ({ ...p, noise: (p.noise as number[][]).map((r, s) => (s === 1 ? r.slice(0, 7) : r.map((x, i) => (i === 3 ? null : x)))) }) }],
    ['no noise', 12, 3, { plan: (p) => ({ ...p, noise: undefined }) }],
    ['a plan of no steps, its form without a felt record', 12, 0, {}],
    ['silence, then a malformed summary', 12, 3, { plan: (p) => ({ ...p, heard: { 0: null, 1: { loud: 0.3, pitch: 3, tonal_x: -9, voiced: 'v', at: 'y', note: [null, 2, -3, 'x'], note_own: 9 } } }) }],
    ['a summary whose loudness is no number', 12, 3, { plan: (p) => ({ ...p, heard: { 1: { loud: 'x', pitch: 0.4, at: p.times[1] } } }) }],
    ['glad, imagining, at 24 neurons', 24, 4, { start: (m) => imagining(m, 'joy'), plan: silent }],
    ['seeing colours at 24 neurons', 24, 3, { before: (c, at) => c.door.call('see', JSON.stringify({ light: 0.6, motion: 0.5, reading: 0, prey: 0, at,
      colors: [{ hue: 300, saturation: 0.2, lightness: 0.9, weight: 0.2 }, { hue: 120, saturation: 1, lightness: 0.5, weight: 0.7 }] })),
    start: () => ({ surprise_mean: 0.001 }) }],
    ['an emotion and a sleep that are not whole', 12, 3, { start: () => ({ emotion: { ...EMOTION, v: 2, comfort: 5 }, sleep: { ...SLEEP, mode: 'dozing', debt: 3 } }) }],
    ['an emotion without its ear, a sleep with odd keys', 12, 3, { start: (m) => ({ emotion: { ...m.emotion, loud_habit: 'x' }, sleep: { ...m.sleep, keys: [1, 'x'] } }) }],
    ['senses with odd members', 12, 3, { start: (m) => ({ senses: { ...m.senses, melody: { ...m.senses.melody, own: 'x', key: 'z', thought: { values: 'q' },
      book: { x: { y: { weight: 1, note: [1, 2, 3, 4] } } } }, prey: { at: NOW, hold: 2500, values: [1, 0, 0], expect: true, point: { x: 'a' } } },
      hearing_contour: { at: 'x', pitch: 1 }, last_contact: { x: 'left', at: m.last_contact.at, fx: 0.01 } }), plan: silent }],
    ['ten minutes closed', 12, 3, { plan: (p, times) => ({ ...p, times: times.map((t) => t + 600000), heard: {} }) }],
    ['a spark at 0', 12, 3, { start: () => ({ spark: 0 }) }],
    ['growing', 12, 3, { start: (m) => ({ unprocessed: 719.99, information_slow: m.information_fast }) }],
    ['not growing when the step no longer fits', 12, 3, { start: (m) => ({ unprocessed: 719.99, information_slow: m.information_fast }),
      plan: (p) => ({ ...p, took: 160 }) }],
    ['trying a habit', 12, 3, { start: (m) => ({ tried_at: m.unprocessed - 11.995, information_slow: m.information_fast }) }],
    ['hatching', 12, 3, { start: () => ({ stage: 'egg', steps: 29998 }) }],
    ['pruning', 13, 3, { start: () => ({ steps: 998 }) }],
  ];
  it.each(VARIED)('a second model agrees %s', async (_, n, count, shape) => {
    const { out, after, felt, ran } = await lived_case(n, count, shape);
    const model = ran('step_reference.py');
    for (const k of MEMBERS) near(after[k], model.memory[k], k);
    for (const k of [...OUTCOME, 'change', 'dreamed', 'imagined', 'sung', 'leap']) near(out[k], model.outcome[k], k);
    near(felt, model.felt, 'felt');
    if (out.form === null) expect(model.form).toBeNull();
    else form_near(out.form, model.form);
  });
});
