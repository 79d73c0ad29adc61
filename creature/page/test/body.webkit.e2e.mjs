#!/usr/bin/env node
// WebKitGTK under Xvfb (the creature window's engine) on the window's kind of
// secure custom scheme: the field paints with WebGL 2, its pictures and the
// card's placement are checked, and the voice renders offline as in Chromium.
import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'esbuild';
import { test_folder } from '../../../tools/test-folder.mjs';

const root = fileURLToPath(new URL('..', import.meta.url));
const dir = test_folder('quorvel-body-webkit-');
const files = join(dir, 'app');
mkdirSync(join(files, 'voice'), { recursive: true });
for (const [name, entry] of [['field.js', 'src/field/harness.ts'], ['voice.js', 'src/voice/harness.ts']]) {
  await build({ entryPoints: [join(root, entry)], bundle: true, format: 'esm', outfile: join(files, name), target: 'es2022', logLevel: 'silent' });
}
writeFileSync(join(files, 'field.html'), `<!doctype html><meta charset="utf-8"><style>html,body{margin:0;background:#c03080}
#field{position:fixed;left:0;top:0;width:450px;height:350px;display:block}</style>
<canvas id="field"></canvas><script type="module" src="/field.js"></script>`);
// The companion window's page: nothing under the field but the desktop.
writeFileSync(join(files, 'clear.html'), `<!doctype html><meta charset="utf-8"><style>html,body{margin:0;background:transparent}
#field{position:fixed;left:0;top:0;width:450px;height:350px;display:block}</style><canvas id="field"></canvas><script type="module" src="/field.js"></script>`);
writeFileSync(join(files, 'voice.html'), '<!doctype html><meta charset="utf-8"><script type="module" src="/voice.js"></script>');
for (const n of ['balaio.json', 'balaio.ogg', 'balaio.tuning.json']) copyFileSync(join(root, 'voice', n), join(files, 'voice', n));

const failures = [];
const check = (name, ok, detail = '') => {
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${name}${ok ? '' : ' ' + detail}`);
  if (!ok) failures.push(name);
};
const picture = `const c = document.querySelectorAll('canvas'); return { body: window.brindlow_body(), png: c[c.length - 1].toDataURL('image/png'),
  placement: window.brindlow_body().renderer === 'webgl' ? await window.__placement() : null };`;
const fixtures = ['neutral', 'egg3', 'egg9', 'faint', 'embryo'];
const jobs = fixtures.map((f) => ({ url: `field.html?fixture=${f}`, script: picture }));
jobs.push({ url: 'field.html?fixture=neutral&paint=canvas', script: picture });
jobs.push({ url: 'clear.html?fixture=neutral&mode=companion', script: picture, transparent: true, screenshot: join(dir, 'root.png') });
const steps = JSON.parse(readFileSync(join(root, 'test/voice-steps.json'), 'utf8'));
jobs.push({ url: 'voice.html', script: `return await window.__render_voice(${JSON.stringify(steps.steps)}, 8.7);` });
jobs.push({ url: 'voice.html', script: `return await window.__render_mouth(${JSON.stringify(steps.mouth)}, 2.2);` });
writeFileSync(join(dir, 'jobs.json'), JSON.stringify(jobs));
// A compositor: the companion window's clear shows the desktop under it.
const compositor = (await import('node:child_process')).spawn('xcompmgr', [], { stdio: 'ignore' });
try {
  execFileSync('/usr/bin/python3', [join(root, 'test/webkit_body.py'), files, join(dir, 'jobs.json'), join(dir, 'out.json')], { stdio: ['ignore', 'inherit', 'inherit'] });
} finally {
  compositor.kill();
}
const answers = JSON.parse(readFileSync(join(dir, 'out.json'), 'utf8'));

const magick = (args) => execFileSync(args[0], args.slice(1), { encoding: 'utf8' }).trim();
const pixel = (file, x, y) => magick(['convert', file, '-format', `%[pixel:p{${x},${y}}]`, 'info:']);
const lit = (file) => Number(magick(['convert', file, '-alpha', 'off', '-colorspace', 'gray', '-threshold', '12%', '-format', '%[fx:mean*w*h]', 'info:']));
const save = (name, a) => {
  const file = join(dir, name + '.png');
  writeFileSync(file, Buffer.from(a.png.split(',')[1], 'base64'));
  return file;
};
const shots = {};
fixtures.forEach((f, i) => {
  const a = answers[i];
  if (a.error) { check(`${f} paints`, false, a.error); return; }
  const file = save(f, a);
  shots[f] = file;
  check(`${f}: the field paints with webgl`, a.body.renderer === 'webgl', JSON.stringify(a.body));
  check(`${f}: the window background is #040406`, /^srgba?\(4,4,6(,1)?\)$/.test(pixel(file, 2, 2)), pixel(file, 2, 2));
  const n = lit(file);
  check(`${f}: the body is drawn`, f === 'embryo' ? n > 4 && n < 400 : n > 1500, String(n));
  if (f !== 'embryo') check(`${f}: the card's placement matches the processor's within 1.5 px`, a.placement && a.placement.count > 500 && a.placement.max < 1.5, JSON.stringify(a.placement));
});
if (shots.egg3 && shots.egg9) check('the shell whitens as the egg ripens', lit(shots.egg9) > lit(shots.egg3));
// The fainted body lies lower than the standing one: the mean row of its light.
if (shots.faint && shots.neutral) {
  const rows = (file) => magick(['convert', file, '-alpha', 'off', '-colorspace', 'gray', '-threshold', '12%', '-scale', '1x!700', '-depth', '8', 'txt:-'])
    .split('\n').slice(1).map((l) => Number((l.match(/gray\((\d+(?:\.\d+)?)/) || l.match(/\((\d+)/) || [0, 0])[1]));
  const mean_row = (file) => { const r = rows(file); let s = 0; let w = 0; r.forEach((v, i) => { s += v * i; w += v; }); return w > 0 ? s / w : 0; };
  check('the fainted body lies lower', mean_row(shots.faint) > mean_row(shots.neutral) + 10, `${mean_row(shots.faint)} vs ${mean_row(shots.neutral)}`);
}
{
  const a = answers[fixtures.length];
  check('?paint=canvas paints with the canvas', a.body?.renderer === 'canvas', JSON.stringify(a.body ?? a));
  const b = answers[fixtures.length + 1];
  const file = save('companion', b);
  check('companion mode clears transparent', /^srgba\(0,0,0,0\)$/.test(pixel(file, 2, 2)) && lit(file) > 1500, pixel(file, 2, 2));
  const screen = join(dir, 'root.png');
  const desktop = pixel(screen, 1000, 740);
  check('through the compositor the desktop shows around the body', pixel(screen, 5, 5) === desktop && desktop !== 'srgb(4,4,6)', `${pixel(screen, 5, 5)} vs ${desktop}`);
  const body = Number(magick(['convert', screen, '-crop', '450x350+0+0', '+repage', '-fuzz', '6%', '-fill', 'black', '-opaque', desktop.replace('srgb', 'rgb'), '-colorspace', 'gray', '-threshold', '12%', '-format', '%[fx:mean*w*h]', 'info:']));
  check('and the body is drawn over it', body > 500, String(body));
}
{
  const v = answers[fixtures.length + 2];
  const m = answers[fixtures.length + 3];
  if (v.error || m.error) check('the voice renders', false, v.error ?? m.error);
  else {
    writeFileSync(join(dir, 'left.f32'), Buffer.from(v.left, 'base64'));
    writeFileSync(join(dir, 'right.f32'), Buffer.from(v.right, 'base64'));
    writeFileSync(join(dir, 'mouth.f32'), Buffer.from(m.mono, 'base64'));
    check('eight grains play, the silent cords none', v.events.length === 8, String(v.events.length));
    writeFileSync(join(dir, 'voice.json'), JSON.stringify({ kind: 'voice', left: join(dir, 'left.f32'), right: join(dir, 'right.f32'),
      events: v.events.map((e) => ({ at: e.at, length: e.length, hz: e.hz, pan: e.pan, gain: e.gain })), quiet: steps.quiet }));
    writeFileSync(join(dir, 'mouth.json'), JSON.stringify({ kind: 'mouth', mono: join(dir, 'mouth.f32'), sounds: steps.mouth_sounds, quiet: steps.mouth_quiet }));
    for (const job of ['voice.json', 'mouth.json']) {
      try {
        console.log(execFileSync('/usr/bin/python3', [join(root, 'test/reference/voice_check.py'), join(dir, job)], { encoding: 'utf8' }).trim());
      } catch (e) {
        console.log(String(e.stdout).trim());
        failures.push(job);
      }
    }
  }
}
console.log(failures.length ? `${failures.length} failed (files in ${dir} with QUORVEL_KEEP_TEST_FILES=1)` : 'all passed');
process.exit(failures.length ? 1 : 0);
