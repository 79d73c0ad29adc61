#!/usr/bin/env node
// Headless Chromium through the real client's door: a living creature on the
// scripted world, and the member page with its real worker, with this script
// in both shells' places. The living mind bears a member core; the member
// page runs it; a cord between them carries the two meshes' handshake part by
// part until each side has proven itself to the other.
//
//   nest_life.e2e.mjs CLIENT ENGINE_DIST
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { chromium } from 'playwright-core';
import { bear_stored_core, GENOME, BORN_AT } from './node-core.mjs';
import { BROWSER_ARGS, checker, root, spatial, stand_in_shell, wait_for } from './world-road.mjs';

const [client_arg, dist_arg] = process.argv.slice(2);
if (!client_arg || !dist_arg) {
  console.error('usage: nest_life.e2e.mjs CLIENT ENGINE_DIST');
  process.exit(2);
}
const client = resolve(client_arg);
const dist = resolve(dist_arg);
const units = join(root, 'test/units');
const scratch = mkdtempSync(join(tmpdir(), 'brindlow-nest-life-'));
const { check, finish } = checker();

const home = join(scratch, 'home');
const child = spawn(client, [], {
  env: { ...process.env, CI: '1', QUORVEL_LOCAL_STORAGE: home, XDG_CONFIG_HOME: join(home, 'config'), XDG_RUNTIME_DIR: '' },
  stdio: ['ignore', 'ignore', 'pipe'],
});
let err = '';
child.stderr.on('data', (d) => { err += d; });
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: BROWSER_ARGS });
const said = [];
const lines = [];

// The member page's four files with the member window's headers.
const member_dir = join(root, 'member');
const CSP = "default-src 'self'; script-src 'self' 'unsafe-eval'; worker-src 'self'; connect-src 'none'; style-src 'self'";
const types = { html: 'text/html', css: 'text/css', mjs: 'text/javascript' };
const server = createServer((req, res) => {
  const name = req.url.slice(1);
  if (!['index.html', 'member.css', 'member.mjs', 'worker.mjs'].includes(name)) { res.writeHead(404).end(); return; }
  res.writeHead(200, { 'content-type': types[name.split('.').pop()], 'cache-control': 'no-store', 'content-security-policy': CSP });
  res.end(readFileSync(join(member_dir, name)));
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));

async function open_member(browser) {
  const context = await browser.newContext();
  const said_by_member = [];
  await context.exposeFunction('__member_said', (op, text) => { said_by_member.push([op, text]); });
  await context.addInitScript(() => {
    globalThis.brindlow_member_say = (op, text) => { globalThis.__member_said(op, text); return Promise.resolve(); };
  });
  const page = await context.newPage();
  // Only the answer is awaited: the page's own "ready" below says when it runs,
  // where the load event can pass the default 30 s on a busy machine.
  await page.goto(`http://127.0.0.1:${server.address().port}/index.html`, { waitUntil: 'commit', timeout: 60000 });
  return { context, page, said: said_by_member };
}
try {
  const url = await wait_for('the ready line', () => /http:\/\/127\.0\.0\.1:\d+\/#k=[0-9a-f]+/.exec(err)?.[0], 20000);
  const base = url.slice(0, url.indexOf('/#k='));
  const key = url.slice(url.indexOf('#k=') + 3);
  const door = (path, init = {}) => fetch(base + path, { ...init, headers: { 'x-brindlow-key': key, ...(init.headers ?? {}) } });
  const { core } = await bear_stored_core(dist, scratch, door);
  check('PUT /core', !!core);

  const context = await browser.newContext({ viewport: { width: 800, height: 600 } });
  await stand_in_shell(context, said, spatial, { genome: GENOME, born_at: BORN_AT, step_gap_max_ms: 480 });
  await context.route(/\/creature\/[a-z-]+\.qvl$/, (route) => route.fulfill({
    status: 200, contentType: 'text/plain; charset=utf-8',
    body: readFileSync(join(units, new URL(route.request().url()).pathname.slice(10)), 'utf8'),
  }));
  await context.route(/\/simulation\/world\.mjs$/, (route) => route.fulfill({
    status: 200, contentType: 'text/javascript; charset=utf-8', body: readFileSync(join(root, 'test/scripted-world.mjs'), 'utf8'),
  }));
  const page = await context.newPage();
  page.on('console', (m) => lines.push(m.text()));
  page.on('pageerror', (e) => lines.push('pageerror ' + e.message));
  // The page's nest probe below is its readiness, bounded there.
  await page.goto(url, { waitUntil: 'commit', timeout: 60000 });

  // The nest's messages the page gave the shell, in order.
  const nest_said = () => said.flatMap((t) => {
    try {
      const m = JSON.parse(t);
      return typeof m?.op === 'string' && m.op.startsWith('nest_') ? [m] : [];
    } catch {
      return [];
    }
  });
  const nest = (m) => page.evaluate((x) => globalThis.brindlow_nest(x), m);
  const lived = () => lines.filter((l) => /^\[brindlow\] lived \d+ at \d+$/.test(l)).length;

  await wait_for('the nest probe', () => nest_said().some((m) => m.op === 'nest_probe'), 60000);
  await wait_for('an active life', () => said.includes('state:active:BRINDLOW_OK') && lived() >= 3, 120000);
  await nest({ op: 'nest_state', enabled: true, pending: [], devices: [] });

  // The shell asks for a member core for a member it welcomed.
  await nest({ op: 'nest_bear', request: 'r1', class: 'owner' });
  const answer = await wait_for('the bear answer', () => nest_said().find((m) => m.request === 'r1'), 60000);
  const pair = answer.pair;
  const hex128 = (t) => typeof t === 'string' && /^[0-9a-f]{128}$/.test(t);
  check('bear: a member core', answer.op === 'nest_wu' && hex128(pair?.fingerprint) && hex128(pair?.units_sha512)
    && typeof pair?.wu?.source === 'string' && pair.ji !== undefined, JSON.stringify(answer).slice(0, 300));

  // The member page, served as the member window serves it, runs that core.
  const member_page = await open_member(browser);
  const m = member_page.page;
  await wait_for('the member page ready', () => member_page.said.some(([op]) => op === 'ready'));
  const member_hear = (x) => m.evaluate((v) => globalThis.brindlow_member_hear(v), x);

  // Parts cross the cord in order, each way, as the two shells would carry them.
  const mesh_of = (data) => JSON.parse(Buffer.from(data, 'base64').toString('utf8'));
  const to_member = [];
  const to_nest = [];
  let nest_chain = Promise.resolve();
  let member_chain = Promise.resolve();
  // The nest opens the cord with "wu", so the mind's hello follows "wu" at
  // once and reaches the member while its core still boots.
  await nest({ op: 'nest_cord', cord: 'cord-1', class: 'owner', member: { fingerprint: pair.fingerprint, units_sha512: pair.units_sha512 } });
  const first = await wait_for('the mind\'s hello', () => said.findIndex((t) => t.includes('"cord":"cord-1"') && t.includes('"nest_part"')) + 1, 60000);
  const hello_part = JSON.parse(said[first - 1]).data;
  to_member.push(mesh_of(hello_part));
  // One turn of the page's loop, as the member window hands them on.
  await m.evaluate((xs) => { for (const x of xs) globalThis.brindlow_member_hear(x); }, [{ op: 'wu', pair }, { op: 'part', data: hello_part }]);
  let said_at = first;
  let member_at = 0;
  const pump = setInterval(() => {
    for (; said_at < said.length; said_at += 1) {
      const t = said[said_at];
      let x = null;
      try { x = JSON.parse(t); } catch { /* a phase or code */ }
      if (x?.op === 'nest_part' && x.cord === 'cord-1') {
        to_member.push(mesh_of(x.data));
        member_chain = member_chain.then(() => member_hear({ op: 'part', data: x.data }));
      }
    }
    for (; member_at < member_page.said.length; member_at += 1) {
      const [op, data] = member_page.said[member_at];
      if (op === 'part') {
        to_nest.push(mesh_of(data));
        nest_chain = nest_chain.then(() => nest({ op: 'nest_part', cord: 'cord-1', data }));
      }
    }
  }, 20);
  await wait_for('both proofs', () => to_member.some((x) => x.t === 'proof') && to_nest.some((x) => x.t === 'proof'), 60000);
  const hello = to_member.find((x) => x.t === 'hello');
  check('the mind greets the member with its own key', hello?.v === 'quorvel.mesh.v1' && typeof hello.dsa_public === 'string');
  const member_hello = to_nest.find((x) => x.t === 'hello');
  check('the member core names the units it was borne for', member_hello?.units_sha512 === pair.units_sha512);

  // The member's mesh answers beats only once the mind's proof held.
  const beat = Buffer.from(JSON.stringify({ n: 7, t: 'beat', v: 'quorvel.mesh.v1' })).toString('base64');
  await member_hear({ op: 'part', data: beat });
  await wait_for('the member\'s beat', () => to_nest.some((x) => x.t === 'beat' && x.n === 7), 30000);
  check('member: the mind\'s proof held (its beat answered)', true);
  // A second cord joined after the member's proof: the worker handles the proof
  // first, so a refusal of it would have closed cord-1 before this hello.
  await nest({ op: 'nest_cord', cord: 'cord-2', class: 'owner', member: { fingerprint: 'c'.repeat(128), units_sha512: 'd'.repeat(128) } });
  const at_hello = await wait_for('the second cord\'s hello', () => {
    const i = said.findIndex((t) => t.includes('"cord":"cord-2"') && t.includes('"nest_part"'));
    return i >= 0 ? said.slice(0, i) : null;
  }, 60000);
  check('mind: the member\'s proof held (cord-1 still open)', !at_hello.some((t) => t.includes('"nest_close"') && t.includes('"cord-1"')));
  check('member: its cord never cut, no core asked again', !member_page.said.some(([op]) => op === 'cut' || op === 'need'),
    JSON.stringify(member_page.said.map(([op]) => op)));
  clearInterval(pump);
  await member_page.context.close();
  server.close();

  const before = lived();
  await wait_for('the life going on', () => lived() >= before + 3, 60000);
  check('the life goes on', true);
  check('no page error', !lines.some((l) => l.startsWith('pageerror')), lines.filter((l) => l.startsWith('pageerror')).join(' | '));
  await context.close();
} catch (e) {
  check('scenario ran', false, e?.stack ?? String(e));
  console.log('texts:', said.join(' | '), '\nconsole:', lines.slice(-40).join('\n'), '\nclient:', err.slice(-2000));
} finally {
  await browser.close().catch(() => undefined);
  server.close();
  child.kill('SIGINT');
  rmSync(scratch, { recursive: true, force: true });
}
finish();
