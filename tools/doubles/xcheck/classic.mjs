// The OpenSSL-backed primitives against node:crypto and @noble: AEAD blobs opened
// across both ways, X25519 and Ed25519 against @noble/curves (and our SPKI DER
// imported by node:crypto), HKDF-SHA-256/512, HMAC and the SHA-2/SHA-3/SHAKE family.
import * as nc from 'node:crypto';
import { ed25519, x25519 } from '../node_modules/@noble/curves/ed25519.js';
import { hkdf } from '../node_modules/@noble/hashes/hkdf.js';
import { sha256, sha512 } from '../node_modules/@noble/hashes/sha2.js';
import { bytes, hex, main, rand, unhex } from './harness.mjs';

const RANDOM_CASES = 30;
const sizes = (i) => [0, 1, 15, 16, 17, 64, 1000, 70000][i % 8] + (i >> 3);

function nodeSeal(alg, key, nonce, aad, pt) {
  const c = nc.createCipheriv(alg, key, nonce, { authTagLength: 16 });
  c.setAAD(aad, { plaintextLength: pt.length });
  return Buffer.concat([c.update(pt), c.final(), c.getAuthTag()]);
}

function nodeOpen(alg, key, nonce, aad, sealed) {
  const d = nc.createDecipheriv(alg, key, nonce, { authTagLength: 16 });
  d.setAAD(aad, { plaintextLength: sealed.length - 16 });
  d.setAuthTag(sealed.subarray(sealed.length - 16));
  return Buffer.concat([d.update(sealed.subarray(0, sealed.length - 16)), d.final()]);
}

await main('classic', async (tool, t) => {
  for (const alg of ['aes-256-gcm', 'chacha20-poly1305']) {
    for (let i = 0; i < RANDOM_CASES; i++) {
      const key = rand(32), nonce = rand(12), aad = rand(i % 3 === 0 ? 0 : i * 5), pt = rand(sizes(i));
      const tag = `${alg} pt ${pt.length} aad ${aad.length}`;
      const ours = await tool.call({ op: 'aead_seal', alg, key: hex(key), nonce: hex(nonce), aad: hex(aad), in: hex(pt) });
      t.equal(`${tag} node opens ours`, nodeOpen(alg, key, nonce, aad, unhex(ours.out)), pt);
      const theirs = nodeSeal(alg, key, nonce, aad, pt);
      t.equal(`${tag} same blob`, ours.out, theirs);
      const open = await tool.call({ op: 'aead_open', alg, key: hex(key), nonce: hex(nonce), aad: hex(aad), in: hex(theirs) });
      t.equal(`${tag} we open node's`, open.out, pt);
      theirs[i % theirs.length] ^= 0x20;
      const bad = await tool.call({ op: 'aead_open', alg, key: hex(key), nonce: hex(nonce), aad: hex(aad), in: hex(theirs) });
      t.truth(`${tag} tampered: ${JSON.stringify(bad).slice(0, 60)}`, bad.error === 'CRYPTO_AUTH_FAILED');
    }
  }

  for (let i = 0; i < RANDOM_CASES; i++) {
    const a = i === 0 ? new Uint8Array(32) : rand(32), b = i === 1 ? bytes(32, () => 0xff) : rand(32);
    const pa = await tool.call({ op: 'x25519_public', secret: hex(a) });
    t.equal(`x25519 public ${i}`, pa.public, x25519.getPublicKey(a));
    const pb = x25519.getPublicKey(b);
    const shared = await tool.call({ op: 'x25519', secret: hex(a), peer: hex(pb) });
    t.equal(`x25519 shared ${i}`, shared.shared, x25519.getSharedSecret(b, unhex(pa.public)));
  }

  for (let i = 0; i < RANDOM_CASES; i++) {
    const seed = rand(32), msg = rand(sizes(i));
    const tag = `ed25519 msg ${msg.length}`;
    const ours = await tool.call({ op: 'ed25519_sign', seed: hex(seed), msg: hex(msg) });
    t.equal(`${tag} public`, ours.public, ed25519.getPublicKey(seed));
    t.equal(`${tag} sig`, ours.sig, ed25519.sign(msg, seed));
    t.truth(`${tag} noble verifies`, ed25519.verify(unhex(ours.sig), msg, unhex(ours.public)));
    const spki = nc.createPublicKey({ key: Buffer.from(unhex(ours.spki)), format: 'der', type: 'spki' });
    t.truth(`${tag} node verifies with our SPKI`, nc.verify(null, msg, spki, unhex(ours.sig)));
    const other = ed25519.sign(msg, rand(32));
    const v = await tool.call({ op: 'ed25519_verify', public: ours.public, msg: hex(msg), sig: hex(other) });
    t.truth(`${tag} foreign sig refused`, v.ok === false);
    const good = await tool.call({ op: 'ed25519_verify', public: ours.public, msg: hex(msg), sig: ours.sig });
    t.truth(`${tag} own sig verifies`, good.ok === true);
  }

  for (const [hash, nodeName, nobleHash, hashLen] of [['sha256', 'sha256', sha256, 32], ['sha512', 'sha512', sha512, 64]]) {
    for (let i = 0; i < RANDOM_CASES; i++) {
      const ikm = rand(i % 5 === 0 ? 0 : 1 + i), salt = rand(i % 4 === 0 ? 0 : i * 3), info = rand(i % 6 === 0 ? 0 : i * 9);
      const len = [1, hashLen, hashLen + 1, 255 * hashLen][i % 4];
      const tag = `hkdf-${hash} ikm ${ikm.length} salt ${salt.length} info ${info.length} len ${len}`;
      const ours = await tool.call({ op: 'hkdf', hash, ikm: hex(ikm), salt: hex(salt), info: hex(info), len });
      t.equal(`${tag} vs node`, ours.out, new Uint8Array(nc.hkdfSync(nodeName, ikm, salt, info, len)));
      t.equal(`${tag} vs noble`, ours.out, hkdf(nobleHash, ikm, salt, info, len));
    }
    for (const keyLen of [0, 1, 64, 128, 129, 200, 3 << 20]) {
      const key = rand(keyLen), data = rand(keyLen % 300);
      const ours = await tool.call({ op: 'hmac', hash, key: hex(key), data: hex(data) });
      t.equal(`hmac-${hash} key ${keyLen}`, ours.out, nc.createHmac(nodeName, key).update(data).digest());
    }
  }

  for (const alg of ['sha256', 'sha512', 'sha3-256', 'sha3-512', 'shake128', 'shake256']) {
    for (let i = 0; i < RANDOM_CASES; i++) {
      const data = rand(i < 8 ? [0, 1, 135, 136, 137, 167, 168, 169][i] : sizes(i));
      const len = alg.startsWith('shake') ? [0, 1, 32, 64, 168, 1000][i % 6] : undefined;
      const ours = await tool.call({ op: 'hash', alg, data: hex(data), len });
      const want = nc.createHash(alg, len === undefined ? {} : { outputLength: len }).update(data).digest();
      t.equal(`${alg} data ${data.length} len ${len}`, ours.out, want);
    }
  }
  const long = rand(100000);
  const inc = await tool.call({ op: 'hash', alg: 'sha256-incremental', data: hex(long), pieces: [1, 63, 64, 65, 0, 4096] });
  t.equal('sha256 incremental', inc.out, nc.createHash('sha256').update(long).digest());
});
