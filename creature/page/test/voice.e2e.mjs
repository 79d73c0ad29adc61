#!/usr/bin/env node
// Headless Chromium renders the voice and the mouth sounds offline through
// the real audio graph; numpy and aubio check pitch, pan, ramps and glides.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'esbuild';
import { chromium } from 'playwright-core';

const root = fileURLToPath(new URL('..', import.meta.url));
const dir = mkdtempSync(join(tmpdir(), 'quorvel-voice-e2e-'));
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

// Three cords; one audible at a time so each grain is heard alone. Cords:
// pitch, brightness, noise, motion (steady), volume, where, follow.
const loud = (p, v = 1, follow = 0) => [p, 0.125, 0.1, 0.125, v, 0.5, follow];
const hush = (p) => [p, 0.125, 0.1, 0.125, 0.5, 0.5, 0];
const steps = [
  { at: 0.2, cords: [loud(0.2), hush(0.3), hush(0.3)] },
  { at: 1.2, cords: [hush(0.2), loud(0.33), hush(0.3)] },
  { at: 2.2, cords: [hush(0.2), hush(0.3), loud(0.28, 0.9)] },
  // Bent between grains: a cord between two table pitches.
  { at: 3.2, cords: [loud(0.245), hush(0.3), hush(0.3)] },
  // Following the imagined melody by its leaps, then a leap of 1 or more moves nothing.
  { at: 4.2, cords: [loud(0.28, 1, 1), hush(0.3), hush(0.3)], leap: 0.3 },
  { at: 5.2, cords: [loud(0.28, 1, 1), hush(0.3), hush(0.3)], leap: 0.3 },
  { at: 6.2, cords: [loud(0.28, 1, 1), hush(0.3), hush(0.3)], leap: 1.5 },
  // Silent cords: at the threshold and just above it.
  { at: 7.2, cords: [[0.3, 0.1, 0.1, 0.1, 0.55, 0.5, 0], [0.3, 0.1, 0.1, 0.1, 0.559, 0.5, 0]] },
  // The first grain again, softer.
  { at: 7.7, cords: [loud(0.2, 0.8), hush(0.3), hush(0.3)] },
];
const mouth = [
  { at: 0.2, phase: 'chewing', phase_ms: 400 },
  { at: 0.3, phase: 'chewing', phase_ms: 500 },
  { at: 0.8, phase: 'swallowed' },
  { at: 1.5, phase: 'rejected' },
];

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
  writeFileSync(join(dir, 'voice.json'), JSON.stringify({ kind: 'voice', left: join(dir, 'left.f32'), right: join(dir, 'right.f32'), events, quiet: [[7.2, 7.65]] }));
  const m = await page.evaluate(([s]) => window.__render_mouth(s, 2.2), [mouth]);
  writeFileSync(join(dir, 'mouth.f32'), Buffer.from(m.mono, 'base64'));
  writeFileSync(join(dir, 'mouth.json'), JSON.stringify({ kind: 'mouth', mono: join(dir, 'mouth.f32'),
    sounds: [{ name: 'chew', at: 0.2, length: 0.09, from: 115, to: 75 }, { name: 'swallow', at: 0.8, length: 0.22, from: 160, to: 70 }, { name: 'reject', at: 1.5, length: 0.16, from: 85, to: 55 }],
    quiet: [[0.305, 0.75]] }));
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
console.log(failed ? `failed (renders in ${dir})` : 'all passed');
process.exit(failed ? 1 : 0);
