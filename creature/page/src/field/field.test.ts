import { execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { edge_pairs } from '../being';
import { CURVES, curve_point } from './curve';
import { BODY_REACH, create_field, type LifeRecord } from './field';
import { fixture_form } from './fixtures';
import { EASED, ease_form, read_form, spring_step } from './form';
import { L, LINK_FLOATS, fnv1a, seed_particle } from './placement';
import {
  FRAME_MS, MIN_POPULATION, MOVE_PX, SLOWEST_FRAME_MS, SOFTWARE_FRAME_MS, SOFTWARE_REST_MS, STILL_MS, canvas_capacity, card_on_processor,
  create_governor, create_pacing, frame_floor, gpu_capacity, next_gap, software_card, worth_painting,
  type Machine,
} from './quality';
import type { Painter, Scene } from './scene';
import { MARK_GLOW_REACH, field_wgsl, mark_vertex_glsl } from './shader';

const PY = fileURLToPath(new URL('../../test/reference/field.py', import.meta.url));
const python = (job: unknown) => JSON.parse(execFileSync('/usr/bin/python3', [PY], { input: JSON.stringify(job), encoding: 'utf8' }));

describe('seeding', () => {
  it('hashes with FNV-1a: published vectors and a text beyond ASCII', () => {
    expect(fnv1a('')).toBe(0x811c9dc5);
    expect(fnv1a('a')).toBe(0xe40c292c);
    expect(fnv1a('foobar')).toBe(0xbf9cf968);
    // "é" is one code unit 0xe9: (0x811c9dc5 ^ 0xe9) * 16777619 mod 2^32.
    expect(fnv1a('é')).toBe(Number((BigInt(0x811c9dc5 ^ 0xe9) * 16777619n) & 0xffffffffn));
  });

  it('gives every creature the same particles on every run, as an independent reference does', () => {
    const identity = 'brindlow:ção-7f3a';
    for (const gaps of [0, 4]) {
      const want = python({ kind: 'seed', identity, gaps, count: 1000, texts: ['', 'a', 'foobar', identity, '🐛'] });
      const seed = fnv1a(identity);
      expect(seed).toBe(want.seed);
      expect(['', 'a', 'foobar', identity, '🐛'].map(fnv1a)).toEqual(want.hashes);
      for (let id = 0; id < 1000; id++) {
        const p = seed_particle(seed, id, gaps);
        expect([p.u, p.side, p.grain]).toEqual(want.particles[id]);
      }
    }
  });
});

describe('curves', () => {
  it('evaluates the four curves as de Casteljau does', () => {
    const cases = [];
    for (const kind of CURVES) {
      for (const [a, b, bend] of [[[10, 20], [300, 80], 40], [[0, 0], [0.5, 0.2], -3], [[50, 50], [50, 50], 12]] as const) {
        for (const t of [0, 0.13, 0.5, 0.77, 1]) cases.push({ kind, a, b, bend, t });
      }
    }
    const want = python({ kind: 'curve', cases });
    cases.forEach((c, i) => {
      const p = curve_point(CURVES.indexOf(c.kind), c.a[0], c.a[1], c.b[0], c.b[1], c.bend, c.t);
      expect(p.x).toBeCloseTo(want[i][0], 9);
      expect(p.y).toBeCloseTo(want[i][1], 9);
      expect(Math.hypot(p.dx, p.dy)).toBeCloseTo(1, 9);
    });
  });
});

describe('springs and easing', () => {
  it('pulls two neurons to their rest length and the body back to the centre', () => {
    const form = read_form({ units: ['a', 'b'], rest: [0.2], stiffness: [3], drive: [0, 0, 0, 0] })!;
    const nodes = Float64Array.from([0.3, 0.1, 0, 0, 0.35, 0.1, 0, 0]);
    for (let i = 0; i < 4000; i++) spring_step(nodes, form, 0.02, false);
    expect(Math.hypot(nodes[4] - nodes[0], nodes[5] - nodes[1])).toBeCloseTo(0.2, 3);
    expect((nodes[0] + nodes[4]) / 2).toBeCloseTo(0, 3);
    expect((nodes[1] + nodes[5]) / 2).toBeCloseTo(0, 3);
    // Velocity follows (v + f dt) exp(-2.2 dt); an elapsed beyond 0.04 counts 0.04.
    const one = Float64Array.from([0.1, 0, 0, 0, 0.4, 0, 0, 0]);
    spring_step(one, form, 1, false);
    const f = (0.3 - 0.2) * 3 - 0.26 * 0.25;
    expect(one[2]).toBeCloseTo(f * 0.04 * Math.exp(-2.2 * 0.04), 12);
  });

  it('in companion mode the mean push is the window\'s; bounded forms stay inside ±0.35', () => {
    const drive = [0.5, 0, 0.5, 0];
    const free = read_form({ units: ['a', 'b'], rest: [0.1], stiffness: [0], drive })!;
    const a = Float64Array.from([-0.05, 0, 0, 0, 0.05, 0, 0, 0]);
    const b = Float64Array.from(a);
    spring_step(a, free, 0.02, true);
    spring_step(b, free, 0.02, false);
    expect(a[2]).toBeCloseTo(0.26 * 0 * 0.02, 12);
    expect(b[2]).toBeGreaterThan(0);
    const bounded = read_form({ units: ['a', 'b'], rest: [0.1], stiffness: [0], drive: [40, 40, 40, 40], bounded: true })!;
    const c = Float64Array.from([0.34, 0.34, 0.9, 0.9, 0.3, 0.3, 0, 0]);
    for (let i = 0; i < 50; i++) spring_step(c, bounded, 0.04, false);
    for (const v of c) expect(Math.abs(v)).toBeLessThanOrEqual(1);
    expect(Math.max(Math.abs(c[0]), Math.abs(c[1]), Math.abs(c[4]), Math.abs(c[5]))).toBeLessThanOrEqual(0.35);
  });

  it('eases toward the form over 0.25 s, the hue the shorter way round', () => {
    const current = new Float64Array(EASED.length);
    current[EASED.indexOf('hue')] = 350;
    const target = new Float64Array(EASED.length);
    target[EASED.indexOf('hue')] = 10;
    target[EASED.indexOf('opacity')] = 1;
    ease_form(current, target, 0.25, 0);
    const blend = 1 - Math.exp(-1);
    expect(current[EASED.indexOf('opacity')]).toBeCloseTo(blend, 12);
    expect(current[EASED.indexOf('hue')]).toBeCloseTo((350 + 20 * blend) % 360, 9);
  });

  it('reads missing, short and odd lists as zeros and odd looks as neutral', () => {
    const f = read_form({ units: [1, 2, 3], flow: [0.5], hue: 'x', drive: [NaN, 1], look: { ripe: NaN, colored: Infinity, curve: 'spiral', gaps: 99, density: -3 } })!;
    expect(f.links).toBe(3);
    expect(Array.from(f.values.subarray(0, EASED.length))).toEqual([0.5, 0, 0, 0, 0, 0, 0, 0, 0]);
    expect(f.values[EASED.length]).toBe(0);
    expect(Array.from(f.drive)).toEqual([0, 1, 0, 0, 0, 0]);
    expect(f.look).toMatchObject({ ripe: 1, colored: 1, curve: 0, gaps: 6 });
    expect(f.look.density).toBeGreaterThan(0);
    expect(read_form({ units: ['a'] })!.look).toMatchObject({ saturation: 98, curve: 0, density: 1, grain: 1, gaps: 0, egg: false });
  });
});

describe('pacing and quality', () => {
  it('draws about 60 evenly spaced frames a second on a 120 Hz display', () => {
    for (const hz of [120, 60, 144]) {
      const pacing = create_pacing();
      const drawn: number[] = [];
      for (let i = 0; i < hz * 5; i++) {
        const ms = (i * 1000) / hz;
        if (pacing.frame(ms) !== null) drawn.push(ms);
      }
      const last_second = drawn.filter((t) => t >= 4000);
      // Every second frame of a 144 Hz display is due: 72 a second.
      expect(last_second.length).toBeGreaterThanOrEqual(hz === 144 ? 70 : 58);
      expect(last_second.length).toBeLessThanOrEqual(hz === 144 ? 73 : 62);
      const gaps = last_second.slice(1).map((t, i) => t - last_second[i]);
      if (hz !== 144) expect(Math.max(...gaps) - Math.min(...gaps)).toBeLessThan(0.01);
    }
    // Long gaps are capped and elapsed stays within 0.001..0.04.
    const p = create_pacing();
    expect(p.frame(0)).toBeCloseTo(1 / 60, 12);
    expect(p.frame(5000)).toBe(0.04);
  });

  it('follows the frame cost: the governor table', () => {
    const at = (cost: number, active: number, goal: number) => {
      const g = create_governor(cost);
      return g.decide(active, goal);
    };
    expect(at(25, 10000, 20000)).toBe(7600);
    expect(at(20, 10000, 20000)).toBe(8800);
    expect(at(13, 10000, 20000)).toBe(10450);
    expect(at(13, 1000, 20000)).toBe(1064);
    expect(at(13, 19990, 20000)).toBe(20000);
    expect(at(25, 900, 20000)).toBe(800);
    expect(at(16, 25000, 20000)).toBe(20000);
    expect(at(16, 10000, 20000)).toBeNull();
    // The cost smooths the largest of the work, the card and the gap.
    const g = create_governor();
    g.sample(2, 16.7, 30);
    expect(g.cost).toBeCloseTo(0.88 * 15 + 0.12 * 30, 12);
    g.sample(1, 1000, null);
    expect(g.cost).toBeCloseTo(0.88 * (0.88 * 15 + 0.12 * 30) + 0.12 * 0.72 * 60, 12);
  });

  it('sizes the ceiling by the painter and the machine', () => {
    expect(canvas_capacity(900 * 700)).toBe(Math.min(26000, 2400 + 6400 + 2000, Math.floor(630000 / 72)));
    expect(canvas_capacity(4e6, { cores: 16, memory_gb: 32 })).toBe(26000);
    expect(canvas_capacity(10)).toBe(1200);
    expect(gpu_capacity(10)).toBe(4000);
    expect(gpu_capacity(3e9)).toBe(400000);
  });
});

function fake_painter(): Painter & { scenes: number } {
  const p = {
    renderer: 'canvas' as const, adapter: 'test', scenes: 0,
    capacity: (px: number) => canvas_capacity(px),
    draw: (_s: Scene) => { p.scenes++; },
    card: () => null, destroy: () => {},
  };
  return p;
}

async function field_on(life: LifeRecord, size = { width: 900, height: 700 }) {
  const painter = fake_painter();
  let clock = 0;
  const logs: string[] = [];
  const field = create_field({
    canvas: { width: size.width, height: size.height, clientWidth: size.width, clientHeight: size.height },
    life, painters: [async () => painter], now: () => clock, frame: () => {}, log: (t, e) => logs.push(t + String(e ?? '')),
  });
  await field.painted;
  const run = (seconds: number) => {
    const end = clock + seconds * 1000;
    for (; clock < end; clock += 1000 / 60) field.tick(clock);
  };
  return { field, painter, run, logs, links: () => field.scene.link_count };
}

describe('marks on the card', () => {
  // The fragment shader's light beyond a mark's edge at `x` glows, for the brightest mark (alpha 1).
  const light = (x: number) => Math.exp(-2 * x * x);
  const HALF_STEP = 0.5 / 255;

  it('ends a glowing mark\'s quad where its light no longer changes an 8-bit pixel', () => {
    expect(light(MARK_GLOW_REACH)).toBeLessThan(HALF_STEP);
    // No further: on the processor every pixel of the quad is shaded for nothing.
    expect(light(MARK_GLOW_REACH - 0.1)).toBeGreaterThan(HALF_STEP / 2);
    expect(MARK_GLOW_REACH).toBeLessThanOrEqual(1.9);
  });

  it('gives both card painters the same reach', () => {
    const reach = `${MARK_GLOW_REACH.toFixed(1)} * `;
    expect(mark_vertex_glsl()).toContain(`a_m0.z + a_m0.w + ${reach}a_m2.x + 1.0`);
    expect(field_wgsl()).toContain(`m0.z + m0.w + ${reach}m2.x + 1.0`);
  });
});

describe('the field', () => {
  it('draws a form without a look with the neutral look, and an egg with 18 more shell links', async () => {
    const life: LifeRecord = { identity: 'c1', form: fixture_form({ n: 5 }), mode: 'window' };
    const { field, run, links } = await field_on(life);
    run(0.2);
    expect(links()).toBe(10);
    expect(field.scene.frame[3]).toBeCloseTo(98, 6);
    life.form = fixture_form({ n: 5, look: { egg: true, ripe: 0.3 } });
    run(0.1);
    // The old links fade out beside the new ones: 10 eased + 18 shell + 10 fading... the same keys stay.
    const keys = field.diagnostics().links;
    expect(keys).toBe(28);
    expect(field.diagnostics().particles).toBeGreaterThanOrEqual(800);
  });

  it('whitens the shell from the bottom arc up as the egg ripens', async () => {
    const life: LifeRecord = { identity: 'egg', form: fixture_form({ n: 3, look: { egg: true, ripe: 0.3 } }), mode: 'window' };
    const { field, run } = await field_on(life);
    field.reset();
    run(6);
    const light = (arc: number) => field.scene.links[(3 + arc) * LINK_FLOATS + L.LIGHT];
    // Arc 0 and 17 sit at the bottom; arc 8 at the top.
    expect(light(0)).toBeCloseTo(78, 1);
    expect(light(17)).toBeCloseTo(78, 1);
    expect(light(2)).toBeGreaterThan(52);
    expect(light(2)).toBeLessThan(78);
    expect(light(8)).toBeCloseTo(52, 1);
    life.form = fixture_form({ n: 3, look: { egg: true, ripe: 0.9 } });
    run(8);
    // At 0.9 the warmth has climbed to the arcs beside the top one.
    expect(light(7)).toBeCloseTo(78, 1);
    expect(light(8)).toBeCloseTo(52 + 26 * (0.9 * 9 - 8), 0);
  });

  it('fades a removed unit\'s links out over 2.2 s instead of cutting them', async () => {
    const life: LifeRecord = { identity: 'c2', form: fixture_form({ n: 4 }), mode: 'window' };
    const { field, run, links } = await field_on(life);
    run(0.5);
    expect(links()).toBe(6);
    life.form = fixture_form({ units: ['u0', 'u1', 'u2'] });
    run(0.1);
    expect(field.diagnostics().links).toBe(3);
    expect(links()).toBe(6);
    run(1.5);
    expect(links()).toBe(6);
    run(0.7);
    expect(links()).toBe(3);
  });

  it('zooms out a body that spreads beyond the reach and reports reach, lowest and hits', async () => {
    const life: LifeRecord = { identity: 'c3', form: { ...fixture_form({ n: 4, radius: 0.84 }), stiffness: [0, 0, 0, 0, 0, 0] }, mode: 'window' };
    const { field, run } = await field_on(life);
    run(0.05);
    // The farthest neuron sits at 0.84, twice the reach: the view halves the scale.
    const scale = (0.8 * 700) / 2;
    expect(field.reach()).toBeCloseTo((0.84 + 0.06) * scale, 1);
    const low = field.lowest()!;
    expect(low.y - 350).toBeCloseTo(0.8 * 700 * BODY_REACH, 1);
    expect(field.hit(low.x, low.y)).not.toBeNull();
    expect(field.hit(530, 430)).toBeNull();
    const h = field.hit(low.x, low.y)!;
    expect(h.y).toBeCloseTo((2 * low.y) / 700 - 1, 9);
    life.render_paused = true;
    expect(field.hit(low.x, low.y)).toBeNull();
  });

  it('draws one still per form while paused, the faint body lower and grey', async () => {
    const life: LifeRecord = { identity: 'c4', form: fixture_form({ n: 5 }), mode: 'window' };
    const { field, painter, run } = await field_on(life);
    run(1);
    const mean_y = () => {
      let s = 0;
      for (let i = 0; i < field.scene.link_count; i++) s += field.scene.links[i * LINK_FLOATS + L.AY] + field.scene.links[i * LINK_FLOATS + L.BY];
      return s / (2 * field.scene.link_count);
    };
    const standing = mean_y();
    life.render_paused = true;
    const before = painter.scenes;
    run(0.5);
    expect(painter.scenes).toBe(before + 1);
    life.fainted = true;
    run(0.5);
    expect(painter.scenes).toBe(before + 2);
    expect(mean_y()).toBeGreaterThan(standing + 20);
    expect(field.scene.frame[3]).toBeCloseTo(98 * 0.18, 6);
    expect(field.scene.links[L.OPACITY]).toBeCloseTo(0.8 * 0.8, 2);
  });

  it('survives a form of odd values without a throw inside a frame', async () => {
    const life: LifeRecord = { identity: 'c5', form: { units: ['a', 'b', 'c'], drive: 'x', rest: [NaN], stiffness: [Infinity, 1e308], flow: [NaN, null], look: { ripe: 'x', gaps: -4 } }, mode: 'window' };
    const { field, run, logs } = await field_on(life);
    run(1);
    expect(logs).toEqual([]);
    for (let i = 0; i < field.scene.link_count * LINK_FLOATS; i++) expect(Number.isFinite(field.scene.links[i])).toBe(true);
    expect(edge_pairs(3)).toHaveLength(3);
  });

  it('reborn particles from the identity are the same across fields', async () => {
    const make = async () => {
      const { field, run } = await field_on({ identity: 'same', form: fixture_form({ n: 4 }), mode: 'window' });
      run(0.1);
      return Array.from(field.scene.particles.subarray(0, 400));
    };
    expect(await make()).toEqual(await make());
  });
});

describe('the quality governor in the field', () => {
  it('starts at 0.58 of the goal and settles where the frame cost stays between 14 and 19 ms', async () => {
    // A painter whose work grows with the particles: 3 ms per 1,000.
    let clock = 0;
    let spent = 0;
    const painter = { ...fake_painter(), draw: (s: Scene) => { spent += 0.003 * s.particle_count; } };
    const life: LifeRecord = { identity: 'busy', form: fixture_form({ n: 12 }), mode: 'window' };
    const field = create_field({
      canvas: { width: 900, height: 700, clientWidth: 900, clientHeight: 700 },
      life, painters: [async () => painter], now: () => clock + spent, frame: () => {},
    });
    await field.painted;
    const trace: number[] = [];
    for (let second = 0; second < 60; second++) {
      const end = clock + 1000;
      for (; clock < end; clock += 1000 / 60) field.tick(clock);
      trace.push(field.diagnostics().particles);
    }
    const goal = field.diagnostics().ceiling;
    expect(goal).toBe(canvas_capacity(900 * 700));
    expect(trace[0]).toBeGreaterThanOrEqual(Math.floor(0.58 * goal) - 1);
    const settled = trace.slice(20);
    const mean = settled.reduce((a, b) => a + b, 0) / settled.length;
    for (const n of settled) expect(Math.abs(n - mean) / mean).toBeLessThan(0.1);
    expect(mean * 0.003).toBeGreaterThan(12);
    expect(mean * 0.003).toBeLessThan(21);
  });
});

describe('the field clock', () => {
  it('moves its epoch after an hour, shifting every stored time by one amount', async () => {
    let clock = 0;
    const life: LifeRecord = { identity: 'hour', form: fixture_form({ n: 4 }), mode: 'window' };
    const field = create_field({
      canvas: { width: 900, height: 700, clientWidth: 900, clientHeight: 700 },
      life, painters: [async () => fake_painter()], now: () => clock, frame: () => {},
    });
    await field.painted;
    for (; clock < 3599_000; clock += 1000) field.tick(clock);
    field.ripple({ gain: 1, length: 3, attack: 0.03, pitch: 0.5, cord: 1 });
    for (; clock < 3599_900; clock += 50) field.tick(clock);
    const before = field.scene.frame[2];
    const wave_born = field.scene.waves[2];
    const last = clock - 50;
    clock += 200;
    field.tick(clock);
    const gap = (clock - last) / 1000;
    const after = field.scene.frame[2];
    expect(before).toBeGreaterThan(3599);
    expect(after).toBeLessThan(1);
    // The wave kept its place relative to the clock.
    expect(after - field.scene.waves[2]).toBeCloseTo(before - wave_born + gap, 6);
    // Particles' light times moved with it.
    for (let i = 0; i < field.scene.particle_count; i++) expect(field.scene.particles[i * 8 + 5]).toBeLessThanOrEqual(after + 1e-3);
  });
});

describe('a still body', () => {
  it('waits the time the picture takes to move a pixel: the gap table', () => {
    const cases: Array<[number, number, number, number, number]> = [
      // change px, over ms, floor ms, px still to go, gap ms
      [0, 100, FRAME_MS, MOVE_PX, STILL_MS],
      [1, FRAME_MS, FRAME_MS, MOVE_PX, FRAME_MS],
      [5, FRAME_MS, FRAME_MS, MOVE_PX, FRAME_MS],
      [0.1, FRAME_MS, FRAME_MS, MOVE_PX, 167],
      [0.01, FRAME_MS, FRAME_MS, MOVE_PX, STILL_MS],
      [0.5, 2 * FRAME_MS, SOFTWARE_FRAME_MS, MOVE_PX, 4 * FRAME_MS],
      [0.5, 20, FRAME_MS, 0.5, 20],
      [0.5, 100, FRAME_MS, 0.1, 20],
      [0, 100, 400, MOVE_PX, 400],
      [Number.NaN, FRAME_MS, FRAME_MS, MOVE_PX, FRAME_MS],
      [Infinity, FRAME_MS, FRAME_MS, MOVE_PX, FRAME_MS],
      [0.5, 0, FRAME_MS, MOVE_PX, FRAME_MS],
      [-1, FRAME_MS, FRAME_MS, MOVE_PX, FRAME_MS],
    ];
    for (const [change, since, floor, to_go, gap] of cases) expect([change, since, floor, to_go, next_gap(change, since, floor, to_go)]).toEqual([change, since, floor, to_go, expect.closeTo(gap, 6)]);
  });

  it('paints a worked-out picture only when it moved or something runs by itself', () => {
    const cases: Array<[number, boolean, boolean]> = [
      [0, false, false], [0.99, false, false], [MOVE_PX, false, true], [3, false, true], [0, true, true], [Infinity, false, true], [Number.NaN, false, true],
    ];
    for (const [change, busy, paint] of cases) expect([change, busy, worth_painting(change, busy)]).toEqual([change, busy, paint]);
  });

  it('knows a card that paints on the processor by its name', () => {
    const cases: Array<[string, boolean]> = [
      ['llvmpipe (LLVM 15.0.6, 256 bits)', true], ['Google SwiftShader', true], ['softpipe', true], ['Software Rasterizer', true],
      ['Mesa Intel(R) UHD Graphics 620 (KBL GT2)', false], ['ANGLE (NVIDIA GeForce RTX 3060)', false], ['AMD Radeon RX 6600 (radeonsi)', false], ['', false],
    ];
    for (const [name, software] of cases) expect([name, software_card(name)]).toEqual([name, software]);
  });

  it('spaces the frames out once the least population still costs too much: the floor table', () => {
    const cases: Array<[number, number, boolean, number]> = [
      // cost ms, active particles, software card, least gap ms
      [15, 5000, false, FRAME_MS],
      [15, 5000, true, SOFTWARE_FRAME_MS],
      [40, 5000, false, FRAME_MS],
      [24, MIN_POPULATION, false, FRAME_MS],
      [30, MIN_POPULATION, false, 60],
      [12, MIN_POPULATION, true, SOFTWARE_FRAME_MS],
      [25, MIN_POPULATION, true, 50],
      [500, MIN_POPULATION, false, SLOWEST_FRAME_MS],
      [Number.NaN, MIN_POPULATION, false, FRAME_MS],
    ];
    for (const [cost, active, software, gap] of cases) expect([cost, active, software, frame_floor(cost, active, software)]).toEqual([cost, active, software, gap]);
  });

  it('rests a companion on a processor card between frames: the resting floor table', () => {
    const cases: Array<[number, number, boolean, boolean, number]> = [
      // cost ms, active particles, software card, resting, least gap ms
      [15, 5000, true, true, SOFTWARE_REST_MS],
      [15, 5000, true, false, SOFTWARE_FRAME_MS],
      [15, 5000, false, true, FRAME_MS],
      [25, MIN_POPULATION, true, true, SOFTWARE_REST_MS],
      [80, MIN_POPULATION, true, true, 160],
      [500, MIN_POPULATION, true, true, SLOWEST_FRAME_MS],
    ];
    for (const [cost, active, software, resting, gap] of cases) {
      expect([cost, active, software, resting, frame_floor(cost, active, software, resting)]).toEqual([cost, active, software, resting, gap]);
    }
  });

  it('hears from the page address that GL is drawn by the processor', () => {
    const cases: Array<[string, boolean]> = [
      ['?card=processor', true], ['?paint=canvas&card=processor', true], ['', false], ['?card=gpu', false], ['?processor', false],
    ];
    for (const [search, processor] of cases) expect([search, card_on_processor(search)]).toEqual([search, processor]);
  });

  it('paces wanted gaps beyond a frame with the whole elapsed time', () => {
    const pacing = create_pacing();
    const drawn: Array<[number, number]> = [];
    for (let i = 0; i < 600; i++) {
      const ms = (i * 1000) / 60;
      const e = pacing.frame(ms, 100);
      if (e !== null) drawn.push([ms, e]);
    }
    const last = drawn.filter(([t]) => t >= 5000 && t < 6000);
    expect(last.length).toBeGreaterThanOrEqual(9);
    expect(last.length).toBeLessThanOrEqual(11);
    for (const [, e] of last) expect(e).toBeCloseTo(0.1, 1);
    // A stall beyond one and a half wanted gaps is still capped.
    expect(pacing.frame(60000, 100)).toBeCloseTo(0.15, 12);
  });
});

// A form whose neurons sit at rest and whose links do not flow.
const still_form = (hue = 200) => ({ ...fixture_form({ n: 5, hue }), flow: Array(10).fill(0) });

describe('the field at rest', () => {
  async function counted(life: LifeRecord, adapter = 'test', machine?: Machine) {
    const painter = Object.assign(fake_painter(), { adapter });
    let clock = 0;
    const field = create_field({
      canvas: { width: 900, height: 700, clientWidth: 900, clientHeight: 700 },
      life, painters: [async () => painter], now: () => clock, frame: () => {}, machine,
    });
    await field.painted;
    // Painted pictures over `seconds` of a 60 Hz display.
    const run = (seconds: number) => {
      const before = painter.scenes;
      const end = clock + seconds * 1000;
      for (; clock < end; clock += 1000 / 60) field.tick(clock);
      return painter.scenes - before;
    };
    return { field, run };
  }

  it('stops painting a body that does not move, and paints again when the form changes or a sound runs', async () => {
    const life: LifeRecord = { identity: 'still', form: still_form(), mode: 'window' };
    const { field, run } = await counted(life);
    // Past the population's growth to its goal, each new particle lighting up.
    run(30);
    expect(run(2)).toBe(0);
    expect(field.diagnostics().pace.gap_ms).toBe(STILL_MS);
    // A new tone eases in over a quarter of a second: painted while it changes, then still again.
    life.form = still_form(260);
    field.hurry();
    expect(run(0.5)).toBeGreaterThan(4);
    run(3);
    expect(run(2)).toBe(0);
    // A wave runs through the body at the full rate.
    field.ripple({ gain: 1, length: 1, attack: 0.03, pitch: 0.5, cord: 0 });
    expect(run(0.5)).toBeGreaterThanOrEqual(29);
  });

  it('paints a flowing body every frame, about 60 a second, and half that on a card that paints on the processor', async () => {
    const fast = () => ({ ...fixture_form({ n: 5 }), flow: Array(10).fill(0.6) });
    const gpu = await counted({ identity: 'fast', form: fast(), mode: 'window' });
    gpu.run(3);
    expect(gpu.run(1)).toBeGreaterThanOrEqual(58);
    const cpu = await counted({ identity: 'fast', form: fast(), mode: 'window' }, 'llvmpipe (LLVM 15.0.6, 256 bits)');
    cpu.run(3);
    const n = cpu.run(1);
    expect(n).toBeGreaterThanOrEqual(28);
    expect(n).toBeLessThanOrEqual(31);
    expect(cpu.field.diagnostics().ceiling).toBeLessThanOrEqual(canvas_capacity(900 * 700));
  });

  it('paints a flowing companion ten times a second on a card the shell found on the processor, and a wave through it at half the full rate', async () => {
    const fast = () => ({ ...fixture_form({ n: 5 }), flow: Array(10).fill(0.6) });
    const cases: Array<[string, LifeRecord['mode'], Machine | undefined, number, number]> = [
      // what, mode, machine, least and most frames in a second at rest
      ['companion on the processor', 'companion', { processor: true }, 9, 11],
      ['window on the processor', 'window', { processor: true }, 28, 31],
      ['companion on a card', 'companion', undefined, 58, 61],
    ];
    for (const [what, mode, machine, least, most] of cases) {
      // The view names every card alike.
      const body = await counted({ identity: 'fast', form: fast(), mode }, 'Apple GPU', machine);
      body.run(3);
      const n = body.run(1);
      expect([what, n >= least && n <= most]).toEqual([what, true]);
    }
    const cpu = await counted({ identity: 'fast', form: fast(), mode: 'companion' }, 'Apple GPU', { processor: true });
    cpu.run(3);
    expect(cpu.field.diagnostics().ceiling).toBeLessThanOrEqual(canvas_capacity(900 * 700));
    // A new form four times a second adds no frame of its own; a press is painted at the full rate.
    let hurried = 0;
    for (let i = 0; i < 4; i++) {
      cpu.field.hurry(true);
      hurried += cpu.run(0.25);
    }
    expect(hurried).toBeLessThanOrEqual(11);
    cpu.field.hurry(true);
    const resting_gap = cpu.field.gap();
    cpu.field.hurry();
    expect(cpu.field.gap()).toBeLessThan(resting_gap / 2);
    cpu.field.ripple({ gain: 1, length: 1, attack: 0.03, pitch: 0.5, cord: 0 });
    const waved = cpu.run(0.5);
    expect(waved).toBeGreaterThanOrEqual(14);
    expect(waved).toBeLessThanOrEqual(16);
  });

  it('on a machine where even the least population costs 40 ms a frame, paints about twelve frames a second', async () => {
    let clock = 0;
    let spent = 0;
    let painted = 0;
    const painter = { ...fake_painter(), draw: () => { spent += 40; painted++; } };
    const life: LifeRecord = { identity: 'slow', form: { ...fixture_form({ n: 5 }), flow: Array(10).fill(0.6) }, mode: 'window' };
    const field = create_field({
      canvas: { width: 900, height: 700, clientWidth: 900, clientHeight: 700 },
      life, painters: [async () => painter], now: () => clock + spent, frame: () => {},
    });
    await field.painted;
    const run = (seconds: number) => {
      const before = painted;
      const end = clock + seconds * 1000;
      for (; clock < end; clock += 1000 / 60) field.tick(clock);
      return painted - before;
    };
    run(30);
    expect(field.diagnostics().particles).toBe(MIN_POPULATION);
    const n = run(5);
    expect(n).toBeGreaterThanOrEqual(5 * 11);
    expect(n).toBeLessThanOrEqual(5 * 13);
  });

  it('paints an egg as slowly as its shell changes, and keeps its whole population', async () => {
    const life: LifeRecord = { identity: 'egg', form: fixture_form({ n: 3, look: { egg: true, ripe: 0.05, colored: 0 } }), mode: 'companion' };
    const { field, run } = await counted(life);
    field.reset();
    run(45);
    const n = run(5);
    expect(n).toBeGreaterThan(5 * 3);
    expect(n).toBeLessThan(5 * 30);
    // Its own gaps between frames are no sign of a slow machine.
    expect(field.diagnostics().particles).toBe(field.diagnostics().ceiling);
  });
});
