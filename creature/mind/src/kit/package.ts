import { ml_kem1024 } from '@noble/post-quantum/ml-kem.js';
import { from_base64, from_hex, from_utf8, is_hex, to_base64, utf8 } from './bytes.js';
import { canonical_json } from './canonical.js';
import { KEM_PUBLIC_BYTES, LABELS, PACKAGE_V } from './labels.js';
import { random_bytes, type CryptoLike } from './random.js';
import { aes_key, gcm_open, gcm_seal, hkdf_sha512 } from './seal.js';

const ZERO_SALT = new Uint8Array(64);

async function package_key(crypto: CryptoLike, shared: Uint8Array): Promise<CryptoKey> {
  return aes_key(crypto, await hkdf_sha512(crypto, shared, ZERO_SALT, utf8(LABELS.package_info), 32));
}

// A sealed package of a text to an ML-KEM-1024 public key (hex).
export async function seal_to(crypto: CryptoLike, kem_public_hex: string, text: string): Promise<string> {
  if (!is_hex(kem_public_hex, KEM_PUBLIC_BYTES * 2)) throw new Error('invalid key-agreement key');
  const { cipherText, sharedSecret } = ml_kem1024.encapsulate(from_hex(kem_public_hex), random_bytes(crypto, 32));
  const data = await gcm_seal(crypto, await package_key(crypto, sharedSecret), utf8(text), null);
  return canonical_json({ v: PACKAGE_V, kem: to_base64(cipherText), data });
}

// The package's text, or an error: "unsupported sealed package" for another form.
export async function open_package(crypto: CryptoLike, kem_secret: Uint8Array, sealed: string): Promise<string> {
  let parsed: { v?: unknown; kem?: unknown; data?: unknown };
  try {
    parsed = JSON.parse(sealed);
  } catch {
    throw new Error('unsupported sealed package');
  }
  if (!parsed || typeof parsed !== 'object' || parsed.v !== PACKAGE_V || typeof parsed.kem !== 'string' || typeof parsed.data !== 'string') {
    throw new Error('unsupported sealed package');
  }
  const ct = from_base64(parsed.kem);
  if (!ct || ct.length !== 1568) throw new Error('sealed package does not open');
  const shared = ml_kem1024.decapsulate(ct, kem_secret);
  const plain = await gcm_open(crypto, await package_key(crypto, shared), parsed.data, null);
  if (!plain) throw new Error('sealed package does not open');
  return from_utf8(plain);
}
