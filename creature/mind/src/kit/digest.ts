import { sha512 } from '@noble/hashes/sha2.js';
import { to_hex, utf8 } from './bytes.js';

// Lower-case hex SHA-512 of a text's UTF-8 bytes.
export function digest(text: string): string {
  return to_hex(sha512(utf8(text)));
}

export function digest_bytes(bytes: Uint8Array): string {
  return to_hex(sha512(bytes));
}

// The fingerprint of a public key: the first 64 characters of the digest of its hex text.
export function fingerprint(public_hex: string): string {
  return digest(public_hex).slice(0, 64);
}

// The SHA-512 of a few large texts hashed already (a block's text, named before the flush), so
// packing one for that flush does not hash it again; each is handed out once.
const KEPT_FROM = 8192;
const KEPT_MAX = 64;
const kept_digests = new Map<string, string>();
export function keep_digest(text: string, hex: string): void {
  if (text.length < KEPT_FROM) return;
  kept_digests.delete(text);
  if (kept_digests.size >= KEPT_MAX) kept_digests.delete(kept_digests.keys().next().value as string);
  kept_digests.set(text, hex);
}
export function kept_digest(text: string): string | undefined {
  const hex = kept_digests.get(text);
  if (hex !== undefined) kept_digests.delete(text);
  return hex;
}
