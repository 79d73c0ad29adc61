#!/usr/bin/env node
// Where a frame of the creature's mind goes inside WebKitGTK's JavaScriptCore: frames of 93 and
// of two steps (with the form and the flush) lived in a module worker under JSC's sampling
// profiler, then the functions the samples stopped in, each with the tiers it ran in (LLInt,
// Baseline, DFG, FTL; native code is "Unknown Executable"), the functions the samples went
// through, and the three innermost frames of the most common stacks. Not a test: numbers only.
//
//   node tools/webkit-frame-profile.mjs [neurons] [frames] [rows]
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { LIBRARIES, PARTS } from './life_script.mjs';

const root = fileURLToPath(new URL('..', import.meta.url));
const [n, frames, rows] = [128, 30, 30].map((d, i) => Number(process.argv[2 + i] ?? d));
const work = mkdtempSync(join(tmpdir(), 'quorvel-profile-'));

// The sampling profiler dumps its samples to a file it names on the standard error; the first
// dump only clears what the warm-up left.
const WORKER = `
import * as kit from '/vendor/unit.js';
import { declare_creature } from '/tools/life_script.mjs';
import { bench_creature, live_whole, open_bench_creature } from '/tools/living_measure.mjs';
self.onmessage = async (event) => {
  try {
    const { n, steps, frames } = event.data;
    const { door, flush } = await open_bench_creature(kit, declare_creature, event.data);
    const { plan, now } = bench_creature(door, n);
    door.call('feel', JSON.stringify({ x: 0.1, y: 0.1, fx: 0.02, fy: 0.01, at: now() }));
    live_whole(door, plan(2000));
    for (let f = 0; f < 12; f++) { live_whole(door, plan(93, { form: true })); await flush(); }
    if (typeof __dumpAndClearSamplingProfilerSamples !== 'function') throw new Error('no sampling profiler: JSC_useSamplingProfiler and JSC_exposeProfilersOnGlobalObject are not set');
    __dumpAndClearSamplingProfilerSamples();
    const lived = [], flushed = [];
    for (let f = 0; f < frames; f++) {
      const p = plan(steps, { form: true });
      const t = performance.now(); live_whole(door, p); const l = performance.now(); await flush();
      lived.push(l - t); flushed.push(performance.now() - l);
    }
    __dumpAndClearSamplingProfilerSamples();
    const median = (v) => v.slice().sort((a, b) => a - b)[v.length >> 1];
    self.postMessage({ live: median(lived), flush: median(flushed) });
  } catch (err) {
    self.postMessage({ error: String((err && (err.__message || err.stack || err.message)) || err) });
  }
};`;

const text = (name) => readFileSync(name === 'harness' ? join(root, 'test/units/harness.qvl') : join(root, 'units', name + '.qvl'), 'utf8');
const served = (path) => ['text/javascript', readFileSync(path, 'utf8')];
try {
  execFileSync(process.execPath, [join(root, 'tools/build.mjs'), '--out', work]);
  const dev = JSON.parse(readFileSync(join(root, 'tools/development-identity.json'), 'utf8'));
  const job = join(work, 'jobs.json');
  const steps = [93, 2];
  writeFileSync(job, JSON.stringify({
    files: {
      '/worker.mjs': ['text/javascript', WORKER],
      '/vendor/unit.js': served(join(work, 'vendor/unit.js')),
      '/tools/life_script.mjs': served(join(root, 'tools/life_script.mjs')),
      '/tools/living_measure.mjs': served(join(root, 'tools/living_measure.mjs')),
    },
    common: {
      engine_text: readFileSync(join(work, 'vendor/quorvel.js'), 'utf8'), code: dev.code, key: dev.key, n, frames,
      texts: Object.fromEntries([...LIBRARIES, ...PARTS, 'creature', 'harness'].map((x) => [x, text(x)])),
      lineage: JSON.parse(readFileSync(join(work, 'vendor/quorvel.lineage.json'), 'utf8')).lineage,
    },
    jobs: steps.map((k) => ({ steps: k })),
  }));
  const env = { ...process.env, JSC_useSamplingProfiler: '1', JSC_exposeProfilersOnGlobalObject: '1' };
  const ran = spawnSync('bash', [join(root, '../../tools/xsession/xvfb-free.sh'), '/usr/bin/python3', join(root, 'tools/webkit_page.py'), job],
    { encoding: 'utf8', env, maxBuffer: 1 << 26 });
  const answers = JSON.parse(ran.stdout.trim().split('\n').pop() || '[]');
  const dumps = Array.from(`${ran.stdout}\n${ran.stderr}`.matchAll(/Dumped sampling profiler samples to (\S+)/g), (m) => m[1]);
  try {
    steps.forEach((k, i) => {
      const a = answers[i] ?? { error: 'no answer' };
      console.log(`\n${n} neurons, ${k} steps a frame, ${frames} frames: ${a.error ?? `live ${a.live.toFixed(1)} ms, flush ${a.flush.toFixed(1)} ms (medians, slowed by the profiler)`}`);
      if (!a.error && dumps[2 * i + 1]) report(JSON.parse(readFileSync(dumps[2 * i + 1], 'utf8')));
    });
  } finally {
    for (const d of dumps) rmSync(d, { force: true });
  }
} finally {
  rmSync(work, { recursive: true, force: true });
}

function report(dump) {
  // A frame's name: function, source and line, as the profiler gives them.
  const frame_name = (f) => `${f.name || '(anonymous)'} #${f.sourceID}:${f.line < 1e9 ? f.line : '-'}`;
  const traces = dump.traces ?? [];
  const self = new Map();
  const stacks = new Map();
  for (const t of traces) {
    const top = t.frames?.[0];
    if (!top) continue;
    const k = frame_name(top);
    const s = self.get(k) ?? { count: 0, tiers: {} };
    s.count++;
    s.tiers[top.category] = (s.tiers[top.category] ?? 0) + 1;
    self.set(k, s);
    const stack = t.frames.slice(0, 3).map(frame_name).join(' < ');
    stacks.set(stack, (stacks.get(stack) ?? 0) + 1);
  }
  const share = (c) => `${(100 * c / traces.length).toFixed(1).padStart(5)} %`;
  console.log(`${traces.length} samples; where they stopped:`);
  for (const [k, s] of [...self].sort((a, b) => b[1].count - a[1].count).slice(0, rows)) {
    console.log(`  ${share(s.count)}  ${k}  ${Object.entries(s.tiers).map(([t, c]) => `${t} ${c}`).join(', ')}`);
  }
  // Each function once per sample, wherever it is on the stack: what it and its callees took.
  const through = new Map();
  for (const t of traces) {
    for (const name of new Set((t.frames ?? []).map((f) => f.name || '(anonymous)'))) through.set(name, (through.get(name) ?? 0) + 1);
  }
  console.log('the functions the samples went through (each with its callees):');
  for (const [k, c] of [...through].sort((a, b) => b[1] - a[1]).slice(0, rows)) console.log(`  ${share(c)}  ${k}`);
  console.log('the innermost three frames:');
  for (const [k, c] of [...stacks].sort((a, b) => b[1] - a[1]).slice(0, rows)) console.log(`  ${share(c)}  ${k}`);
}
