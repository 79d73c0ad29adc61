// Every random draw goes through a caller-given Web Crypto object, so tests can seed it.
export interface CryptoLike {
  getRandomValues<T extends ArrayBufferView | null>(array: T): T;
  subtle: SubtleCrypto;
}

export function random_bytes(crypto: CryptoLike, n: number): Uint8Array {
  const out = new Uint8Array(n);
  // getRandomValues takes at most 65,536 bytes per call.
  for (let o = 0; o < n; o += 65536) crypto.getRandomValues(out.subarray(o, Math.min(n, o + 65536)));
  return out;
}

export function random_uuid(crypto: CryptoLike): string {
  const b = random_bytes(crypto, 16);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

export function page_crypto(): CryptoLike {
  const c = (globalThis as { crypto?: CryptoLike }).crypto;
  if (!c || typeof c.getRandomValues !== 'function' || !c.subtle) throw new Error('CSPRNG_REQUIRED');
  return c;
}
