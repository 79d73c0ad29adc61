#!/usr/bin/env node
// Headless Chromium draws fixture forms with the WebGL 2 and the canvas
// painters: pictures checked with ImageMagick, the card's placement read back
// against the processor's, and a forced failure falling to the canvas.
import { execFileSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'esbuild';
import { chromium } from 'playwright-core';
import { test_folder } from '../../../tools/test-folder.mjs';

const root = fileURLToPath(new URL('..', import.meta.url));
const failures = [];
const t0 = Date.now();
const check = (name, ok, detail = '') => {
  console.log(`${ok ? "ok  " : "FAIL"} ${name}${ok ? "" : " " + detail}${process.env.TIMES ? " " + (Date.now() - t0) : ""}`);
  if (!ok) failures.push(name);
};
const dir = test_folder('quorvel-field-e2e-');
const harness = (await build({ entryPoints: [join(root, 'src/field/harness.ts')], bundle: true, format: 'esm', write: false, target: 'es2022' })).outputFiles[0].text;
const page_html = `<!doctype html><meta charset="utf-8"><style>html,body{margin:0;background:#c03080}
#field{position:fixed;left:0;top:0;width:450px;height:350px;display:block}</style>
<canvas id="field"></canvas><script type="module" src="/harness.js"></script>`;
const server = createServer((req, res) => {
  const path = new URL(req.url, 'http://x').pathname;
  if (path === '/harness.js') res.writeHead(200, { 'content-type': 'text/javascript' }).end(harness);
  else if (path === '/index.html') res.writeHead(200, { 'content-type': 'text/html' }).end(page_html);
  else res.writeHead(404).end();
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const base = `http://127.0.0.1:${server.address().port}`;

const magick = (args) => execFileSync(args[0], args.slice(1), { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] }).trim();
const pixel = (file, x, y) => magick(['convert', file, '-format', `%[pixel:p{${x},${y}}]`, 'info:']);
// Pixels brighter than the dark field by more than a little.
const lit_pixels = (file) => Number(magick(['convert', file, '-colorspace', 'gray', '-threshold', '12%', '-format', '%[fx:mean*w*h]', 'info:']));
const differ = (a, b) => {
  try {
    return Number(magick(['compare', '-metric', 'AE', '-fuzz', '12%', a, b, 'null:']));
  } catch (e) {
    return Number(String(e.stderr).trim().split(/\s/)[0]);
  }
};

let browser;
try {
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--use-angle=swiftshader', '--enable-unsafe-swiftshader', '--ignore-gpu-blocklist', '--enable-unsafe-webgpu', '--enable-features=Vulkan', '--use-vulkan=swiftshader', '--use-webgpu-adapter=swiftshader',
      '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const shot = async (fixture, paint, extra = '') => {
    const context = await browser.newContext({ viewport: { width: 450, height: 350 }, deviceScaleFactor: 2 });
    const page = await context.newPage();
    const errors = [];
    page.on('console', (m) => { if (m.type() === 'error' && !m.text().includes('404')) errors.push(m.text()); });
    page.on('crash', () => errors.push('crashed'));
    await page.goto(`${base}/index.html?fixture=${fixture}&paint=${paint}${extra}`);
    await page.waitForFunction(() => window.__ready !== undefined, null, { timeout: 30000 });
    const file = join(dir, `${fixture}-${paint}${extra.replace(/[^a-z]/g, '')}.png`);
    const png = await page.evaluate(() => document.querySelectorAll('canvas')[document.querySelectorAll('canvas').length - 1].toDataURL('image/png'));
    writeFileSync(file, Buffer.from(png.split(',')[1], 'base64'));
    const body = await page.evaluate(() => window.brindlow_body());
    return { page, file, body, errors };
  };

  const pictures = {};
  for (const fixture of (process.env.FIXTURES ?? 'neutral,egg3,egg9,faint,embryo,fading').split(',')) {
    for (const paint of ['canvas', 'webgl']) {
      const s = await shot(fixture, paint);
      pictures[`${fixture}-${paint}`] = s.file;
      check(`${fixture} with ?paint=${paint} names its renderer`, s.body.renderer === paint, JSON.stringify(s.body));
      check(`${fixture} with ?paint=${paint} paints no errors`, s.errors.length === 0, s.errors.join(' | '));
      check(`${fixture} ${paint}: the corner is the dark field`, /^srgba?\(4,4,6(,1)?\)$/.test(pixel(s.file, 2, 2)), pixel(s.file, 2, 2));
      const lit = lit_pixels(s.file);
      check(`${fixture} ${paint}: the body is drawn`, fixture === 'embryo' ? lit > 4 && lit < 400 : lit > 2000, String(lit));
      if (paint === 'webgl' && fixture !== 'embryo') {
        const p = await s.page.evaluate(() => window.__placement());
        check(`${fixture}: the card places particles where the processor does`, p && p.count > 500 && p.max < 0.25, JSON.stringify(p));
      }
      await s.page.context().close();
    }
    const ae = differ(pictures[`${fixture}-canvas`], pictures[`${fixture}-webgl`]);
    const total = 900 * 700;
    check(`${fixture}: the two painters agree but for a few pixels`, ae < total * 0.02, `${ae} of ${total}`);
  }
  // The egg whitens from the bottom arc up: at 0.9 more of the shell is lit.
  if (pictures['egg9-webgl'] && pictures['egg3-webgl']) check('the riper egg is brighter', lit_pixels(pictures['egg9-webgl']) > lit_pixels(pictures['egg3-webgl']));

  // Waves move the card's particles as they move the processor's.
  {
    const s = await shot('neutral', 'webgl');
    await s.page.evaluate(() => { window.__wave(0.5, 0.3, 0.8); window.__wave(0.4, -0.5, 0.6); window.__advance(0.3); });
    const p = await s.page.evaluate(() => window.__placement());
    const waves = await s.page.evaluate(() => window.brindlow_body().waves.now);
    check('with waves running the card still agrees with the processor', waves === 2 && p.max < 0.25, JSON.stringify({ waves, p }));
    // A frame the painter fails switches down once and rebuilds the population.
    await s.page.evaluate(() => { window.__fail_next(); window.__advance(0.05); });
    await s.page.waitForFunction(() => window.brindlow_body().renderer === 'canvas', null, { timeout: 10000 }).catch(() => {});
    await s.page.evaluate(() => window.__advance(0.2));
    const after = await s.page.evaluate(() => ({ body: window.brindlow_body(), canvases: document.querySelectorAll('canvas').length, first: document.querySelector('canvas').style.opacity }));
    check('a failing WebGL frame falls to the canvas on a new canvas over the first', after.body.renderer === 'canvas' && after.canvases === 2 && after.first === '0', JSON.stringify(after));
    check('the population is rebuilt for the canvas ceiling', after.body.particles >= 800 && after.body.particles <= after.body.ceiling, JSON.stringify(after.body));
    check('a failing frame is logged with the fall-back text', s.errors.some((e) => e.includes('[Brindlow] WebGL 2 did not start, the field paints with Canvas 2D:')), s.errors.join(' | '));
    await s.page.context().close();
  }
  // A lost WebGL context waits for its return, then paints again.
  {
    const s = await shot('neutral', 'webgl');
    await s.page.evaluate(() => { window.__lose = document.querySelector('canvas').getContext('webgl2').getExtension('WEBGL_lose_context'); window.__lose.loseContext(); });
    await s.page.waitForFunction(() => document.querySelector('canvas').getContext('webgl2').isContextLost());
    await s.page.evaluate(() => window.__advance(0.2));
    const during = await s.page.evaluate(() => window.brindlow_body().renderer);
    await s.page.evaluate(() => new Promise((r) => { document.querySelector('canvas').addEventListener('webglcontextrestored', () => r(), { once: true }); window.__lose.restoreContext(); }));
    await s.page.evaluate(() => window.__advance(0.2));
    const p = await s.page.evaluate(() => window.__placement());
    check('a lost WebGL context is waited for and painted again after its return', during === 'webgl' && p && p.count > 500 && p.max < 0.25, JSON.stringify({ during, p }));
    check('the loss is logged', s.errors.some((e) => e.includes('[Brindlow] the GPU device was lost, asking for another:')), s.errors.join(' | '));
    await s.page.context().close();
  }
  // WebGPU, tried first without a choice: its compute pass against the
  // processor, its picture against WebGL 2's, and a forced failure.
  {
    const s = await shot('neutral', 'auto');
    check('without a choice the field paints with WebGPU', s.body.renderer === 'webgpu', JSON.stringify(s.body));
    if (s.body.renderer === 'webgpu') {
      const p = await s.page.evaluate(() => window.__placement());
      check('the WebGPU compute pass places particles where the processor does', p && p.count > 500 && p.max < 0.25, JSON.stringify(p));
      const ae = differ(s.file, pictures['neutral-webgl'] ?? s.file);
      check('WebGPU and WebGL 2 paint the same picture but for a few pixels', ae < 900 * 700 * 0.02, String(ae));
      const before = s.body.particles;
      await s.page.evaluate(() => { window.__fail_next(); window.__advance(0.05); });
      await s.page.waitForFunction(() => window.brindlow_body().renderer !== 'webgpu', null, { timeout: 10000 }).catch(() => {});
      await s.page.evaluate(() => window.__advance(0.2));
      const after = await s.page.evaluate(() => ({ body: window.brindlow_body(), canvases: document.querySelectorAll('canvas').length }));
      check('a failing WebGPU frame switches down once, to WebGL 2, on a new canvas', after.body.renderer === 'webgl' && after.canvases === 2, JSON.stringify(after));
      check('and the population is rebuilt for the new ceiling', after.body.particles >= 800 && after.body.particles !== 0 && before > 0, JSON.stringify(after.body));
      check('the switch is logged', s.errors.some((e) => e.includes('[Brindlow] WebGPU did not start, the field paints with WebGL 2:')), s.errors.join(' | '));
    }
    await s.page.context().close();
  }
  // Companion mode clears transparent: the page's colour shows through.
  {
    const s = await shot('neutral', 'webgl', '&mode=companion');
    const page_shot = join(dir, 'companion-page.png');
    await s.page.screenshot({ path: page_shot });
    check('companion mode clears transparent over the page', /^srgba?\(192,48,128/.test(pixel(page_shot, 3, 3)), pixel(page_shot, 3, 3));
    await s.page.context().close();
  }
} finally {
  await browser?.close();
  server.close();
}
console.log(failures.length ? `${failures.length} failed (pictures in ${dir} with QUORVEL_KEEP_TEST_FILES=1)` : 'all passed');
process.exit(failures.length ? 1 : 0);
