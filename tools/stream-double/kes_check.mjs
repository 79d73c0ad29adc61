// Self-check of the double's kes library: the pinned vector, chunking, and refusal of tampering.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { keygen, seal, Assembler } from './kes.mjs';

const seq = (n, f) => Buffer.from(Array.from({ length: n }, (_, i) => f(i) & 255));
const k = keygen(seq(64, (i) => i));
const payload = seq(40000, (i) => (i * 7) % 251);
const msgs = seal(payload, k.publicKey, { kid: 'stream', frameId: seq(16, (i) => 0x10 + i), contentType: 1,
  m: seq(32, (i) => 0x40 + i), nonceBase: seq(8, (i) => 0xa0 + i) });
assert.deepEqual(msgs.map((m) => m.length), [34420, 7272]);
assert.equal(crypto.createHash('sha256').update(Buffer.concat(msgs)).digest('hex'),
  '8c3e18eb7c7c8555da064dcdefcfc6e207e41581101d15dd94b24b6f76dd9091');
const opened = new Assembler(k.secretKey);
assert.equal(opened.receive(msgs[0]), null);
assert.ok(opened.receive(msgs[1]).payload.equals(payload));

for (const [size, n] of [[0, 1], [32768, 1], [32769, 2]]) assert.equal(seal(Buffer.alloc(size), k.publicKey).length, n);

const tampered = [...msgs];
tampered[1] = Buffer.from(msgs[1]);
tampered[1][tampered[1].length - 1] ^= 1;
const a = new Assembler(k.secretKey);
a.receive(tampered[0]);
assert.throws(() => a.receive(tampered[1]), /KES_OPEN_FAILED/);
console.log('kes check ok');
