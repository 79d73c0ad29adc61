#!/usr/bin/env node
// The hand landmarker's time per video frame in headless Chromium, on the
// real client's origin with its carried model, while the rendered open hand
// is calibrated and pressed (the tracking and the palm search both run),
// beside the page's 16.7 ms frame budget; and the camera's frame rate the
// play mode asked for, which must leave the reading time within each frame.
//
//   gesture-bench.mjs CLIENT
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { downs, gesture_origin, wait_for } from '../test/gesture/chromium.mjs';
import { hand_video, load_hand } from '../test/gesture/hand-picture.mjs';

const client = resolve(process.argv[2] ?? '');
const scratch = mkdtempSync(join(tmpdir(), 'brindlow-gesture-bench-'));
const BUDGET = 1000 / 60;
let origin = null;
try {
  origin = await gesture_origin(client, scratch);
  const video = join(scratch, 'hand.y4m');
  writeFileSync(video, hand_video(load_hand('right')));
  const p = await origin.open(await origin.launch(video));
  await wait_for('four presses', async () => downs(await p.read()).length >= 4, 180000);
  const s = await p.stats();
  const ratio = s.mean_ms / BUDGET;
  console.log(`hand landmarker: ${s.frames} frames read, ${s.mean_ms.toFixed(1)} ms a frame, camera asked for ${s.rate} fps (its frame ${(1000 / s.rate).toFixed(1)} ms)`);
  console.log(`ROW|hand landmarker per video frame in Chromium vs the page's frame budget (camera asked for ${s.rate} fps)|${s.mean_ms.toFixed(1)} ms|${BUDGET.toFixed(1)} ms|${ratio.toFixed(2)}x|reading fits the asked frame time|${s.mean_ms * s.rate <= 1000 ? 'yes' : 'NO'}`);
} finally {
  await origin?.stop();
  rmSync(scratch, { recursive: true, force: true });
}
