#!/usr/bin/env node
// The creature's life in its real window (run inside tools/xsession/window-session.sh
// with a private sound server): the real client, its carried page with the
// development world's edition and the creature's own units, the runtime's pipe
// host, the stream double and the world double. A fresh home is born, proved
// and lives confirmed steps, each applied once and each naming the DNA its
// prepare pinned; the client's own log and a screenshot of its window show it.
//
//   world_window.e2e.mjs CLIENT HOST_TOOL CA_DIR ADDRESS [SHOT.png]
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, rmSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { checker, open_road, road_args, wait_for, window_boxes, x } from './world-road.mjs';

const STEPS = 30;
const { client, host_tool, ca, address } = road_args('world_window.e2e.mjs', '127.0.0.128');
const shot = process.argv[6] ? resolve(process.argv[6]) : null;
const { check, finish } = checker();
const road = await open_road({ host_tool, ca, address, identity: 'identity-window' });
const world = () => road.control('GET', '/world');
// The creature window: the first visible one of the client's class, with its box.
const creature_box = () => window_boxes('--onlyvisible', '--class', 'quorvel-brindlow')[0] ?? null;

// How many pixels of the composited screen in a box differ from the colour of its corner.
function drawn_pixels(b) {
  let rgb;
  try {
    rgb = execFileSync('import', ['-window', 'root', '-crop', `${b.w}x${b.h}+${b.x}+${b.y}`, '-depth', '8', 'rgb:-'],
      { timeout: 20000, maxBuffer: b.w * b.h * 3 + 4096 });
  } catch {
    return -1;
  }
  let n = 0;
  for (let i = 0; i + 2 < rgb.length; i += 3) {
    if (Math.abs(rgb[i] - rgb[0]) + Math.abs(rgb[i + 1] - rgb[1]) + Math.abs(rgb[i + 2] - rgb[2]) > 24) n += 1;
  }
  return n;
}

let child = null;
let log = '';
try {
  const home = join(road.scratch, 'home');
  mkdirSync(home, { recursive: true });
  // The window's own session: no CI switch, no fixture entry; the pipe's runtime folder shared with the host.
  const { CI: _ci, HEADLESS: _h, QUORVEL_TEST_ENTRY: _e, ...env } = process.env;
  child = spawn(client, [], {
    env: { ...env, QUORVEL_LOCAL_STORAGE: join(home, 'store'), XDG_RUNTIME_DIR: join(road.scratch, 'run'), ASAN_OPTIONS: 'detect_leaks=0' },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  child.stderr.on('data', (d) => { log += d; });
  const ended = new Promise((r) => child.on('exit', (code, signal) => r(`the client ended (${code ?? signal})`)));

  // Enough confirmed steps, or the world's first refusal of a step's proof.
  const refused = (w) => w.verdicts.find((v) => v.operation === 'step' && v.verdict === 'refused');
  const outcome = await Promise.race([ended, wait_for(`${STEPS} confirmed steps`, async () => {
    const w = await world();
    return w.steps.length >= STEPS || refused(w) ? w : null;
  }, 480000)]);
  if (typeof outcome === 'string') throw new Error(outcome);
  const w = outcome;
  const life = w.lives.find((l) => l.owner_id === 'identity-window');
  check('window: a verified proof', w.proofs.length === 1 && w.proofs[0].verified === true, JSON.stringify(w.proofs));
  check('window: the life is the one proved', !!life && life.being_id === w.proofs[0]?.being_id && /^[0-9a-f]{128}$/.test(life.dna_sha512 ?? ''));
  const bad = refused(w);
  check('window: no step refused', !bad, JSON.stringify(bad));
  const sequences = w.steps.map((s) => s.sequence);
  check(`window: ${STEPS} steps, each applied once`,
    JSON.stringify(sequences.slice(0, STEPS)) === JSON.stringify(Array.from({ length: STEPS }, (_, i) => i + 1)), sequences.join(','));
  check('window: every step names the DNA its prepare pinned',
    w.steps.length >= STEPS && w.steps.every((s) => s.being_id === life?.being_id && s.dna_sha512 === life.dna_sha512),
    JSON.stringify(w.steps.map((s) => s.dna_sha512?.slice(0, 12))));
  check('window: the client says it is active', log.includes('[Brindlow] state=active code=BRINDLOW_OK'), log.slice(-3000));
  check('window: the client never paused for a proof', !/brindlow_simulation_proof|BRINDLOW_SIMULATION_PROOF/.test(log), log.slice(-3000));

  // The body drawn in the real window over the desktop.
  const box = await wait_for('the creature window', () => creature_box(), 30000);
  const drawn = await wait_for('the body drawn', () => { const n = drawn_pixels(box); return n > 50 ? n : null; }, 30000).catch(() => 0);
  check(`window: the body is drawn (${drawn} pixels in ${box.w}x${box.h})`, drawn > 50);
  if (shot) {
    x('import', '-window', 'root', '-crop', `${box.w}x${box.h}+${box.x}+${box.y}`, shot);
    console.log('screenshot: ' + shot);
  }
} catch (e) {
  check('scenario ran', false, e?.stack ?? String(e));
  console.log('client log:\n' + log.slice(-4000));
  const w = await world().catch(() => null);
  if (w) console.log('world verdicts:', JSON.stringify(w.verdicts.slice(-20)));
} finally {
  if (child && child.exitCode === null) {
    child.kill('SIGTERM');
    await new Promise((r) => { child.on('exit', r); setTimeout(() => { child.kill('SIGKILL'); }, 30000).unref(); });
  }
  road.close();
  rmSync(road.scratch, { recursive: true, force: true });
}
finish();
