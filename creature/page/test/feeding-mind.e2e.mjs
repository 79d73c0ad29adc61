#!/usr/bin/env node
// Headless Chromium: the living page's being worker with the built engine and
// the creature's own units decides a drop on a hatched being; the page
// commits what it allowed, and the body field on its canvas shows the mouth
// the mind opened toward the food, the food's ring and the mouth shut after
// chewing (screenshots read with ImageMagick; BRINDLOW_KEEP_SHOTS=DIR keeps them).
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
// The share of pixels brighter than 5 % grey in a box (the dark field is 1.6 %, the newborn's unripe light little more).
const lit_share = (file, x, y, w, h) => Number(magick([file, '-crop', `${Math.round(w)}x${Math.round(h)}+${Math.round(x)}+${Math.round(y)}`, '+repage',
  '-colorspace', 'gray', '-threshold', '5%', '-format', '%[fx:mean]', 'info:']));

let browser;
try {
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run'] });
  const context = await browser.newContext({ viewport: { width: 400, height: 300 }, deviceScaleFactor: 2 });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  // The engine asks for an execution grant that a development build does not carry (404).
  // Without a card the field paints with what this browser has, and says so.
  page.on('console', (m) => {
    if (m.type() === 'error' && !m.text().includes('status of 404') && !m.text().startsWith('[Brindlow] WebGPU did not start')) errors.push(m.text());
  });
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
  const body = () => page.evaluate(() => globalThis.feeding_mind.body());
  // The body held still for a screenshot: one still picture is drawn, then no frame.
  const still = async (name) => {
    await page.evaluate(() => globalThis.feeding_mind.hold(true));
    await frames(4);
    const b = await body();
    return { file: await shot(name), body: b };
  };
  const lit = (v) => v > 0.25;
  const dark = (v) => v < 0.08;
  const toward = (b, f) => (b.mouth.x - b.centre.x) * f.x + (b.mouth.y - b.centre.y) * f.y > 0;
  // Light on the mouth's rim (its dots, drawn over the body) and none inside it (the body's particles are cut out there).
  const mouth_drawn = (file, m) => {
    const rim = [brightest(file, m.x, m.y - m.ry, 3), brightest(file, m.x, m.y + m.ry, 3), brightest(file, m.x - m.rx, m.y, 3), brightest(file, m.x + m.rx, m.y, 3)];
    const inside = brightest(file, m.x, m.y, Math.max(2, Math.floor(0.4 * m.ry)));
    return { ok: rim.filter(lit).length >= 3 && dark(inside), detail: JSON.stringify({ rim, inside, m }) };
  };

  // The hatch eases the embryo into the body over a few seconds.
  await frames(300);
  const b0 = await body();
  check('the body field paints the hatched being', b0.renderer !== 'none' && b0.particles >= 800 && b0.links > 0 && b0.drawn > 10,
    JSON.stringify({ renderer: b0.renderer, particles: b0.particles, links: b0.links, drawn: b0.drawn }));
  check('the body is sized by its neurons', b0.farthest > 0.05 && Math.abs(b0.reach - (b0.farthest + 0.06) * 240 / Math.max(1, b0.farthest / 0.42)) < 1,
    JSON.stringify({ reach: b0.reach, farthest: b0.farthest }));
  // The food just off the body, up and to the right, in body units rounded as the mind keeps them.
  const k = Math.ceil((b0.farthest + 0.2) * 20) / 20;
  const food = { x: Math.round(60 * k) / 100, y: -Math.round(80 * k) / 100 };
  const seen = (await state()).shown.length;
  check('the drag over the body is offered', await page.evaluate(([x, y]) => globalThis.feeding_mind.hover(x, y), [food.x, food.y]));
  await page.waitForFunction((n) => globalThis.feeding_mind.state().shown.length > n, seen);
  await frames(40);
  const hovering = await still('hover');
  const s1 = await state();
  check('the mind opens its mouth for the hover', s1.shown.at(-1)?.mouth?.phase === 'hover' && s1.shown.at(-1)?.mouth?.opening > 0.5, JSON.stringify(s1.shown.at(-1)?.mouth));
  check('the canvas is sized in device pixels', s1.width === 800 && s1.height === 600, `${s1.width}x${s1.height}`);
  const m1 = hovering.body.mouth;
  check('the mouth opens on the side of the body toward the food', m1.ry > 2 && toward(hovering.body, food), JSON.stringify({ m1, food }));
  const seen1 = mouth_drawn(hovering.file, m1);
  check('the open mouth shows: a ring of light, the body cut out inside it', seen1.ok, seen1.detail);
  const ring = hovering.body.rings[0];
  const at_food = ring && { x: hovering.body.centre.x + food.x * 2 * 240, y: hovering.body.centre.y + food.y * 2 * 240 };
  check('a ring marks where the food would fall', hovering.body.rings.length === 1 && Math.hypot(ring.x - at_food.x, ring.y - at_food.y) < 2 * 0.06 * 480,
    JSON.stringify({ rings: hovering.body.rings, at_food }));
  check('the ring shows on the screen', ring && lit(brightest(hovering.file, ring.x + ring.r, ring.y, 3)), ring && String(brightest(hovering.file, ring.x + ring.r, ring.y, 3)));
  // The particles light the lower half of the body's box (away from the food's ring and the mouth, up and to the
  // right), and nothing far from it (the lower left corner). Fewer particles on a busy machine: the governor's doing.
  const drawn_body = (b, file) => {
    const reach = 2 * b.reach;
    const share = lit_share(file, b.centre.x - reach, b.centre.y, 2 * reach, reach);
    const outside = lit_share(file, 10, 490, 100, 100);
    return { ok: share > 0.005 && outside === 0, detail: JSON.stringify({ share, outside, reach: b.reach }) };
  };
  const body1 = drawn_body(hovering.body, hovering.file);
  check('the body shows on the screen, its particles within its reach', body1.ok, body1.detail);
  await page.evaluate(() => globalThis.feeding_mind.hold(false));

  await page.evaluate(([x, y, t]) => globalThis.feeding_mind.drop(x, y, t), [food.x, food.y, 'cd'.repeat(16)]);
  await page.waitForFunction(() => globalThis.feeding_mind.state().shown.some((o) => o?.mouth?.phase === 'chewing'));
  await frames(40);
  const eating = await still('eating');
  const s2 = await state();
  check('the page committed what the mind allowed', JSON.stringify(s2.posted.map((p) => p.op)) === JSON.stringify(['feeding_probe', 'feeding_begin', 'feeding_commit']),
    JSON.stringify(s2.posted.map((p) => p.op)));
  const begun = s2.shown.find((o) => o?.mouth?.phase === 'awaiting');
  check('the mind took the bite where the food fell', begun?.mouth?.x === food.x && begun?.mouth?.y === food.y, JSON.stringify(begun?.mouth));
  const m2 = eating.body.mouth;
  const seen2 = mouth_drawn(eating.file, m2);
  check('the mouth chews on the side of the bite', m2.ry > 2 && toward(eating.body, food) && seen2.ok, seen2.detail);
  check('the food ring is gone after the drop', eating.body.rings.length === 0 && ring && dark(brightest(eating.file, ring.x + ring.r, ring.y, 3)),
    JSON.stringify(eating.body.rings) + ' ' + (ring && brightest(eating.file, ring.x + ring.r, ring.y, 3)));
  await page.evaluate(() => globalThis.feeding_mind.hold(false));
  // The world steps go on: the mouth swallows and shuts.
  const phases = [];
  for (let i = 0; i < 60 && phases.at(-1) !== 'idle'; i++) phases.push(await page.evaluate((at) => globalThis.feeding_mind.live('being', at), BORN_AT));
  check('the steps carry the mouth from chewing to idle', phases[0] === 'chewing' && phases.includes('swallowed') && phases.at(-1) === 'idle', phases.join(','));
  await frames(40);
  const after = await still('after');
  const m3 = after.body.mouth;
  check('the mouth is shut after chewing: no ellipse, no ring of light', m3.rx === 0 && m3.ry === 0 && after.body.rings.length === 0, JSON.stringify(m3));
  const body3 = drawn_body(after.body, after.file);
  check('the body goes on being drawn', body3.ok && after.body.drawn > eating.body.drawn, body3.detail + ' ' + after.body.drawn);
  const shown_hidden = await page.evaluate(() => globalThis.feeding_mind.hide_canvas(true));
  const shown_again = await page.evaluate(() => globalThis.feeding_mind.hide_canvas(false));
  // Without WebGPU the next painter took a canvas laid over the page's.
  check('the canvas a painter laid over the page\'s hides with it', shown_hidden.length === (b0.renderer === 'webgpu' ? 1 : 2)
    && shown_hidden.every((v) => !v) && shown_again.every((v) => v),
    JSON.stringify([shown_hidden, shown_again]));
  if (process.env.BRINDLOW_KEEP_SHOTS) for (const f of [hovering.file, eating.file, after.file]) execFileSync('cp', [f, process.env.BRINDLOW_KEEP_SHOTS]);
  check('no page or worker failure', errors.length === 0 && s2.failures.length === 0, [...errors, ...s2.failures].join(' | '));
} catch (e) {
  check('the run', false, String(e?.stack ?? e));
} finally {
  await browser?.close();
  server.close();
  rmSync(scratch, { recursive: true, force: true });
}
process.exit(failures.length ? 1 : 0);
