#!/usr/bin/env node
// Headless Chromium: the member page with a stub brindlow_member_say. The
// state lines and the code, the worker's life (booted, corded, replaced, lost
// and asked for again) with a stand-in worker, and the real worker refusing
// cores it must not run. The page files are served with the headers the member
// window gives them.
import { readFileSync, mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const root = fileURLToPath(new URL('../member/', import.meta.url));
const digests = JSON.parse(readFileSync(fileURLToPath(new URL('../../mind/generated/digests.json', import.meta.url)), 'utf8'));
const failures = [];
const check = (name, ok, detail = '') => {
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${name}${ok ? '' : ' ' + detail}`);
  if (!ok) failures.push(name);
};

const CSP = "default-src 'self'; script-src 'self' 'unsafe-eval'; worker-src 'self'; connect-src 'none'; style-src 'self'";
const types = { html: 'text/html', css: 'text/css', mjs: 'text/javascript' };
// A stand-in worker: it reports what the page sends it as parts.
const fake = `
self.onmessage = (ev) => {
  const m = ev.data;
  if (m.op === 'boot') self.postMessage({ op: 'part', data: btoa('boot ' + m.pair.fingerprint) });
  if (m.op === 'cord') self.postMessage({ op: 'part', data: btoa('cord') });
  if (m.op === 'part') self.postMessage({ op: 'part', data: m.data });
  if (m.op === 'gone') self.postMessage({ op: 'cut' });
  if (m.op === 'die') self.postMessage({ op: 'lost' });
};`;
const server = createServer((req, res) => {
  const name = req.url === '/fake.js' ? null : req.url.slice(1);
  if (req.url === '/fake.js') {
    res.writeHead(200, { 'content-type': 'text/javascript', 'cache-control': 'no-store' }).end(fake);
    return;
  }
  if (!['index.html', 'member.css', 'member.mjs', 'worker.mjs'].includes(name)) { res.writeHead(404).end(); return; }
  res.writeHead(200, { 'content-type': types[name.split('.').pop()], 'cache-control': 'no-store', 'content-security-policy': CSP });
  res.end(readFileSync(join(root, name)));
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const base = `http://127.0.0.1:${server.address().port}`;

const profile = mkdtempSync(join(tmpdir(), 'member-e2e-'));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'],
});
try {
  const page = await context.newPage();
  await page.addInitScript(() => {
    globalThis.__said = [];
    globalThis.brindlow_member_say = (op, text) => {
      globalThis.__said.push([op, text]);
      // The host rejects what it does not know; the page must swallow it.
      return op === 'need' ? Promise.reject(new Error('unknown')) : Promise.resolve();
    };
  });
  const said = () => page.evaluate(() => globalThis.__said);
  const hear = (m) => page.evaluate((x) => globalThis.brindlow_member_hear(x), m);
  const waitSaid = (pred) => page.waitForFunction(`globalThis.__said.some(([op, text]) => (${pred})(op, text))`);
  const clear = () => page.evaluate(() => { globalThis.__said.length = 0; });
  const text = (id) => page.evaluate((i) => { const e = document.getElementById(i); return [e.textContent, e.hidden]; }, id);

  await page.goto(`${base}/index.html`);
  await waitSaid((op) => op === 'ready');
  check('ready is said once the page is up', JSON.stringify(await said()) === '[["ready",""]]', JSON.stringify(await said()));
  check('the first state line', (await text('state'))[0] === 'procurando o ninho na rede');

  const cases = [
    [{ op: 'state', state: 'pairing', detail: '047113' }, 'confira este codigo na tela do Brindlow e aceite la', ['047 113', false]],
    [{ op: 'state', state: 'pairing', detail: '12345' }, 'confira este codigo na tela do Brindlow e aceite la', ['', true]],
    [{ op: 'state', state: 'welcome', detail: '123456' }, 'na malha: emprestando o processador', ['', true]],
    [{ op: 'state', state: 'strange', detail: '' }, 'strange', ['', true]],
  ];
  for (const [m, line, code] of cases) {
    await hear(m);
    const [s] = await text('state');
    const c = await text('code');
    check(`state ${m.state} ${m.detail}`, s === line && c[0] === code[0] && c[1] === code[1], JSON.stringify([s, c]));
  }
  await hear('not an object');
  await hear(null);

  // A stand-in worker: booted with its pair, corded again for its own core.
  await page.evaluate((u) => { globalThis.brindlow_member_worker_url = u; }, `${base}/fake.js`);
  const fp = 'a'.repeat(128);
  await clear();
  await hear({ op: 'wu', pair: { fingerprint: fp, wu: {}, ji: {} } });
  await waitSaid((op, t) => op === 'part' && atob(t).startsWith('boot'));
  await hear({ op: 'member', fingerprint: fp });
  await waitSaid((op, t) => op === 'part' && atob(t) === 'cord');
  await hear({ op: 'part', data: 'WFla' });
  await waitSaid((op, t) => op === 'part' && t === 'WFla');
  await hear({ op: 'gone' });
  await waitSaid((op) => op === 'cut');
  check('the same core keeps its worker', !(await said()).some(([op]) => op === 'need'));
  // Another core named: the worker goes and a new core is asked for.
  await hear({ op: 'member', fingerprint: 'b'.repeat(128) });
  await waitSaid((op) => op === 'need');
  await clear();
  await hear({ op: 'part', data: 'QUJD' });
  await hear({ op: 'wu', pair: { fingerprint: 7 } });
  await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  check('no worker after it was replaced', (await said()).length === 0, JSON.stringify(await said()));

  // The real worker: a key with a space, or a source that is not the carried engine, is lost.
  await page.evaluate(() => { delete globalThis.brindlow_member_worker_url; });
  for (const [name, wu] of [
    ['a key with a space', { source: 'module.exports = () => {}', key: 'bad key here', code: '' }],
    ['a source that is not the carried engine', { source: 'module.exports = () => () => {}', key: 'goodkey_1', code: '' }],
  ]) {
    await clear();
    await hear({ op: 'wu', pair: { fingerprint: fp, wu, ji: {} } });
    await waitSaid((op) => op === 'need');
    check(`the worker refuses ${name}`, true);
  }
  const worker = readFileSync(join(root, 'worker.mjs'), 'utf8');
  check('the worker carries the built child digest', worker.includes(`'${digests.child_sha512}'`));
} finally {
  await context.close();
  server.close();
  rmSync(profile, { recursive: true, force: true });
}
if (failures.length) {
  console.error(`${failures.length} failed`);
  process.exit(1);
}
