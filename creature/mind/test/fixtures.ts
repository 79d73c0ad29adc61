import { webcrypto } from 'node:crypto';
import { createHash } from 'node:crypto';
import { build_lineage, type IdentitySettings } from '../src/build/identity.js';
import { make_create_engine } from '../src/engine/engine.js';
import type { CryptoLike } from '../src/kit/random.js';
import type { Adapter } from '../src/storage/scope.js';

export const node_crypto = webcrypto as unknown as CryptoLike;

// Deterministic random values: SHA-512 of a label and a counter.
export function seeded_crypto(label: string): CryptoLike & { draws: number } {
  let counter = 0;
  let pool = Buffer.alloc(0);
  const stub = {
    draws: 0,
    subtle: webcrypto.subtle as SubtleCrypto,
    getRandomValues<T extends ArrayBufferView | null>(array: T): T {
      const view = new Uint8Array((array as ArrayBufferView).buffer, (array as ArrayBufferView).byteOffset, (array as ArrayBufferView).byteLength);
      while (pool.length < view.length) pool = Buffer.concat([pool, createHash('sha512').update(`${label}|${counter++}`).digest()]);
      view.set(pool.subarray(0, view.length));
      pool = pool.subarray(view.length);
      stub.draws++;
      return array;
    },
  };
  return stub;
}

// Hands out fixed bytes first (an IV under test), then real randomness.
export function fixed_crypto(...chunks: Uint8Array[]): CryptoLike {
  return {
    subtle: webcrypto.subtle as SubtleCrypto,
    getRandomValues<T extends ArrayBufferView | null>(array: T): T {
      const view = new Uint8Array((array as ArrayBufferView).buffer, (array as ArrayBufferView).byteOffset, (array as ArrayBufferView).byteLength);
      const next = chunks.shift();
      if (next && next.length === view.length) view.set(next);
      else webcrypto.getRandomValues(view);
      return array;
    },
  };
}

export class MemoryAdapter implements Adapter {
  map = new Map<string, string>();
  puts = 0;
  fail_put: ((key: string) => boolean) | null = null;
  pick(key: string) { return this.map.get(key) ?? null; }
  has(key: string) { return this.map.has(key); }
  keys() { return Array.from(this.map.keys()); }
  *entries() { yield* this.map.entries(); }
  list() { return Array.from(this.map.entries()); }
  put(key: string, value: string) {
    if (this.fail_put && this.fail_put(key)) throw new Error('BRINDLOW_DATABASE_MEMORY_LIMIT');
    this.puts++;
    this.map.set(key, value);
  }
  remove(key: string) { return this.map.delete(key); }
}

const h = (s: string) => createHash('sha256').update(s).digest('hex');
export const SETTINGS: IdentitySettings = {
  anchor_seed: h('test anchor'),
  first_seed: h('test first'),
  ancestral_seed: h('test ancestral'),
  code: createHash('sha512').update('test code').digest('hex'),
  key: 'qvk_' + Buffer.from(createHash('sha256').update('test key').digest()).toString('base64url'),
  issued_at: '2026-01-01T00:00:00.000Z',
};
export const DEVICE_SEED = h('test device');

export const CHILD_SOURCE = 'module.exports = (function quorvel_core() { /* test child */ })();';
export const ANCESTRAL_SOURCE = 'module.exports = (function quorvel_engine() { /* test ancestral */ })();';

export const published = new Map<string, Record<string, (...a: unknown[]) => any>>();
const publish = (name: string, ops: Record<string, (...a: unknown[]) => unknown>) => { published.set(name, ops as never); };

let cached: ReturnType<typeof make_world> | null = null;
function make_world() {
  const ancestral_lineage = build_lineage(SETTINGS, createHash('sha512').update(ANCESTRAL_SOURCE).digest('hex'));
  const anchor = ancestral_lineage.anchor;
  const ancestral = make_create_engine({ anchor, self_source: ANCESTRAL_SOURCE, child_source: CHILD_SOURCE, publish });
  const child = make_create_engine({ anchor, self_source: CHILD_SOURCE, child_source: CHILD_SOURCE, publish });
  return { ancestral_lineage, anchor, ancestral, child };
}
export function world() {
  cached ??= make_world();
  return cached;
}

export function start(create: ReturnType<typeof make_create_engine>, code: string, crypto: CryptoLike, storage: Adapter | null,
  options: Record<string, unknown>): Promise<(s: TemplateStringsArray) => any> {
  return new Promise((resolve, reject) => {
    try {
      create(code, crypto, storage, false, options)((engine) => resolve(engine as never));
    } catch (e) {
      reject(e);
    }
  });
}

export function key_tag(key: string): TemplateStringsArray {
  const s = [key] as unknown as TemplateStringsArray & { raw: string[] };
  Object.defineProperty(s, 'raw', { value: [key] });
  return s;
}

export async function ancestral_session(crypto: CryptoLike = node_crypto, storage: Adapter | null = null) {
  const w = world();
  const engine = await start(w.ancestral, SETTINGS.code, crypto, storage,
    { seed: DEVICE_SEED, lineage: w.ancestral_lineage, keys: { BRINDLOW_API_KEY: SETTINGS.key } });
  return { engine, session: engine(key_tag(SETTINGS.key)) };
}

export function code_of(e: unknown): string {
  const x = e as { __message?: string; message?: string };
  return x?.__message ?? x?.message ?? String(e);
}
