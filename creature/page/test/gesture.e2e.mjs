#!/usr/bin/env node
// Gesture play in headless Chromium on the real client's origin: the vision
// bundle, wasm and hand model as the client carries them, the real game and
// input kit, and a fake camera fed from a video of a rendered open hand. The
// hand is calibrated to the four sides and becomes the presses "si", "ps",
// "ga", "om"; a video without a hand gives none; a model that does not load,
// a refused camera, a camera that goes away and a video that stops each
// suspend play, release the camera, and choosing gestures again retries.
//
//   gesture.e2e.mjs CLIENT [SCREENSHOT_DIR]
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { downs, gesture_origin, wait_for } from './gesture/chromium.mjs';
import { empty_video, hand_video, load_hand } from './gesture/hand-picture.mjs';
import { hand_landmarker_task } from '../tools/hand-landmarker.mjs';

const [client_arg, shots_arg] = process.argv.slice(2);
if (!client_arg) {
  console.error('usage: gesture.e2e.mjs CLIENT [SCREENSHOT_DIR]');
  process.exit(2);
}
const client = resolve(client_arg);
const root = fileURLToPath(new URL('..', import.meta.url));
const scratch = mkdtempSync(join(tmpdir(), 'brindlow-gesture-'));
const shots = resolve(shots_arg ?? join(scratch, 'shots'));
mkdirSync(shots, { recursive: true });
const failures = [];
const check = (name, ok, detail = '') => {
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${name}${ok ? '' : ' ' + detail}`);
  if (!ok) failures.push(name);
};

const suspended = (g) => g.logged.filter((l) => l.startsWith('[Brindlow] play suspended:'));

let origin = null;
try {
  origin = await gesture_origin(client, scratch);
  const { base, launch, open, outside } = origin;
  // The client carries the landmarker's files under their types, the model as built from the pinned package.
  for (const [path, type] of [['/vendor/mediapipe/vision-bundle.mjs', 'text/javascript; charset=utf-8'],
    ['/vendor/mediapipe/vision_wasm_internal.js', 'text/javascript; charset=utf-8'],
    ['/vendor/mediapipe/vision_wasm_internal.wasm', 'application/wasm'],
    ['/vendor/mediapipe/hand-landmarker.task', 'application/octet-stream']]) {
    const res = await fetch(base + path);
    const body = Buffer.from(await res.arrayBuffer());
    check(`served ${path} as ${type}`, res.status === 200 && res.headers.get('content-type') === type && body.length > 0,
      `${res.status} ${res.headers.get('content-type')}`);
    if (path.endsWith('.task')) {
      check('the carried model is the one built from the pinned hand models',
        body.equals(hand_landmarker_task(join(root, 'node_modules/@mediapipe/hands'))));
    }
  }
  check('a model file in another folder is not served', (await fetch(base + '/vendor/hand-landmarker.task')).status === 404);

  const hand = load_hand('right');
  const hand_file = join(scratch, 'hand.y4m');
  const empty_file = join(scratch, 'empty.y4m');
  writeFileSync(hand_file, hand_video(hand));
  writeFileSync(empty_file, empty_video());

  // A hand: found with its 21 landmarks, calibrated to the four sides, then pressed toward each.
  const browser = await launch(hand_file);
  {
    const p = await open(browser);
    await wait_for('the first calibration prompt', async () => (await p.read()).prompts.includes('si'));
    await wait_for('a hand', async () => (await p.read()).hands > 0);
    const g = await p.read();
    check('the recogniser finds one hand with 21 landmarks', g.landmarks.length > 0 && g.landmarks.every((n) => n === 21), JSON.stringify(g.landmarks));
    await p.page.screenshot({ path: join(shots, 'calibrating.png') });
    check('the calibration shows its prompt', (await p.page.locator('.input-gesture-prompt').count()) === 1);
    await wait_for('the calibration', async () => (await p.read()).prompts.includes(null), 120000);
    const calibrated = await p.read();
    const saved = calibrated.asked.filter((r) => r.kind === 'calibration');
    check('calibration completes and is saved through the mind', calibrated.prompts.join() === 'si,ps,ga,om,' && saved.length === 1
      && ['si', 'ps', 'ga', 'om'].every((d) => Array.isArray(saved[0].value?.sections?.[d])), JSON.stringify({ prompts: calibrated.prompts, saved }));
    await wait_for('four presses', async () => downs(await p.read()).length >= 4, 120000);
    await p.page.screenshot({ path: join(shots, 'playing.png') });
    const played = await p.read();
    check('the open hand toward each side presses "si", "ps", "ga", "om"', downs(played).slice(0, 4).join() === 'si,ps,ga,om', JSON.stringify(downs(played)));
    const ups = played.asked.filter((r) => r.kind === 'input' && r.edge === 'up').map((r) => r.section);
    check('each press is released when the hand leaves', ups.slice(0, 3).join() === 'si,ps,ga', JSON.stringify(ups));
    check('every press went as a gesture', played.asked.filter((r) => r.kind === 'input').every((r) => r.modality === 'gesture'));
    const stats = await p.stats();
    console.log(`recogniser: ${stats.frames} frames, ${stats.mean_ms.toFixed(1)} ms a frame, camera asked for ${stats.rate} fps`);
    check('the camera is asked for no more frames than are read', stats.rate * stats.mean_ms <= 1000 * 1.5, JSON.stringify(stats));
    check('no exception reached the page', p.errors.length === 0, p.errors.join('\n'));
    await p.context.close();
  }

  // Bad input: each suspends play with the camera released; choosing gestures again retries.
  const gestos = (p) => p.page.locator('.game-controls button', { hasText: 'Gestos' }).click();
  const cases = [
    { name: 'a model file that is missing', routes: (held) => [['**/vendor/mediapipe/hand-landmarker.task', (r) => (held.on ? r.fulfill({ status: 404, body: '404 page not found\n' }) : r.continue())]] },
    { name: 'a model file that is not a model', routes: (held) => [['**/vendor/mediapipe/hand-landmarker.task', (r) => (held.on ? r.fulfill({ status: 200, contentType: 'application/octet-stream', body: Buffer.from('PK\u0003\u0004 not a task') }) : r.continue())]] },
    { name: 'a refused camera', camera: 'refuse' },
    { name: 'a camera that goes away', lose: true },
    { name: 'a video that stops', camera: 'stall' },
  ];
  for (const c of cases) {
    const held = { on: true };
    const p = await open(browser, { camera: c.camera, routes: c.routes?.(held) ?? [] });
    if (c.lose) {
      await wait_for('a hand', async () => (await p.read()).hands > 0);
      await p.page.evaluate(() => window.__camera.lose());
    }
    await wait_for('the suspension', async () => suspended(await p.read()).length > 0);
    const g = await p.read();
    const live = await p.page.evaluate(() => window.__camera.live());
    check(`${c.name}: play suspends and the camera is released`, suspended(g).length === 1 && live === 0, JSON.stringify({ logged: g.logged, live }));
    check(`${c.name}: the prompt goes`, (await p.page.locator('.input-gesture-prompt').count()) === 0);
    held.on = false;
    await p.page.evaluate(() => { window.__camera.mode = 'real'; });
    await gestos(p);
    await wait_for('the retry', async () => (await p.read()).hands > 0);
    const again = await p.read();
    check(`${c.name}: choosing gestures again retries`, suspended(again).length === 1 && again.asked.some((r) => r.kind === 'modality' && r.modality === 'gesture'),
      JSON.stringify(again.logged));
    check(`${c.name}: no exception reached the page`, p.errors.length === 0, p.errors.join('\n'));
    console.log(`${c.name}: ${suspended(g)[0]}`);
    await p.context.close();
  }

  // No hand: frames are read and nothing is pressed or calibrated.
  const empty = await launch(empty_file);
  {
    const p = await open(empty);
    await wait_for('frames read', async () => (await p.read()).frames >= 45);
    const g = await p.read();
    check('a video without a hand finds no hand and presses nothing', g.hands === 0 && downs(g).length === 0
      && g.prompts.join() === 'si' && !g.asked.some((r) => r.kind === 'calibration'), JSON.stringify({ hands: g.hands, prompts: g.prompts, asked: g.asked }));
    check('no hand: no exception reached the page', p.errors.length === 0, p.errors.join('\n'));
    await p.context.close();
  }
  check('no request left the client\'s origin', outside.length === 0, outside.join(' '));
  console.log('screenshots in ' + shots);
} catch (e) {
  check('scenario ran', false, e?.stack ?? String(e));
} finally {
  await origin?.stop();
  rmSync(scratch, { recursive: true, force: true });
}
if (failures.length) {
  console.error(failures.length + ' check(s) failed');
  process.exit(1);
}
console.log('all checks passed');
