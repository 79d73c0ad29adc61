#!/usr/bin/env node
// WebKitGTK end to end, inside a private sound server, bus and display
// (tools/pulse/private-pulse.sh, dbus-run-session, tools/xsession/xvfb-free.sh): the host window
// captures the default sink for the page's ear; a "room" sink offered as a
// microphone through module-remap-source carries speech.
// usage: ear.webkit.e2e.mjs HOST_BINARY
import { execFileSync, spawn } from 'node:child_process';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { build } from 'esbuild';
import { build_ear } from '../tools/build-ear.mjs';
import { test_folder } from '../../../tools/test-folder.mjs';

const root = fileURLToPath(new URL('..', import.meta.url));
const host_binary = process.argv[2];
const failures = [];
const check = (name, ok, detail = '') => {
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${name}${ok ? '' : ' ' + detail}`);
  if (!ok) failures.push(name);
};
const pactl = (...a) => execFileSync('pactl', a, { encoding: 'utf8' }).trim();

const dir = test_folder('quorvel-ear-webkit-');
const tone = join(dir, 'a4.wav');
execFileSync('sox', ['-n', '-r', '48000', '-c', '2', '-b', '16', tone, 'synth', '2', 'sine', '440', 'vol', '0.4', 'fade', '0.01', '2', '0.01']);
const speech = join(dir, 'speech.wav');
execFileSync('espeak-ng', ['-w', join(dir, 'raw.wav'), 'Hello there, the little creature listens to everything you say in the room today.']);
execFileSync('sox', [join(dir, 'raw.wav'), '-r', '48000', '-b', '16', speech]);

const ear = await build_ear(null);
const harness = (await build({ entryPoints: [join(root, 'src/ear/harness.ts')], bundle: true, format: 'esm', write: false, target: 'es2022' })).outputFiles[0].text;
const files = {
  '/index.html': ['text/html', '<!doctype html><meta charset="utf-8"><script type="module" src="/harness.js"></script>'],
  '/harness.js': ['text/javascript', harness],
  '/ear/worklet.mjs': ['text/javascript', ear['worklet.mjs']],
  '/ear/outside-thread.mjs': ['text/javascript', ear['outside-thread.mjs']],
};
const server = createServer((req, res) => {
  const f = files[new URL(req.url, 'http://x').pathname];
  if (!f) { res.writeHead(404).end(); return; }
  res.writeHead(200, { 'content-type': f[0], 'cache-control': 'no-store' }).end(f[1]);
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));

pactl('load-module', 'module-null-sink', 'sink_name=room', 'rate=48000', 'channels=1');
const mic1 = pactl('load-module', 'module-remap-source', 'master=room.monitor', 'source_name=mic1', 'channels=1', 'source_properties=device.description=Room-one');

const events = [];
let state = null;
const waiters = new Set();
const host = spawn(host_binary, [`http://127.0.0.1:${server.address().port}/index.html`], { stdio: ['ignore', 'pipe', 'inherit'] });
createInterface({ input: host.stdout }).on('line', (line) => {
  let o;
  try { o = JSON.parse(line); } catch { return; }
  if (o.state) { state = o.state; state.devices = o.devices; state.errors = o.errors; state.gaps = o.gaps; }
  else events.push(o);
  for (const w of [...waiters]) w();
});
// Resolves when `pred` holds (checked on every report), or fails after `ms`.
const until = (pred, ms, what) => new Promise((resolve, reject) => {
  const t = setTimeout(() => { waiters.delete(w); reject(new Error('timed out: ' + what)); }, ms);
  const w = () => { if (pred()) { clearTimeout(t); waiters.delete(w); resolve(); } };
  waiters.add(w);
  w();
});
const players = [];
const play = (file, device) => {
  const p = spawn('paplay', [`--device=${device}`, file], { stdio: 'ignore', env: { ...process.env, PULSE_PROP: '' } });
  players.push(p);
  return new Promise((r) => p.on('exit', r));
};

try {
  await until(() => state && state.open && state.mics >= 1, 30000, 'the ear opens');
  check('the ear opens the offered microphone', state.mics === 1, JSON.stringify(state));
  // The host marked its process tree first thing: WebKit's web process records with the marker.
  const blocks = pactl('list', 'source-outputs').split(/\n(?=Source Output #)/);
  const web = blocks.filter((b) => /application\.process\.binary = "WebKitWebProcess"/.test(b));
  check('the web process carries the own-sound marker', web.length > 0 && web.every((b) => /quorvel\.brindlow\.own = "[0-9a-f]{16}"/.test(b)),
    blocks.map((b) => (b.match(/application\.process\.binary = .*/) ?? [''])[0] + ' ' + (b.match(/quorvel\.brindlow\.own = .*/) ?? [''])[0]).join(' | '));

  await play(tone, 'out');
  await until(() => events.some((e) => e.mic === -1 && e.kind === 'sound' && e.last), 20000, 'the output tone ends');
  const out = events.filter((e) => e.mic === -1);
  const sounds = out.filter((e) => e.kind === 'sound');
  const pieces = sounds.filter((s) => !s.last);
  check('the output tone reads as A4', pieces.length >= 5 && pieces.every((s) => Math.abs(s.pitch - 0.370) <= 0.01 && s.chroma[9] === 1),
    JSON.stringify(pieces.map((s) => [s.pitch, s.chroma?.[9]])));
  // A sequence gap (the page was slow, the newest packet won) rightly starts
  // a new sound; otherwise the tone is one sound.
  const runs = [];
  for (const s of sounds) {
    if (s.phase === 0 || runs.length === 0) runs.push([]);
    runs[runs.length - 1].push(s);
  }
  check('the tone is one sound per unbroken stretch', runs.length >= 1 && runs.length <= 1 + state.gaps,
    `${runs.length} sounds, ${state.gaps} gaps`);
  check('its pieces come every 0.12 s with growing phase', runs.every((r) => r.every((s, i) => s.last || Math.abs(s.phase - 0.12 * i) < 1e-6)),
    JSON.stringify(sounds.map((s) => s.phase)));
  const end = runs.at(-1)?.at(-1);
  check('a last piece carries the span', end && end.last && end.span >= end.phase && (runs.length > 1 || end.span > 1.5), JSON.stringify(end));
  check('the output gives music, never voice', out.some((e) => e.kind === 'music') && !out.some((e) => e.kind === 'voice'));
  check('the output is not the creature\'s own sound', sounds.every((s) => !s.own));

  await play(speech, 'room');
  await until(() => events.some((e) => e.mic > 0 && e.kind === 'voice'), 20000, 'voice from the room').catch(() => {});
  check('speech in the room gives voice events', events.some((e) => e.mic > 0 && e.kind === 'voice'),
    JSON.stringify([...new Set(events.filter((e) => e.mic > 0).map((e) => e.kind))]));

  const mic2 = pactl('load-module', 'module-remap-source', 'master=room.monitor', 'source_name=mic2', 'channels=1', 'source_properties=device.description=Room-two');
  await until(() => state.mics === 2, 20000, 'a second microphone').catch(() => {});
  check('a second source opens a second microphone without closing the first', state.mics === 2, JSON.stringify(state));
  pactl('unload-module', mic2);
  await until(() => state.mics === 1, 20000, 'back to one').catch(() => {});
  check('unloading it closes only that one', state.mics === 1, JSON.stringify(state));
  check('nothing failed on the page', state.errors.length === 0, JSON.stringify(state.errors));
} catch (e) {
  check('the scenario ran', false, String(e && e.stack || e));
} finally {
  for (const p of players) p.kill();
  host.kill();
  await new Promise((r) => host.on('exit', r));
  server.close();
  try { pactl('unload-module', mic1); } catch {}
}
if (failures.length) {
  console.log(`${failures.length} failed`);
  process.exit(1);
}
