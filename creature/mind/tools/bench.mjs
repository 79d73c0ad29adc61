#!/usr/bin/env node
// Prints what one compiled routine call costs against plain JavaScript, and
// what flushing a scope of 10,000 records costs. Not a test: numbers only.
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

try {
  await calls();
  await flushes();
} finally {
  rmSync(work, { recursive: true, force: true });
}
