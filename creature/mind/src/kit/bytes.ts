// Byte and text encodings shared by the kit and the engine.
import { kept_once } from './kept.js';

const HEX = '0123456789abcdef';
const encoder = new TextEncoder();
const strict_decoder = new TextDecoder('utf-8', { fatal: true });
// Stored records are almost always ASCII, which the host's regular expression engine tells apart
// far faster than a loop over the characters.
const ASCII_ONLY = /^[\x00-\x7f]*$/;

// A block's text is encoded once to name it, and the flush that packs it takes those bytes.
// Whoever keeps bytes never changes them.
const kept_utf8 = kept_once<Uint8Array>();
export function keep_utf8(text: string, bytes: Uint8Array): void {
  kept_utf8.keep(text, bytes);
}

// Texts known to be base64 because they were written as such: the pack need not scan them again.
const kept_base64 = kept_once<true>();
export function keep_base64(text: string): void {
  kept_base64.keep(text, true);
}
export function kept_as_base64(text: string): boolean {
  return kept_base64.take(text) === true;
}

// Written into a buffer sized from the text: in Chromium `encode` of a mind's large block texts
// costs about twice `encodeInto`. A character takes at most three bytes (a lone surrogate
// becomes U+FFFD, as `encode` writes it).
export function utf8(text: string): Uint8Array {
  if (text.length < 64) return encoder.encode(text);
  const kept = kept_utf8.take(text);
  if (kept) return kept;
  if (ASCII_ONLY.test(text)) {
    const out = new Uint8Array(text.length);
    encoder.encodeInto(text, out);
    return out;
  }
  const room = new Uint8Array(text.length * 3);
  const { written } = encoder.encodeInto(text, room);
  return room.slice(0, written);
}

export function from_utf8(bytes: Uint8Array): string {
  return strict_decoder.decode(bytes);
}

export function utf8_length(text: string): number {
  if (ASCII_ONLY.test(text)) return text.length;
  let n = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c < 0x80) n += 1;
    else if (c < 0x800) n += 2;
    else if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length) {
      const d = text.charCodeAt(i + 1);
      if (d >= 0xdc00 && d <= 0xdfff) { n += 4; i++; } else n += 3;
    } else n += 3;
  }
  return n;
}

export function to_hex(bytes: Uint8Array): string {
  let out = '';
  for (let i = 0; i < bytes.length; i++) out += HEX[bytes[i] >> 4] + HEX[bytes[i] & 15];
  return out;
}

export function is_hex(text: unknown, length?: number): text is string {
  if (typeof text !== 'string' || text.length % 2 !== 0) return false;
  if (length !== undefined && text.length !== length) return false;
  return /^[0-9a-f]*$/.test(text);
}

export function from_hex(text: string): Uint8Array {
  if (!is_hex(text)) throw new Error('invalid hex');
  const out = new Uint8Array(text.length / 2);
  for (let i = 0; i < out.length; i++) out[i] = parseInt(text.substr(i * 2, 2), 16);
  return out;
}

const B64 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
const B64_INDEX = (() => {
  const t = new Int16Array(128).fill(-1);
  for (let i = 0; i < 64; i++) t[B64.charCodeAt(i)] = i;
  return t;
})();

const B64_CODES = Uint8Array.from(B64, (c) => c.charCodeAt(0));
const ascii = new TextDecoder();
type Base64Host = { toBase64?: (this: Uint8Array) => string };
const native_to_base64 = (Uint8Array.prototype as unknown as Base64Host).toBase64;

// Standard base64 with padding. The characters are written as bytes and decoded once: joining
// strings or spreading bytes into arguments costs many times more on a mind's megabytes.
export function to_base64(bytes: Uint8Array): string {
  if (typeof native_to_base64 === 'function' && bytes.length > 96) return native_to_base64.call(bytes);
  const out = new Uint8Array(base64_length(bytes.length));
  base64_into(bytes, out, 0);
  return ascii.decode(out);
}

export function base64_length(n: number): number {
  return Math.ceil(n / 3) * 4;
}

// Writes the base64 characters of `bytes` into `out` from `at` as ASCII bytes; returns where they end.
export function base64_into(bytes: Uint8Array, out: Uint8Array, at: number): number {
  const len = bytes.length;
  let o = at;
  let i = 0;
  for (; i + 2 < len; i += 3) {
    const n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out[o] = B64_CODES[n >> 18];
    out[o + 1] = B64_CODES[(n >> 12) & 63];
    out[o + 2] = B64_CODES[(n >> 6) & 63];
    out[o + 3] = B64_CODES[n & 63];
    o += 4;
  }
  const rest = len - i;
  if (rest > 0) {
    const n = (bytes[i] << 16) | (rest === 2 ? bytes[i + 1] << 8 : 0);
    out[o] = B64_CODES[n >> 18];
    out[o + 1] = B64_CODES[(n >> 12) & 63];
    out[o + 2] = rest === 2 ? B64_CODES[(n >> 6) & 63] : 61;
    out[o + 3] = 61;
    o += 4;
  }
  return o;
}

// The text of bytes known to be ASCII (base64 written by `base64_into`).
export function ascii_text(bytes: Uint8Array): string {
  return ascii.decode(bytes);
}

// Strict standard base64 with padding; null when the text is not canonical.
export function from_base64(text: string): Uint8Array | null {
  if (typeof text !== 'string' || text.length % 4 !== 0) return null;
  let pad = 0;
  if (text.endsWith('==')) pad = 2;
  else if (text.endsWith('=')) pad = 1;
  const out = new Uint8Array((text.length / 4) * 3 - pad);
  const whole = pad ? text.length - 4 : text.length;
  let o = 0;
  for (let i = 0; i < whole; i += 4) {
    const c0 = text.charCodeAt(i);
    const c1 = text.charCodeAt(i + 1);
    const c2 = text.charCodeAt(i + 2);
    const c3 = text.charCodeAt(i + 3);
    if ((c0 | c1 | c2 | c3) >= 128) return null;
    const a = B64_INDEX[c0];
    const b = B64_INDEX[c1];
    const c = B64_INDEX[c2];
    const d = B64_INDEX[c3];
    if ((a | b | c | d) < 0) return null;
    const n = (a << 18) | (b << 12) | (c << 6) | d;
    out[o] = n >> 16;
    out[o + 1] = (n >> 8) & 255;
    out[o + 2] = n & 255;
    o += 3;
  }
  if (pad) {
    const i = whole;
    const v = [0, 0, 0, 0];
    for (let j = 0; j < 4; j++) {
      const ch = text.charCodeAt(i + j);
      if (j >= 4 - pad) { if (ch !== 61) return null; continue; }
      const x = ch < 128 ? B64_INDEX[ch] : -1;
      if (x < 0) return null;
      v[j] = x;
    }
    const n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    if (pad === 2 && (n & 0xffff) !== 0) return null;
    if (pad === 1 && (n & 0xff) !== 0) return null;
    out[o++] = n >> 16;
    if (pad === 1) out[o++] = (n >> 8) & 255;
  }
  return out;
}

export function to_base64url(bytes: Uint8Array): string {
  return to_base64(bytes).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

export function concat(...parts: Uint8Array[]): Uint8Array {
  let n = 0;
  for (const p of parts) n += p.length;
  const out = new Uint8Array(n);
  let o = 0;
  for (const p of parts) { out.set(p, o); o += p.length; }
  return out;
}
