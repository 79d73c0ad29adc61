#!/usr/bin/env node
// Both programs at rest on the living road (inside tools/xsession/window-session.sh
// with a private sound server): the real client window with a living creature
// in companion mode, its sound off and its body left alone, on the world's
// whole road, and the real runtime window beside it on its own page; CPU of
// each with all its processes over 60 s, then their PSS. The reference is the
// same two programs idle on a still page in the same run. Prints "ROW|..." and
// "NOTE|..." lines for tools/bench/run.sh.
//
//   living-rest-bench.mjs CLIENT HOST_TOOL CA_DIR RUNTIME [ADDRESS] [SECONDS] [SHOT.png]
//
// QUORVEL_JS_HEAPS=1 also has the living client's web process log its
// JavaScript collections and notes each heap's peak and live size.
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { repo, wait_for } from '../test/world-road.mjs';
import { creature_box, drawn_pixels, open_window_road, shoot } from '../test/world-window.mjs';

const [client, host_tool, ca, runtime] = process.argv.slice(2, 6).map((p) => p && resolve(p));
const address = process.argv[6] ?? '127.0.0.141';
const SECONDS = Number(process.argv[7] ?? 60);
const SHOT = process.argv[8] ? resolve(process.argv[8]) : null;
if (!client || !host_tool || !ca || !runtime) {
  console.error('usage: living-rest-bench.mjs CLIENT HOST_TOOL CA_DIR RUNTIME [ADDRESS] [SECONDS]');
  process.exit(2);
}
const STEPS = 10;
const SETTLE_MS = 10000;
const proctree = join(repo, 'tools/bench/proctree.py');
const JS_HEAPS = process.env.QUORVEL_JS_HEAPS === '1';
const FIXTURE = join(repo, 'creature/shell/test/companion/fixture.html');

// CPU per cent of a core of each tree over the same SECONDS, read side by side.
async function cpu(...pids) {
  const runs = pids.map((pid) => new Promise((done) => {
    const p = spawn('python3', [proctree, 'cpu', String(pid), String(SECONDS)], { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    p.stdout.on('data', (d) => { out += d; });
    p.on('exit', () => done(Number(out.trim())));
  }));
  return Promise.all(runs);
}

// PSS in MiB of a tree, and its three largest processes.
function pss(pid) {
  const lines = execFileSync('python3', [proctree, 'pss', String(pid)], { encoding: 'utf8' }).trim().split('\n');
  const each = lines.slice(1).map((l) => l.split(' ')).map(([p, name, mib]) => ({ pid: p, name, mib: Number(mib) }));
  each.sort((a, b) => b.mib - a.mib);
  return { mib: Number(lines[0]), top: each.slice(0, 3).map((e) => `${e.name} ${e.mib.toFixed(0)}`).join(', ') };
}

// Where the memory of a tree's larger processes is, by kind of mapping (MB PSS).
function kinds(pid) {
  const lines = execFileSync('python3', [proctree, 'kinds', String(pid)], { encoding: 'utf8' }).trim().split('\n');
  return lines.map((l) => l.split(' ')).map(([, name, ...k]) => ({ name, k: k.map((x) => x.split('=')) }))
    .filter((e) => e.k.reduce((t, [, v]) => t + Number(v), 0) >= 20)
    .map((e) => `${e.name} ${e.k.map(([n, v]) => `${n} ${Number(v).toFixed(0)}`).join(', ')}`).join('; ');
}

// Each JavaScript heap of the client's web process from its collection log, largest first.
function js_heaps(log) {
  const file = join(mkdtempSync(join(tmpdir(), 'rest-heaps-')), 'gc.log');
  writeFileSync(file, log);
  const lines = execFileSync('python3', [join(repo, 'tools/bench/js_heaps.py'), file], { encoding: 'utf8' }).trim().split('\n');
  rmSync(dirname(file), { recursive: true, force: true });
  return lines.map((l) => l.split(' ').slice(1).join(' ')).join('; ');
}

// WebKit's sandbox needs user namespaces; where bwrap cannot make them it is switched off.
const sandbox = spawnSync('bwrap', ['--unshare-all', '--dev-bind', '/', '/', 'true']).status === 0
  ? {} : { WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS: '1' };

// A program on a home of its own; `entry` names a still page of a test build.
function start(exe, name, env) {
  const home = mkdtempSync(join(tmpdir(), `rest-${name}-`));
  const run = join(home, 'run');
  mkdirSync(run, { mode: 0o700 });
  const child = spawn(exe, [], {
    env: {
      ...process.env, ...sandbox, HOME: home, XDG_RUNTIME_DIR: run, XDG_CONFIG_HOME: join(home, 'config'),
      XDG_DATA_HOME: join(home, 'data'), QUORVEL_LOCAL_STORAGE: join(home, 'store'), ASAN_OPTIONS: 'detect_leaks=0', ...env,
    },
    stdio: ['ignore', 'ignore', 'ignore'],
  });
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGTERM');
      await new Promise((r) => { child.on('exit', r); setTimeout(() => child.kill('SIGKILL'), 20000).unref(); });
    }
    rmSync(home, { recursive: true, force: true });
  };
  return { child, stop };
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const row = (what, ours, ref, unit, goal) => {
  const ratio = ref > 0 ? `${(ours / ref).toFixed(2)}x` : '-';
  const fmt = (v) => (unit === '%' ? `${v.toFixed(2)} %` : `${v.toFixed(0)} MB`);
  console.log(`ROW|${what}|${fmt(ours)}|${fmt(ref)}|${ratio}|<=${goal}${unit === '%' ? '%' : ' MB'}|${ours <= goal ? 'yes' : 'NO'}`);
};

const { CI: _ci, HEADLESS: _h, QUORVEL_TEST_ENTRY: _e, ...clean } = process.env;
process.env = clean;
let failed = false;

// The living pair.
if (JS_HEAPS) process.env.JSC_logGC = '1';
const win = await open_window_road({ client, host_tool, ca, address, identity: 'identity-rest', silent: true });
delete process.env.JSC_logGC;
const desk = start(runtime, 'runtime', {});
let living = null;
try {
  const w = await win.lived(STEPS);
  if (typeof w === 'string' || win.refused(w)) throw new Error(typeof w === 'string' ? w : 'a step was refused');
  const box = await wait_for('the creature window', () => creature_box(), 30000);
  await wait_for('the body drawn', () => drawn_pixels(box) > 50, 30000);
  await sleep(SETTLE_MS);
  const before = (await win.world()).steps.length;
  const [c, r, h] = await cpu(win.child.pid, desk.child.pid, win.road.host_pid);
  const after = (await win.world()).steps.length;
  living = { c, r, h, steps: after - before, box, client: pss(win.child.pid), runtime: pss(desk.child.pid), kinds: kinds(win.child.pid) };
  if (JS_HEAPS) living.heaps = js_heaps(win.log());
  if (SHOT) shoot(box, SHOT);
  if (!/state=active code=BRINDLOW_OK/.test(win.log())) throw new Error('the client never said it was active');
} catch (e) {
  failed = true;
  console.log('FAIL the living pair: ' + (e?.stack ?? e));
  console.log(win.log().slice(-3000));
} finally {
  await desk.stop();
  await win.close();
}

// The same programs on a still page.
const still_client = start(client, 'client', { QUORVEL_TEST_ENTRY: FIXTURE });
const still_runtime = start(runtime, 'runtime', { QUORVEL_TEST_ENTRY: '/capability.html' });
let still = null;
try {
  await wait_for('the still creature window', () => creature_box(), 60000);
  await sleep(SETTLE_MS);
  const [c, r] = await cpu(still_client.child.pid, still_runtime.child.pid);
  still = { c, r, client: pss(still_client.child.pid), runtime: pss(still_runtime.child.pid) };
} catch (e) {
  failed = true;
  console.log('FAIL the still pair: ' + (e?.stack ?? e));
} finally {
  await still_client.stop();
  await still_runtime.stop();
}

if (living && still) {
  row(`living creature at rest in companion mode (body still, sound off), % of a core over ${SECONDS} s, all its processes, vs the client on a still page`,
    living.c, still.c, '%', 5);
  row('runtime at rest beside the living creature, % of a core, all its processes, vs the runtime on a still page', living.r, still.r, '%', 1);
  row('PSS of the living creature client, all its processes, vs the client on a still page', living.client.mib, still.client.mib, 'MB', 300);
  row('PSS of the runtime at rest, all its processes, vs the runtime on a still page', living.runtime.mib, still.runtime.mib, 'MB', 220);
  console.log(`NOTE|living at rest: ${living.steps} confirmed steps in ${SECONDS} s; window ${living.box.w}x${living.box.h}; the runtime's pipe host ${living.h.toFixed(2)} % of a core`);
  console.log(`NOTE|largest processes (MB PSS): creature ${living.client.top}; runtime ${living.runtime.top}`);
  console.log(`NOTE|the living creature's larger processes by kind of memory (MB PSS; anon holds the JavaScript heaps): ${living.kinds}`);
  if (living.heaps) console.log(`NOTE|the living web process's JavaScript heaps (MB; peak, live after the last full collection): ${living.heaps}`);
  if (SHOT) console.log(`NOTE|the creature at rest: ${SHOT}`);
}
process.exit(failed ? 1 : 0);
