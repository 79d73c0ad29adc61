// The scope storage format "quorvel.storage.v2" over a storage adapter.
import { ascii_text, from_hex, to_hex, utf8, utf8_length } from '../kit/bytes.js';
import { canonical_json } from '../kit/canonical.js';
import { digest } from '../kit/digest.js';
import { refuse } from '../kit/errors.js';
import { LABELS, PAYLOAD_CODEC, STORAGE_V } from '../kit/labels.js';
import { pack_bytes_async, unpack_async, type PackOptions } from '../kit/pack.js';
import { random_bytes, type CryptoLike } from '../kit/random.js';
import { hkdf_sha512, open_text, seal_bytes_ascii, seal_text } from '../kit/seal.js';

export interface Adapter {
  pick(key: string): string | null | undefined;
  put(key: string, value: string): unknown;
  list(): Iterable<[string, string]>;
  remove?(key: string): unknown;
  has?(key: string): boolean;
  keys?(): Iterable<string>;
}

export interface ScopeLimits {
  max_keys: number;          // live records
  max_sealed_chars: number;  // estimated sealed characters of all live records
}

// Tighter than the format's own bounds so the host's index never fills (see the limits note in LANGUAGE.md).
export const DEFAULT_LIMITS: ScopeLimits = { max_keys: 4096, max_sealed_chars: 8388608 };
const FORMAT_MAX_KEYS = 65536;
const FORMAT_MAX_CHARS = 67108864;
const OLD_WORD = 'κορβελ';
const GEN_RE = /^[0-9a-f]{64}$/;

interface Entry { key: string; slot: string; generation: string; hash: string; codec: string }
interface Head { v: string; namespace: string; generation: string; manifest: string; hash: string }

export function namespace_of(label: string): string {
  return STORAGE_V + ':' + digest(STORAGE_V + '|' + label);
}

export async function scope_secret(crypto: CryptoLike, core_secret_hex: string, label: string): Promise<string> {
  const raw = await hkdf_sha512(crypto, from_hex(core_secret_hex), utf8(LABELS.scope_salt), utf8(STORAGE_V + '|' + label), 32);
  return to_hex(raw);
}

export function sealed_estimate(value: string): number {
  return Math.ceil((4 * (utf8_length(value) + 28)) / 3);
}

const integrity = (): never => refuse('STORAGE_INTEGRITY');

// The platform's SHA-512 for the large sealed texts of a commit.
async function sealed_digest(crypto: CryptoLike, text: string): Promise<string> {
  return ascii_digest(crypto, utf8(text));
}

async function ascii_digest(crypto: CryptoLike, bytes: Uint8Array): Promise<string> {
  return to_hex(new Uint8Array(await crypto.subtle.digest('SHA-512', bytes as BufferSource)));
}

// A sealed text and its digest, hashed from the bytes the seal wrote rather than encoded again.
async function seal_hashed(crypto: CryptoLike, secret: string, plain: Uint8Array, aad: string): Promise<[string, string]> {
  const ascii = await seal_bytes_ascii(crypto, secret, plain, aad);
  return [ascii_text(ascii), await ascii_digest(crypto, ascii)];
}

export class Scope {
  readonly namespace: string;
  readonly head_key: string;
  private values = new Map<string, string>();
  // The sealed estimate of every live record, kept as records change so a commit measures only its batch.
  private estimate = 0;
  private entries = new Map<string, Entry>();
  private head: Head | null = null;
  private head_text: string | null = null;
  private previous: Head | null = null;
  private previous_entries: Entry[] = [];
  private writing = false;
  compaction_pending = false;

  private constructor(private adapter: Adapter, private crypto: CryptoLike, private secret: string, label: string,
    private limits: ScopeLimits, private codec: PackOptions) {
    this.namespace = namespace_of(label);
    this.head_key = this.namespace + ':head';
  }

  static async open(adapter: Adapter, crypto: CryptoLike, core_secret_hex: string, label: string,
    limits: ScopeLimits = DEFAULT_LIMITS, codec: PackOptions = {}): Promise<Scope> {
    if (!adapter || typeof adapter.pick !== 'function' || typeof adapter.put !== 'function' || typeof adapter.list !== 'function') {
      throw new Error('Invalid storage adapter.');
    }
    const scope = new Scope(adapter, crypto, await scope_secret(crypto, core_secret_hex, label), label, limits, codec);
    await scope.load();
    return scope;
  }

  private aad(...rest: string[]): string {
    return canonical_json([STORAGE_V, this.namespace, ...rest]);
  }

  private manifest_key(generation: string): string {
    return this.namespace + ':manifest:' + generation;
  }

  private slot_key(generation: string, key: string): string {
    return this.namespace + ':record:' + generation + ':' + digest(key);
  }

  private all_keys(): string[] {
    if (typeof this.adapter.keys === 'function') return Array.from(this.adapter.keys());
    return Array.from(this.adapter.list(), ([k]) => k);
  }

  private async open_json(sealed: unknown, aad: string): Promise<Record<string, unknown>> {
    if (typeof sealed !== 'string') integrity();
    const text = await open_text(this.crypto, this.secret, sealed as string, aad);
    if (text === null) integrity();
    try {
      const value = JSON.parse(text as string);
      if (!value || typeof value !== 'object' || Array.isArray(value)) integrity();
      return value;
    } catch {
      return integrity();
    }
  }

  private async load(): Promise<void> {
    const head_text = this.adapter.pick(this.head_key);
    if (head_text == null) {
      for (const k of this.all_keys()) {
        if (k.startsWith(this.namespace + ':')) integrity();
        if (k.startsWith(OLD_WORD)) refuse('UNSUPPORTED_STORAGE_FORMAT');
      }
      await this.commit([], true);
      return;
    }
    const head = (await this.open_json(head_text, this.aad('head'))) as unknown as Head;
    if (head.v !== STORAGE_V || head.namespace !== this.namespace || typeof head.generation !== 'string' || !GEN_RE.test(head.generation)
      || head.manifest !== this.manifest_key(head.generation) || typeof head.hash !== 'string') integrity();
    const manifest_text = this.adapter.pick(head.manifest);
    if (typeof manifest_text !== 'string' || (await sealed_digest(this.crypto, manifest_text)) !== head.hash) integrity();
    const manifest = await this.open_json(manifest_text, this.aad('manifest', head.generation));
    if (manifest.v !== STORAGE_V || manifest.namespace !== this.namespace || manifest.generation !== head.generation
      || !Array.isArray(manifest.records) || manifest.records.length > FORMAT_MAX_KEYS) integrity();
    let total = 0;
    let last: string | null = null;
    const checked: Array<[Entry, string]> = [];
    for (const e of manifest.records as Entry[]) {
      if (!e || typeof e.key !== 'string' || e.key.length < 1 || e.key.length > 4096) integrity();
      if (last !== null && !(last < e.key)) integrity();
      last = e.key;
      if (typeof e.generation !== 'string' || !GEN_RE.test(e.generation) || e.slot !== this.slot_key(e.generation, e.key)) integrity();
      const sealed = this.adapter.pick(e.slot);
      if (typeof sealed !== 'string' || typeof e.hash !== 'string') integrity();
      total += sealed!.length;
      if (total > FORMAT_MAX_CHARS) integrity();
      checked.push([e, sealed!]);
    }
    for (let i = 0; i < checked.length; i += 256) {
      const chunk = checked.slice(i, i + 256);
      const hashes = await Promise.all(chunk.map(([, sealed]) => sealed_digest(this.crypto, sealed)));
      if (chunk.some(([e], j) => hashes[j] !== e.hash)) integrity();
      const plains = await Promise.all(chunk.map(([e, sealed]) => open_text(this.crypto, this.secret, sealed, this.aad('record', e.key, e.generation))));
      if (plains.some((plain) => plain === null)) integrity();
      let values: string[] = [];
      try {
        values = await Promise.all(plains.map((plain) => (plain!.startsWith(PAYLOAD_CODEC + ':') ? unpack_async(plain!, this.crypto, this.codec) : plain!)));
      } catch {
        integrity();
      }
      chunk.forEach(([e], j) => {
        this.values.set(e.key, values[j]);
        this.estimate += sealed_estimate(values[j]);
        this.entries.set(e.key, { key: e.key, slot: e.slot, generation: e.generation, hash: e.hash, codec: PAYLOAD_CODEC });
      });
    }
    this.head = head;
    this.head_text = head_text;
    const prev = manifest.previous as Head | undefined;
    if (prev && typeof prev === 'object') this.previous = { ...prev, v: STORAGE_V, namespace: this.namespace };
  }

  get(key: string): string | null {
    return this.values.get(key) ?? null;
  }

  keys(): string[] {
    return Array.from(this.values.keys()).sort();
  }

  get size(): number {
    return this.values.size;
  }

  // Writes one batch of [key, value or null] as a new generation, the head last.
  async commit(batch: Array<[string, string | null]>, first = false): Promise<boolean> {
    if (this.writing) refuse('STORAGE_REENTRANT_WRITE');
    if (!Array.isArray(batch)) throw new Error('Invalid storage update.');
    const changes = new Map<string, string | null>();
    for (const pair of batch) {
      if (!Array.isArray(pair) || typeof pair[0] !== 'string' || pair[0].length === 0 || pair[0].length > 4096
        || (pair[1] !== null && typeof pair[1] !== 'string')) throw new Error('Invalid storage record.');
      changes.set(pair[0], pair[1]);
    }
    for (const [k, v] of changes) if ((this.values.get(k) ?? null) === v) changes.delete(k);
    const result = new Map(this.values);
    for (const [k, v] of changes) if (v === null) result.delete(k); else result.set(k, v);
    let estimate = this.estimate;
    for (const [k, v] of changes) {
      const old = this.values.get(k);
      if (old !== undefined) estimate -= sealed_estimate(old);
      if (v !== null) estimate += sealed_estimate(v);
    }
    if (result.size > Math.min(this.limits.max_keys, FORMAT_MAX_KEYS) || estimate > Math.min(this.limits.max_sealed_chars, FORMAT_MAX_CHARS)) {
      refuse('STORAGE_LIMIT');
    }
    if ((this.adapter.pick(this.head_key) ?? null) !== this.head_text) refuse('STORAGE_CONCURRENT_WRITE');
    if (!first && this.head && changes.size === 0) return false;
    this.writing = true;
    try {
      const generation = to_hex(random_bytes(this.crypto, 32));
      const entries = new Map(this.entries);
      const written = Array.from(changes).filter(([, v]) => v !== null) as Array<[string, string]>;
      for (const [k, v] of changes) if (v === null) entries.delete(k);
      // Sealing runs in parallel chunks, each record hashed as soon as it is sealed; the puts stay
      // in order, all before the manifest.
      for (let i = 0; i < written.length; i += 256) {
        const chunk = written.slice(i, i + 256);
        const sealed = await Promise.all(chunk.map(async ([k, v]) =>
          seal_hashed(this.crypto, this.secret, await pack_bytes_async(v, this.crypto, this.codec), this.aad('record', k, generation))));
        for (let j = 0; j < chunk.length; j++) {
          const k = chunk[j][0];
          const slot = this.slot_key(generation, k);
          await this.adapter.put(slot, sealed[j][0]);
          entries.set(k, { key: k, slot, generation, hash: sealed[j][1], codec: PAYLOAD_CODEC });
        }
      }
      const records = Array.from(entries.values()).sort((a, b) => (a.key < b.key ? -1 : 1));
      const manifest: Record<string, unknown> = { v: STORAGE_V, namespace: this.namespace, generation, records };
      if (this.head) manifest.previous = { generation: this.head.generation, manifest: this.head.manifest, hash: this.head.hash };
      const manifest_key = this.manifest_key(generation);
      const [sealed_manifest, manifest_hash] = await seal_hashed(this.crypto, this.secret, utf8(canonical_json(manifest)), this.aad('manifest', generation));
      if (sealed_manifest.length > FORMAT_MAX_CHARS) refuse('STORAGE_LIMIT');
      await this.adapter.put(manifest_key, sealed_manifest);
      const head: Head = { v: STORAGE_V, namespace: this.namespace, generation, manifest: manifest_key, hash: manifest_hash };
      const head_text = await seal_text(this.crypto, this.secret, canonical_json(head), this.aad('head'));
      await this.adapter.put(this.head_key, head_text);
      this.previous = this.head;
      this.previous_entries = Array.from(this.entries.values());
      this.head = head;
      this.head_text = head_text;
      this.entries = entries;
      this.values = result;
      this.estimate = estimate;
    } finally {
      this.writing = false;
    }
    await this.compact();
    return true;
  }

  // Keeps the head, both manifests and every slot either generation lists.
  private async compact(): Promise<void> {
    if (typeof this.adapter.remove !== 'function') return;
    const keep = new Set<string>([this.head_key]);
    if (this.head) keep.add(this.head.manifest);
    if (this.previous) keep.add(this.previous.manifest);
    for (const e of this.entries.values()) keep.add(e.slot);
    for (const e of this.previous_entries) keep.add(e.slot);
    try {
      for (const k of this.all_keys()) {
        if (k.startsWith(this.namespace + ':') && !keep.has(k)) await this.adapter.remove(k);
      }
      this.compaction_pending = false;
    } catch {
      this.compaction_pending = true;
    }
  }

  // A plain copy of the values, for a transfer.
  snapshot(): { __manifest: { v: string; keys: string[] }; __parts: Record<string, string> } {
    const parts: Record<string, string> = {};
    for (const k of this.keys()) parts[k] = this.values.get(k)!;
    return { __manifest: { v: STORAGE_V, keys: this.keys() }, __parts: parts };
  }
}
