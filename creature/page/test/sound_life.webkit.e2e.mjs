#!/usr/bin/env node
// The living page sings and hears, in WebKitGTK under Xvfb inside a private
// sound server (tools/pulse/private-pulse.sh): the life harness
// (webkit_life.py --sound) through the real client's door, a core borne in
// Node, the scripted world whose mind sings loud cords. The voice must reach
// the default sink "out" (a sink input of the web process, a monitor that is
// not silent); a tone played into a "room" sink offered as a microphone must
// reach the mind as heard sounds.
//
//   sound_life.webkit.e2e.mjs CLIENT ENGINE_DIST
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { bear_stored_core } from './node-core.mjs';
import { checker, root, wait_for } from './world-road.mjs';

const [client_arg, dist_arg] = process.argv.slice(2);
if (!client_arg || !dist_arg || !process.env.PULSE_SERVER) {
  console.error('usage: private-pulse.sh sound_life.webkit.e2e.mjs CLIENT ENGINE_DIST');
  process.exit(2);
}
const client = resolve(client_arg);
const dist = resolve(dist_arg);
const { check, finish } = checker();
const pactl = (...a) => execFileSync('pactl', a, { encoding: 'utf8' }).trim();
const scratch = mkdtempSync(join(tmpdir(), 'brindlow-sound-'));
const tone = join(scratch, 'a4.wav');
execFileSync('sox', ['-n', '-r', '48000', '-c', '1', '-b', '16', tone, 'synth', '3', 'sine', '440', 'vol', '0.5', 'fade', '0.01', '3', '0.01']);

const children = [];
const said = [];
const lines = [];
let harness = null;
const modules = [];
try {
  modules.push(pactl('load-module', 'module-null-sink', 'sink_name=room', 'rate=48000', 'channels=1'));
  modules.push(pactl('load-module', 'module-remap-source', 'master=room.monitor', 'source_name=mic1', 'channels=1',
    'source_properties=device.description=Room-one'));

  // The real client, headless, over its own home; it needs no sound server.
  const home = join(scratch, 'home');
  const c = spawn(client, [], {
    env: { ...process.env, CI: '1', QUORVEL_LOCAL_STORAGE: home, XDG_CONFIG_HOME: join(home, 'config'), XDG_RUNTIME_DIR: '' },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  children.push(c);
  let err = '';
  c.stderr.on('data', (d) => { err += d; });
  const url = await wait_for('the ready line', () => /http:\/\/127\.0\.0\.1:\d+\/#k=[0-9a-f]+/.exec(err)?.[0], 20000);
  const base = url.slice(0, url.indexOf('/#k='));
  const key = url.slice(url.indexOf('#k=') + 3);
  const door = (path, init = {}) => fetch(base + path, { ...init, headers: { 'x-brindlow-key': key, ...(init.headers ?? {}) } });
  const { core } = await bear_stored_core(dist, scratch, door);
  check('PUT /core', !!core);
  for (const [path, type] of [['/ear/worklet.mjs', 'text/javascript'], ['/ear/outside-thread.mjs', 'text/javascript'],
    ['/voice/balaio.json', 'application/json'], ['/voice/balaio.ogg', 'audio/ogg'], ['/voice/balaio.tuning.json', 'application/json']]) {
    const r = await door(path);
    check('the client carries ' + path, r.status === 200 && (r.headers.get('content-type') ?? '').startsWith(type), r.status + ' ' + r.headers.get('content-type'));
  }

  const { HEADLESS: _h, ...env } = process.env;
  harness = spawn('bash', [join(root, '../../tools/xsession/xvfb-free.sh'), '/usr/bin/python3', join(root, 'test/webkit_life.py'), url, '--sound'], { env, stdio: ['pipe', 'pipe', 'pipe'] });
  children.push(harness);
  const ended = new Promise((r) => harness.on('exit', (code) => r(code)));
  const out = [];
  createInterface({ input: harness.stdout }).on('line', (l) => {
    if (l.startsWith('said ')) said.push(l.slice(5));
    else if (l.startsWith('line ')) lines.push(l.slice(5));
    else out.push(l);
  });
  let harness_err = '';
  harness.stderr.on('data', (d) => { harness_err += d; });

  await wait_for('the active phase', () => said.includes('state:active:BRINDLOW_OK'), 120000);
  check('the page told the window "sound"', said.includes('sound'));
  check('the voice opened', !lines.some((l) => l.startsWith('[Brindlow] the voice did not open')), lines.filter((l) => l.startsWith('[Brindlow]')).join(' | '));

  // The voice: the web process plays into the default sink.
  const web_input = () => pactl('list', 'sink-inputs').split(/\n(?=Sink Input #)/)
    .find((b) => /application\.process\.binary = "WebKitWebProcess"/.test(b));
  const block = await wait_for('a sink input of the web process', web_input, 60000);
  const sink = pactl('list', 'short', 'sinks').split('\n').find((l) => l.split('\t')[1] === 'out')?.split('\t')[0];
  check('the voice plays into the default sink', /\n\s*Sink: (\d+)/.exec(block)?.[1] === sink, block);
  // The sink's monitor until a tenth of a second is clearly not silent.
  const loud = await new Promise((done) => {
    const rec = spawn('parec', ['--device=out.monitor', '--format=float32le', '--rate=48000', '--channels=1', '--raw'], { stdio: ['ignore', 'pipe', 'ignore'] });
    children.push(rec);
    let pending = Buffer.alloc(0);
    let best = 0;
    const stop = (v) => { clearTimeout(timer); rec.kill('SIGTERM'); done(v); };
    const timer = setTimeout(() => stop(best), 30000);
    rec.stdout.on('data', (d) => {
      pending = Buffer.concat([pending, d]);
      while (pending.length >= 4800 * 4) {
        let sum = 0;
        for (let i = 0; i < 4800; i++) sum += pending.readFloatLE(i * 4) ** 2;
        pending = pending.subarray(4800 * 4);
        best = Math.max(best, Math.sqrt(sum / 4800));
        if (best >= 0.003) stop(best);
      }
    });
  });
  check('the null sink\'s monitor is not silent while it sings', loud >= 0.003, 'rms ' + loud);

  // The ear: a tone in the room reaches the mind as heard sounds from the microphone.
  const heard = () => lines.find((l) => /^\[brindlow\] heard \d+ from .*microphone/.test(l));
  const player = spawn('paplay', ['--device=room', tone], { stdio: 'ignore', env: { ...process.env, PULSE_PROP: '' } });
  children.push(player);
  const found = await wait_for('a heard sound', heard, 60000).catch(() => null);
  check('a tone in the room reaches the mind as heard sounds', !!found, lines.filter((l) => l.startsWith('[B')).slice(-10).join(' | '));
  check('the ear logged no failure', !lines.some((l) => /^\[Brindlow\] (the ear|a microphone|the microphones)/.test(l)),
    lines.filter((l) => l.startsWith('[Brindlow]')).join(' | '));
  check('nothing heard reached the page\'s own lines', !lines.some((l) => l.startsWith('[Brindlow]') && /pitch|chroma|voice_confidence/.test(l)));

  harness.stdin.end();
  const code = await ended;
  harness = null;
  for (const l of out.filter((l) => /^(ok|FAIL) /.test(l))) console.log('harness: ' + l);
  check('the harness checks passed', code === 0, 'exit ' + code + ' ' + harness_err.slice(-1000));
} catch (e) {
  check('scenario ran', false, e?.stack ?? String(e));
  console.log('texts:', said.join(' | '), '\nconsole:', lines.slice(-40).join('\n'));
} finally {
  for (const c of children.reverse()) c.kill('SIGTERM');
  for (const m of modules.reverse()) { try { pactl('unload-module', m); } catch { /* the server is going anyway */ } }
  rmSync(scratch, { recursive: true, force: true });
}
finish();
