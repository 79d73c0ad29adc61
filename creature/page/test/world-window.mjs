// The real creature window on the world's whole road, shared by the window
// test and the living benchmarks (run inside tools/xsession/window-session.sh
// with a private sound server): the road of world-road.mjs and the real
// client on a fresh home, with no CI switch and no fixture entry.
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { open_road, wait_for, window_boxes, x } from './world-road.mjs';

// The creature window: the first visible one of the client's class, with its box.
export const creature_box = () => window_boxes('--onlyvisible', '--class', 'quorvel-brindlow')[0] ?? null;

// How many pixels of the composited screen in a box differ from the colour of its corner.
export function drawn_pixels(b) {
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

// The screen's picture of a box, written to `file`.
export function shoot(box, file) {
  x('import', '-window', 'root', '-crop', `${box.w}x${box.h}+${box.x}+${box.y}`, file);
}

const refused = (w) => w.verdicts.find((v) => v.operation === 'step' && v.verdict === 'refused');

// The road and the client window on it. `silent` starts the client with its
// sound off, as the tray's choice leaves it; `rules` gives the world test rules
// and the client the edition that carries them.
export async function open_window_road({ client, host_tool, ca, address, identity, silent = false, rules = null }) {
  const road = await open_road({ host_tool, ca, address, identity });
  const world = () => road.control('GET', '/world');
  const extra = {};
  if (rules) {
    try {
      await road.control('POST', '/script', { world: { rules } });
      extra.QUORVEL_TEST_EDITION = join(road.scratch, 'edition.json');
      writeFileSync(extra.QUORVEL_TEST_EDITION, JSON.stringify(await road.edition()));
    } catch (e) {
      // Before the caller holds anything to close: the road goes down here.
      await road.close();
      throw e;
    }
  }
  const home = join(road.scratch, 'home');
  const store = join(home, 'store');
  mkdirSync(store, { recursive: true });
  if (silent) {
    // Where the client keeps its choices, as the tray's switch leaves it.
    const machine = join(store, 'data', 'brindlow', 'machine');
    mkdirSync(machine, { recursive: true });
    writeFileSync(join(machine, 'silence.on'), 'on\n');
  }
  const { CI: _ci, HEADLESS: _h, QUORVEL_TEST_ENTRY: _e, ...env } = process.env;
  const child = spawn(client, [], {
    env: { ...env, QUORVEL_LOCAL_STORAGE: store, XDG_RUNTIME_DIR: join(road.scratch, 'run'), ASAN_OPTIONS: 'detect_leaks=0', ...extra },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let log = '';
  child.stderr.on('data', (d) => { log += d; });
  const ended = new Promise((r) => child.on('exit', (code, signal) => r(`the client ended (${code ?? signal})`)));

  // `steps` confirmed steps, or the world's first refusal of a step's proof;
  // the world's record (a text when the client ended first).
  const lived = (steps, ms = 480000) => Promise.race([ended, wait_for(`${steps} confirmed steps`, async () => {
    const w = await world();
    return w.steps.length >= steps || refused(w) ? w : null;
  }, ms)]);

  const close = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGTERM');
      await new Promise((r) => { child.on('exit', r); setTimeout(() => { child.kill('SIGKILL'); }, 30000).unref(); });
    }
    await road.close();
  };
  return { road, world, child, ended, log: () => log, lived, refused, close };
}
