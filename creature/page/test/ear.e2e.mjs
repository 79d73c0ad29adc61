#!/usr/bin/env node
// Headless Chromium as the second engine: the ear opens the fake microphone
// (espeak-ng speech from a WAV) in its worklet, and output packets given to
// brindlow_output reach the analysis worker.
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'esbuild';
import { chromium } from 'playwright-core';
import { build_ear } from '../tools/build-ear.mjs';
import { test_folder } from '../../../tools/test-folder.mjs';

const root = fileURLToPath(new URL('..', import.meta.url));
const failures = [];
const check = (name, ok, detail = '') => {
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${name}${ok ? '' : ' ' + detail}`);
  if (!ok) failures.push(name);
};

const dir = test_folder('quorvel-ear-e2e-');
const wav = join(dir, 'speech.wav');
execFileSync('espeak-ng', ['-w', join(dir, 'raw.wav'), 'Hello there, the little creature listens to everything you say in the room today. It hears the voice.']);
execFileSync('sox', [join(dir, 'raw.wav'), '-r', '48000', '-b', '16', wav, 'pad', '0.5', '0']);

const ear = await build_ear(null);
const harness = (await build({ entryPoints: [join(root, 'src/ear/harness.ts')], bundle: true, format: 'esm', write: false, target: 'es2022' })).outputFiles[0].text;
const files = {
  '/index.html': ['text/html', '<!doctype html><meta charset="utf-8"><script type="module" src="/harness.js"></script>'],
  '/harness.js': ['text/javascript', harness],
  '/ear/worklet.mjs': ['text/javascript', ear['worklet.mjs']],
  '/ear/outside-thread.mjs': ['text/javascript', ear['outside-thread.mjs']],
};
for (const [name, text] of Object.entries(ear)) check(`${name} is one self-contained file`, !/^\s*import\b|\bimport\s*\(/m.test(text));

const server = createServer((req, res) => {
  const f = files[new URL(req.url, 'http://x').pathname];
  if (!f) { res.writeHead(404).end(); return; }
  res.writeHead(200, { 'content-type': f[0], 'cache-control': 'no-store' }).end(f[1]);
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const base = `http://127.0.0.1:${server.address().port}`;
const profile = join(dir, 'profile');
let context;
try {
  context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream',
      `--use-file-for-fake-audio-capture=${wav}%noloop`, '--autoplay-policy=no-user-gesture-required'],
  });
  const page = context.pages()[0] ?? await context.newPage();
  page.on('console', (m) => { if (m.type() === 'error') console.log('page:', m.text()); });
  await page.goto(`${base}/index.html`);
  await page.waitForFunction(() => window.__opened === true, null, { timeout: 30000 });
  check('the ear opens a microphone', await page.evaluate(() => window.__ear.heard.mics >= 1));

  await page.waitForFunction(() => window.__events.some((e) => e.kind === 'voice'), null, { timeout: 60000 }).catch(() => {});
  const mic = await page.evaluate(() => window.__events.filter((e) => e.mic > 0).map((e) => e.kind ?? 'sound'));
  check('speech from the microphone gives sounds', mic.includes('sound'), JSON.stringify([...new Set(mic)]));
  check('speech from the microphone gives voice events', mic.includes('voice'), JSON.stringify([...new Set(mic)]));

  // 440 Hz through the shell's callback, as packets of 50 ms.
  const out = await page.evaluate(async () => {
    const rate = 48000;
    let seq = 0;
    const results = [];
    for (let p = 0; p < 40; p++) {
      const x = new Float32Array(2400);
      for (let i = 0; i < x.length; i++) {
        const n = p * 2400 + i;
        x[i] = p >= 4 && p < 34 ? 0.4 * Math.sin((2 * Math.PI * 440 * n) / rate) : 0;
      }
      const b = new Uint8Array(x.buffer);
      let s = '';
      for (const v of b) s += String.fromCharCode(v);
      results.push(await window.brindlow_output(btoa(s), rate, ++seq, 'windows-output:e2e', false));
    }
    return { results, events: window.__events.filter((e) => e.mic === -1) };
  });
  check('every output packet is accepted', out.results.every((r) => r === true), JSON.stringify(out.results));
  const sounds = out.events.filter((e) => !e.kind);
  const pieces = sounds.filter((s) => !s.last);
  check('the output gives sounds in pieces with growing phase', pieces.length >= 5 && pieces.every((s, i) => Math.abs(s.phase - 0.12 * i) < 1e-6),
    JSON.stringify(sounds.map((s) => s.phase)));
  check('the output tone reads as A4', pieces.every((s) => Math.abs(s.pitch - 0.370) <= 0.01 && s.chroma[9] === 1), JSON.stringify(pieces.map((s) => s.pitch)));
  check('the last piece carries the span', sounds.length > 0 && sounds[sounds.length - 1].last && sounds[sounds.length - 1].span > 1.3, JSON.stringify(sounds.at(-1)));
  check('the output gives music and never voice', out.events.some((e) => e.kind === 'music') && !out.events.some((e) => e.kind === 'voice'));
  check('a bad packet is refused', await page.evaluate(() => window.brindlow_output('AAA', 48000, 99, 'x', false)) === false);

  await page.evaluate(() => window.__ear.rest(true));
  await page.waitForFunction(() => !window.__ear.heard.open && typeof window.brindlow_output !== 'function', null, { timeout: 10000 });
  check('resting closes the ear', true);
} catch (e) {
  check('the scenario ran', false, String(e && e.stack || e));
} finally {
  await context?.close();
  server.close();
}
if (failures.length) {
  console.log(`${failures.length} failed`);
  process.exit(1);
}
