#!/usr/bin/env node
// Prints what one compiled routine call costs against plain JavaScript, what
// flushing a scope of 10,000 records costs, and what one frame of the creature's
// stored state costs against one JSON record. Not a test: numbers only.
//
//   node tools/bench.mjs
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const root = fileURLToPath(new URL('..', import.meta.url));
const work = mkdtempSync(join(tmpdir(), 'quorvel-bench-'));
execFileSync(process.execPath, [join(root, 'tools/build.mjs'), '--out', work]);
const kit = await import(pathToFileURL(join(work, 'vendor/unit.js')).href);
const dev = JSON.parse(readFileSync(join(root, 'tools/development-identity.json'), 'utf8'));
const lineage = JSON.parse(readFileSync(join(work, 'vendor/quorvel.lineage.json'), 'utf8')).lineage;
const tag = (k) => Object.assign([k], { raw: [k] });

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
  const adapter = new Map();
  const store = { pick: (k) => adapter.get(k) ?? null, put: (k, v) => { adapter.set(k, v); }, list: () => adapter.entries(),
    keys: () => adapter.keys(), remove: (k) => adapter.delete(k) };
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

// One frame's writes: the pulse with one step's changes, every weight, and the flush,
// against the same pulse and weights written as one JSON record through a scope.
async function frames(n) {
  const adapter = new Map();
  const store = { pick: (k) => adapter.get(k) ?? null, put: (k, v) => { adapter.set(k, v); }, list: () => adapter.entries(),
    keys: () => adapter.keys(), remove: (k) => adapter.delete(k) };
  const create = kit.module_of(readFileSync(join(work, 'vendor/quorvel.js'), 'utf8'));
  const engine = await new Promise((r) => create(dev.code, globalThis.crypto, store, false,
    { seed: 'ab'.repeat(32), lineage, keys: { BRINDLOW_API_KEY: dev.key } })(r));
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

try {
  await calls();
  await flushes();
  await frames(12);
  await frames(64);
} finally {
  rmSync(work, { recursive: true, force: true });
}
