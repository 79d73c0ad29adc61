// Rebuilds recovery letter keys from card and phrase with @noble (HKDF-SHA-512,
// base32, argon2id t=3 m=64 MiB p=4, ML-DSA-87) and verifies each proof over
// the rebuilt message. The label is read from the C++ header, the one place it
// is written. Usage: node recovery_check.mjs <fixture.json>; prints "ok".
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';

const NM = process.env.QUORVEL_NODE_MODULES;
const { hkdf } = await import(`${NM}/@noble/hashes/hkdf.js`);
const { sha512 } = await import(`${NM}/@noble/hashes/sha2.js`);
const { argon2id } = await import(`${NM}/@noble/hashes/argon2.js`);
const { ml_dsa87 } = await import(`${NM}/@noble/post-quantum/ml-dsa.js`);

const header = readFileSync(new URL('../recovery_letter.hpp', import.meta.url), 'utf8');
const R = /kRecoveryLabel = "([^"]+)"/.exec(header)[1];
const f = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const enc = new TextEncoder();
const hex = (b) => Buffer.from(b).toString('hex');
const failures = [];
const check = (name, ok) => { if (!ok) failures.push(name); };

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

check('label is 23 bytes', enc.encode(R).length === 23);
const digest = createHash('sha256').update(Buffer.from(f.password, 'utf8')).digest('hex');
for (const [i, c] of f.cards.entries()) {
  const card = Buffer.from(c.card, 'hex');
  const fp = base32(hkdf(sha512, card, enc.encode(R), enc.encode(R + '.v1|card-id'), 32).subarray(0, 16));
  check(`card ${i} fingerprint`, fp === c.proof.card_fingerprint && fp.length === 26);
  const tag = argon2id(enc.encode(f.phrase), card, { t: 3, m: 65536, p: 4, dkLen: 32, version: 0x13 });
  const seed = hkdf(sha512, tag, enc.encode(R), enc.encode(R + '.v1|ml-dsa-87'), 32);
  const { publicKey } = ml_dsa87.keygen(seed);
  check(`card ${i} public key`, hex(publicKey) === c.proof.public_key);
  const m = [R + '.v1', fp, f.ctx.session_id, f.ctx.device_id, f.ctx.device_public_key, digest, f.ctx.nonce, f.ctx.timestamp].join('|');
  check(`card ${i} message`, m === c.message);
  check(`card ${i} signature`, ml_dsa87.verify(Buffer.from(c.proof.signature, 'hex'), enc.encode(m), publicKey));
}
if (failures.length) {
  console.log('FAILED: ' + failures.join('; '));
  process.exit(1);
}
console.log('ok');
