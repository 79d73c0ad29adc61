#!/usr/bin/env node
// Headless Chromium through the real client's door: the page as the client
// carries it, a fake shell that records every text, the fixture units and
// the scripted world served by routing.
//
//   life.e2e.mjs CLIENT ENGINE_DIST
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { inflateSync } from 'node:zlib';
import { chromium } from 'playwright-core';
import { bear_stored_core, GENOME, BORN_AT } from './node-core.mjs';
import { spatial, stand_in_shell } from './world-road.mjs';
import { edition_of, make_world, read_development_world } from '../../../tools/world-double/world.mjs';

const [client_arg, dist_arg] = process.argv.slice(2);
const client = client_arg && resolve(client_arg);
const dist = dist_arg && resolve(dist_arg);
if (!client || !dist) {
  console.error('usage: life.e2e.mjs CLIENT ENGINE_DIST');
  process.exit(2);
}
const root = fileURLToPath(new URL('..', import.meta.url));
const units = join(root, 'test/units');
const scratch = mkdtempSync(join(tmpdir(), 'brindlow-life-'));
const failures = [];
const check = (name, ok, detail = '') => {
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${name}${ok ? '' : ' ' + detail}`);
  if (!ok) failures.push(name);
};

async function wait_for(what, test, ms = 60000) {
  const until = Date.now() + ms;
  for (;;) {
    const v = await test();
    if (v) return v;
    if (Date.now() > until) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// The real client, headless, over its own home.
async function start_client(name) {
  const home = join(scratch, name);
  const child = spawn(client, [], {
    env: { ...process.env, CI: '1', QUORVEL_LOCAL_STORAGE: home, XDG_CONFIG_HOME: join(home, 'config'), XDG_RUNTIME_DIR: '' },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let err = '';
  child.stderr.on('data', (d) => { err += d; });
  const url = await wait_for('the ready line', () => /http:\/\/127\.0\.0\.1:\d+\/#k=[0-9a-f]+/.exec(err)?.[0], 20000);
  const base = url.slice(0, url.indexOf('/#k='));
  const key = url.slice(url.indexOf('#k=') + 3);
  const door = (path, init = {}) => fetch(base + path, { ...init, headers: { 'x-brindlow-key': key, ...(init.headers ?? {}) } });
  return { url, base, key, door, stop: () => child.kill('SIGINT'), log: () => err };
}

async function open_page(browser, c, { world = false, engine_missing = false, edition_missing = false, hold_database = null } = {}) {
  const context = await browser.newContext({ viewport: { width: 800, height: 600 } });
  const said = [];
  const lines = [];
  await stand_in_shell(context, said, spatial, { genome: GENOME, born_at: BORN_AT, step_gap_max_ms: 480 });
  await context.route(/\/creature\/[a-z-]+\.qvl$/, async (route) => {
    const name = new URL(route.request().url()).pathname.slice(10);
    try {
      await route.fulfill({ status: 200, contentType: 'text/plain; charset=utf-8', body: readFileSync(join(units, name), 'utf8') });
    } catch {
      await route.continue();
    }
  });
  if (world) {
    await context.route(/\/simulation\/world\.mjs$/, (route) => route.fulfill({
      status: 200, contentType: 'text/javascript; charset=utf-8', body: readFileSync(join(root, 'test/scripted-world.mjs'), 'utf8'),
    }));
  }
  if (engine_missing) {
    await context.route(/\/engine$/, (route) => route.fulfill({ status: 404, contentType: 'text/plain', body: 'this build carries no Quorvel engine\n' }));
  }
  if (edition_missing) await context.route(/\/simulation\/edition\.json$/, (route) => route.fulfill({ status: 404, contentType: 'text/plain', body: '' }));
  if (hold_database) await context.route(/\/database\//, hold_database);
  const page = await context.newPage();
  page.on('console', (m) => lines.push(m.text()));
  page.on('pageerror', (e) => lines.push('pageerror ' + e.message));
  let loads = 0;
  page.on('load', () => { loads += 1; });
  await page.goto(c.url);
  return { context, page, said, lines, loads: () => loads };
}

const lived_lines = (lines) => lines.filter((l) => /^\[brindlow\] lived \d+ at \d+$/.test(l));

// Whether a PNG screenshot holds more than one colour: the failure line is drawn.
function has_text(png) {
  let at = 8;
  const idat = [];
  let width = 0;
  while (at < png.length) {
    const len = png.readUInt32BE(at);
    const type = png.toString('ascii', at + 4, at + 8);
    if (type === 'IHDR') width = png.readUInt32BE(at + 8);
    if (type === 'IDAT') idat.push(png.subarray(at + 8, at + 8 + len));
    at += 12 + len;
  }
  const raw = inflateSync(Buffer.concat(idat));
  const stride = width * 4 + 1;
  let bright = 0;
  for (let row = 0; row * stride < raw.length; row++) {
    // Filter 0 or 1 rows hold light pixels as large values either way.
    for (let i = row * stride + 1; i < (row + 1) * stride && i < raw.length; i += 4) if (raw[i] > 120) bright += 1;
  }
  return bright > 20;
}

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'],
});
const clients = [];
let last = null;
try {
  // 1. No engine identity: the start fails on the opening.
  const a = await start_client('a');
  clients.push(a);
  {
    const p = await open_page(browser, a, { engine_missing: true });
    await wait_for('failed', () => p.said.some((t) => t.startsWith('failed:')));
    check('no engine: state failed with the mind code', p.said.includes('state:failed:BRINDLOW_MIND_REFUSED'), p.said.join(' '));
    check('no engine: failed:BRINDLOW_BOOT_REFUSED', p.said.includes('failed:BRINDLOW_BOOT_REFUSED'), p.said.join(' '));
    const line = p.page.locator('.studio-intro-line');
    check('no engine: the failure line', (await line.textContent()) === 'o brindlow não pôde abrir agora.');
    check('no engine: the screenshot shows it', has_text(await line.screenshot()));
    check('no engine: never "opened"', !p.said.includes('opened'));
    check('no engine: no key in a console line', !p.lines.some((l) => l.includes(a.key)));
    await p.context.close();
  }
  // 2. The shipped world file is the development world's; a build without one does not start.
  {
    const dev = read_development_world();
    const shipped = await (await a.door('/simulation/edition.json')).text();
    check('shipped world: the development world\'s edition', JSON.stringify(JSON.parse(shipped)) === JSON.stringify(edition_of(make_world(dev.name, dev.rules, dev.code))), shipped);
    const p = await open_page(browser, a, { edition_missing: true });
    await wait_for('failed', () => p.said.some((t) => t.startsWith('failed:')));
    const at = p.said.indexOf('failed:BRINDLOW_SIMULATION_BUILD');
    check('no world: failed:BRINDLOW_SIMULATION_BUILD after "spatial"', at > p.said.indexOf('spatial') && p.said.indexOf('spatial') >= 0, p.said.join(' '));
    await p.context.close();
  }

  // 3. A core borne in Node, stored with PUT /core, woken on the scripted world.
  const b = await start_client('b');
  clients.push(b);
  const { core, being } = await bear_stored_core(dist, scratch, b.door);
  check('PUT /core', !!core);
  {
    const p = await open_page(browser, b, { world: true });
    last = p;
    await wait_for('20 lived frames', () => lived_lines(p.lines).length >= 20, 120000);
    const order = ['state:starting:BRINDLOW_OK', 'state:checking:BRINDLOW_OK', 'state:restoring:BRINDLOW_OK', 'residence:active',
      'state:paused:BRINDLOW_SIMULATION_UNCONFIRMED', 'state:active:BRINDLOW_OK'];
    const seen = p.said.filter((t) => order.includes(t));
    check('live: the phases in order', JSON.stringify(seen.slice(0, order.length)) === JSON.stringify(order), seen.join(' '));
    const lived = lived_lines(p.lines).slice(0, 20).map((l) => Number(/lived (\d+)/.exec(l)[1]));
    check('live: lived 1..20', JSON.stringify(lived) === JSON.stringify(Array.from({ length: 20 }, (_, i) => i + 1)), lived.join(','));
    check('live: "opened"', p.said.includes('opened'));
    // The fixture units' four neurons drawn as the body field, sized as the companion.
    const body = await p.page.evaluate(() => globalThis.brindlow_body?.());
    // The scripted world keeps the being an egg: its six links and the shell's eighteen arcs.
    check('live: the body field paints the life', body?.renderer !== undefined && body.renderer !== 'none' && body.links === 6 + 18 && body.particles >= 800
      && body.awake && !body.render_paused && body.drawn > 10, JSON.stringify(body));
    const sizes = p.said.filter((t) => t.startsWith('body:')).map((t) => Number(t.slice(5)));
    const size = Math.round(2 * body.reach * (await p.page.evaluate(() => devicePixelRatio)));
    check('live: "body:" follows the field\'s reach', sizes.length > 0 && size > 40 && Math.abs(sizes.at(-1) - size) <= 0.1 * sizes.at(-1) + 1,
      `${sizes.join(',')} against ${size}`);
    // A pause says "push:0,0"; each form of the egg, a zero push.
    const pushes = p.said.filter((t) => t.startsWith('push:'));
    check('live: an egg pushes nothing', pushes.includes('push:0.00000,0.00000') && pushes.every((t) => t === 'push:0.00000,0.00000' || t === 'push:0,0'),
      [...new Set(p.said.filter((t) => t.startsWith('push:')))].join(' '));
    await p.page.evaluate(() => {
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => true });
      document.dispatchEvent(new Event('visibilitychange'));
    });
    await wait_for('resting', () => p.said.includes('resting'));
    const frames_hidden = lived_lines(p.lines).length;
    // Nothing to wait for: a step or a second "resting" would come within this window.
    await p.page.evaluate(() => new Promise((r) => setTimeout(r, 1000)));
    check('hidden: exactly one "resting"', p.said.filter((t) => t === 'resting').length === 1);
    check('hidden: "resting" after the pause', p.said.indexOf('state:paused:BRINDLOW_SIMULATION_RESTING') < p.said.indexOf('resting'));
    check('hidden: no step while hidden', lived_lines(p.lines).length === frames_hidden);
    // Hidden, the body drew its still picture and draws nothing more (frames run on in this browser).
    const resting_body = await p.page.evaluate(async () => {
      const before = globalThis.brindlow_body();
      await new Promise((r) => { let k = 0; const f = () => (++k >= 30 ? r() : requestAnimationFrame(f)); requestAnimationFrame(f); });
      return [before, globalThis.brindlow_body()];
    });
    check('hidden: the body draws no frame', resting_body[0].render_paused && resting_body[1].drawn === resting_body[0].drawn && !resting_body[1].running,
      JSON.stringify(resting_body.map((b) => [b.drawn, b.running])));
    const closes = await p.page.evaluate(async () => {
      const w = globalThis;
      const one = w.brindlow_close();
      const two = w.brindlow_close();
      await Promise.all([one, two]);
      await w.brindlow_close();
      return one === two;
    });
    check('close: a second call returns the running close', closes);
    check('close: one "closed"', p.said.filter((t) => t === 'closed').length === 1, p.said.join(' '));
    // The desk's own shell messages (nest, stains, feeding) are JSON by design; every other text is a phase or a code.
    const desk_message = (t) => { try { return /^(nest|stain|feeding)_/.test(JSON.parse(t).op); } catch { return false; } };
    check('texts carry only phases and codes', p.said.every((t) => !t.includes(being) && (!t.includes('{') || desk_message(t))), p.said.join(' '));
    check('no key in a console line', !p.lines.some((l) => l.includes(b.key)));
    await p.context.close();
  }

  // 4. A database write held 31 s: the frame's barrier waits on it, the life stops, the page reopens quietly.
  {
    let held = 0;
    let ready = () => false;
    let release = () => {};
    const released = new Promise((r) => { release = r; });
    // Holds the first write of a frame once the life is active and has lived
    // three frames, until the page has given up on it.
    const hold = async (route) => {
      if (route.request().method() === 'PUT' && held === 0 && ready()) {
        held = 1;
        await released;
      }
      await route.continue().catch(() => undefined);
    };
    const p = await open_page(browser, b, { world: true, hold_database: hold });
    ready = () => p.said.includes('state:active:BRINDLOW_OK') && lived_lines(p.lines).length >= 3;
    last = p;
    await wait_for('the stop', () => p.said.includes('state:failed:BRINDLOW_THREAD_TIMEOUT:frame'), 90000);
    release();
    check('held write: the life stops with the frame time-out', true);
    const stopped_at = Date.now();
    await wait_for('the reload', () => p.loads() >= 2, 20000);
    check('held write: reloads after 2 s', Date.now() - stopped_at >= 1500, String(Date.now() - stopped_at));
    await wait_for('opened again', () => p.said.filter((t) => t === 'opened').length >= 1 && p.said.lastIndexOf('opened') > p.said.indexOf('state:failed:BRINDLOW_THREAD_TIMEOUT:frame'), 60000);
    check('held write: the reopen is quiet', (await p.page.locator('.studio-intro').count()) === 0);
    await p.context.close();
  }
} catch (e) {
  check('scenario ran', false, e?.stack ?? String(e));
  if (last) console.log('texts:', last.said.join(' | '), '\nconsole:', last.lines.slice(-40).join('\n'));
} finally {
  await browser.close().catch(() => undefined);
  for (const c of clients) c.stop();
  rmSync(scratch, { recursive: true, force: true });
}
if (failures.length) {
  console.error(failures.length + ' check(s) failed');
  process.exit(1);
}
console.log('all checks passed');
