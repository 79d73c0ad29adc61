#!/usr/bin/env node
// Benchmark in headless Chromium through the real client's door: the median
// of 50 durable "frame" acts of the fixture life (queued, mind, core and the
// host's confirmation) beside 50 bare PUT /database of the same bytes from
// the same page in the same run. Goal: at most 3 times the bare write.
//
//   bench.e2e.mjs CLIENT ENGINE_DIST
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { bear_stored_core, BORN_AT, GENOME } from './node-core.mjs';

const [client_arg, dist_arg] = process.argv.slice(2);
const client = resolve(client_arg);
const dist = resolve(dist_arg);
const root = fileURLToPath(new URL('..', import.meta.url));
const scratch = mkdtempSync(join(tmpdir(), 'brindlow-bench-'));
const N = 50;
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

const child = spawn(client, [], {
  env: { ...process.env, CI: '1', QUORVEL_LOCAL_STORAGE: join(scratch, 'home'), XDG_CONFIG_HOME: join(scratch, 'config'), XDG_RUNTIME_DIR: '' },
  stdio: ['ignore', 'ignore', 'pipe'],
});
let err = '';
child.stderr.on('data', (d) => { err += d; });
const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'],
});
try {
  let url = null;
  for (let i = 0; i < 200 && !url; i++) {
    url = /http:\/\/127\.0\.0\.1:\d+\/#k=[0-9a-f]+/.exec(err)?.[0] ?? null;
    if (!url) await new Promise((r) => setTimeout(r, 100));
  }
  if (!url) throw new Error('no ready line');
  const base = url.slice(0, url.indexOf('/#k='));
  const key = url.slice(url.indexOf('#k=') + 3);
  await bear_stored_core(dist, scratch, (path, init = {}) => fetch(base + path, { ...init, headers: { 'x-brindlow-key': key } }));

  const context = await browser.newContext();
  let body = null;
  await context.addInitScript(({ genome, born_at }) => {
    globalThis.__scripted = { genome, born_at, step_gap_max_ms: 480, bench: true };
  }, { genome: GENOME, born_at: BORN_AT });
  await context.route(/\/creature\/[a-z-]+\.qvl$/, (route) => route.fulfill({
    status: 200, contentType: 'text/plain; charset=utf-8', body: readFileSync(join(root, 'test/units', new URL(route.request().url()).pathname.slice(10))),
  }));
  await context.route(/\/simulation\/world\.mjs$/, (route) => route.fulfill({
    status: 200, contentType: 'text/javascript; charset=utf-8', body: readFileSync(join(root, 'test/scripted-world.mjs')),
  }));
  await context.route(/\/database\//, async (route) => {
    if (route.request().method() === 'PUT' && !body) body = route.request().postData();
    await route.continue().catch(() => undefined);
  });
  const page = await context.newPage();
  await page.goto(url);
  await page.waitForFunction((n) => (globalThis.__frame_ms ?? []).length >= n + 5, N, { timeout: 180000, polling: 100 });
  const frames = (await page.evaluate(() => globalThis.__frame_ms)).slice(5, 5 + N);
  // The same bytes, each to a fresh database so the host takes every one.
  const text = JSON.stringify({ ...JSON.parse(body), revision: '' });
  const puts = await page.evaluate(async ({ text, key, n }) => {
    const out = [];
    for (let i = 0; i < n; i++) {
      const started = performance.now();
      const r = await fetch('/database/bench_' + i, { method: 'PUT', body: text, headers: { 'x-brindlow-key': key, 'content-type': 'application/json' } });
      await r.text();
      if (!r.ok) throw new Error('bare PUT answered ' + r.status);
      out.push(performance.now() - started);
    }
    return out;
  }, { text, key, n: N });
  const f = median(frames);
  const p = median(puts);
  console.log(JSON.stringify({
    frame_median_ms: +f.toFixed(2), put_median_ms: +p.toFixed(2), ratio: +(f / p).toFixed(2), goal_ratio: 3, bytes: text.length, samples: N,
  }));
  await context.close();
} finally {
  await browser.close().catch(() => undefined);
  child.kill('SIGINT');
  rmSync(scratch, { recursive: true, force: true });
}
