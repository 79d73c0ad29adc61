// A member written apart with ws and @noble, against our nest (nest-host):
//   node member.mjs NEST_HOST
// It pairs as a new device, checks the code, the welcome and the device list,
// carries a member core and parts both ways, asks for a new core, is forgotten,
// and shows that a wrong commit is closed without a word.
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import WebSocket from 'ws';
import { x25519 } from '@noble/curves/ed25519.js';
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { L, text, hex, unhex, cat, derive, stream, device_id, fingerprint, commit_of, lines, wrap, until } from './wire.mjs';

const dir = mkdtempSync(join(tmpdir(), 'nest-host-'));
const host = spawn(process.argv[2], [dir, '--listen', '127.0.0.1:0', '--quiet'],
                   { stdio: ['pipe', 'pipe', 'inherit'] });
const page = lines(host.stdout);
const tell = (line) => host.stdin.write(line + '\n');
const { port, fingerprint: fp } = await until(page, 'nest_host');

const clear = (kind, body) => text(JSON.stringify({ v: 1, kind, body }));
const open = (link) => new Promise((res, rej) => {
  const ws = new WebSocket(`ws://127.0.0.1:${port}/nest`);
  const l = wrap(ws);
  ws.once('open', () => res(l));
  ws.once('error', rej);
});

// The member's side of the key agreement; `lie` reveals another ephemeral.
async function agree(s_d, lie = false) {
  const link = await open();
  const S_d = x25519.getPublicKey(s_d);
  const e_d = randomBytes(32), E_d = x25519.getPublicKey(e_d);
  const { publicKey: ek, secretKey: dk } = ml_kem768.keygen();
  const C = commit_of(E_d);
  link.ws.send(clear('hello', { device_static: hex(S_d), commit: hex(C), kem_key: hex(ek), name: 'Notebook do Rui' }));
  const m = await link.next();
  assert.ok(m && m.binary);
  const hn = JSON.parse(Buffer.from(m.data).toString());
  assert.equal(hn.kind, 'hello_nest');
  const S_n = unhex(hn.body.nest_static), E_n = unhex(hn.body.nest_ephemeral), ct = unhex(hn.body.kem_ciphertext);
  assert.equal(fingerprint(S_n), fp);
  assert.equal(ct.length, 1088);
  const shown = lie ? x25519.getPublicKey(randomBytes(32)) : E_d;
  link.ws.send(clear('hello_reveal', { device_ephemeral: hex(shown) }));
  if (lie) return { link };
  const ss = ml_kem768.decapsulate(ct, dk);
  const ikm = cat(x25519.getSharedSecret(e_d, E_n), x25519.getSharedSecret(e_d, S_n),
                  x25519.getSharedSecret(s_d, E_n), ss);
  const { K1, K2, code } = derive(ikm, sha256(cat(L, S_d, C, ek, S_n, E_n, ct, E_d)));
  const send = stream(K1), recv = stream(K2);
  const s = {
    link, code, id: device_id(S_d),
    send: (kind, body) => link.ws.send(send.seal(text(JSON.stringify({ v: 1, kind, body })))),
    // The next sealed message but pings, which are answered; the raw text kept.
    async next() {
      for (;;) {
        const got = await link.next();
        if (!got) return null;
        s.raw = Buffer.from(recv.open(got.data)).toString();
        const env = JSON.parse(s.raw);
        if (env.kind === 'ping') { s.send('pong', env.body); continue; }
        return env;
      }
    },
  };
  return s;
}

const s_d = randomBytes(32);
{
  const s = await agree(s_d);
  assert.equal((await s.next()).kind, 'pair_pending');
  let waiting;
  do waiting = await until(page, 'nest_state'); while (!waiting.pending.length);
  assert.deepEqual(waiting.pending, [{ device_id: s.id, name: 'Notebook do Rui', sas: s.code }]);
  tell(`decide ${s.id} yes owner`);
  assert.deepEqual(await s.next(), { v: 1, kind: 'pair_welcome', body: { device_id: s.id, nest: fp, member: '' } });
  const bear = await until(page, 'nest_bear');
  assert.equal(bear.device_id, s.id);
  const [kept] = JSON.parse(readFileSync(join(dir, 'nest-devices.json'), 'utf8'));
  assert.equal(kept.static, hex(x25519.getPublicKey(s_d)));
  assert.equal(kept.class, 'owner');
  assert.ok(!Number.isNaN(Date.parse(kept.accepted_at)) && /[+-]\d\d:\d\d$|Z$/.test(kept.accepted_at));

  const pair = `{"fingerprint":"${'e'.repeat(128)}","units_sha512":"${'f'.repeat(128)}","wu":{"n":1.50},"ji":[0.10]}`;
  tell(`{"op":"nest_wu","request":"${bear.request}","pair":${pair}}`);
  assert.equal((await s.next()).kind, 'wu');
  assert.equal(s.raw, `{"v":1,"kind":"wu","body":${pair}}`, 'the pair goes as the page wrote it');
  const cord = await until(page, 'nest_cord');
  s.send('part', { data: 'QUJD' });
  assert.deepEqual(await until(page, 'nest_part'), { op: 'nest_part', cord: cord.cord, data: 'QUJD' });
  tell(`{"op":"nest_part","cord":"${cord.cord}","data":"WFla"}`);
  assert.deepEqual(await s.next(), { v: 1, kind: 'part', body: { data: 'WFla' } });

  s.send('wu_request', {});
  const order = [];
  for (;;) {
    const e = await page.next();
    if (['nest_revoke', 'nest_gone', 'nest_bear'].includes(e.op)) order.push(e.op);
    if (e.op === 'nest_bear') break;
  }
  assert.deepEqual(order, ['nest_revoke', 'nest_gone', 'nest_bear']);

  tell(`forget ${s.id}`);
  assert.deepEqual(await s.next(), { v: 1, kind: 'bye', body: { reason: 'forgotten' } });
  assert.equal(await s.next(), null);
}

// A reveal that does not hash to the commit: closed, nothing said.
{
  const { link } = await agree(randomBytes(32), true);
  assert.equal(await link.next(), null);
}

tell('stop');
await new Promise((r) => host.once('exit', r));
rmSync(dir, { recursive: true, force: true });
console.log('Node member paired with the nest');
