#!/usr/bin/env node
// Prints what one compiled routine call costs against plain JavaScript, what
// flushing a scope of 10,000 records costs, and what one frame of the creature's
// stored state costs against one JSON record. Not a test: numbers only.
//
//   node tools/bench.mjs
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const root = fileURLToPath(new URL('..', import.meta.url));
const work = mkdtempSync(join(tmpdir(), 'quorvel-bench-'));
// Also when a run ends through process.exit or fails.
process.on('exit', () => rmSync(work, { recursive: true, force: true }));
execFileSync(process.execPath, [join(root, 'tools/build.mjs'), '--out', work]);
const kit = await import(pathToFileURL(join(work, 'vendor/unit.js')).href);
const dev = JSON.parse(readFileSync(join(root, 'tools/development-identity.json'), 'utf8'));
const lineage = JSON.parse(readFileSync(join(work, 'vendor/quorvel.lineage.json'), 'utf8')).lineage;
const tag = (k) => Object.assign([k], { raw: [k] });
const { declare_creature } = await import('./life_script.mjs');
const { measure_living } = await import('./living_measure.mjs');
const { plain_steps } = await import('./plain_steps.mjs');
const unit_text = (name) => readFileSync(name === 'harness' ? join(root, 'test/units/harness.qvl') : join(root, 'units', name + '.qvl'), 'utf8');

function time(label, n, run) {
  run(Math.min(n, 10000));
  const t0 = process.hrtime.bigint();
  run(n);
  const ns = Number(process.hrtime.bigint() - t0) / n;
  console.log(`${label.padEnd(58)} ${ns.toFixed(1).padStart(10)} ns`);
  return ns;
}

async function calls() {
  const create = kit.module_of(readFileSync(join(work, 'vendor/quorvel.js'), 'utf8'));
  const engine = await new Promise((r) => create(dev.code, globalThis.crypto, null, false,
    { seed: 'ab'.repeat(32), lineage, keys: { BRINDLOW_API_KEY: dev.key } })(r));
  const session = engine(tag(dev.key));
  session.unit(kit.bind_unit(`module.exports = function (quorvel) {
    quorvel\`<api_key>\`.lib\`bench\`
      .type\`acc\`.has\`n:0\`
        .can\`step(x:numeric*)[numeric]\`(o => { const v = n.get + x; n.set(v); return v })
        .can\`loop(k:numeric*)[numeric]\`(o => { let s = 0; for (let i = 0; i < k; i++) s = step(1); return s })
      .bean\`door :: main\`.has\`a:acc\`
        .override\`begin\`(x => { a.set(acc.up()); publish('__brindlow_bench', ['step', 'loop']) })
        .can\`step(x:numeric*)[numeric]\`(o => a.get.step(x))
        .can\`loop(k:numeric*)[numeric]\`(o => a.get.loop(k))
    ()
  }`, dev.key));
  const bench = globalThis.__brindlow_bench;
  const plain = { n: 0, step(x) { const v = this.n + x; this.n = v; return v; } };
  const inner = time('compiled routine, called from a body (per call)', 2_000_000, (k) => bench.loop(k));
  const js = time('the same function as plain JavaScript (per call)', 2_000_000, (k) => { let s = 0; for (let i = 0; i < k; i++) s = plain.step(1); return s; });
  const outer = time('compiled routine, outermost call from the page (per call)', 200_000, (k) => { for (let i = 0; i < k; i++) bench.step(1); });
  console.log(`ratio inner/plain ${(inner / js).toFixed(1)}x, outer/plain ${(outer / js).toFixed(1)}x`);
}

async function flushes() {
  const store = memory_store();
  const scope = await kit.Scope.open(store, globalThis.crypto, 'cd'.repeat(32), 'bench', { max_keys: 20000, max_sealed_chars: 67108864 });
  const record = (i, round) => JSON.stringify({ type: 'bench.item', fields: { id: i, round, label: 'item ' + i, weights: [i % 7, i % 11, i % 13] }, nodes: [] });
  const batch = (round, every) => Array.from({ length: 10000 }, (_, i) => ['record:' + i, record(i, i % every === 0 ? round : 0)]);
  let t = performance.now();
  await scope.commit(batch(0, 1));
  console.log(`${'flush of 10,000 new records'.padEnd(58)} ${(performance.now() - t).toFixed(0).padStart(10)} ms`);
  t = performance.now();
  await scope.commit(batch(1, 100));
  console.log(`${'flush of 10,000 records, 100 changed'.padEnd(58)} ${(performance.now() - t).toFixed(0).padStart(10)} ms`);
  t = performance.now();
  await kit.Scope.open(store, globalThis.crypto, 'cd'.repeat(32), 'bench', { max_keys: 20000, max_sealed_chars: 67108864 });
  console.log(`${'opening the scope of 10,000 records'.padEnd(58)} ${(performance.now() - t).toFixed(0).padStart(10)} ms`);
}

// A storage adapter held in memory.
function memory_store() {
  const adapter = new Map();
  return { pick: (k) => adapter.get(k) ?? null, put: (k, v) => { adapter.set(k, v); }, list: () => adapter.entries(),
    keys: () => adapter.keys(), remove: (k) => adapter.delete(k) };
}

// The built engine over such a store.
async function memory_engine(store = memory_store()) {
  const create = kit.module_of(readFileSync(join(work, 'vendor/quorvel.js'), 'utf8'));
  return new Promise((r) => create(dev.code, globalThis.crypto, store, false,
    { seed: 'ab'.repeat(32), lineage, keys: { BRINDLOW_API_KEY: dev.key } })(r));
}

// One frame's writes: the pulse with one step's changes, every weight, and the flush,
// against the same pulse and weights written as one JSON record through a scope.
async function frames(n) {
  const store = memory_store();
  const engine = await memory_engine(store);
  const session = engine(tag(dev.key));
  for (const u of ['units/state.qvl', 'units/numeric-matrix.qvl', 'test/units/probe.qvl']) session.unit(kit.bind_unit(readFileSync(join(root, u), 'utf8'), dev.key));
  const run = globalThis.__brindlow_probe.run;
  const row = (k, f) => Array.from({ length: k }, (_, i) => f(i));
  const grid = (r, c, s) => row(r, (i) => row(c, (j) => Math.sin(i * 31 + j * 7 + s) * 0.3));
  const pulse = (step) => ({
    schema: 'quorvel.brindlow.memory.v6', steps: step, gait: step * 0.01, last_tick_at: new Date(step * 16).toISOString(),
    field: row(n, (i) => Math.sin(i + step) * 0.5), activity: row(n, (i) => 0.06 + (i + step) % 3 * 0.001), units: row(n, (i) => i),
    gains: row(n, () => 1), biases: row(n, (i) => i / 1000), neurons: row(n, (i) => ({ id: i, parents: ['memory_gene'], hue: i * 3 })),
    geometry: { nodes: row(n, (i) => ({ x: Math.sin(i), y: Math.cos(i), vx: 0, vy: 0 })) }, senses: { sight: { at: step, hold: 2500, values: [1, 2, 3] } },
  });
  const weights = (step) => ({ input_weights: grid(n, 5, step), attention_weights: grid(n, n, step + 1), coupling: grid(n, n, step + 2),
    consolidation_weights: grid(n, n, step + 3), output_weights: grid(5, n, step), motor: grid(n, 3, 0),
    sense_weights: { sight: { in: grid(n, 7, 0), out: grid(7, n, 0) } } });
  const frame = async (step) => {
    run('write', { on: 'phys', value: pulse(step) });
    run('import', { value: weights(step) });
    await session.__database.__flush();
  };
  const scope = await kit.Scope.open(store, globalThis.crypto, 'cd'.repeat(32), 'bench-frame');
  const plain = async (step) => { await scope.commit([['frame', JSON.stringify({ pulse: pulse(step), weights: weights(step) })]]); };
  const median = async (f) => {
    const times = [];
    for (let i = 0; i < 40; i++) { const t = performance.now(); await f(i + 1); times.push(performance.now() - t); }
    times.sort((a, b) => a - b);
    return times[20];
  };
  await frame(0);
  const ours = await median(frame);
  const json = await median(plain);
  console.log(`${('one frame at ' + n + ' neurons: units / one JSON record').padEnd(58)} ${ours.toFixed(1).padStart(6)} / ${json.toFixed(1)} ms (${(ours / json).toFixed(2)}x, goal 1.5x)`);
  session.close();
}

// Steps per second of the creature's step against the plain loop, and one frame's cost.
async function living(n) {
  const engine = await memory_engine();
  const door = declare_creature(kit, engine, dev.key, unit_text);
  rows('node', n, await measure_living(door, n, plain_steps, { reshape: n !== 12, flush: () => session_flush(engine) }), 'the flush');
}

// Lines for the table of tools/bench/run.sh: steps per second against the plain loop (goal 2x
// from 64 neurons) and one frame against its budget.
const BUDGET = 106.7;
function rows(where, n, r, flush) {
  const slower = r.js / r.ours;
  const goal = n >= 64;
  console.log(`${(where + ': live at ' + n + ' neurons, steps per second: step / plain loop').padEnd(58)} ${r.ours.toFixed(0).padStart(7)} / ${r.js.toFixed(0)} (${slower.toFixed(2)}x slower${goal ? ', goal 2x' : ''})`);
  console.log(`${(where + ': one frame at ' + n + ' neurons: 93 steps, the form and the flush').padEnd(58)} ${r.frame.toFixed(1).padStart(7)} ms median, ${r.best.toFixed(1)} ms best (budget 106.7 ms);`
    + ` ${r.ratio.toFixed(2)}x median, ${r.ratio_best.toFixed(2)}x best of the plain loop of its steps (${r.plain.toFixed(1)} ms median)`
    + (flush ? `; ${flush} ${r.flush.toFixed(1)} ms median, ${r.flush_best.toFixed(1)} ms best` : '')
    + `; a frame of two steps ${r.small.toFixed(1)} ms median`);
  console.log(`ROW|${where}: live at ${n} neurons, steps/s vs the plain loop|${r.ours.toFixed(0)}/s|${r.js.toFixed(0)}/s|${slower.toFixed(2)}x|${goal ? '<=2.0x' : '-'}|${goal ? (slower <= 2 ? 'yes' : 'NO') : '-'}`);
  console.log(`ROW|${where}: one frame at ${n} neurons (93 steps, the form${flush ? ', ' + flush : ''}) vs the frame budget|${r.frame.toFixed(1)} ms|${BUDGET} ms|${(r.frame / BUDGET).toFixed(2)}x|<=1.0x|${n === 128 ? (r.frame <= BUDGET ? 'yes' : 'NO') : '-'}`);
  console.log(`ROW|${where}: one frame of two steps at ${n} neurons (the form${flush ? ', ' + flush : ''}) vs the frame budget|${r.small.toFixed(1)} ms|${BUDGET} ms|${(r.small / BUDGET).toFixed(2)}x|-|-`);
  console.log(`ROW|${where}: one frame at ${n} neurons vs the plain loop of its 93 steps, alternated (best ${r.ratio_best.toFixed(2)}x)|${r.frame.toFixed(1)} ms|${r.plain.toFixed(1)} ms|${r.ratio.toFixed(2)}x|-|-`);
}
const session_flush = (engine) => engine(tag(dev.key)).__database.__flush();

// The same measure in a module worker of headless Chromium, over a store held in the worker's
// memory, so a frame's flush packs and hashes with the page's own codec.
const BENCH_WORKER = `
import * as kit from '/vendor/unit.js';
import { declare_creature } from '/tools/life_script.mjs';
import { measure_living, open_bench_creature } from '/tools/living_measure.mjs';
self.onmessage = async (event) => {
  try {
    const { n, plain_src } = event.data;
    const plain_steps = new Function('return ' + plain_src)();
    const { door, flush } = await open_bench_creature(kit, declare_creature, event.data);
    self.postMessage(await measure_living(door, n, plain_steps, { flush }));
  } catch (err) {
    self.postMessage({ error: String((err && (err.__message || err.stack || err.message)) || err) });
  }
};`;

async function living_chromium(ns) {
  const { in_chromium } = await import('./chromium_page.mjs');
  const { LIBRARIES, PARTS } = await import('./life_script.mjs');
  const texts = Object.fromEntries([...LIBRARIES, ...PARTS, 'creature', 'harness'].map((x) => [x, unit_text(x)]));
  const files = {
    '/worker.mjs': ['text/javascript', BENCH_WORKER],
    '/vendor/unit.js': ['text/javascript', readFileSync(join(work, 'vendor/unit.js'), 'utf8')],
    '/tools/life_script.mjs': ['text/javascript', readFileSync(join(root, 'tools/life_script.mjs'), 'utf8')],
    '/tools/living_measure.mjs': ['text/javascript', readFileSync(join(root, 'tools/living_measure.mjs'), 'utf8')],
  };
  await in_chromium(files, async (run) => {
    for (const n of ns) {
      const r = await run({ engine_text: readFileSync(join(work, 'vendor/quorvel.js'), 'utf8'), texts, code: dev.code, key: dev.key, lineage, n, plain_src: plain_steps.toString() });
      if (r.error) { console.log(`chromium at ${n} neurons: ${r.error}`); continue; }
      rows('chromium', n, r, 'the flush');
    }
  });
}

// The same measure in WebKitGTK, the creature window's engine, under Xvfb.
async function living_webkit(ns) {
  const { LIBRARIES, PARTS } = await import('./life_script.mjs');
  const texts = Object.fromEntries([...LIBRARIES, ...PARTS, 'creature', 'harness'].map((x) => [x, unit_text(x)]));
  const job = join(work, 'webkit-jobs.json');
  writeFileSync(job, JSON.stringify({
    files: {
      '/worker.mjs': ['text/javascript', BENCH_WORKER],
      '/vendor/unit.js': ['text/javascript', readFileSync(join(work, 'vendor/unit.js'), 'utf8')],
      '/tools/life_script.mjs': ['text/javascript', readFileSync(join(root, 'tools/life_script.mjs'), 'utf8')],
      '/tools/living_measure.mjs': ['text/javascript', readFileSync(join(root, 'tools/living_measure.mjs'), 'utf8')],
    },
    common: { engine_text: readFileSync(join(work, 'vendor/quorvel.js'), 'utf8'), texts, code: dev.code, key: dev.key, lineage, plain_src: plain_steps.toString() },
    jobs: ns.map((n) => ({ n })),
  }));
  let answers;
  try {
    const out = execFileSync('bash', [join(root, '../../tools/xsession/xvfb-free.sh'), '/usr/bin/python3', join(root, 'tools/webkit_page.py'), job], { encoding: 'utf8', maxBuffer: 1 << 26 });
    answers = JSON.parse(out.trim().split('\n').pop());
  } catch (e) {
    console.log(`webkitgtk: ${String(e.message ?? e).split('\n')[0]}`);
    return;
  }
  ns.forEach((n, i) => {
    const r = answers[i] ?? { error: 'no answer' };
    if (r.error) { console.log(`webkitgtk at ${n} neurons: ${r.error}`); return; }
    rows('webkitgtk', n, r, 'the flush');
  });
}

if (process.argv.includes('--webkit')) {
  await living_webkit([12, 64, 128]);
  process.exit(0);
}
if (process.argv.includes('--living')) {
  for (const n of [12, 64, 128]) await living(n);
  await living_chromium([12, 64, 128]);
  await living_webkit([12, 64, 128]);
  process.exit(0);
}
await calls();
await flushes();
await frames(12);
await frames(64);
for (const n of [12, 64, 128]) await living(n);
await living_chromium([12, 64, 128]);
await living_webkit([12, 64, 128]);
