// Independent checks of the keyring routes' answers.
//   node keyring_check.mjs wrap <vault seed hex> <identity> <recipient> <epoch>
//     prints {wrap, secret} for a wrap sealed the way a sender seals it
//   node keyring_check.mjs verify <fixture.json>
//     prints "ok" when every key and signature of the fixture checks out
import { createCipheriv, createPublicKey, hkdfSync, randomBytes, verify } from 'node:crypto';
import { readFileSync } from 'node:fs';

const NM = process.env.QUORVEL_NODE_MODULES;
const { ml_kem1024 } = await import(`${NM}/@noble/post-quantum/ml-kem.js`);
const { ml_dsa87 } = await import(`${NM}/@noble/post-quantum/ml-dsa.js`);

const hex = (b) => Buffer.from(b).toString('hex');
const unhex = (s) => new Uint8Array(Buffer.from(s, 'hex'));
const ALG = 'ML-KEM-1024+HKDF-SHA-512+AES-256-GCM';

function fail(what) {
  process.stdout.write(`FAIL ${what}\n`);
  process.exit(1);
}

if (process.argv[2] === 'wrap') {
  const [seedHex, identity, recipient, epoch] = process.argv.slice(3);
  const { publicKey } = ml_kem1024.keygen(unhex(seedHex));
  const { cipherText, sharedSecret } = ml_kem1024.encapsulate(publicKey);
  const key = Buffer.from(hkdfSync('sha512', sharedSecret, Buffer.alloc(0), 'quorvel.secunit.envelope.v1', 32));
  const header = JSON.stringify({ alg: ALG, kid: recipient, v: 1 });
  const aad = Buffer.concat([
    Buffer.from(header, 'utf8'),
    Buffer.from([0]),
    Buffer.from(`quorvel-wallet:vault-wrap-aad:${identity}:${epoch}:${recipient}`, 'utf8'),
  ]);
  const secret = randomBytes(32);
  const iv = randomBytes(12);
  const c = createCipheriv('aes-256-gcm', key, iv);
  c.setAAD(aad);
  const data = Buffer.concat([c.update(secret), c.final(), c.getAuthTag()]);
  const wrap = JSON.stringify({ alg: ALG, data: hex(data), iv: hex(iv), kem: hex(cipherText), kid: recipient, v: 1 });
  process.stdout.write(JSON.stringify({ wrap, secret: hex(secret) }));
  process.exit(0);
}

const f = JSON.parse(readFileSync(process.argv[3], 'utf8'));
const kr = f.keyring;
const spki = Buffer.from(kr.public_key, 'hex');
if (spki.length !== 44 || spki.subarray(0, 12).toString('hex') !== '302a300506032b6570032100') fail('spki prefix');
const edKey = createPublicKey({ key: spki, format: 'der', type: 'spki' });

// The companion and vault keys follow from their seeds.
const dsa = ml_dsa87.keygen(unhex(f.companion_seed));
if (hex(dsa.publicKey) !== kr.companion_public_key) fail('companion_public_key');
if (hex(ml_kem1024.keygen(unhex(f.vault_seed)).publicKey) !== kr.vault_public_key) fail('vault_public_key');

for (const s of f.signed) {
  const msg = Buffer.from(s.message, 'utf8');
  if (!verify(null, msg, edKey, Buffer.from(s.signature, 'hex'))) fail(`ed25519 ${s.message.slice(0, 40)}`);
  if (!ml_dsa87.verify(unhex(s.pq_signature), new Uint8Array(msg), dsa.publicKey)) fail('ml-dsa verify');
  if (s.deterministic && hex(ml_dsa87.sign(new Uint8Array(msg), dsa.secretKey, { extraEntropy: false })) !== s.pq_signature)
    fail('ml-dsa zero-rnd signature differs');
}

for (const p of f.proofs) {
  const nonce = Buffer.from(p.nonce, 'base64url');
  if (nonce.length !== 16 || nonce.toString('base64url') !== p.nonce) fail('nonce form');
  const statement = ['quorvel.device-proof.v1', p.purpose, p.user_id, kr.device_id, p.nonce, String(p.timestamp), p.binding].join('|');
  if (!verify(null, Buffer.from(statement, 'utf8'), edKey, Buffer.from(p.signature, 'hex'))) fail('device proof');
}
process.stdout.write('ok\n');
