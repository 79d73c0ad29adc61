// Gesture play in headless Chromium on the real client's origin: the client
// started headless over a fresh home, a browser whose fake camera plays a
// video file, and the harness page served as the origin's own under its policy.
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'esbuild';
import { chromium } from 'playwright-core';

const root = fileURLToPath(new URL('../..', import.meta.url));
const CAMERA = readFileSync(join(root, 'test/gesture/camera.js'), 'utf8');

export async function wait_for(what, test, ms = 90000) {
  const until = Date.now() + ms;
  for (;;) {
    const v = await test();
    if (v) return v;
    if (Date.now() > until) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 100));
  }
}

export const downs = (g) => g.asked.filter((r) => r.kind === 'input' && r.edge === 'down').map((r) => r.section);

export async function gesture_origin(client, scratch) {
  const home = join(scratch, 'home');
  const child = spawn(client, [], {
    env: { ...process.env, CI: '1', QUORVEL_LOCAL_STORAGE: home, XDG_CONFIG_HOME: join(home, 'config'), XDG_RUNTIME_DIR: '' },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let err = '';
  child.stderr.on('data', (d) => { err += d; });
  const url = await wait_for('the ready line', () => /http:\/\/127\.0\.0\.1:\d+\/#k=[0-9a-f]+/.exec(err)?.[0], 20000);
  const base = url.slice(0, url.indexOf('/#k='));
  const csp = (await fetch(base + '/')).headers.get('content-security-policy');
  const harness = (await build({ entryPoints: [join(root, 'test/gesture/harness.ts')], bundle: true, format: 'esm', write: false, target: 'es2022' }))
    .outputFiles[0].text;
  // Whatever the pages ask of another origin (nothing should).
  const outside = [];
  const browsers = [];
  const launch = async (video) => {
    const b = await chromium.launch({
      executablePath: '/usr/bin/chromium',
      headless: true,
      args: ['--no-sandbox', '--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream', `--use-file-for-fake-video-capture=${video}`],
    });
    browsers.push(b);
    return b;
  };
  const open = async (browser, { camera = 'real', routes = [] } = {}) => {
    const context = await browser.newContext({ viewport: { width: 800, height: 600 } });
    await context.addInitScript(CAMERA);
    // The test's page and module are the origin's own (its policy applies); the rest is the client's.
    await context.route(`${base}/gesture.html*`, (r) => r.fulfill({
      status: 200, headers: { 'content-type': 'text/html; charset=utf-8', 'content-security-policy': csp },
      body: '<!doctype html><meta charset="utf-8"><body style="margin:0;background:#040406"><script type="module" src="/gesture-harness.mjs"></script>',
    }));
    await context.route(`${base}/gesture-harness.mjs`, (r) => r.fulfill({ status: 200, contentType: 'text/javascript; charset=utf-8', body: harness }));
    for (const [pattern, handler] of routes) await context.route(pattern, handler);
    context.on('request', (r) => { if (!/^(data|blob):/.test(r.url()) && !r.url().startsWith(base + '/')) outside.push(r.url()); });
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e?.stack ?? e)));
    await page.goto(`${base}/gesture.html?camera=${camera}`);
    return { page, context, errors, read: () => page.evaluate(() => window.__gesture), stats: () => page.evaluate(() => window.__stats()) };
  };
  const stop = async () => {
    for (const b of browsers) await b.close().catch(() => undefined);
    child.kill('SIGINT');
  };
  return { base, csp, outside, launch, open, stop };
}
