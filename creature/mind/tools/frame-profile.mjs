#!/usr/bin/env node
// One creature's frames at a chosen size, timed apart: the 93 lived steps with the form, then the
// flush. Run under `node --cpu-prof` to see where a frame goes. Each frame is followed by the
// plain-JavaScript loop of the same 93 steps over the same state, so the ratio of the two,
// measured side by side, holds while the machine's load moves both.
//
//   node [--cpu-prof] tools/frame-profile.mjs [neurons] [frames]
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { engine_kit } from './guardian-life.mjs';
import { declare_creature } from './life_script.mjs';
import { plain_steps } from './plain_steps.mjs';
import { bench_creature, live_whole } from './living_measure.mjs';

const root = fileURLToPath(new URL('..', import.meta.url));
const n = Number(process.argv[2] ?? 128);
const count = Number(process.argv[3] ?? 7);
const { kit, create, lineage, dev } = await engine_kit();
const tag = (k) => Object.assign([k], { raw: [k] });
const text = (name) => readFileSync(name === 'harness' ? join(root, 'test/units/harness.qvl') : join(root, 'units', name + '.qvl'), 'utf8');
const map = new Map();
const store = { pick: (k) => map.get(k) ?? null, put: (k, v) => { map.set(k, v); }, list: () => map.entries(), keys: () => map.keys(), remove: (k) => map.delete(k) };
const engine = await new Promise((r) => create(dev.code, globalThis.crypto, store, false, { seed: 'ab'.repeat(32), lineage, keys: { BRINDLOW_API_KEY: dev.key } })(r));
const door = declare_creature(kit, engine, dev.key, text);
const flush = () => engine(tag(dev.key)).__database.__flush();

const { plan: plan_of, now } = bench_creature(door, n);
const plan = (k) => plan_of(k, { form: true });
door.call('feel', JSON.stringify({ x: 0.1, y: 0.1, fx: 0.02, fy: 0.01, at: now() }));
await flush();
const state = JSON.parse(door.call('dump'));
const lived = [];
const flushed = [];
const cpu = [];
const plain = [];
for (let f = 0; f < count; f++) {
  const c0 = process.cpuUsage();
  const q = plan(93);
  let t = performance.now();
  live_whole(door, q);
  lived.push(performance.now() - t);
  t = performance.now();
  await flush();
  flushed.push(performance.now() - t);
  const c = process.cpuUsage(c0);
  cpu.push((c.user + c.system) / 1000);
  t = performance.now();
  plain_steps(state, q.times, q.noise);
  plain.push(performance.now() - t);
}
const median = (v) => v.slice().sort((a, b) => a - b)[v.length >> 1];
const frames = lived.map((v, i) => v + flushed[i]);
const ratios = frames.map((v, i) => v / plain[i]);
console.log(`${n} neurons, median of ${count} frames: live ${median(lived).toFixed(1)} ms, flush ${median(flushed).toFixed(1)} ms, frame ${median(frames).toFixed(1)} ms (budget 106.7 ms); process CPU ${median(cpu).toFixed(1)} ms a frame; best frame ${Math.min(...frames).toFixed(1)} ms`);
console.log(`plain loop of the same 93 steps: median ${median(plain).toFixed(1)} ms, best ${Math.min(...plain).toFixed(1)} ms; frame / plain loop: median ${median(ratios).toFixed(2)}x, best ${Math.min(...ratios).toFixed(2)}x`);
