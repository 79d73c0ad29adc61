// Chromium's own WebTransport client against quorvel-wt-server --echo: a session
// with a short-lived ECDSA certificate pinned by its hash, datagrams, a
// bidirectional stream well past the flow-control windows, a unidirectional
// stream each way, a close by the page and a close by the server.
//
//   node chromium_wt.mjs <quorvel-wt-server> <playwright-core package dir> <address> <port>
import { spawn, execFileSync } from 'node:child_process';
import { createHash, X509Certificate } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import readline from 'node:readline';

const [serverBinary, playwrightDir, address, port] = process.argv.slice(2);
const { chromium } = createRequire(resolve(playwrightDir, 'package.json'))('playwright-core');

let failures = 0;
function check(what, ok, detail = '') {
  console.log(`${ok ? 'ok' : 'FAIL'} - ${what}${ok ? '' : `: ${detail}`}`);
  if (!ok) failures += 1;
}

const dir = mkdtempSync(join(tmpdir(), 'wt-interop-'));
execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
  '-keyout', join(dir, 'key.pem'), '-out', join(dir, 'cert.pem'), '-days', '10', '-subj', '/CN=wt-interop',
  '-addext', `subjectAltName=IP:${address}`], { stdio: 'ignore' });
const cert = new X509Certificate(readFileSync(join(dir, 'cert.pem')));
const hash = createHash('sha256').update(cert.raw).digest('base64');

const server = spawn(serverBinary, ['--echo', '--address', address, '--port', port,
  '--cert', join(dir, 'cert.pem'), '--key', join(dir, 'key.pem')], { stdio: ['pipe', 'pipe', 'inherit'] });
const lines = readline.createInterface({ input: server.stdout });
const waiting = [];
lines.on('line', (l) => { const w = waiting.shift(); if (w) w(l); });
const nextLine = () => new Promise((resolve) => waiting.push(resolve));
const ready = await nextLine();
check('the server listens', ready.startsWith('ready '), ready);

const page = http.createServer((req, res) => {
  res.writeHead(200, { 'content-type': 'text/html' });
  res.end('<!doctype html><title>wt</title>');
});
await new Promise((r) => page.listen(0, '127.0.0.1', r));

const profile = mkdtempSync(join(tmpdir(), 'wt-interop-profile-'));
let context;
try {
  context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  const tab = context.pages()[0] ?? await context.newPage();
  tab.on('console', (m) => { if (m.type() === 'error') console.log('page:', m.text()); });
  await tab.goto(`http://127.0.0.1:${page.address().port}/`);

  const url = `https://${address}:${port}/echo`;
  const r = await tab.evaluate(async ([u, h]) => {
    const out = {};
    const value = Uint8Array.from(atob(h), (c) => c.charCodeAt(0));
    const open = async () => {
      const wt = new WebTransport(u, { serverCertificateHashes: [{ algorithm: 'sha-256', value }] });
      await wt.ready;
      return wt;
    };
    const readAll = async (readable) => {
      const reader = readable.getReader();
      const parts = [];
      let n = 0;
      for (;;) {
        const { value: v, done } = await reader.read();
        if (done) break;
        parts.push(v);
        n += v.length;
      }
      const all = new Uint8Array(n);
      let p = 0;
      for (const v of parts) { all.set(v, p); p += v.length; }
      return all;
    };
    const withTimeout = (p, ms, what) => Promise.race([p,
      new Promise((_, rej) => setTimeout(() => rej(new Error(`${what} timed out`)), ms))]);
    try {
      const wt = await withTimeout(open(), 10000, 'session');
      out.ready = true;
      out.maxDatagramSize = wt.datagrams.maxDatagramSize;

      // Datagrams are unreliable and the page keeps only a few unread ones:
      // read all the time, and resend what has not come back.
      wt.datagrams.incomingHighWaterMark = 64;
      const dreader = wt.datagrams.readable.getReader();
      const dwriter = wt.datagrams.writable.getWriter();
      const enc = new TextEncoder();
      const got = new Set();
      const want = ['one', 'two', 'three'];
      const reading = (async () => {
        for (;;) {
          const res = await dreader.read();
          if (res.done) break;
          got.add(new TextDecoder().decode(res.value));
        }
      })();
      reading.catch(() => {});
      for (let round = 0; round < 10 && got.size < want.length; ++round) {
        for (const w of want) if (!got.has(w)) await dwriter.write(enc.encode(w));
        await new Promise((r) => setTimeout(r, 300));
      }
      out.datagrams = [...got].sort();

      // 3 MiB each way on one bidirectional stream.
      const big = new Uint8Array(3 * 1024 * 1024);
      for (let i = 0; i < big.length; ++i) big[i] = (i * 131) >> 7;
      const bidi = await wt.createBidirectionalStream();
      const echoed = readAll(bidi.readable);
      const w = bidi.writable.getWriter();
      for (let off = 0; off < big.length; off += 65536) await w.write(big.subarray(off, off + 65536));
      await w.close();
      const back = await withTimeout(echoed, 20000, 'bidi echo');
      out.bidiLength = back.length;
      out.bidiSame = back.length === big.length && back.every((b, i) => b === big[i]);

      // A unidirectional stream comes back on one the server opens.
      const uni = await wt.createUnidirectionalStream();
      const uw = uni.getWriter();
      await uw.write(enc.encode('uni hello'));
      await uw.close();
      const incoming = wt.incomingUnidirectionalStreams.getReader();
      const { value: back1 } = await withTimeout(incoming.read(), 5000, 'incoming uni');
      out.uni = new TextDecoder().decode(await withTimeout(readAll(back1), 5000, 'uni echo'));

      wt.close({ closeCode: 7, reason: 'done' });
      const closed = await withTimeout(wt.closed, 5000, 'page close');
      out.pageClose = closed;

      // A second session, to be closed by the server.
      const wt2 = await withTimeout(open(), 10000, 'second session');
      window.__second = wt2;
      window.__secondClosed = wt2.closed.then((c) => c, (e) => ({ error: String(e) }));
      out.second = true;
    } catch (e) {
      out.error = String(e);
    }
    return out;
  }, [url, hash]);

  check('the session opens', r.ready === true, r.error);
  check('no step failed', !r.error, r.error);
  check('the datagram room is announced', r.maxDatagramSize > 1000, r.maxDatagramSize);
  check('datagrams come back', JSON.stringify(r.datagrams) === JSON.stringify(['one', 'three', 'two']),
    JSON.stringify(r.datagrams));
  check('3 MiB come back whole on the bidirectional stream', r.bidiSame === true, r.bidiLength);
  check('the unidirectional stream is answered', r.uni === 'uni hello', r.uni);
  check('the page closes its session', r.pageClose && r.pageClose.closeCode === 7, JSON.stringify(r.pageClose));

  if (r.second) {
    server.stdin.write('close\n');
    const answer = await nextLine();
    check('the server closes the open session', answer === 'closed 1', answer);
    const c = await tab.evaluate(() => Promise.race([window.__secondClosed,
      new Promise((r) => setTimeout(() => r({ error: 'not closed' }), 5000))]));
    check('the page sees the server close it', c && !c.error && c.closeCode === 0, JSON.stringify(c));
  }
} catch (e) {
  check('the browser run', false, String(e));
} finally {
  if (context) await context.close();
  page.close();
  server.stdin.end();
  await new Promise((r) => { server.once('exit', r); setTimeout(() => { server.kill('SIGTERM'); r(); }, 3000); });
  rmSync(profile, { recursive: true, force: true });
  rmSync(dir, { recursive: true, force: true });
}
process.exit(failures ? 1 : 0);
