#!/usr/bin/env node
// The hand landmarker's task file as the page build makes it, read back by
// Python's zip reader and the flatbuffers runtime (task_check.py); and the
// build refusing a hands package whose version or model bytes are not pinned.
import { execFileSync } from 'node:child_process';
import { cpSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { hand_landmarker_task } from '../../tools/hand-landmarker.mjs';

const root = fileURLToPath(new URL('../..', import.meta.url));
const hands = join(root, 'node_modules/@mediapipe/hands');
const scratch = mkdtempSync(join(tmpdir(), 'brindlow-task-'));
const failures = [];
const check = (name, ok, detail = '') => {
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${name}${ok ? '' : ' ' + detail}`);
  if (!ok) failures.push(name);
};
const error_of = (f) => { try { f(); return ''; } catch (e) { return String(e.message); } };
try {
  const task = join(scratch, 'hand-landmarker.task');
  const built = hand_landmarker_task(hands);
  writeFileSync(task, built);
  check('two builds give the same bytes', built.equals(hand_landmarker_task(hands)));
  try {
    execFileSync('/usr/bin/python3', [join(root, 'test/gesture/task_check.py'), task, hands], { stdio: 'inherit' });
    check('the task reads back as the vision tasks need it', true);
  } catch {
    check('the task reads back as the vision tasks need it', false);
  }
  // A package that is not the pinned one.
  const cases = [
    ['another version', (dir) => {
      const p = JSON.parse(readFileSync(join(dir, 'package.json'), 'utf8'));
      writeFileSync(join(dir, 'package.json'), JSON.stringify({ ...p, version: '0.4.1' }));
    }, /pinned to 0\.4\.1675469240/],
    ['a changed landmark model', (dir) => {
      const f = join(dir, 'hand_landmark_full.tflite');
      const b = readFileSync(f);
      b[b.length - 1] ^= 1;
      writeFileSync(f, b);
    }, /hand_landmarks_detector: sha256 [0-9a-f]{64} is not the pinned package's model/],
    ['a changed palm detector', (dir) => {
      const f = join(dir, 'hands_solution_packed_assets.data');
      const b = readFileSync(f);
      b[20] ^= 1;
      writeFileSync(f, b);
    }, /hand_detector: sha256/],
    ['no palm detector listed', (dir) => {
      const f = join(dir, 'hands_solution_packed_assets_loader.js');
      writeFileSync(f, readFileSync(f, 'utf8').replaceAll('palm_detection_full', 'palm_detection_gone'));
    }, /list no palm detector/],
  ];
  for (const [name, spoil, expected] of cases) {
    const dir = join(scratch, name.replaceAll(' ', '-'));
    cpSync(hands, dir, { recursive: true });
    spoil(dir);
    const e = error_of(() => hand_landmarker_task(dir));
    check(`refuses ${name}`, expected.test(e), e);
  }
} finally {
  rmSync(scratch, { recursive: true, force: true });
}
if (failures.length) {
  console.error(failures.length + ' check(s) failed');
  process.exit(1);
}
console.log('all checks passed');
