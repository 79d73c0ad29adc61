#!/usr/bin/env node
// Headless Chromium: the database over a real mirror file in the
// origin-private file system, from a dedicated worker, and the memory
// fallback on the window thread, which has no synchronous access handles.
import { createHash } from 'node:crypto';
import { mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'esbuild';
import { chromium } from 'playwright-core';

const root = fileURLToPath(new URL('..', import.meta.url));
const failures = [];
const check = (name, ok, detail = '') => {
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${name}${ok ? '' : ' ' + detail}`);
  if (!ok) failures.push(name);
};

const bundle = (await build({ entryPoints: [join(root, 'src/database.ts')], bundle: true, format: 'esm', write: false, target: 'es2022' }))
  .outputFiles[0].text;

// Shared by the worker and the window: every step's findings go into `out`.
const SCENARIO = `
import { open_database } from '/database.js';
const P = 'quorvel.storage.v2:ns';
const sent = [];
const write = async (body) => { sent.push(body); return { revision: 'r' + sent.length }; };
const listing = async () => {
  const root = await navigator.storage.getDirectory();
  const dir = await root.getDirectoryHandle('brindlow-cipher-mirror', { create: true });
  const names = [];
  for await (const [name] of dir.entries()) names.push(name);
  return names.sort();
};
const size_of = async (name) => {
  const dir = await (await navigator.storage.getDirectory()).getDirectoryHandle('brindlow-cipher-mirror');
  return (await (await dir.getFileHandle(name)).getFile()).size;
};
const error_of = (f) => { try { f(); return ''; } catch (e) { return String(e.message); } };
export async function scenario(where) {
  const out = { where };
  const state = { revision: '', records: [[P + ':a', 'one'], [P + ':b', 'ação😀']], write_mode: 'changes' };
  const first = await open_database(state, write, { mirror_key: 'life_e2e' });
  out.first_mode = first.usage().mode;
  out.first_values = [first.adapter.pick(P + ':a'), first.adapter.pick(P + ':b')];
  out.loaded_bytes = first.usage().mirror_bytes;
  const big = 'x'.repeat(1 << 20) + 'ç';
  first.adapter.put(P + ':big', big);
  first.adapter.remove(P + ':a');
  first.adapter.put(P + ':head', 'h1');
  await first.settled();
  out.sent = sent.map((b) => ({ revision: b.revision, keys: b.changes.map(([k]) => k), removed: b.removed,
    big_ok: b.changes.some(([k, v]) => k === P + ':big' && v === big) }));
  out.revision = first.revision;
  out.after_mirror_bytes = first.usage().mirror_bytes;
  out.names_open = await listing();

  // The reusable file is taken: a second database degrades to memory.
  const second = await open_database(state, write, { mirror_key: 'life_e2e' });
  out.second_mode = second.usage().mode;
  out.second_value = second.adapter.pick(P + ':b');
  await second.close();

  const scratch = await open_database(state, write, {});
  out.scratch_mode = scratch.usage().mode;
  out.names_scratch = await listing();
  await scratch.close();
  out.names_after_scratch = await listing();

  await first.close().catch((e) => { out.first_close = String(e.message); });
  out.names_closed = await listing();
  const cache = out.names_closed.find((n) => n.endsWith('.cache'));
  if (cache) {
    out.left_size = await size_of(cache);
    const again = await open_database({ revision: 'r1', records: [[P + ':c', 'cc']], write_mode: 'changes' }, write, { mirror_key: 'life_e2e' });
    out.again_mode = again.usage().mode;
    out.again_keys = again.adapter.keys();
    // A refused put fails the database for good.
    out.too_big = error_of(() => again.adapter.put(P + ':huge', 'y'.repeat(33554433)));
    out.again_close = await again.close().then(() => '', (e) => String(e.message));
    out.reopened_size = await size_of(cache);
  }
  out.closed_refusal = error_of(() => second.adapter.pick(P + ':b'));
  return out;
}`;

const WORKER = `import { scenario } from '/scenario.js';
scenario('worker').then((r) => self.postMessage(r), (e) => self.postMessage({ error: String(e && e.stack || e) }));`;

const PAGE = `<!doctype html><meta charset="utf-8"><title>mirror</title>
<script type="module">
import { scenario } from '/scenario.js';
window.__worker = () => new Promise((res, rej) => {
  const w = new Worker('/worker.js', { type: 'module' });
  w.onmessage = (e) => { w.terminate(); res(e.data); };
  w.onerror = (e) => rej(new Error(e.message || 'worker failed'));
});
window.__window = () => scenario('window').catch((e) => ({ error: String(e && e.stack || e) }));
window.__ready = true;
</script>`;

const files = {
  '/index.html': ['text/html; charset=utf-8', PAGE],
  '/database.js': ['text/javascript; charset=utf-8', bundle],
  '/scenario.js': ['text/javascript; charset=utf-8', SCENARIO],
  '/worker.js': ['text/javascript; charset=utf-8', WORKER],
};
const server = createServer((req, res) => {
  const file = files[req.url];
  if (!file) { res.writeHead(req.url === '/favicon.ico' ? 204 : 404).end(); return; }
  res.writeHead(200, { 'content-type': file[0] });
  res.end(file[1]);
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const base = `http://127.0.0.1:${server.address().port}`;

const cache_name = `cipher-${createHash('sha256').update('life_e2e').digest('hex')}.cache`;
const P = 'quorvel.storage.v2:ns';
const profile = mkdtempSync(join(tmpdir(), 'brindlow-mirror-profile-'));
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
  await page.goto(`${base}/index.html`);
  await page.waitForFunction(() => window.__ready === true, null, { timeout: 30000 });

  const w = await page.evaluate(() => window.__worker());
  check('the worker scenario ran', !w.error, w.error);
  if (!w.error) {
    check('a dedicated worker gets the mirror', w.first_mode === 'mirror', w.first_mode);
    check('the state loads into the mirror as UTF-8', w.loaded_bytes === 3 + 10 && w.first_values[1] === 'ação😀', JSON.stringify(w));
    check('the commit is published as one change write', w.sent.length === 1 && w.sent[0].revision === ''
      && JSON.stringify(w.sent[0].keys) === JSON.stringify([P + ':big', P + ':head'])
      && JSON.stringify(w.sent[0].removed) === JSON.stringify([P + ':a']) && w.sent[0].big_ok, JSON.stringify(w.sent));
    check('the host revision is taken', w.revision === 'r1', w.revision);
    // The head takes the span the removed value gave back.
    check('a freed span is reused', w.after_mirror_bytes === w.loaded_bytes + (1 << 20) + 2, String(w.after_mirror_bytes));
    check('a value past 64 MiB is refused and fails the database', w.too_big === 'BRINDLOW_DATABASE_RECORD_LIMIT'
      && w.again_close === w.too_big, `${w.too_big} ${w.again_close}`);
    check('the reusable file is named by the mirror key', JSON.stringify(w.names_open) === JSON.stringify([cache_name]), JSON.stringify(w.names_open));
    check('a mirror owned by a live database degrades to memory', w.second_mode === 'memory' && w.second_value === 'ação😀', w.second_mode);
    check('a scratch mirror is a .tmp file, removed on closing', w.scratch_mode === 'mirror'
      && w.names_scratch.some((n) => /^cipher-[0-9a-f-]{36}\.tmp$/.test(n)) && JSON.stringify(w.names_after_scratch) === JSON.stringify([cache_name]),
    JSON.stringify([w.names_scratch, w.names_after_scratch]));
    check('closing leaves the reusable file', JSON.stringify(w.names_closed) === JSON.stringify([cache_name]) && !w.first_close,
      JSON.stringify(w.names_closed) + (w.first_close ?? ''));
    check('reopening truncates what the last worker left', w.left_size > 1 << 20 && w.again_mode === 'mirror'
      && JSON.stringify(w.again_keys) === JSON.stringify([P + ':c']) && w.reopened_size === 2, `${w.left_size} ${w.reopened_size}`);
    check('a closed database refuses', w.closed_refusal === 'BRINDLOW_DATABASE_CLOSED', w.closed_refusal);
  }

  const m = await page.evaluate(() => window.__window());
  check('the window scenario ran', !m.error, m.error);
  if (!m.error) {
    check('the window thread falls back to memory', m.first_mode === 'memory' && m.first_values[1] === 'ação😀', m.first_mode);
    check('the fallback publishes the same change write', m.sent.length === 1 && m.sent[0].big_ok
      && JSON.stringify(m.sent[0].removed) === JSON.stringify([P + ':a']), JSON.stringify(m.sent));
    check('a scratch file is removed when its handle fails', m.scratch_mode === 'memory'
      && !m.names_scratch.some((n) => n.endsWith('.tmp')), JSON.stringify(m.names_scratch));
  }
} catch (e) {
  check('the browser run', false, String(e && e.stack || e));
} finally {
  await context?.close().catch(() => undefined);
  server.close();
  rmSync(profile, { recursive: true, force: true });
}
if (failures.length) {
  console.log(`${failures.length} check(s) failed`);
  process.exit(1);
}
console.log('all checks passed');
