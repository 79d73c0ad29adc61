// Recomputes the answer of "run:auth/recovery-letter" from its card and the
// phrase with @noble (HKDF-SHA-512, base32, argon2id t=3 m=64 MiB p=4,
// ML-DSA-87). Usage: node recovery_card_check.mjs <fixture.json>; prints "ok".
import { readFileSync } from 'node:fs';

const NM = process.env.QUORVEL_NODE_MODULES;
const { hkdf } = await import(`${NM}/@noble/hashes/hkdf.js`);
const { sha512 } = await import(`${NM}/@noble/hashes/sha2.js`);
const { argon2id } = await import(`${NM}/@noble/hashes/argon2.js`);
const { ml_dsa87 } = await import(`${NM}/@noble/post-quantum/ml-dsa.js`);

const R = 'quorvel.recovery-letter';
const f = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const enc = new TextEncoder();
const hex = (b) => Buffer.from(b).toString('hex');

// RFC 4648 base32 without padding.
function base32(bytes) {
  const A = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
  let bits = 0, value = 0, out = '';
  for (const b of bytes) {
    value = (value << 8) | b; bits += 8;
    while (bits >= 5) { out += A[(value >>> (bits - 5)) & 31]; bits -= 5; }
  }
  if (bits > 0) out += A[(value << (5 - bits)) & 31];
  return out;
}
// RFC 4648 section 10 vectors pin the encoder first.
const vectors = { '': '', f: 'MY', fo: 'MZXQ', foo: 'MZXW6', foob: 'MZXW6YQ', fooba: 'MZXW6YTB', foobar: 'MZXW6YTBOI' };
for (const [k, v] of Object.entries(vectors)) if (base32(enc.encode(k)) !== v) { console.log(`FAILED base32 ${k}`); process.exit(1); }

const card = Buffer.from(f.card, 'hex');
const failures = [];
if (card.length !== 32 || hex(card) !== f.card) failures.push('card form');
const fp = base32(hkdf(sha512, card, enc.encode(R), enc.encode(R + '.v1|card-id'), 32).subarray(0, 16));
if (fp !== f.card_fingerprint) failures.push('fingerprint');
const tag = argon2id(enc.encode(f.phrase), card, { t: 3, m: 65536, p: 4, dkLen: 32, version: 0x13 });
const seed = hkdf(sha512, tag, enc.encode(R), enc.encode(R + '.v1|ml-dsa-87'), 32);
if (hex(ml_dsa87.keygen(seed).publicKey) !== f.public_key) failures.push('public key');
if (failures.length) { console.log('FAILED: ' + failures.join('; ')); process.exit(1); }
console.log('ok');
