// A page that shows the body field on fixture forms, driven by a clock the
// test advances, for the browser tests and the benchmark.
import { create_field, type LifeRecord } from './field';
import { fixture_form } from './fixtures';
import { painters_for } from './painters';
import { F, PARTICLE_FLOATS, new_placed, place_particle } from './placement';
import type { Painter } from './scene';

const params = new URLSearchParams(location.search);
const fixture = params.get('fixture') ?? 'neutral';
const canvas = document.getElementById('field') as HTMLCanvasElement;
const life: LifeRecord = { identity: 'harness:' + fixture, mode: params.get('mode') === 'companion' ? 'companion' : 'window' };
const n = Number(params.get('units') ?? 6);
if (fixture === 'embryo') life.waiting = true;
else if (fixture === 'egg3') life.form = fixture_form({ n, look: { egg: true, ripe: 0.3 } });
else if (fixture === 'egg9') life.form = fixture_form({ n, look: { egg: true, ripe: 0.9 } });
else life.form = fixture_form({ n });

let clock = 0;
let fail_next = false;
// Benchmark mode: the real clock and animation frames, the population held.
const bench = params.get('bench') === '1';
const draws: number[] = [];
const works: number[] = [];
// Test hook: the next frame of the painter in place fails.
const failing = (make: () => Promise<Painter>) => async () => {
  const p = await make();
  return { ...p, renderer: p.renderer, adapter: p.adapter, capacity: p.capacity, card: p.card, read_placement: p.read_placement, destroy: p.destroy,
    draw(scene) {
      if (fail_next) { fail_next = false; throw new Error('forced by the test'); }
      p.draw(scene);
      if (bench) draws.push(performance.now());
    } } as Painter;
};
const list = painters_for(canvas, location.search);
const field = create_field({
  canvas,
  life,
  painters: list.painters.map(failing),
  painter_kinds: list.kinds,
  rect: () => canvas.getBoundingClientRect(),
  dpr: () => window.devicePixelRatio || 1,
  screen: () => ({ width: screen.width, height: screen.height }),
  now: bench ? () => performance.now() : () => clock,
  frame: bench ? (run) => requestAnimationFrame((ms) => {
    const t0 = performance.now();
    const drawn = draws.length;
    run(ms);
    if (draws.length > drawn) works.push(performance.now() - t0);
  }) : () => {},
  governed: !bench || params.get('governed') === '1',
  ceiling: params.get('ceiling') ? Number(params.get('ceiling')) : undefined,
  hidden: () => document.hidden,
  machine: { cores: navigator.hardwareConcurrency, memory_gb: (navigator as Navigator & { deviceMemory?: number }).deviceMemory },
});
const switches: string[] = [];

function advance(seconds: number): void {
  const end = clock + seconds * 1000;
  // 25 frames a second keep the browser tests short; each is a full step.
  for (; clock < end; clock += 40) field.tick(clock);
}

async function placement(): Promise<{ count: number; max: number; p50: number; p99: number } | null> {
  const p = field.painter();
  if (!p?.read_placement) return null;
  const scene = field.scene;
  const card = await p.read_placement(scene);
  const placed = new_placed();
  const errors: number[] = [];
  for (let i = 0; i < scene.particle_count; i++) {
    place_particle(scene.frame, scene.links, scene.particles, i * PARTICLE_FLOATS, scene.waves, placed);
    if (!placed.shown) continue;
    errors.push(Math.hypot(card[2 * i] - placed.x, card[2 * i + 1] - placed.y));
  }
  errors.sort((a, b) => a - b);
  const at = (q: number) => errors[Math.min(errors.length - 1, Math.floor(q * errors.length))] ?? 0;
  return { count: errors.length, max: errors[errors.length - 1] ?? 0, p50: at(0.5), p99: at(0.99) };
}

Object.assign(window, {
  __field: field,
  __life: life,
  __advance: advance,
  __placement: placement,
  __fail_next: () => { fail_next = true; },
  __switches: switches,
  __wave: (gain: number, pan = 0, length = 0.6) => field.ripple({ gain, pan, length, attack: 0.03, pitch: 0.4, after: 0, cord: 0 }),
  __frame_width: () => field.scene.frame[F.WIDTH],
  brindlow_body: () => ({ awake: true, render_paused: life.render_paused === true, ...field.diagnostics() }),
});

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
const median = (x: number[]) => { const s = [...x].sort((a, b) => a - b); return s.length ? s[Math.floor(s.length / 2)] : 0; };
const mean = (x: number[]) => (x.length ? x.reduce((a, b) => a + b, 0) / x.length : 0);

// Frame gaps with nothing drawn.
async function empty_gap(seconds: number): Promise<number> {
  const times: number[] = [];
  const end = performance.now() + seconds * 1000;
  while (performance.now() < end) times.push(await new Promise<number>((r) => requestAnimationFrame(r)));
  return mean(times.slice(1).map((t, i) => t - times[i]));
}

// Frame gap and frame work (ms) per population, with and without 32 waves.
async function run_bench(populations: number[], wave_counts: number[], seconds: number) {
  const rows: Array<{ particles: number; waves: number; gap: number; work: number }> = [];
  field.start();
  // The first frames take the form (and its first population).
  await sleep(500);
  // Waves only ever join: every population without them, then with them.
  for (const w of wave_counts) {
    for (const n of populations) {
      field.population(n);
      while (field.diagnostics().waves.now < w) {
        for (let i = field.diagnostics().waves.now; i < w; i++) field.ripple({ gain: 0.9, pan: (i % 9) / 4 - 1, length: 60, attack: 0.03, pitch: (i % 7) / 7, after: 0, cord: i });
        await sleep(50);
      }
      await sleep(1000);
      draws.length = 0;
      works.length = 0;
      await sleep(seconds * 1000);
      const gaps = draws.slice(1).map((t, i) => t - draws[i]);
      rows.push({ particles: field.diagnostics().particles, waves: field.diagnostics().waves.now, gap: gaps.length ? mean(gaps) : NaN, work: works.length ? median(works) : NaN });
    }
  }
  return rows;
}

// The governor from 0.58 of the goal: the population over time.
async function run_governor(seconds: number) {
  const out: Array<{ t: number; particles: number; ceiling: number; cost: number }> = [];
  const start = performance.now();
  while (performance.now() - start < seconds * 1000) {
    await sleep(1000);
    const d = field.diagnostics();
    out.push({ t: (performance.now() - start) / 1000, particles: d.particles, ceiling: d.ceiling, cost: d.cost });
  }
  return out;
}
Object.assign(window, { __empty_gap: empty_gap, __bench: run_bench, __governor: run_governor });

void field.painted.then(async (renderer) => {
  if (bench) {
    // Started by the benchmark itself, after the empty-frame gap.
    if (params.get('governed') === '1') field.start();
    (window as unknown as { __ready: string }).__ready = renderer;
    return;
  }
  advance(2);
  if (fixture === 'fading') {
    life.form = fixture_form({ n: n - 1 });
    advance(1);
  }
  if (fixture === 'faint') {
    life.render_paused = true;
    life.fainted = true;
    advance(0.1);
  }
  (window as unknown as { __ready: string }).__ready = renderer;
});
