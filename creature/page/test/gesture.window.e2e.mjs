#!/usr/bin/env node
// Gesture play in the real creature window under a private desktop session
// (test/gesture/window_gesture.py): the fixture page, the game and kit
// harness, the camera wrapper and the hand's pictures as data addresses (the
// window serves fixtures of the page's own kinds only).
//
//   gesture.window.e2e.mjs CLIENT [SCREENSHOT_DIR]
import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'esbuild';
import { camera_pictures, load_hand } from './gesture/hand-picture.mjs';

const client = resolve(process.argv[2] ?? '');
const root = fileURLToPath(new URL('..', import.meta.url));
const repo = resolve(root, '../..');
const scratch = mkdtempSync(join(tmpdir(), 'brindlow-gesture-window-'));
const shots = resolve(process.argv[3] ?? join(scratch, 'shots'));
mkdirSync(shots, { recursive: true });
const fixtures = join(scratch, 'fixtures');
mkdirSync(fixtures);
let status = 1;
try {
  await build({ entryPoints: [join(root, 'test/gesture/harness.ts')], bundle: true, format: 'esm', outfile: join(fixtures, 'gesture-harness.mjs'), target: 'es2022', logLevel: 'silent' });
  for (const n of ['camera.js', 'report.js']) copyFileSync(join(root, 'test/gesture', n), join(fixtures, n));
  const frames = camera_pictures(load_hand('right')).map(([, png, count]) => ['data:image/png;base64,' + png.toString('base64'), count]);
  writeFileSync(join(fixtures, 'frames.js'), `window.__frames = ${JSON.stringify(frames)};\n`);
  writeFileSync(join(fixtures, 'gesture.html'), '<!doctype html><meta charset="utf-8"><title>gesture</title><body style="margin:0;background:#040406">'
    + ['camera.js', 'frames.js', 'report.js'].map((n) => `<script src="/test/${n}"></script>`).join('')
    + '<script type="module" src="/test/gesture-harness.mjs"></script>');
  execFileSync(join(repo, 'tools/xsession/window-session.sh'), ['--', '/usr/bin/python3', join(root, 'test/gesture/window_gesture.py'), client, fixtures, shots],
    { stdio: 'inherit' });
  status = 0;
} catch (e) {
  console.error(e?.message ?? String(e));
} finally {
  rmSync(scratch, { recursive: true, force: true });
}
process.exit(status);
