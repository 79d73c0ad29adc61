// Builds vault wraps the way a sender does (noble ML-KEM-1024, node HKDF and
// AES-256-GCM) toward the encapsulation key of a given vault seed, and prints
// them with their targets and secrets as JSON.
// Usage: node vault_wraps.mjs <vault seed hex (64 bytes)>
import { createCipheriv, hkdfSync, randomBytes } from 'node:crypto';

const NM = process.env.QUORVEL_NODE_MODULES;
const { ml_kem1024 } = await import(`${NM}/@noble/post-quantum/ml-kem.js`);

const ALG = 'ML-KEM-1024+HKDF-SHA-512+AES-256-GCM';
const hex = (b) => Buffer.from(b).toString('hex');

function wrap(ek, target, secret) {
  const { cipherText, sharedSecret } = ml_kem1024.encapsulate(ek);
  const key = Buffer.from(hkdfSync('sha512', sharedSecret, Buffer.alloc(0), 'quorvel.secunit.envelope.v1', 32));
  const header = JSON.stringify({ alg: ALG, kid: target.recipient, v: 1 });
  const aad = Buffer.concat([
    Buffer.from(header, 'utf8'),
    Buffer.from([0]),
    Buffer.from(`quorvel-wallet:vault-wrap-aad:${target.identity}:${target.epoch}:${target.recipient}`, 'utf8'),
  ]);
  const iv = randomBytes(12);
  const c = createCipheriv('aes-256-gcm', key, iv);
  c.setAAD(aad);
  const data = Buffer.concat([c.update(secret), c.final(), c.getAuthTag()]);
  // Members in sorted order, compact: the canonical text.
  return JSON.stringify({ alg: ALG, data: hex(data), iv: hex(iv), kem: hex(cipherText), kid: target.recipient, v: 1 });
}

const seed = Buffer.from(process.argv[2], 'hex');
const { publicKey } = ml_kem1024.keygen(new Uint8Array(seed));
const targets = [
  { identity: 'user-7f3a', recipient: 'device-key-1', epoch: 1 },
  { identity: 'idêntidade "ü"', recipient: 'kid\\with"quote\u0001ctl', epoch: 4294967295 },
  { identity: 'x', recipient: 'r'.repeat(127) + '\u00e9', epoch: 42 },
];
const out = targets.map((t) => {
  const secret = randomBytes(32);
  return { ...t, wrap: wrap(publicKey, t, secret), secret: hex(secret) };
});
process.stdout.write(JSON.stringify(out));
