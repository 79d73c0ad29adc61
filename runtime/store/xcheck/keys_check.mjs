// Opens, with node:crypto and @noble, what the C++ side wrote: master key
// files and the keyring file (AES-256-GCM SealedBlob under a test KEK), a
// "QDP1" data-protection blob, and the device keyring's public keys and
// signature. Usage: node keys_check.mjs <fixture.json>; prints "ok".
import { createDecipheriv, hkdfSync } from 'node:crypto';
import { readFileSync } from 'node:fs';

const NM = process.env.QUORVEL_NODE_MODULES;
const { ed25519, x25519 } = await import(`${NM}/@noble/curves/ed25519.js`);
const { ml_dsa87 } = await import(`${NM}/@noble/post-quantum/ml-dsa.js`);
const { ml_kem1024 } = await import(`${NM}/@noble/post-quantum/ml-kem.js`);

const f = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const un = (h) => Buffer.from(h, 'hex');
const hex = (b) => Buffer.from(b).toString('hex');
const failures = [];
const check = (name, ok) => { if (!ok) failures.push(name); };

function gcmOpen(key, nonce, aad, ctTag) {
  const d = createDecipheriv('aes-256-gcm', key, nonce);
  d.setAAD(aad);
  d.setAuthTag(ctTag.subarray(ctTag.length - 16));
  return Buffer.concat([d.update(ctTag.subarray(0, ctTag.length - 16)), d.final()]);
}
const openSealed = (key, blob) => {
  if (blob[0] !== 1) throw new Error('version');
  return gcmOpen(key, blob.subarray(1, 13), Buffer.alloc(0), blob.subarray(13));
};

const kek = un(f.kek);
for (const [name, file] of Object.entries(f.master_key_files)) {
  const blob = un(file);
  check(`${name} size 61`, blob.length === 61);
  check(`${name} opens to the master key`, hex(openSealed(kek, blob)) === f.master_key);
}

const plain = openSealed(kek, un(f.keyring_file));
check('keyring version 2', plain[0] === 2);
const signingSeed = plain.subarray(1, 33);
const exchange = plain.subarray(33, 65);
const companion = plain.subarray(65, 97);
const vault = plain.subarray(97, 161);
check('keyring epoch', plain.readUInt32BE(161) === f.keyring.epoch);
check('keyring device id', plain.subarray(165).toString('utf8') === f.keyring.device_id);
check('si_pub', hex(ed25519.getPublicKey(signingSeed)) === f.keyring.si_pub);
check('ps_pub', hex(x25519.getPublicKey(exchange)) === f.keyring.ps_pub);
check('companion_public_key', hex(ml_dsa87.keygen(new Uint8Array(companion)).publicKey) === f.keyring.companion_public_key);
check('vault_public_key', hex(ml_kem1024.keygen(new Uint8Array(vault)).publicKey) === f.keyring.vault_public_key);
check('device signature', ed25519.verify(un(f.keyring.signature), Buffer.from(f.keyring.message, 'utf8'), ed25519.getPublicKey(signingSeed)));

const q = f.qdp;
const blob = un(q.blob);
check('QDP1 magic', blob.subarray(0, 4).toString('latin1') === 'QDP1');
const qkey = Buffer.from(hkdfSync('sha256', un(q.root), Buffer.alloc(0), 'quorvel.data-protection.v1', 32));
const aad = Buffer.concat([Buffer.from(q.entropy, 'utf8'), Buffer.from([0]), Buffer.from(String(q.uid)), Buffer.from([0]), Buffer.from(q.machine_id, 'utf8')]);
check('QDP1 opens', hex(gcmOpen(qkey, blob.subarray(4, 16), aad, blob.subarray(16))) === q.plain);

if (failures.length) {
  console.log('FAILED: ' + failures.join('; '));
  process.exit(1);
}
console.log('ok');
