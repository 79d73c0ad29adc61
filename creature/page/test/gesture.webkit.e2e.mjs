#!/usr/bin/env node
// Gesture play in WebKitGTK (the creature window's engine) under a private
// desktop session: the vision bundle, wasm and hand model of the built page,
// on the window's kind of secure scheme with the client's policy, the real
// game and input kit. The camera shows pictures of the rendered open hand
// (calibrated to the four sides, then pressed toward each), and WebKit's own
// mock camera, where no hand is found.
//
//   gesture.webkit.e2e.mjs FRONT_DIR
import { execFileSync } from 'node:child_process';
import { cpSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'esbuild';
import { camera_pictures, load_hand } from './gesture/hand-picture.mjs';

const front = resolve(process.argv[2] ?? '');
const root = fileURLToPath(new URL('..', import.meta.url));
const repo = resolve(root, '../..');
const scratch = mkdtempSync(join(tmpdir(), 'brindlow-gesture-webkit-'));
const failures = [];
const check = (name, ok, detail = '') => {
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${name}${ok ? '' : ' ' + detail}`);
  if (!ok) failures.push(name);
};
const CSP = "default-src 'self'; script-src 'self' 'unsafe-eval'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self'; media-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'";
try {
  const app = join(scratch, 'app');
  mkdirSync(join(app, 'pictures'), { recursive: true });
  cpSync(join(front, 'vendor/mediapipe'), join(app, 'vendor/mediapipe'), { recursive: true });
  await build({ entryPoints: [join(root, 'test/gesture/harness.ts')], bundle: true, format: 'esm', outfile: join(app, 'gesture-harness.mjs'), target: 'es2022', logLevel: 'silent' });
  // The pictures the camera shows, as the Chromium test's video: each side held, then no hand.
  const frames = camera_pictures(load_hand('right')).map(([name, png, count]) => {
    writeFileSync(join(app, 'pictures', name + '.png'), png);
    return [`/pictures/${name}.png`, count];
  });
  writeFileSync(join(app, 'frames.js'), `window.__frames = ${JSON.stringify(frames)};\n`);
  writeFileSync(join(app, 'gesture.html'), '<!doctype html><meta charset="utf-8"><body style="margin:0;background:#040406">'
    + '<script src="/frames.js"></script><script type="module" src="/gesture-harness.mjs"></script>');
  const downs = "g.asked.filter((r) => r.kind === 'input' && r.edge === 'down').map((r) => r.section)";
  const jobs = [
    { url: 'gesture.html?camera=frames', until: `${downs}.length >= 4 || g.logged.length > 0`, polls: 500 },
    { url: 'gesture.html', until: 'g.frames >= 45 || g.logged.length > 0', polls: 200 },
  ];
  writeFileSync(join(scratch, 'jobs.json'), JSON.stringify(jobs));
  execFileSync(join(repo, 'tools/xsession/window-session.sh'), ['--', '/usr/bin/python3', join(root, 'test/gesture/webkit_gesture.py'),
    app, CSP, join(scratch, 'jobs.json'), join(scratch, 'out.json')], { stdio: ['ignore', 'ignore', 'inherit'] });
  const [played, mock] = JSON.parse(readFileSync(join(scratch, 'out.json'), 'utf8'));
  const g = played.g ?? {};
  const pressed = (g.asked ?? []).filter((r) => r.kind === 'input' && r.edge === 'down').map((r) => r.section);
  check('WebKitGTK loads the recogniser from the page\'s files', g.opened === 1 && (g.logged ?? []).length === 0, JSON.stringify(played).slice(0, 600));
  check('WebKitGTK: one hand with 21 landmarks', g.landmarks?.length > 0 && g.landmarks.every((n) => n === 21), JSON.stringify(g.landmarks));
  check('WebKitGTK: calibration completes', (g.prompts ?? []).join() === 'si,ps,ga,om,', JSON.stringify(g.prompts));
  check('WebKitGTK: the open hand toward each side presses "si", "ps", "ga", "om"', pressed.slice(0, 4).join() === 'si,ps,ga,om', JSON.stringify(pressed));
  check('WebKitGTK: one reading a presented frame', played.rvfc === true);
  console.log(`WebKitGTK recogniser: ${played.stats?.frames} frames, ${played.stats?.mean_ms?.toFixed(1)} ms a frame, camera asked for ${played.stats?.rate} fps`);
  const m = mock.g ?? {};
  check('WebKitGTK mock camera: frames read, no hand, no press', m.frames >= 45 && m.hands === 0 && (m.logged ?? []).length === 0
    && !(m.asked ?? []).some((r) => r.kind === 'input'), JSON.stringify(mock).slice(0, 600));
} catch (e) {
  check('scenario ran', false, e?.stack ?? String(e));
} finally {
  rmSync(scratch, { recursive: true, force: true });
}
if (failures.length) {
  console.error(failures.length + ' check(s) failed');
  process.exit(1);
}
console.log('all checks passed');
