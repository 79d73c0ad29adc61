// Shared by the world's whole-road tests: the stream double with the world
// double, the runtime's pipe host, real clients and pages with a fake shell.
import { execFileSync, spawn } from 'node:child_process';
import { chmodSync, mkdirSync, readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';
import { test_folder } from '../../../tools/test-folder.mjs';

export const root = fileURLToPath(new URL('..', import.meta.url));
export const repo = resolve(root, '../..');
const units = join(root, 'test/units');

export async function wait_for(what, test, ms = 60000) {
  const until = Date.now() + ms;
  for (;;) {
    const v = await test();
    if (v) return v;
    if (Date.now() > until) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

export function checker() {
  const failures = [];
  const check = (name, ok, detail = '') => {
    console.log(`${ok ? 'ok  ' : 'FAIL'} ${name}${ok ? '' : ' ' + detail}`);
    if (!ok) failures.push(name);
  };
  // The exit of a road script: 1 when a check failed.
  const finish = () => {
    if (failures.length) {
      console.error(failures.length + ' check(s) failed');
      process.exit(1);
    }
    console.log('all checks passed');
  };
  return { check, failures, finish };
}

// A road script's arguments: CLIENT HOST_TOOL CA_DIR [ADDRESS], as absolute paths.
export function road_args(script, address) {
  const [client, host_tool, ca, at = address] = process.argv.slice(2);
  if (!client || !host_tool || !ca) {
    console.error(`usage: ${script} CLIENT HOST_TOOL CA_DIR [ADDRESS]`);
    process.exit(2);
  }
  return { client: resolve(client), host_tool: resolve(host_tool), ca: resolve(ca), address: at };
}

export const spatial = {
  anchor: { status: 'pending' }, device_id: 'd'.repeat(64), scene: { height: 2, width: 2 }, schema: 'quorvel.spatial.v1',
  screen_id: 's'.repeat(64), t_id: 't_' + 'e'.repeat(64),
  viewport: { height: 600, orientation: 0, origin_x: 0, origin_y: 0, scale: 1, width: 800 },
};

// The road's fixed parts: a scratch folder, the runtime folder both ends share,
// the stream double with its world, and the runtime's pipe host.
export async function open_road({ host_tool, ca, address, identity }) {
  const scratch = test_folder('brindlow-road-');
  const run_dir = join(scratch, 'run');
  mkdirSync(run_dir, { recursive: true });
  chmodSync(run_dir, 0o700);
  const children = [];
  const start = (command, args, env, ready) => {
    const child = spawn(command, args, { env: { ...process.env, ...env }, stdio: ['pipe', 'pipe', 'pipe'] });
    children.push(child);
    let err = '';
    child.stderr.on('data', (d) => { err += d; });
    const lines = createInterface({ input: child.stdout });
    const first = new Promise((res, rej) => {
      lines.on('line', (l) => { if (ready.test(l)) res(l); });
      child.on('exit', (code) => rej(new Error(command + ' ended with ' + code + ': ' + err.slice(-2000))));
    });
    return { child, first, log: () => err };
  };
  const control = async (method, path, body) => {
    let r;
    try {
      r = await fetch(`http://${address}:18080${path}`, { method, body: body === undefined ? undefined : JSON.stringify(body) });
    } catch (e) {
      // fetch says only "fetch failed"; the socket's own error is in its cause,
      // and a double that ended left its reason on its error output.
      const ended = double.child.exitCode ?? double.child.signalCode;
      throw new Error(`${method} ${path} on the double's control: ${e.message}: ${e.cause?.code ?? ''} ${e.cause?.message ?? e.cause ?? ''}`
        + (ended === null ? ' (the double runs)' : ` (the double ended with ${ended}: ${double.log().slice(-2000)})`));
    }
    return r.json();
  };
  const double = start(process.execPath, [join(repo, 'tools/stream-double/server.mjs'), '--host', address, '--cert', join(ca, 'leaf.pem'),
    '--key', join(ca, 'leaf.key')], {}, /^ready /);
  await double.first;
  await control('POST', '/script', { world: { identity } });
  const host = start(host_tool, [join(scratch, 'runtime-data')], {
    XDG_RUNTIME_DIR: run_dir, QUORVEL_TEST_RESOLVE: `stream.quorvel.test:443:${address}`, SSL_CERT_FILE: join(ca, 'ca.pem'),
    QUORVEL_TEST_QUIC_HANDSHAKE_MS: '1000',
  }, /^READY /);
  await host.first;

  const start_client = async (client, name) => {
    const home = join(scratch, name);
    const c = spawn(client, [], {
      env: { ...process.env, CI: '1', QUORVEL_LOCAL_STORAGE: home, XDG_CONFIG_HOME: join(home, 'config'), XDG_RUNTIME_DIR: run_dir },
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    children.push(c);
    let err = '';
    c.stderr.on('data', (d) => { err += d; });
    let ended = null;
    const exited = new Promise((r) => c.once('exit', (code, signal) => { ended = signal ?? code; r(); }));
    // A client that ends is told at once; the bound is for a start after a
    // crash (its home's recovery) on a loaded machine, where 20 s ran out once.
    const url = await wait_for('the ready line', () => {
      if (ended !== null) throw new Error(`the client ${name} ended with ${ended} before its ready line: ${err.slice(-2000)}`);
      return /http:\/\/127\.0\.0\.1:\d+\/#k=[0-9a-f]+/.exec(err)?.[0];
    }, 60000);
    // `exited` resolves once the process is gone (and its home free again).
    return { url, process: c, log: () => err, exited };
  };
  const edition = async () => {
    const { rules: _r, ...e } = (await control('GET', '/world')).world;
    return e;
  };
  // Every process gone (killed if a TERM did not end it in 30 s): one still
  // ending would write into the scratch folder after its removal at the exit.
  const close = async () => {
    const gone = children.reverse().map((c) => new Promise((r) => {
      if (c.exitCode !== null || c.signalCode !== null) return r();
      c.once('exit', r);
      c.stdin?.end();
      c.kill('SIGTERM');
      setTimeout(() => c.kill('SIGKILL'), 30000).unref();
    }));
    await Promise.all(gone);
  };
  return { scratch, control, start_client, edition, close, host_pid: host.child.pid };
}

// The shell's place in a browser context: every text the page sends is kept
// in `said`, "spatial" is answered with `ref`; `scripted` are the scripted
// world's settings when the page runs on it.
export async function stand_in_shell(context, said, ref = spatial, scripted = null) {
  await context.exposeFunction('__shell_said', (t) => { said.push(t); });
  await context.addInitScript(({ ref, scripted }) => {
    if (scripted) globalThis.__scripted = scripted;
    globalThis.chrome = { webview: { postMessage(t) {
      globalThis.__shell_said?.(String(t));
      if (t === 'spatial') setTimeout(() => globalThis.brindlow_spatial?.(JSON.stringify(ref)), 0);
    } } };
  }, { ref, scripted });
}

// A page on a client's door: the fake shell records every text; the units
// and the edition are routed; `route` adds the test's own routes first; `ref`
// is the spatial reference the shell gives (another device for a second home);
// without `fixture_units` the page takes the units the client serves.
export async function open_page(browser, c, edition, route = null, ref = spatial, fixture_units = true) {
  const context = await browser.newContext({ viewport: { width: 800, height: 600 } });
  const said = [];
  const lines = [];
  await stand_in_shell(context, said, ref);
  if (fixture_units) await context.route(/\/creature\/[a-z-]+\.qvl$/, async (r) => {
    const name = new URL(r.request().url()).pathname.slice(10);
    try {
      await r.fulfill({ status: 200, contentType: 'text/plain; charset=utf-8', body: readFileSync(join(units, name), 'utf8') });
    } catch {
      await r.continue();
    }
  });
  await context.route(/\/simulation\/edition\.json$/, (r) => r.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(edition) }));
  if (route) await route(context);
  const page = await context.newPage();
  page.on('console', (m) => lines.push(m.text()));
  page.on('pageerror', (e) => lines.push('pageerror ' + e.message));
  await page.goto(c.url).catch(() => undefined);
  return { context, page, said, lines };
}

export const BROWSER_ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync'];

// A desktop tool's output, empty when it fails.
export const x = (cmd, ...args) => {
  try {
    return execFileSync(cmd, args, { encoding: 'utf8', timeout: 20000 });
  } catch {
    return '';
  }
};

// The viewable windows xdotool finds with `search` (its arguments), each with its box on screen.
export function window_boxes(...search) {
  const out = [];
  for (const id of x('xdotool', 'search', ...search).split(/\s+/).filter(Boolean)) {
    const info = x('xwininfo', '-id', id);
    const field = (name) => Number(new RegExp(name + ':\\s+(-?\\d+)').exec(info)?.[1]);
    const box = { id, x: field('Absolute upper-left X'), y: field('Absolute upper-left Y'), w: field('Width'), h: field('Height') };
    if (/IsViewable/.test(info) && box.w > 0 && box.h > 0) out.push(box);
  }
  return out;
}
