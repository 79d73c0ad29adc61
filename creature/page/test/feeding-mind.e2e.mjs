#!/usr/bin/env node
// Headless Chromium: the living page's being worker with the built engine and
// the creature's own units decides a drop on a hatched being; the page
// commits what it allowed, and its canvas shows the mouth the mind opened
// toward the food (screenshots read with ImageMagick).
//
//   feeding-mind.e2e.mjs ENGINE_DIST
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'esbuild';
import { chromium } from 'playwright-core';
import { BORN_AT, GENOME, WORLD, node_engine } from './node-core.mjs';
import { checker } from './world-road.mjs';

const dist = process.argv[2] && resolve(process.argv[2]);
if (!dist) {
  console.error('usage: feeding-mind.e2e.mjs ENGINE_DIST');
  process.exit(2);
}
const root = fileURLToPath(new URL('..', import.meta.url));
const units = join(root, '../mind/units');
const scratch = mkdtempSync(join(tmpdir(), 'brindlow-feeding-mind-'));
const { check, failures } = checker();

const bundle = async (entry) => (await build({
  entryPoints: [join(root, entry)], bundle: true, format: 'esm', write: false, target: 'es2022', logLevel: 'error',
  external: ['/vendor/*'],
})).outputFiles[0].text;
const files = {
  '/index.html': ['text/html', `<!doctype html><meta charset="utf-8"><style>html,body{margin:0;background:#040406;overflow:hidden}
#creature{position:fixed;inset:0;width:100vw;height:100vh;display:block}</style>
<canvas id="creature"></canvas><script type="module" src="/page.js"></script>`],
  '/page.js': ['text/javascript', await bundle('test/feeding-mind/page.ts')],
  '/creature/being.mjs': ['text/javascript', await bundle('src/creature/being-worker.ts')],
};
const server = createServer((req, res) => {
  const path = new URL(req.url, 'http://x').pathname;
  let body = files[path];
  try {
    if (!body && /^\/vendor\/[a-z.]+\.(js|json)$/.test(path)) body = ['text/javascript', readFileSync(join(dist, path), 'utf8')];
    if (!body && /^\/creature\/[a-z-]+\.qvl$/.test(path)) body = ['text/plain; charset=utf-8', readFileSync(join(units, path.slice(10)), 'utf8')];
  } catch { /* missing */ }
  if (body) res.writeHead(200, { 'content-type': body[0], 'cache-control': 'no-store' }).end(body[1]);
  else res.writeHead(404).end();
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const base = `http://127.0.0.1:${server.address().port}`;

// The core, borne in Node with this device's development identity.
const engine = await node_engine(dist, scratch);
globalThis.localStorage = null;
const lineage = JSON.parse(readFileSync(join(dist, 'vendor/quorvel.lineage.json'), 'utf8'));
const dev = JSON.parse(readFileSync(join(root, '../mind/tools/development-identity.json'), 'utf8'));
const ancestor = { identifier: lineage.identifier, code: dev.code, key: dev.key, seed: randomBytes(32).toString('hex') };
const { createHash } = await import('node:crypto');
const core = await engine.bear_core(ancestor, 'egg_' + randomBytes(32).toString('hex'), {
  simulation_hash: WORLD, simulation_issued_at: BORN_AT, dna_sha512: createHash('sha512').update(JSON.stringify(GENOME), 'utf8').digest('hex'),
  archive_sha512: 'b'.repeat(128), previous_being_id: null, previous_simulation_hash: null, parent_being_id: null,
});

// The brightest grey (0..1) in a box of device pixels around (x, y).
const magick = (args) => execFileSync('convert', args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] }).trim();
const brightest = (file, x, y, half) => Number(magick([file, '-crop', `${2 * half}x${2 * half}+${Math.round(x - half)}+${Math.round(y - half)}`, '+repage',
  '-colorspace', 'gray', '-format', '%[fx:maxima]', 'info:']));

let browser;
try {
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run'] });
  const context = await browser.newContext({ viewport: { width: 400, height: 300 }, deviceScaleFactor: 2 });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  // The engine asks for an execution grant that a development build does not carry (404).
  page.on('console', (m) => { if (m.type() === 'error' && !m.text().includes('status of 404')) errors.push(m.text()); });
  await page.goto(base + '/index.html');
  await page.waitForFunction(() => globalThis.feeding_mind !== undefined);
  const state = () => page.evaluate(() => globalThis.feeding_mind.state());
  // Frames, not time: the mouth eases per drawn frame.
  const frames = (n) => page.evaluate((count) => new Promise((r) => { let k = 0; const f = () => (++k >= count ? r() : requestAnimationFrame(f)); requestAnimationFrame(f); }), n);
  const shot = async (name) => {
    const file = join(scratch, name + '.png');
    writeFileSync(file, await page.screenshot());
    return file;
  };

  await page.evaluate(([c, a, g, at]) => globalThis.feeding_mind.wake(c, a, g, at), [core, ancestor, GENOME, BORN_AT]);
  check('a hatched being lives a confirmed step in the worker', await page.evaluate((at) => globalThis.feeding_mind.live('being', at), BORN_AT) === 'idle');
  await page.waitForFunction(() => globalThis.feeding_mind.ready());

  // The body's reach is a quarter of the smaller side: 75 page pixels, 150 device pixels.
  const cx = 400;
  const cy = 300;
  const reach = 150;
  const food = { x: 0.3, y: -0.4 };
  const ring = { x: cx + food.x * reach, y: cy + food.y * reach, r: Math.max(5, 0.075 * (75 / 0.42)) * 2 };
  // On the rim toward the food: (0.6, -0.8) of the reach.
  const mouth = { x: cx + 0.6 * reach, y: cy - 0.8 * reach };
  const seen = (await state()).shown.length;
  check('the drag over the body is offered', await page.evaluate(([x, y]) => globalThis.feeding_mind.hover(x, y), [food.x, food.y]));
  await page.waitForFunction((n) => globalThis.feeding_mind.state().shown.length > n, seen);
  await frames(40);
  const hovering = await shot('hover');
  const s1 = await state();
  check('the mind opens its mouth for the hover', s1.shown.at(-1)?.mouth?.phase === 'hover' && s1.shown.at(-1)?.mouth?.opening > 0.5, JSON.stringify(s1.shown.at(-1)?.mouth));
  check('the canvas is sized in device pixels', s1.width === 800 && s1.height === 600, `${s1.width}x${s1.height}`);
  // The mouth's ellipse is 19 x 9 device pixels at this opening: its dots lie on it, not at its centre.
  const lit = (v) => v > 0.25;
  check('the mouth shows on the rim toward the food', lit(brightest(hovering, mouth.x, mouth.y, 22)), String(brightest(hovering, mouth.x, mouth.y, 22)));
  check('a ring shows where the food would fall', lit(brightest(hovering, ring.x + ring.r, ring.y, 3)), String(brightest(hovering, ring.x + ring.r, ring.y, 3)));
  check('nothing else is drawn', brightest(hovering, cx, cy, 20) < 0.05 && brightest(hovering, cx - 0.6 * reach, cy + 0.8 * reach, 22) < 0.05,
    String(brightest(hovering, cx, cy, 20)));

  await page.evaluate(([x, y, t]) => globalThis.feeding_mind.drop(x, y, t), [food.x, food.y, 'cd'.repeat(16)]);
  await page.waitForFunction(() => globalThis.feeding_mind.state().shown.some((o) => o?.mouth?.phase === 'chewing'));
  await frames(40);
  const eating = await shot('eating');
  const s2 = await state();
  check('the page committed what the mind allowed', JSON.stringify(s2.posted.map((p) => p.op)) === JSON.stringify(['feeding_probe', 'feeding_begin', 'feeding_commit']),
    JSON.stringify(s2.posted.map((p) => p.op)));
  const begun = s2.shown.find((o) => o?.mouth?.phase === 'awaiting');
  check('the mind took the bite where the food fell', begun?.mouth?.x === food.x && begun?.mouth?.y === food.y, JSON.stringify(begun?.mouth));
  check('the mouth chews on the side of the bite', lit(brightest(eating, mouth.x, mouth.y, 22)), String(brightest(eating, mouth.x, mouth.y, 22)));
  check('the food ring is gone after the drop', brightest(eating, ring.x + ring.r, ring.y, 3) < 0.05, String(brightest(eating, ring.x + ring.r, ring.y, 3)));
  // The world steps go on: the mouth swallows and shuts, and the canvas with it.
  const phases = [];
  for (let i = 0; i < 60 && phases.at(-1) !== 'idle'; i++) phases.push(await page.evaluate((at) => globalThis.feeding_mind.live('being', at), BORN_AT));
  check('the steps carry the mouth from chewing to idle', phases[0] === 'chewing' && phases.includes('swallowed') && phases.at(-1) === 'idle', phases.join(','));
  await frames(40);
  const after = await shot('after');
  check('the shut mouth leaves the canvas dark', brightest(after, mouth.x, mouth.y, 22) < 0.05, String(brightest(after, mouth.x, mouth.y, 22)));
  check('no page or worker failure', errors.length === 0 && s2.failures.length === 0, [...errors, ...s2.failures].join(' | '));
} catch (e) {
  check('the run', false, String(e?.stack ?? e));
} finally {
  await browser?.close();
  server.close();
  rmSync(scratch, { recursive: true, force: true });
}
process.exit(failures.length ? 1 : 0);
