import { deflateSync, Inflate } from 'fflate';
import { from_base64, from_utf8, to_base64, utf8 } from './bytes.js';
import { canonical_json } from './canonical.js';
import { digest, digest_bytes } from './digest.js';
import { PAYLOAD_CODEC } from './labels.js';
import { refuse } from './errors.js';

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

export function unpack(text: string): string {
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
  let value: string;
  if (r.codec === 'plain') {
    value = r.data as string;
  } else if (r.codec === 'deflate') {
    const data = from_base64(r.data as string);
    if (!data) refuse('COMPRESSION_FORMAT');
    try {
      value = from_utf8(inflate_bounded(data, r.size as number));
    } catch (e) {
      if ((e as { __message?: string }).__message) throw e;
      refuse('COMPRESSION_INTEGRITY');
    }
  } else {
    refuse('COMPRESSION_FORMAT');
  }
  if (utf8(value).length !== r.size || digest(value) !== r.hash) refuse('COMPRESSION_INTEGRITY');
  return value;
}
