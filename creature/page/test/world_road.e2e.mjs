#!/usr/bin/env node
// The creature's whole road in headless Chromium: the real client's door,
// POST /residence, the runtime's pipe server (the host tool), the runtime's
// stream session, the stream double over HTTPS and the world double. A fresh
// home, only the fixture units routed; a second run with a test edition that
// hatches by presence.
//
//   world_road.e2e.mjs CLIENT HOST_TOOL CA_DIR ADDRESS
import { spawn } from 'node:child_process';
import { chmodSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

const [client_arg, host_arg, ca_arg, address = '127.0.0.123'] = process.argv.slice(2);
if (!client_arg || !host_arg || !ca_arg) {
  console.error('usage: world_road.e2e.mjs CLIENT HOST_TOOL CA_DIR [ADDRESS]');
  process.exit(2);
}
const [client, host_tool, ca] = [client_arg, host_arg, ca_arg].map((p) => resolve(p));
const root = fileURLToPath(new URL('..', import.meta.url));
const repo = resolve(root, '../..');
const units = join(root, 'test/units');
const scratch = mkdtempSync(join(tmpdir(), 'brindlow-road-'));
const run_dir = join(scratch, 'run');
const failures = [];
const children = [];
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
function start(command, args, env, ready) {
  const child = spawn(command, args, { env: { ...process.env, ...env }, stdio: ['pipe', 'pipe', 'pipe'] });
  children.push(child);
  let err = '';
  child.stderr.on('data', (d) => { err += d; });
  const lines = createInterface({ input: child.stdout });
  const first = new Promise((res, rej) => {
    lines.on('line', (l) => { if (ready.test(l)) res(l); });
    child.on('exit', (code) => rej(new Error(command + ' ended with ' + code + ': ' + err.slice(-2000))));
  });
  return { child, first, err: () => err };
}

const control = async (method, path, body) => {
  const r = await fetch(`http://${address}:18080${path}`, { method, body: body === undefined ? undefined : JSON.stringify(body) });
  return r.json();
};
const edition_of = (summary) => {
  const { rules: _r, ...edition } = summary.world;
  return edition;
};

const spatial = {
  anchor: { status: 'pending' }, device_id: 'd'.repeat(64), scene: { height: 2, width: 2 }, schema: 'quorvel.spatial.v1',
  screen_id: 's'.repeat(64), t_id: 't_' + 'e'.repeat(64),
  viewport: { height: 600, orientation: 0, origin_x: 0, origin_y: 0, scale: 1, width: 800 },
};

async function start_client(name) {
  const home = join(scratch, name);
  const c = spawn(client, [], {
    env: { ...process.env, CI: '1', QUORVEL_LOCAL_STORAGE: home, XDG_CONFIG_HOME: join(home, 'config'), XDG_RUNTIME_DIR: run_dir },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  children.push(c);
  let err = '';
  c.stderr.on('data', (d) => { err += d; });
  const url = await wait_for('the ready line', () => /http:\/\/127\.0\.0\.1:\d+\/#k=[0-9a-f]+/.exec(err)?.[0], 20000);
  return { url, log: () => err };
}

async function open_page(browser, c, edition) {
  const context = await browser.newContext({ viewport: { width: 800, height: 600 } });
  const said = [];
  const lines = [];
  await context.exposeFunction('__shell_said', (t) => { said.push(t); });
  await context.addInitScript(({ ref }) => {
    globalThis.chrome = { webview: { postMessage(t) {
      globalThis.__shell_said?.(String(t));
      if (t === 'spatial') setTimeout(() => globalThis.brindlow_spatial?.(JSON.stringify(ref)), 0);
    } } };
  }, { ref: spatial });
  await context.route(/\/creature\/[a-z-]+\.qvl$/, async (route) => {
    const name = new URL(route.request().url()).pathname.slice(10);
    try {
      await route.fulfill({ status: 200, contentType: 'text/plain; charset=utf-8', body: readFileSync(join(units, name), 'utf8') });
    } catch {
      await route.continue();
    }
  });
  await context.route(/\/simulation\/edition\.json$/, (route) => route.fulfill({
    status: 200, contentType: 'application/json', body: JSON.stringify(edition),
  }));
  const page = await context.newPage();
  page.on('console', (m) => lines.push(m.text()));
  page.on('pageerror', (e) => lines.push('pageerror ' + e.message));
  await page.goto(c.url);
  return { context, page, said, lines };
}

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'],
});
let last = null;
try {
  const { mkdirSync } = await import('node:fs');
  mkdirSync(run_dir, { recursive: true });
  chmodSync(run_dir, 0o700);
  const double = start(process.execPath, [join(repo, 'tools/stream-double/server.mjs'), '--host', address, '--cert', join(ca, 'leaf.pem'),
    '--key', join(ca, 'leaf.key')], {}, /^ready /);
  await double.first;
  await control('POST', '/script', { world: { identity: 'identity-road' } });
  const host = start(host_tool, [join(scratch, 'runtime-data')], {
    XDG_RUNTIME_DIR: run_dir, QUORVEL_TEST_RESOLVE: `stream.quorvel.test:443:${address}`, SSL_CERT_FILE: join(ca, 'ca.pem'),
    QUORVEL_TEST_QUIC_HANDSHAKE_MS: '1000',
  }, /^READY /);
  await host.first;

  // 1. A fresh home on the development world: founder, proof, residence, then confirmed steps.
  const a = await start_client('a');
  {
    const p = await open_page(browser, a, edition_of(await control('GET', '/world')));
    last = p;
    await wait_for('20 confirmed steps', async () => ((await control('GET', '/world')).steps.length >= 20), 240000);
    const order = ['state:starting:BRINDLOW_OK', 'state:checking:BRINDLOW_OK', 'state:restoring:BRINDLOW_OK', 'residence:active',
      'state:paused:BRINDLOW_SIMULATION_UNCONFIRMED', 'state:active:BRINDLOW_OK'];
    const seen = p.said.filter((t) => order.includes(t));
    check('road: the phases in order', JSON.stringify(seen.slice(0, order.length)) === JSON.stringify(order), p.said.join(' '));
    await wait_for('"opened"', () => p.said.includes('opened'), 30000);
    check('road: "opened"', true);
    const w = await control('GET', '/world');
    const verdicts = w.verdicts.filter((v) => v.verdict === 'accepted').map((v) => v.operation);
    const first_step = verdicts.indexOf('step');
    for (const op of ['founder', 'prepare', 'residence.register', 'project']) {
      const at = verdicts.indexOf(op);
      check(`road: ${op} before the first step`, at >= 0 && at < first_step, verdicts.slice(0, 12).join(' '));
    }
    check('road: a verified proof', w.proofs.length === 1 && w.proofs[0].verified === true);
    const sequences = w.steps.slice(0, 20).map((s) => s.sequence);
    check('road: 20 steps, each applied once', JSON.stringify(sequences) === JSON.stringify(Array.from({ length: 20 }, (_, i) => i + 1)), sequences.join(','));
    check('road: no sequence refusal', !w.verdicts.some((v) => v.code === 'BRINDLOW_SIMULATION_SEQUENCE'));
    await p.page.evaluate(() => globalThis.brindlow_close());
    await p.context.close();
  }

  // 2. A test edition that hatches by presence after 5 s of life.
  await control('POST', '/script', { world: { rollover: 'road-hatch', rules: { incubation: 'presence', care_hatch_ms: 5000 } } });
  const b = await start_client('b');
  {
    await control('POST', '/script', { world: { identity: 'identity-hatch' } });
    const p = await open_page(browser, b, edition_of(await control('GET', '/world')));
    last = p;
    const hatched = await wait_for('the hatch', async () => (await control('GET', '/world')).lives
      .find((l) => l.owner_id === 'identity-hatch' && l.stage === 'being'), 240000);
    check('hatch: the egg hatched by presence', !!hatched?.hatched_at);
    check('hatch: care capped at the hatch', hatched.care_ms === 5000, String(hatched.care_ms));
    await p.context.close();
  }
} catch (e) {
  check('scenario ran', false, e?.stack ?? String(e));
  if (last) console.log('texts:', last.said.join(' | '), '\nconsole:', last.lines.slice(-40).join('\n'));
} finally {
  await browser.close().catch(() => undefined);
  for (const c of children.reverse()) {
    c.stdin?.end();
    c.kill('SIGTERM');
  }
  rmSync(scratch, { recursive: true, force: true });
}
if (failures.length) {
  console.error(failures.length + ' check(s) failed');
  process.exit(1);
}
console.log('all checks passed');
