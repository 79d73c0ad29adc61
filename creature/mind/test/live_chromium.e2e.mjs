#!/usr/bin/env node
// The scripted life in a module worker of headless Chromium: two runs give the
// same digest, and a short life ends within 1e-9 of the same life in Node.
// Printed: the Chromium and Node digests (kept apart: their Math differs in
// the last bit, which the life amplifies).
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { in_chromium } from '../tools/chromium_page.mjs';
import { LIBRARIES, PARTS, declare_creature, scripted_life, seeded_crypto } from '../tools/life_script.mjs';

const root = fileURLToPath(new URL('..', import.meta.url));
const work_dir = mkdtempSync(join(tmpdir(), 'quorvel-live-chromium-'));
const STEPS = Number(process.env.LIVE_STEPS || 5000);
const failures = [];
const check = (name, ok, detail = '') => {
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${name}${ok ? '' : ' ' + detail}`);
  if (!ok) failures.push(name);
};
execFileSync(process.execPath, [join(root, 'tools/build.mjs'), '--out', work_dir]);
const dev = JSON.parse(readFileSync(join(root, 'tools/development-identity.json'), 'utf8'));
const lineage = JSON.parse(readFileSync(join(work_dir, 'vendor/quorvel.lineage.json'), 'utf8')).lineage;
const text = (name) => readFileSync(name === 'harness' ? join(root, 'test/units/harness.qvl') : join(root, 'units', name + '.qvl'), 'utf8');
const texts = Object.fromEntries([...LIBRARIES, ...PARTS, 'creature', 'harness'].map((n) => [n, text(n)]));

const WORKER = `
import * as kit from '/vendor/unit.js';
import { declare_creature, scripted_life, seeded_crypto } from '/tools/life_script.mjs';
self.onmessage = async (event) => {
  try {
    const { engine_text, texts, code, key, lineage, steps } = event.data;
    const lines = [];
    for (const [identity, world] of [['life_plain', false], ['life_world', true]]) {
      const create = kit.module_of(engine_text);
      const engine = await new Promise((r) => create(code, seeded_crypto(identity), null, false, { seed: 'ab'.repeat(32), lineage, keys: { BRINDLOW_API_KEY: key } })(r));
      const door = declare_creature(kit, engine, key, (n) => texts[n]);
      scripted_life(door, identity, world, steps, (l) => lines.push(l));
    }
    const bytes = new Uint8Array(await crypto.subtle.digest('SHA-256', new TextEncoder().encode(lines.join('\\n'))));
    self.postMessage({ digest: Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join(''), last: lines[lines.length - 1] });
  } catch (err) {
    self.postMessage({ error: String((err && (err.__message || err.stack || err.message)) || err) });
  }
};`;
const files = {
  '/worker.mjs': ['text/javascript', WORKER],
  '/vendor/unit.js': ['text/javascript', readFileSync(join(work_dir, 'vendor/unit.js'), 'utf8')],
  '/tools/life_script.mjs': ['text/javascript', readFileSync(join(root, 'tools/life_script.mjs'), 'utf8')],
};
// The same short life in Node, for the comparison.
async function node_life(steps) {
  const kit = await import(pathToFileURL(join(work_dir, 'vendor/unit.js')).href);
  const create = kit.module_of(readFileSync(join(work_dir, 'vendor/quorvel.js'), 'utf8'));
  const lines = [];
  for (const [identity, world] of [['life_plain', false], ['life_world', true]]) {
    const engine = await new Promise((r) => create(dev.code, seeded_crypto(identity), null, false, { seed: 'ab'.repeat(32), lineage, keys: { BRINDLOW_API_KEY: dev.key } })(r));
    scripted_life(declare_creature(kit, engine, dev.key, text), identity, world, steps, (l) => lines.push(l));
  }
  return { digest: createHash('sha256').update(lines.join('\n')).digest('hex'), last: lines[lines.length - 1] };
}
const near = (a, b, where, bad) => {
  if (typeof a === 'number' && typeof b === 'number') {
    if (!(Math.abs(a - b) <= 1e-9 * Math.max(Math.abs(a), Math.abs(b)) + 1e-12)) bad.push(`${where}: ${a} != ${b}`);
  } else if (a && b && typeof a === 'object' && typeof b === 'object') {
    for (const k of new Set([...Object.keys(a), ...Object.keys(b)])) near(a[k], b[k], `${where}.${k}`, bad);
  } else if (a !== b) bad.push(`${where}: ${JSON.stringify(a)} != ${JSON.stringify(b)}`);
};

try {
  await in_chromium(files, async (work) => {
    const data = (steps) => ({ engine_text: readFileSync(join(work_dir, 'vendor/quorvel.js'), 'utf8'), texts, code: dev.code, key: dev.key, lineage, steps });
    const short = await work(data(20));
    check('a short life runs in the worker', !short.error, short.error);
    const ours = await node_life(20);
    const bad = [];
    if (!short.error) near(JSON.parse(short.last), JSON.parse(ours.last), 'dump', bad);
    check('the first 20 steps end within 1e-9 of Node', !short.error && bad.length === 0, bad.slice(0, 5).join('; '));
    const a = await work(data(STEPS));
    const b = await work(data(STEPS));
    check(`two Chromium lives of ${STEPS} steps give one digest`, !a.error && a.digest === b.digest, `${a.error ?? a.digest} / ${b.error ?? b.digest}`);
    console.log(`chromium ${a.digest}; node ${(await node_life(STEPS)).digest}`);
    // The committed Chromium digest holds while the units are the ones it was recorded with.
    const units = createHash('sha256').update([...readdirSync(join(root, 'units')).filter((n) => n.endsWith('.qvl')).sort().map((n) => join(root, 'units', n)), join(root, 'tools/life_script.mjs')].map((p) => readFileSync(p, 'utf8')).join('')).digest('hex');
    const held = JSON.parse(readFileSync(join(root, 'generated/live_digests.json'), 'utf8'));
    if (held.units === units && STEPS === 5000) check('the Chromium digest is the committed one', a.digest === held.chromium, held.chromium);
    else console.log('note: the units changed since the committed digests; only the runs were compared');
  });
} catch (e) {
  check('chromium run', false, e.stack ?? String(e));
} finally {
  rmSync(work_dir, { recursive: true, force: true });
}
process.exit(failures.length ? 1 : 0);
