import { base64_into, base64_length, concat, from_base64, to_base64, utf8, from_utf8 } from './bytes.js';
import { LABELS } from './labels.js';
import { random_bytes, type CryptoLike } from './random.js';

const MAX_CACHED = 256;
const key_cache = new Map<string, Promise<CryptoKey>>();

export async function hkdf_sha512(crypto: CryptoLike, ikm: Uint8Array, salt: Uint8Array, info: Uint8Array, length: number): Promise<Uint8Array> {
  const base = await crypto.subtle.importKey('raw', ikm as BufferSource, 'HKDF', false, ['deriveBits']);
  const bits = await crypto.subtle.deriveBits({ name: 'HKDF', hash: 'SHA-512', salt: salt as BufferSource, info: info as BufferSource }, base, length * 8);
  return new Uint8Array(bits);
}

export async function aes_key(crypto: CryptoLike, raw: Uint8Array): Promise<CryptoKey> {
  return crypto.subtle.importKey('raw', raw as BufferSource, 'AES-GCM', false, ['encrypt', 'decrypt']);
}

// The AES key of a sealing secret text, cached for the most recent 256 secrets.
export function sealing_key(crypto: CryptoLike, secret: string): Promise<CryptoKey> {
  const cached = key_cache.get(secret);
  if (cached) {
    key_cache.delete(secret);
    key_cache.set(secret, cached);
    return cached;
  }
  const made = hkdf_sha512(crypto, utf8(secret), utf8(LABELS.seal_salt), utf8(LABELS.seal_info), 32).then((raw) => aes_key(crypto, raw));
  made.catch(() => key_cache.delete(secret));
  key_cache.set(secret, made);
  if (key_cache.size > MAX_CACHED) key_cache.delete(key_cache.keys().next().value as string);
  return made;
}

async function gcm_encrypt(crypto: CryptoLike, key: CryptoKey, plain: Uint8Array, aad: string | Uint8Array | null): Promise<[Uint8Array, Uint8Array]> {
  const nonce = random_bytes(crypto, 12);
  const params: AesGcmParams = { name: 'AES-GCM', iv: nonce as BufferSource, tagLength: 128 };
  if (aad !== null) params.additionalData = (typeof aad === 'string' ? utf8(aad) : aad) as BufferSource;
  return [nonce, new Uint8Array(await crypto.subtle.encrypt(params, key, plain as BufferSource))];
}

export async function gcm_seal(crypto: CryptoLike, key: CryptoKey, plain: Uint8Array, aad: string | Uint8Array | null): Promise<string> {
  const [nonce, ct] = await gcm_encrypt(crypto, key, plain, aad);
  return to_base64(concat(nonce, ct));
}

// The text `gcm_seal` writes, as its ASCII bytes, for a writer that also hashes them. The 12-byte
// nonce is four whole base64 groups, so nonce and ciphertext are written apart, never joined.
export async function gcm_seal_ascii(crypto: CryptoLike, key: CryptoKey, plain: Uint8Array, aad: string | Uint8Array | null): Promise<Uint8Array> {
  const [nonce, ct] = await gcm_encrypt(crypto, key, plain, aad);
  const out = new Uint8Array(base64_length(nonce.length + ct.length));
  base64_into(ct, out, base64_into(nonce, out, 0));
  return out;
}

// Null when the text is not a sealed text or does not open under this key and data.
export async function gcm_open(crypto: CryptoLike, key: CryptoKey, sealed: string, aad: string | Uint8Array | null): Promise<Uint8Array | null> {
  const raw = typeof sealed === 'string' ? from_base64(sealed) : null;
  if (!raw || raw.length < 28) return null;
  const params: AesGcmParams = { name: 'AES-GCM', iv: raw.subarray(0, 12) as BufferSource, tagLength: 128 };
  if (aad !== null) params.additionalData = (typeof aad === 'string' ? utf8(aad) : aad) as BufferSource;
  try {
    return new Uint8Array(await crypto.subtle.decrypt(params, key, raw.subarray(12) as BufferSource));
  } catch {
    return null;
  }
}

export async function seal_text(crypto: CryptoLike, secret: string, text: string, aad: string | null = null): Promise<string> {
  return gcm_seal(crypto, await sealing_key(crypto, secret), utf8(text), aad);
}

export async function seal_bytes_ascii(crypto: CryptoLike, secret: string, plain: Uint8Array, aad: string | null = null): Promise<Uint8Array> {
  return gcm_seal_ascii(crypto, await sealing_key(crypto, secret), plain, aad);
}

export async function open_text(crypto: CryptoLike, secret: string, sealed: string, aad: string | null = null): Promise<string | null> {
  const plain = await gcm_open(crypto, await sealing_key(crypto, secret), sealed, aad);
  if (!plain) return null;
  try {
    return from_utf8(plain);
  } catch {
    return null;
  }
}
