// Key-agreement vectors for the nest, computed with the @noble libraries from
// fixed seeds: node kat.mjs OUT.json. The C++ side must reproduce every field.
import { writeFileSync } from 'node:fs';
import { x25519 } from '@noble/curves/ed25519.js';
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { chacha20poly1305 } from '@noble/ciphers/chacha.js';
import { L, text, hex, cat, fill, nonce, derive, device_id, fingerprint } from './wire.mjs';

function vector(name, s_d, e_d, s_n, e_n, seed, m) {
  const S_d = x25519.getPublicKey(s_d), E_d = x25519.getPublicKey(e_d);
  const S_n = x25519.getPublicKey(s_n), E_n = x25519.getPublicKey(e_n);
  const { publicKey: ek } = ml_kem768.keygen(seed);
  const C = sha256(cat(L, text('/commit'), E_d));
  const { cipherText: ct, sharedSecret: ss } = ml_kem768.encapsulate(ek, m);
  const ikm = cat(x25519.getSharedSecret(e_n, E_d), x25519.getSharedSecret(s_n, E_d),
                  x25519.getSharedSecret(e_n, S_d), ss);
  const T = sha256(cat(L, S_d, C, ek, S_n, E_n, ct, E_d));
  const { K1, K2, code } = derive(ikm, T);
  const to_nest = text('{"v":1,"kind":"pong","body":{"seq":1}}');
  const to_member = text('{"v":1,"kind":"ping","body":{"seq":1}}');
  return {
    name,
    s_d: hex(s_d), e_d: hex(e_d), s_n: hex(s_n), e_n: hex(e_n), kem_seed: hex(seed), m: hex(m),
    device_static: hex(S_d), device_ephemeral: hex(E_d), nest_static: hex(S_n),
    nest_ephemeral: hex(E_n), commit: hex(C), kem_key_sha256: hex(sha256(ek)),
    kem_ciphertext: hex(ct), transcript: hex(T), k1: hex(K1), k2: hex(K2), code,
    device_id: device_id(S_d),
    fingerprint: fingerprint(S_n),
    // The first sealed envelope of each direction (counter 0), and the second
    // member-to-nest one (counter 1).
    to_nest_plain: Buffer.from(to_nest).toString(), to_member_plain: Buffer.from(to_member).toString(),
    to_nest_sealed: hex(chacha20poly1305(K1, nonce(0)).encrypt(to_nest)),
    to_member_sealed: hex(chacha20poly1305(K2, nonce(0)).encrypt(to_member)),
    to_nest_sealed_1: hex(chacha20poly1305(K1, nonce(1)).encrypt(to_nest)),
  };
}

const seeded = (b) => Uint8Array.from({ length: 32 }, (_, i) => (b * 37 + i * 11) & 0xff);
const vectors = [
  vector('ones', fill(32, 1), fill(32, 2), fill(32, 3), fill(32, 4), fill(64, 5), fill(32, 6)),
  vector('mixed', seeded(7), seeded(8), seeded(9), seeded(10),
         cat(seeded(11), seeded(12)), seeded(13)),
];
const out = JSON.stringify({ vectors }, null, 1) + '\n';
if (process.argv[2]) writeFileSync(process.argv[2], out); else process.stdout.write(out);
