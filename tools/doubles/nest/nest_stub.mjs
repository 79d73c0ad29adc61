// A nest written apart with ws and @noble, against our member client:
//   node nest_stub.mjs NEST_MEMBER_TOOL
// It pairs the member, checks the code, the pin, the member core and parts both
// ways, forgets it, and then shows that a member pinned to another nest stops.
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdtempSync, readFileSync, existsSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { WebSocketServer } from 'ws';
import { x25519 } from '@noble/curves/ed25519.js';
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { L, text, hex, unhex, cat, derive, stream, device_id, fingerprint, commit_of, queue, lines, wrap, until } from './wire.mjs';

const tool = process.argv[2];
const dir = mkdtempSync(join(tmpdir(), 'nest-stub-'));
const pinFile = join(dir, 'member-nest.txt');
const s_n = randomBytes(32), S_n = x25519.getPublicKey(s_n), fp = fingerprint(S_n);

const server = new WebSocketServer({ host: '127.0.0.1', port: 0, path: '/nest', maxPayload: 4 << 20 });
await new Promise((r) => server.once('listening', r));
const address = `127.0.0.1:${server.address().port}`;
const links = queue();
server.on('connection', (ws, req) => {
  assert.equal(req.headers.origin, undefined, 'the member sends no Origin');
  links.push(wrap(ws));
});

function start(name) {
  const child = spawn(tool, [address, pinFile, name], { stdio: ['pipe', 'pipe', 'inherit'] });
  const events = lines(child.stdout);
  return { child, until: (op, state) => until(events, op, state), tell: (line) => child.stdin.write(line + '\n') };
}

const clear = async (link, kind) => {
  const m = await link.next();
  assert.ok(m && m.binary, `${kind} arrives as one binary message`);
  const env = JSON.parse(Buffer.from(m.data).toString());
  assert.equal(env.v, 1);
  assert.equal(env.kind, kind);
  return env.body;
};
const lowerHex = (s, bytes) => typeof s === 'string' && s.length === 2 * bytes && /^[0-9a-f]+$/.test(s);

// The nest's side of the key agreement; gives the sealed link.
async function agree(link, expectName) {
  const hello = await clear(link, 'hello');
  assert.ok(lowerHex(hello.device_static, 32) && lowerHex(hello.commit, 32) && lowerHex(hello.kem_key, 1184));
  if (expectName) assert.equal(hello.name, expectName);
  const S_d = unhex(hello.device_static), C = unhex(hello.commit), ek = unhex(hello.kem_key);
  const e_n = randomBytes(32), E_n = x25519.getPublicKey(e_n);
  const { cipherText: ct, sharedSecret: ss } = ml_kem768.encapsulate(ek);
  link.ws.send(text(JSON.stringify({ v: 1, kind: 'hello_nest',
    body: { nest_static: hex(S_n), nest_ephemeral: hex(E_n), kem_ciphertext: hex(ct) } })));
  const reveal = await clear(link, 'hello_reveal').catch((e) => { if (process.env.NEST_STUB_DEBUG) console.error(e); return null; });
  if (!reveal) return null;
  const E_d = unhex(reveal.device_ephemeral);
  assert.equal(hex(commit_of(E_d)), hex(C), 'the ephemeral hashes to the commit');
  const ikm = cat(x25519.getSharedSecret(e_n, E_d), x25519.getSharedSecret(s_n, E_d),
                  x25519.getSharedSecret(e_n, S_d), ss);
  const T = sha256(cat(L, S_d, C, ek, S_n, E_n, ct, E_d));
  const { K1, K2, code } = derive(ikm, T);
  const send = stream(K2), recv = stream(K1);
  const sealed = {
    code, id: device_id(S_d),
    send: (kind, body) => link.ws.send(send.seal(text(`{"v":1,"kind":"${kind}","body":${body}}`))),
    async next() {
      for (;;) {
        const m = await link.next();
        if (!m) return null;
        assert.ok(m.binary);
        const env = JSON.parse(Buffer.from(recv.open(m.data)).toString());
        if (env.kind === 'ping') { sealed.send('pong', JSON.stringify(env.body)); continue; }
        return env;
      }
    },
  };
  return sealed;
}

// Pairing, pin, member core, parts, a new core asked for, forgotten.
{
  const m = start('Sala de estar');
  const link = await links.next();
  await m.until('state', 'connecting');
  const s = await agree(link, 'Sala de estar');
  s.send('ping', '{"seq":1}');
  assert.deepEqual(await s.next(), { v: 1, kind: 'pong', body: { seq: 1 } });
  s.send('pair_pending', '{}');
  assert.equal((await m.until('state', 'pairing')).detail, s.code);
  assert.ok(!existsSync(pinFile));
  s.send('pair_welcome', JSON.stringify({ device_id: s.id, nest: fp, member: '' }));
  await m.until('state', 'welcome');
  assert.equal(readFileSync(pinFile, 'utf8'), fp);
  const pair = `{"fingerprint":"${'c'.repeat(128)}","units_sha512":"${'d'.repeat(128)}","wu":{"n":1.50,"key":"k"},"ji":[0.10]}`;
  s.send('wu', pair);
  assert.equal((await m.until('wu')).pair, pair);
  s.send('part', '{"data":"QUJD"}');
  assert.equal((await m.until('part')).data, 'QUJD');
  m.tell('part WFla');
  assert.equal((await m.until('said')).error, '');
  assert.deepEqual(await s.next(), { v: 1, kind: 'part', body: { data: 'WFla' } });
  m.tell('part ' + 'A'.repeat(98305));
  assert.equal((await m.until('said')).error, 'nest: part refused');
  m.tell('need');
  assert.deepEqual(await s.next(), { v: 1, kind: 'wu_request', body: {} });
  s.send('bye', '{"reason":"forgotten"}');
  await m.until('gone');
  await m.until('state', 'forgotten');
  await m.until('ended');
  assert.ok(!existsSync(pinFile), 'forgetting removes the pin');
  m.tell('stop');
  await new Promise((r) => m.child.once('exit', r));
}

// A text frame ends the link unanswered; the member comes back after its back-off.
{
  const m = start('sala');
  const first = await links.next();
  await clear(first, 'hello');
  first.ws.send('{"v":1,"kind":"hello_nest","body":{}}');
  assert.equal(await first.next(), null, 'closed without a reply');
  const again = await links.next();
  await clear(again, 'hello');
  m.tell('stop');
  await new Promise((r) => m.child.once('exit', r));
}

// Pinned to another nest: it stops before revealing anything.
{
  writeFileSync(pinFile, '0123456789abcdef');
  const m = start('Sala de estar');
  const link = await links.next();
  assert.equal(await agree(link), null, 'no hello_reveal after another nest answered');
  await m.until('state', 'pinned');
  await m.until('ended');
  assert.equal(readFileSync(pinFile, 'utf8'), '0123456789abcdef');
  m.tell('stop');
  await new Promise((r) => m.child.once('exit', r));
}

server.close();
rmSync(dir, { recursive: true, force: true });
console.log('member paired with the Node nest');
