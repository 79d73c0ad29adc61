import { hkdf } from '@noble/hashes/hkdf.js';
import { sha512 } from '@noble/hashes/sha2.js';
import { ml_dsa87 } from '@noble/post-quantum/ml-dsa.js';
import { ml_kem1024 } from '@noble/post-quantum/ml-kem.js';
import { from_hex, is_hex, to_hex, utf8 } from './bytes.js';
import { canonical_json } from './canonical.js';
import { fingerprint } from './digest.js';
import { LABELS, DSA_PUBLIC_BYTES, DSA_SIGNATURE_BYTES } from './labels.js';
import { random_bytes, type CryptoLike } from './random.js';

export interface DeviceKeys {
  seed: string;
  kem_public: Uint8Array;
  kem_secret: Uint8Array;
  dsa_public: Uint8Array;
  dsa_secret: Uint8Array;
}

export function seed_bytes(seed: unknown): Uint8Array {
  if (typeof seed !== 'string' || !is_hex(seed)) throw new Error('invalid hex');
  if (seed.length !== 64) throw new Error('a semente tem 32 bytes');
  return from_hex(seed);
}

const derived = new Map<string, DeviceKeys>();

// Keys of a seed: ML-KEM-1024 from 64 derived bytes (d||z), ML-DSA-87 from 32.
export function derive_keys(seed: string): DeviceKeys {
  const hit = derived.get(seed);
  if (hit) return hit;
  const ikm = seed_bytes(seed);
  const salt = utf8(LABELS.seed_salt);
  const kem = ml_kem1024.keygen(hkdf(sha512, ikm, salt, utf8(LABELS.seed_kem_info), 64));
  const dsa = ml_dsa87.keygen(hkdf(sha512, ikm, salt, utf8(LABELS.seed_dsa_info), 32));
  const keys = { seed, kem_public: kem.publicKey, kem_secret: kem.secretKey, dsa_public: dsa.publicKey, dsa_secret: dsa.secretKey };
  if (derived.size >= 16) derived.delete(derived.keys().next().value as string);
  derived.set(seed, keys);
  return keys;
}

export function fresh_seed(crypto: CryptoLike): string {
  return to_hex(random_bytes(crypto, 32));
}

export function device_keys(seed: string | null | undefined, crypto: CryptoLike) {
  const k = derive_keys(seed == null ? fresh_seed(crypto) : seed);
  return { dsa_public_key: to_hex(k.dsa_public), kem_public_key: to_hex(k.kem_public) };
}

export function device_public(seed: string): string {
  return to_hex(derive_keys(seed).dsa_public);
}

export function device_fingerprint(public_hex: string): string {
  return fingerprint(public_hex);
}

// entropy null signs deterministically (build tooling); otherwise 32 bytes from the caller's source.
export function sign_with(secret: Uint8Array, value: unknown, crypto: CryptoLike | null): string {
  const msg = utf8(canonical_json(value));
  const extraEntropy = crypto ? random_bytes(crypto, 32) : false;
  return to_hex(ml_dsa87.sign(msg, secret, { extraEntropy }));
}

export function device_sign(seed: string, value: unknown, crypto: CryptoLike): string {
  return sign_with(derive_keys(seed).dsa_secret, value, crypto);
}

export function device_verify(value: unknown, signature: unknown, public_hex: unknown): boolean {
  try {
    if (!is_hex(signature, DSA_SIGNATURE_BYTES * 2) || !is_hex(public_hex, DSA_PUBLIC_BYTES * 2)) return false;
    return ml_dsa87.verify(from_hex(signature), utf8(canonical_json(value)), from_hex(public_hex));
  } catch {
    return false;
  }
}
