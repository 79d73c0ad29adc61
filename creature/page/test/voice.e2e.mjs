#!/usr/bin/env node
// Headless Chromium renders the voice and the mouth sounds offline through
// the real audio graph; numpy and aubio check pitch, pan, ramps and glides.
import { execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'esbuild';
import { chromium } from 'playwright-core';
import { test_folder } from '../../../tools/test-folder.mjs';

const root = fileURLToPath(new URL('..', import.meta.url));
const dir = test_folder('quorvel-voice-e2e-');
const harness = (await build({ entryPoints: [join(root, 'src/voice/harness.ts')], bundle: true, format: 'esm', write: false, target: 'es2022' })).outputFiles[0].text;
const files = {
  '/index.html': ['text/html', '<!doctype html><meta charset="utf-8"><script type="module" src="/harness.js"></script>'],
  '/harness.js': ['text/javascript', harness],
  '/voice/balaio.json': ['application/json', readFileSync(join(root, 'voice/balaio.json'))],
  '/voice/balaio.tuning.json': ['application/json', readFileSync(join(root, 'voice/balaio.tuning.json'))],
  '/voice/balaio.ogg': ['audio/ogg', readFileSync(join(root, 'voice/balaio.ogg'))],
};
const server = createServer((req, res) => {
  const f = files[new URL(req.url, 'http://x').pathname];
  if (!f) { res.writeHead(404).end(); return; }
  res.writeHead(200, { 'content-type': f[0] }).end(f[1]);
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const base = `http://127.0.0.1:${server.address().port}`;

// The scripted sequence, shared with the WebKitGTK test: three cords, one
// audible at a time so each grain is heard alone; bends, leaps, silent cords,
// a softer repeat; and the mouth's chew (twice within 0.14 s), swallow, reject.
const script = JSON.parse(readFileSync(join(root, 'test/voice-steps.json'), 'utf8'));
const { steps, mouth } = script;

let browser;
let failed = false;
try {
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--autoplay-policy=no-user-gesture-required', '--disable-quic', '--no-first-run'] });
  const page = await browser.newPage();
  page.on('console', (m) => { if (m.type() === 'error') console.log('page:', m.text()); });
  await page.goto(`${base}/index.html`);
  await page.waitForFunction(() => window.__ready === true, null, { timeout: 30000 });
  const voice = await page.evaluate(([s]) => window.__render_voice(s, 8.7), [steps]);
  writeFileSync(join(dir, 'left.f32'), Buffer.from(voice.left, 'base64'));
  writeFileSync(join(dir, 'right.f32'), Buffer.from(voice.right, 'base64'));
  console.log(`${voice.events.length} grains played:`, voice.events.map((e) => `${e.at}s ${e.hz.toFixed(1)}Hz x${e.rate.toFixed(3)}`).join(', '));
  if (voice.events.length !== 8) { console.log('FAIL eight grains play, the silent cords none'); failed = true; }
  const leaps = voice.events.slice(4, 7).map((e) => e.rate);
  if (!(leaps[1] > leaps[0] && Math.abs(leaps[2] - leaps[1]) < 1e-9)) { console.log('FAIL the melody line walks by each leap below 1', leaps); failed = true; }
  const events = voice.events.map((e) => ({ at: e.at, length: e.length, hz: e.hz, pan: e.pan, gain: e.gain }));
  writeFileSync(join(dir, 'voice.json'), JSON.stringify({ kind: 'voice', left: join(dir, 'left.f32'), right: join(dir, 'right.f32'), events, quiet: script.quiet }));
  const m = await page.evaluate(([s]) => window.__render_mouth(s, 2.2), [mouth]);
  writeFileSync(join(dir, 'mouth.f32'), Buffer.from(m.mono, 'base64'));
  writeFileSync(join(dir, 'mouth.json'), JSON.stringify({ kind: 'mouth', mono: join(dir, 'mouth.f32'),
    sounds: script.mouth_sounds, quiet: script.mouth_quiet }));
  for (const job of ['voice.json', 'mouth.json']) {
    try {
      console.log(execFileSync('/usr/bin/python3', [join(root, 'test/reference/voice_check.py'), join(dir, job)], { encoding: 'utf8' }).trim());
    } catch (e) {
      console.log(String(e.stdout).trim());
      failed = true;
    }
  }
} finally {
  await browser?.close();
  server.close();
}
console.log(failed ? `failed (renders in ${dir} with QUORVEL_KEEP_TEST_FILES=1)` : 'all passed');
process.exit(failed ? 1 : 0);
