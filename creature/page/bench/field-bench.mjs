#!/usr/bin/env node
// The body field's frame gap and frame work per population, with 0 and 32
// waves, for the WebGL 2 and canvas painters, in headless Chromium and in
// WebKitGTK under Xvfb (one run each), beside the empty-frame gap and the
// 16.7 ms budget. BENCH_GOVERNOR=1 also follows the governor from 0.58 of
// its goal for 50 s. Run under tools/xsession/xvfb-free.sh for the WebKitGTK part.
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'esbuild';
import { chromium } from 'playwright-core';

const root = fileURLToPath(new URL('..', import.meta.url));
const dir = mkdtempSync(join(tmpdir(), 'quorvel-field-bench-'));
const files = join(dir, 'app');
mkdirSync(files, { recursive: true });
await build({ entryPoints: [join(root, 'src/field/harness.ts')], bundle: true, format: 'esm', outfile: join(files, 'field.js'), target: 'es2022', logLevel: 'silent' });
writeFileSync(join(files, 'field.html'), `<!doctype html><meta charset="utf-8"><style>html,body{margin:0;background:#000}
#field{position:fixed;left:0;top:0;width:900px;height:700px;display:block}</style><canvas id="field"></canvas><script type="module" src="/field.js"></script>`);
const POPULATIONS = [800, 1500, 3000, 6000, 12000, 26000];
const SECONDS = Number(process.env.BENCH_SECONDS ?? 3);
const governor = process.env.BENCH_GOVERNOR === '1';
const query = (paint, extra = '') => `field.html?bench=1&fixture=neutral&units=12&ceiling=26000&paint=${paint}${extra}`;
const script = `const empty = await window.__empty_gap(1.5); return { empty, rows: await window.__bench(${JSON.stringify(POPULATIONS)}, [0, 32], ${SECONDS}), body: window.brindlow_body() };`;
const governor_script = 'return { trace: await window.__governor(50), body: window.brindlow_body() };';
const results = [];

function table(engine, paint, r) {
  console.log(`\n${engine}, ${paint} (${r.body.adapter}): empty-frame gap ${r.empty.toFixed(1)} ms, budget 16.7 ms`);
  console.log('particles  waves  gap ms  work ms');
  const f = (v, d) => (v === null || !Number.isFinite(v) ? '-' : v.toFixed(d));
  for (const row of r.rows) console.log(`${String(row.particles).padStart(9)}  ${String(row.waves).padStart(5)}  ${f(row.gap, 1).padStart(6)}  ${f(row.work, 2).padStart(7)}`);
  results.push({ engine, paint, ...r });
}
function governed(engine, r) {
  const after = r.trace.filter((x) => x.t >= 20);
  const mean = after.reduce((s, x) => s + x.particles, 0) / Math.max(1, after.length);
  const spread = Math.max(...after.map((x) => Math.abs(x.particles - mean) / mean));
  console.log(`\n${engine} governor: ${r.trace.map((x) => x.particles).join(' ')}; after 20 s within ±${(100 * spread).toFixed(1)} % of ${mean.toFixed(0)}`);
}

{
  const server = (await import('node:http')).createServer((req, res) => {
    const path = new URL(req.url, 'http://x').pathname;
    let body;
    try { body = readFileSync(join(files, path)); } catch { res.writeHead(404).end(); return; }
    res.writeHead(200, { 'content-type': path.endsWith('.js') ? 'text/javascript' : 'text/html' }).end(body);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const base = `http://127.0.0.1:${server.address().port}/`;
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true,
    args: ['--headless', '--no-sandbox', '--use-angle=swiftshader', '--enable-unsafe-swiftshader', '--ignore-gpu-blocklist'] });
  try {
    for (const paint of ['webgl', 'canvas']) {
      const page = await browser.newPage({ viewport: { width: 900, height: 700 } });
      await page.goto(base + query(paint));
      await page.waitForFunction(() => window.__ready !== undefined);
      table('Chromium', paint, await page.evaluate(new Function(`return (async () => { ${script} })()`)));
      await page.close();
    }
    if (governor) {
      const page = await browser.newPage({ viewport: { width: 900, height: 700 } });
      await page.goto(base + query('webgl', '&governed=1').replace('&ceiling=26000', ''));
      await page.waitForFunction(() => window.__ready !== undefined);
      governed('Chromium', await page.evaluate(new Function(`return (async () => { ${governor_script} })()`)));
      await page.close();
    }
  } finally {
    await browser.close();
    server.close();
  }
}
if (process.env.DISPLAY) {
  const jobs = ['webgl', 'canvas'].map((paint) => ({ url: query(paint), script, width: 900, height: 700 }));
  if (governor) jobs.push({ url: query('webgl', '&governed=1').replace('&ceiling=26000', ''), script: governor_script, width: 900, height: 700 });
  writeFileSync(join(dir, 'jobs.json'), JSON.stringify(jobs));
  execFileSync('/usr/bin/python3', [join(root, 'test/webkit_body.py'), files, join(dir, 'jobs.json'), join(dir, 'out.json')], { stdio: ['ignore', 'ignore', 'inherit'] });
  const answers = JSON.parse(readFileSync(join(dir, 'out.json'), 'utf8'));
  table('WebKitGTK', 'webgl', answers[0]);
  table('WebKitGTK', 'canvas', answers[1]);
  if (governor) governed('WebKitGTK', answers[2]);
  const gl = answers[0].rows;
  const cv = answers[1].rows;
  const at = (rows, n, w) => rows.find((r) => r.particles === n && r.waves === w);
  const g3 = at(gl, 3000, 32);
  const g12 = at(gl, 12000, 32);
  const c12 = at(cv, 12000, 32);
  if (g3) console.log(`goal: WebGL 2 at 3,000 with 32 waves ${(g3.gap / answers[0].empty).toFixed(2)}x the empty-frame gap (at most 1.2x)`);
  if (g12 && c12) console.log(`goal: WebGL 2 work at 12,000 with 32 waves ${(g12.work / c12.work).toFixed(2)}x the canvas's (at most 0.5x)`);
} else {
  console.log('\n(no DISPLAY: WebKitGTK skipped; run under tools/xsession/xvfb-free.sh)');
}
writeFileSync(join(dir, 'results.json'), JSON.stringify(results));
