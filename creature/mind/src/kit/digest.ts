import { sha512 } from '@noble/hashes/sha2.js';
import { to_hex, utf8 } from './bytes.js';
import { kept_once } from './kept.js';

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

// A block's SHA-512, worked out when it is named before the flush, is taken by the pack.
const kept_digests = kept_once<string>();
export function keep_digest(text: string, hex: string): void {
  kept_digests.keep(text, hex);
}
export function kept_digest(text: string): string | undefined {
  return kept_digests.take(text);
}
