import { deflateSync, Inflate } from 'fflate';
import { base64_into, base64_length, from_base64, from_utf8, kept_as_base64, to_base64, to_hex, utf8 } from './bytes.js';
import { canonical_json } from './canonical.js';
import { digest, digest_bytes, kept_digest } from './digest.js';
import { PAYLOAD_CODEC } from './labels.js';
import { refuse } from './errors.js';
import type { CryptoLike } from './random.js';

export const PAYLOAD_LIMIT = 67108864;
const PREFIX = PAYLOAD_CODEC + ':';

// The compressed payload text of a value: DEFLATE only when it is shorter.
export function pack(value: string): string {
  if (typeof value !== 'string') refuse('COMPRESSION_FORMAT');
  const raw = utf8(value);
  if (raw.length > PAYLOAD_LIMIT) refuse('COMPRESSION_LIMIT');
  const deflated = to_base64(deflateSync(raw, { level: 6 }));
  const hash = digest_bytes(raw);
  const record = deflated.length < value.length
    ? { codec: 'deflate', size: raw.length, hash, data: deflated }
    : { codec: 'plain', size: raw.length, hash, data: value };
  const out = PREFIX + canonical_json(record);
  if (out.length > PAYLOAD_LIMIT) refuse('COMPRESSION_LIMIT');
  return out;
}

function inflate_bounded(data: Uint8Array, size: number): Uint8Array {
  const out = new Uint8Array(size);
  let filled = 0;
  let over = false;
  const inflater = new Inflate((chunk) => {
    if (over || filled + chunk.length > size) { over = true; return; }
    out.set(chunk, filled);
    filled += chunk.length;
  });
  try {
    inflater.push(data, true);
  } catch {
    refuse('COMPRESSION_FORMAT');
  }
  if (over || filled !== size) refuse('COMPRESSION_INTEGRITY');
  return out;
}

export function is_packed(text: string): boolean {
  return typeof text === 'string' && text.startsWith(PREFIX);
}

interface PayloadRecord { codec: string; size: number; hash: string; data: string }

function payload_record(text: string): PayloadRecord {
  if (typeof text !== 'string') refuse('COMPRESSION_FORMAT');
  if (text.length > PAYLOAD_LIMIT) refuse('COMPRESSION_LIMIT');
  if (!text.startsWith(PREFIX)) refuse('COMPRESSION_FORMAT');
  let record: unknown;
  try {
    record = JSON.parse(text.slice(PREFIX.length));
  } catch {
    refuse('COMPRESSION_FORMAT');
  }
  const r = record as { codec?: unknown; size?: unknown; hash?: unknown; data?: unknown };
  if (!r || typeof r !== 'object' || Array.isArray(r) || typeof r.data !== 'string' || typeof r.hash !== 'string'
    || typeof r.size !== 'number' || !Number.isSafeInteger(r.size) || r.size < 0) refuse('COMPRESSION_FORMAT');
  if ((r.size as number) > PAYLOAD_LIMIT) refuse('COMPRESSION_LIMIT');
  if (r.codec !== 'plain' && r.codec !== 'deflate') refuse('COMPRESSION_FORMAT');
  return r as PayloadRecord;
}

export function unpack(text: string): string {
  const r = payload_record(text);
  let value: string;
  if (r.codec === 'plain') {
    value = r.data;
  } else {
    const data = from_base64(r.data);
    if (!data) refuse('COMPRESSION_FORMAT');
    try {
      value = from_utf8(inflate_bounded(data!, r.size));
    } catch (e) {
      if ((e as { __message?: string }).__message) throw e;
      refuse('COMPRESSION_INTEGRITY');
    }
  }
  if (utf8(value!).length !== r.size || digest(value!) !== r.hash) refuse('COMPRESSION_INTEGRITY');
  return value!;
}

// The engine's own DEFLATE (zlib at its default level 6, the same format) and SHA-512 are much
// faster than the script ones on a frame's large records; the script ones stay as the fallback.
export interface PackOptions { native?: boolean }

type StreamCtor = new (format: string) => { readable: ReadableStream<Uint8Array>; writable: WritableStream<Uint8Array> };
const stream_ctor = (name: 'CompressionStream' | 'DecompressionStream'): StreamCtor | null => {
  const c = (globalThis as Record<string, unknown>)[name];
  return typeof c === 'function' ? (c as StreamCtor) : null;
};
let native_checked: boolean | null = null;

export function native_deflate(): boolean {
  if (native_checked !== null) return native_checked;
  const c = stream_ctor('CompressionStream');
  const d = stream_ctor('DecompressionStream');
  try {
    native_checked = !!c && !!d && !!new c('deflate-raw') && !!new d('deflate-raw');
  } catch {
    native_checked = false;
  }
  return native_checked;
}

// Streams run one at a time: with several open at once Chromium takes about five times as long
// over a frame's blocks as it does for the same blocks one after another.
let stream_turn: Promise<unknown> = Promise.resolve();
function through(ctor: StreamCtor, data: Uint8Array, limit: number): Promise<Uint8Array | null> {
  const run = stream_turn.then(() => through_now(ctor, data, limit));
  stream_turn = run.catch(() => undefined);
  return run;
}

// Runs bytes through a stream; null as soon as the output would pass `limit`.
async function through_now(ctor: StreamCtor, data: Uint8Array, limit: number): Promise<Uint8Array | null> {
  const stream = new ctor('deflate-raw');
  const writer = stream.writable.getWriter();
  const wrote = writer.write(data).then(() => writer.close()).catch(() => undefined);
  const reader = stream.readable.getReader();
  const chunks: Uint8Array[] = [];
  let total = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    total += value.length;
    if (total > limit) {
      await reader.cancel().catch(() => undefined);
      await wrote;
      return null;
    }
    chunks.push(value);
  }
  await wrote;
  const out = new Uint8Array(total);
  let o = 0;
  for (const c of chunks) { out.set(c, o); o += c.length; }
  return out;
}

async function sha512_hex(crypto: CryptoLike | null, bytes: Uint8Array): Promise<string> {
  if (crypto && crypto.subtle && typeof crypto.subtle.digest === 'function') {
    return to_hex(new Uint8Array(await crypto.subtle.digest('SHA-512', bytes as BufferSource)));
  }
  return digest_bytes(bytes);
}

// Below this many bytes a stream's and a digest's setup cost more than the script work.
const NATIVE_FROM = 8192;
const use_native = (bytes: number, options?: PackOptions): boolean =>
  (options?.native ?? true) && (options?.native === true || bytes >= NATIVE_FROM) && native_deflate();

// The deflated bytes (null when the stream would pass the limit) and digest of a value's UTF-8.
async function pack_parts(value: string, crypto: CryptoLike | null, options?: PackOptions) {
  if (typeof value !== 'string') refuse('COMPRESSION_FORMAT');
  const raw = utf8(value);
  if (raw.length > PAYLOAD_LIMIT) refuse('COMPRESSION_LIMIT');
  const native = use_native(raw.length, options);
  // The digest comes before the stream: where the platform answers it on another thread, the
  // answer could otherwise be read only once the chain of streams is done, and the seal waits on it.
  const hash = kept_digest(value) ?? await sha512_hex(native ? crypto : null, raw);
  const packed = native ? await through(stream_ctor('CompressionStream')!, raw, PAYLOAD_LIMIT) : deflateSync(raw, { level: 6 });
  return { raw, packed, hash };
}

// The same payload text as `pack`; either form reads back with either reader.
export async function pack_async(value: string, crypto: CryptoLike | null, options?: PackOptions): Promise<string> {
  const { raw, packed, hash } = await pack_parts(value, crypto, options);
  const deflated = packed ? to_base64(packed) : null;
  const record = deflated !== null && deflated.length < value.length
    ? { codec: 'deflate', size: raw.length, hash, data: deflated }
    : { codec: 'plain', size: raw.length, hash, data: value };
  const out = PREFIX + canonical_json(record);
  if (out.length > PAYLOAD_LIMIT) refuse('COMPRESSION_LIMIT');
  return out;
}

// Printable ASCII but the quote and the backslash: JSON writes such a text as it is.
const JSON_VERBATIM = /^[\x20\x21\x23-\x5b\x5d-\x7e]*$/;

// The UTF-8 of `pack_async`'s text. A value JSON writes verbatim (a block's base64) is joined
// to the record's other members as bytes, its deflated form's base64 written straight into the
// record, without passing through a text, JSON and the encoder again.
export async function pack_bytes_async(value: string, crypto: CryptoLike | null, options?: PackOptions): Promise<Uint8Array> {
  if (typeof value !== 'string' || !(kept_as_base64(value) || JSON_VERBATIM.test(value))) return utf8(await pack_async(value, crypto, options));
  const { raw, packed, hash } = await pack_parts(value, crypto, options);
  const deflate = packed !== null && base64_length(packed.length) < value.length;
  const head = utf8(PREFIX + '{"codec":"' + (deflate ? 'deflate' : 'plain') + '","data":"');
  const tail = utf8('","hash":"' + hash + '","size":' + raw.length + '}');
  const data_length = deflate ? base64_length(packed!.length) : raw.length;
  if (head.length + data_length + tail.length > PAYLOAD_LIMIT) refuse('COMPRESSION_LIMIT');
  const out = new Uint8Array(head.length + data_length + tail.length);
  out.set(head, 0);
  if (deflate) base64_into(packed!, out, head.length); else out.set(raw, head.length);
  out.set(tail, head.length + data_length);
  return out;
}

export async function unpack_async(text: string, crypto: CryptoLike | null, options?: PackOptions): Promise<string> {
  const r = payload_record(text);
  let raw: Uint8Array;
  if (r.codec === 'plain') {
    raw = utf8(r.data);
  } else {
    const data = from_base64(r.data);
    if (!data) refuse('COMPRESSION_FORMAT');
    if (use_native(r.size, options)) {
      let out: Uint8Array | null = null;
      try {
        out = await through(stream_ctor('DecompressionStream')!, data!, r.size);
      } catch {
        refuse('COMPRESSION_FORMAT');
      }
      if (out === null || out.length !== r.size) refuse('COMPRESSION_INTEGRITY');
      raw = out!;
    } else {
      raw = inflate_bounded(data!, r.size);
    }
  }
  let value: string;
  try {
    value = from_utf8(raw);
  } catch {
    refuse('COMPRESSION_INTEGRITY');
  }
  if (raw.length !== r.size || (await sha512_hex(use_native(r.size, options) ? crypto : null, raw)) !== r.hash) refuse('COMPRESSION_INTEGRITY');
  return value!;
}
