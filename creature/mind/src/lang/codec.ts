// The bodies' binary helpers: little-endian number texts and the core's chance.
import { from_base64, to_base64 } from '../kit/bytes.js';
import { refuse } from '../kit/errors.js';
import { random_bytes, random_uuid, type CryptoLike } from '../kit/random.js';

const LITTLE = new Uint8Array(new Float64Array([1]).buffer)[7] === 0x3f;

function numbers_of(v: unknown, what: string): ArrayLike<number> {
  if (v instanceof Float64Array) return v;
  if (!Array.isArray(v)) refuse('QUORVEL_CODEC: ' + what);
  return v as number[];
}

// A Float64Array's own bytes in little-endian order (the array is left as it is).
export function f64_bytes(v: Float64Array): Uint8Array {
  if (LITTLE) return new Uint8Array(v.buffer, v.byteOffset, v.byteLength);
  const out = new Uint8Array(v.length * 8);
  const view = new DataView(out.buffer);
  for (let i = 0; i < v.length; i++) view.setFloat64(i * 8, v[i], true);
  return out;
}

export function f64_from_bytes(raw: Uint8Array): Float64Array {
  const n = raw.length / 8;
  if (LITTLE) return new Float64Array(raw.buffer.slice(raw.byteOffset, raw.byteOffset + raw.length));
  const out = new Float64Array(n);
  const view = new DataView(raw.buffer, raw.byteOffset, raw.byteLength);
  for (let i = 0; i < n; i++) out[i] = view.getFloat64(i * 8, true);
  return out;
}

export function f64_text(numbers: unknown): string {
  const v = numbers_of(numbers, 'f64_text takes a list of numbers');
  const out = new Float64Array(v.length);
  for (let i = 0; i < v.length; i++) {
    const x = v[i];
    if (typeof x !== 'number') refuse('QUORVEL_CODEC: f64_text takes a list of numbers');
    out[i] = x;
  }
  return to_base64(f64_bytes(out));
}

function decoded(text: unknown, size: number, what: string): Uint8Array {
  if (typeof text !== 'string') refuse('QUORVEL_CODEC: ' + what + ' takes a text');
  const raw = from_base64(text as string);
  if (!raw) refuse('QUORVEL_CODEC: not base64');
  if (raw!.length % size) refuse('QUORVEL_CODEC: not a whole number of elements');
  return raw!;
}

export function f64_numbers(text: unknown): number[] {
  return Array.from(f64_from_bytes(decoded(text, 8, 'f64_numbers')));
}

// On a little-endian host the integers go through an Int32Array: WebKitGTK's DataView calls cost
// about ten times its typed-array stores, and a form writes eleven lists of a pair each.
export function i32_text(integers: unknown): string {
  const v = numbers_of(integers, 'i32_text takes a list of integers');
  const ints = new Int32Array(v.length);
  for (let i = 0; i < v.length; i++) {
    const x = v[i];
    if (typeof x !== 'number' || !Number.isInteger(x) || x < -2147483648 || x > 2147483647) refuse('QUORVEL_CODEC: i32_text takes 32-bit integers');
    ints[i] = x;
  }
  if (LITTLE) return to_base64(new Uint8Array(ints.buffer));
  const out = new Uint8Array(v.length * 4);
  const view = new DataView(out.buffer);
  for (let i = 0; i < ints.length; i++) view.setInt32(i * 4, ints[i], true);
  return to_base64(out);
}

export function i32_numbers(text: unknown): number[] {
  const raw = decoded(text, 4, 'i32_numbers');
  const out = new Array<number>(raw.length / 4);
  if (LITTLE && raw.byteOffset % 4 === 0) {
    const ints = new Int32Array(raw.buffer, raw.byteOffset, out.length);
    for (let i = 0; i < out.length; i++) out[i] = ints[i];
    return out;
  }
  const view = new DataView(raw.buffer, raw.byteOffset, raw.byteLength);
  for (let i = 0; i < out.length; i++) out[i] = view.getInt32(i * 4, true);
  return out;
}

export const CODEC = Object.freeze({ f64_text, f64_numbers, i32_text, i32_numbers });

// Every draw goes through the core's crypto, so a seeded crypto makes bodies reproducible.
export function chance_of(crypto: CryptoLike) {
  return Object.freeze({
    bytes(count: unknown): number[] {
      if (typeof count !== 'number' || !Number.isInteger(count) || count < 1 || count > 65536) refuse('QUORVEL_CHANCE: count');
      return Array.from(random_bytes(crypto, count as number));
    },
    get uuid(): string { return random_uuid(crypto); },
  });
}
