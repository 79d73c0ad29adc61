#!/usr/bin/env node
// Headless Chromium: fetch the engine over HTTP, verify it against the built-in
// lineage, start it in a module worker, bear a child and check the child with
// the kit. Serves the built files itself unless QUORVEL_DOOR_URL names a door
// (its "http://127.0.0.1:port/#k=key" line), whose /vendor files, kit and
// GET /engine identity are then used. The anchor is always this build's.
import { execFileSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const root = fileURLToPath(new URL('..', import.meta.url));
const sha512 = (t) => createHash('sha512').update(t, 'utf8').digest('hex');
const digests = JSON.parse(readFileSync(join(root, 'generated/digests.json'), 'utf8'));
const dev = JSON.parse(readFileSync(join(root, 'tools/development-identity.json'), 'utf8'));
const work = mkdtempSync(join(tmpdir(), 'quorvel-chromium-'));
const failures = [];
const check = (name, ok, detail = '') => {
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${name}${ok ? '' : ' ' + detail}`);
  if (!ok) failures.push(name);
};

execFileSync(process.execPath, [join(root, 'tools/build.mjs'), '--out', join(work, 'dist'), '--check']);
const kit = readFileSync(join(work, 'dist/vendor/artifact.js'), 'utf8');
const built_anchor = JSON.parse(readFileSync(join(work, 'dist/vendor/quorvel.lineage.json'), 'utf8')).lineage.anchor;

let server = null;
let base;
let door_key = null;
if (process.env.QUORVEL_DOOR_URL) {
  const u = new URL(process.env.QUORVEL_DOOR_URL);
  base = u.origin;
  door_key = u.hash.startsWith('#k=') ? u.hash.slice(3) : null;
} else {
  server = createServer((req, res) => {
    const name = { '/vendor/quorvel.js': 'quorvel.js', '/vendor/quorvel.lineage.json': 'quorvel.lineage.json' }[req.url];
    if (!name) { res.writeHead(404).end(); return; }
    res.writeHead(200, { 'content-type': name.endsWith('.js') ? 'text/javascript; charset=utf-8' : 'application/json; charset=utf-8' });
    res.end(readFileSync(join(work, 'dist/vendor', name)));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  base = `http://127.0.0.1:${server.address().port}`;
}

const WORKER = `
self.onmessage = async (event) => {
  try {
    Object.defineProperty(self, 'localStorage', { value: null, configurable: true });
    const { text, lineage, code, key, seed } = event.data;
    const module_of = (t) => { const module = { exports: {} }; new Function('module', 'exports', t)(module, module.exports); return module.exports; };
    const tag = (k) => Object.assign([k], { raw: [k] });
    const start = (create, c, options) => new Promise((res) => create(c, self.crypto, null, false, options)(res));
    const create = module_of(text);
    if (typeof create !== 'function') throw new Error('unsupported Quorvel core signature');
    const ancestor = (await start(create, code, { seed, lineage, keys: { BRINDLOW_API_KEY: key } }))(tag(key));
    const p = ancestor.passport('egg_chromium');
    const born = ancestor.reproduce(p.identifier, p.code, false, null, { being: 'egg_chromium', born_at: new Date().toISOString() });
    const again = ancestor.reproduce(p.identifier, p.code, false, born.seed, null, born.key);
    const child = (await start(module_of(again.source), p.code, { seed: born.seed, lineage: born.lineage, keys: { BRINDLOW_API_KEY: born.key } }))(tag(born.key));
    const digest = async (t) => Array.from(new Uint8Array(await crypto.subtle.digest('SHA-512', new TextEncoder().encode(t))), (b) => b.toString(16).padStart(2, '0')).join('');
    self.postMessage({ source: born.source, lineage: born.lineage, recreated_sha: await digest(again.source), child_runs: typeof child.unit === 'function' });
  } catch (err) {
    self.postMessage({ error: String((err && (err.__message || err.message)) || err) });
  }
};`;

const PAGE = `<!doctype html><meta charset="utf-8"><title>engine</title>
<script type="module">
window.__run = async (identity, kit_url, anchor) => {
  const kit = await import(kit_url);
  const text = (await (await fetch('/vendor/quorvel.js')).text()).trimEnd();
  const file = await (await fetch('/vendor/quorvel.lineage.json')).json();
  // A served lineage carrying an anchor of its own must not verify itself.
  const verified = kit.verify_artifact(text, file.lineage, anchor, null);
  const blob = URL.createObjectURL(new Blob([${JSON.stringify(WORKER)}], { type: 'text/javascript' }));
  const worker = new Worker(blob, { type: 'module' });
  const child = await new Promise((res, rej) => {
    worker.onmessage = (e) => res(e.data);
    worker.onerror = (e) => rej(new Error(e.message || 'worker failed'));
    worker.postMessage({ text, lineage: file.lineage, ...identity });
  });
  if (child.error) return { verified, error: child.error };
  const device = kit.device_public(identity.seed);
  const accepted = kit.verify_artifact(child.source, child.lineage, anchor, device);
  const i = Math.floor(child.source.length / 2);
  const changed = child.source.slice(0, i) + (child.source[i] === 'a' ? 'b' : 'a') + child.source.slice(i + 1);
  const refused = !kit.verify_artifact(changed, child.lineage, anchor, device);
  const digest = async (t) => Array.from(new Uint8Array(await crypto.subtle.digest('SHA-512', new TextEncoder().encode(t))), (b) => b.toString(16).padStart(2, '0')).join('');
  return { verified, accepted, refused, engine_sha: await digest(text), child_sha: await digest(child.source),
    recreated_sha: child.recreated_sha, child_runs: child.child_runs, chain: child.lineage.chain.length };
};
window.__ready = true;
</script>`;

const profile = mkdtempSync(join(tmpdir(), 'quorvel-chromium-profile-'));
let context;
try {
  context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  const page = context.pages()[0] ?? await context.newPage();
  page.on('console', (m) => { if (m.type() === 'error') console.log('page:', m.text()); });
  await page.route(`${base}/__mind_test.html`, (r) => r.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: PAGE }));
  await page.route(`${base}/__mind_test/artifact.js`, (r) => r.fulfill({ status: 200, contentType: 'text/javascript; charset=utf-8', body: kit }));
  await page.goto(`${base}/__mind_test.html`);
  await page.waitForFunction(() => window.__ready === true, null, { timeout: 30000 });

  let identity = { code: dev.code, key: dev.key, seed: randomBytes(32).toString('hex') };
  if (door_key) {
    const r = await page.evaluate(async (k) => (await fetch('/engine', { headers: { 'X-Brindlow-Key': k } })).json(), door_key);
    identity = { code: r.code, key: r.key, seed: r.seed };
    check('GET /engine names the built identity', r.identifier === digests.identifier && r.code === dev.code && r.key === dev.key,
      JSON.stringify(r).slice(0, 200));
    check('GET /engine carries a device seed', /^[0-9a-f]{64}$/.test(r.seed), JSON.stringify(r.seed));
  }
  // Against a door, the kit is the one the page carries.
  const kit_url = door_key ? '/vendor/artifact.js' : '/__mind_test/artifact.js';
  const result = await page.evaluate(([id, url, anchor]) => window.__run(id, url, anchor), [identity, kit_url, built_anchor]);
  check('the worker bore a child', !result.error, result.error);
  check('served engine verifies against the built-in lineage', result.verified === true);
  check('served engine digest is the committed one', result.engine_sha === digests.engine_sha512, result.engine_sha);
  check('verify_artifact accepts the child', result.accepted === true);
  check('verify_artifact refuses the child after one changed byte', result.refused === true);
  check('the child text is the committed child text', result.child_sha === digests.child_sha512);
  check('re-creation gives the same text as in Node', result.recreated_sha === sha512(readFileSync(join(work, 'dist/vendor/quorvel.child.js'), 'utf8')));
  check('the re-created child core starts', result.child_runs === true);
  check('the child lineage ends in instance and child links', result.chain === 4, String(result.chain));
} catch (e) {
  check('chromium run', false, e.stack ?? String(e));
} finally {
  await context?.close();
  server?.close();
  rmSync(profile, { recursive: true, force: true });
  rmSync(work, { recursive: true, force: true });
}
process.exit(failures.length ? 1 : 0);
