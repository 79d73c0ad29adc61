// The protected archive: a creature kept whole before anything replaces it.
// Each record is the single value of its own bank; every bank is written in
// one fresh worker and read back in another, so what the reference names is
// what the host holds.
import { sha512_hex, utf8_cuts } from './genome.js';
import { fail } from './codes.js';

type Rec = Record<string, any>;
export interface Bank { database: string; revision: string }
export interface ArchiveReference {
  schema: string; identity: string; archive_database: string; archive_revision: string; payload_sha512: string; parts: Bank[];
}
interface Opened { conversation: { ask(act: string, ...args: unknown[]): Promise<any>; end(): void }; first: Promise<any> }

export const ARCHIVE_SCHEMA = 'quorvel.brindlow.archive.v1';
export const PAYLOAD_SCHEMA = 'quorvel.brindlow.archive-payload.v1';
export const PART_SCHEMA = 'quorvel.brindlow.archive-part.v1';
export const MANIFEST_SCHEMA = 'quorvel.brindlow.archive-manifest.v1';
export const PAYLOAD_LIMIT = 134_217_728;
export const PART_LIMIT = 16_777_216;
export const PART_COUNT_LIMIT = 32;

export interface ArchiveOptions {
  // A fresh worker whose first act is `act`.
  open: (act: string, ...args: unknown[]) => Opened;
  read_database: (identifier: string) => Promise<Rec>;
  keep: (reference_text: string) => Promise<unknown>;
  ancestor: Rec;
  part_limit?: number;
  payload_limit?: number;
}

const is_plain = (v: unknown): v is Rec => !!v && typeof v === 'object' && !Array.isArray(v);
const BANK = /^archive_[0-9a-f]{64}$/;
const REVISION = /^[0-9a-f]{64}$/;
const proof = (): never => fail('BRINDLOW_ARCHIVE_PROOF');
const identity_ok = (v: unknown): v is string => typeof v === 'string' && v.length >= 1 && v.length <= 128;
const bytes_sha512 = async (bytes: Uint8Array) => Array.from(new Uint8Array(await globalThis.crypto.subtle.digest('SHA-512', bytes as Uint8Array<ArrayBuffer>)),
  (x) => x.toString(16).padStart(2, '0')).join('');

export function create_protected_archive(options: ArchiveOptions) {
  const part_limit = options.part_limit ?? PART_LIMIT;
  const payload_limit = options.payload_limit ?? PAYLOAD_LIMIT;
  const encoder = new TextEncoder();
  const decoder = new TextDecoder('utf-8', { fatal: true });

  // The value a bank holds, read in a fresh worker.
  const read_bank = async (database: string, state: Rec): Promise<unknown> => {
    const { conversation, first } = options.open('archive_house', options.ancestor, state, database);
    try {
      return await first;
    } finally {
      conversation.end();
    }
  };

  const store_bank = async (database: string, value: unknown): Promise<Bank> => {
    const text = JSON.stringify(value);
    const { conversation, first } = options.open('archive_house', options.ancestor, await options.read_database(database), database);
    try {
      const held = await first;
      if (held === null || held === undefined) await conversation.ask('summon', value);
      else if (JSON.stringify(held) !== text) fail('BRINDLOW_ARCHIVE_CONFLICT');
    } finally {
      conversation.end();
    }
    const state = await options.read_database(database);
    if (typeof state?.revision !== 'string' || !REVISION.test(state.revision)) proof();
    if (JSON.stringify(await read_bank(database, state)) !== text) proof();
    return { database, revision: state.revision };
  };

  const stage = async (memory: unknown, core: Rec | null, database: Rec | null, provenance: unknown): Promise<ArchiveReference> => {
    let m: unknown = memory;
    try {
      if (typeof memory === 'string') m = JSON.parse(memory);
    } catch {
      proof();
    }
    const identity = is_plain(m) ? m.identity : null;
    if (!identity_ok(identity) || (core !== null && core !== undefined && core.being !== identity)) proof();
    const text = JSON.stringify({ schema: PAYLOAD_SCHEMA, identity, core: core ?? null, memory, database: database ?? null, provenance });
    if (text.length > payload_limit) fail('BRINDLOW_ARCHIVE_CAPACITY');
    const bytes = encoder.encode(text);
    if (bytes.length > payload_limit) fail('BRINDLOW_ARCHIVE_CAPACITY');
    const digest = await bytes_sha512(bytes);
    const cuts = [0, ...utf8_cuts(bytes, part_limit), bytes.length];
    if (cuts.length - 1 > PART_COUNT_LIMIT) fail('BRINDLOW_ARCHIVE_CAPACITY');
    const parts: Bank[] = [];
    const entries: Rec[] = [];
    for (let i = 0; i + 1 < cuts.length; i++) {
      const slice = bytes.subarray(cuts[i], cuts[i + 1]);
      const data = decoder.decode(slice);
      const database_id = 'archive_' + (await sha512_hex(digest + ':' + i)).slice(0, 64);
      const bank = await store_bank(database_id, { schema: PART_SCHEMA, identity, index: i, data });
      parts.push(bank);
      entries.push({ ...bank, sha512: await bytes_sha512(slice), chars: data.length, bytes: slice.length });
    }
    const manifest = { schema: MANIFEST_SCHEMA, identity, payload_sha512: digest, chars: text.length, bytes: bytes.length, parts: entries };
    const head = await store_bank('archive_' + digest.slice(0, 64), manifest);
    return { schema: ARCHIVE_SCHEMA, identity, archive_database: head.database, archive_revision: head.revision, payload_sha512: digest, parts };
  };

  const valid_reference = (r: unknown): r is ArchiveReference => {
    if (!is_plain(r) || r.schema !== ARCHIVE_SCHEMA || !identity_ok(r.identity) || typeof r.payload_sha512 !== 'string'
      || !/^[0-9a-f]{128}$/.test(r.payload_sha512) || !Array.isArray(r.parts) || r.parts.length < 1 || r.parts.length > PART_COUNT_LIMIT) return false;
    const banks = [{ database: r.archive_database, revision: r.archive_revision }, ...r.parts];
    if (!banks.every((b) => is_plain(b) && typeof b.database === 'string' && BANK.test(b.database) && typeof b.revision === 'string'
      && REVISION.test(b.revision))) return false;
    return new Set(banks.map((b) => b.database)).size === banks.length;
  };

  // A bank's value only while the host holds the referenced revision.
  const referenced = async (bank: Bank): Promise<Rec> => {
    const state = await options.read_database(bank.database);
    if (state?.revision !== bank.revision || !Array.isArray(state?.records) || !state.records.length) proof();
    const value = await read_bank(bank.database, state);
    return is_plain(value) ? value : proof();
  };

  const read = async (reference: unknown): Promise<Rec> => {
    if (!valid_reference(reference)) proof();
    const r = reference as ArchiveReference;
    const manifest = await referenced({ database: r.archive_database, revision: r.archive_revision });
    if (manifest.schema !== MANIFEST_SCHEMA || manifest.identity !== r.identity || manifest.payload_sha512 !== r.payload_sha512
      || !Array.isArray(manifest.parts) || manifest.parts.length !== r.parts.length) proof();
    const pieces: Uint8Array[] = [];
    let joined_bytes = 0;
    for (const [i, bank] of r.parts.entries()) {
      const entry = manifest.parts[i];
      const part = await referenced(bank);
      if (!is_plain(entry) || entry.database !== bank.database || entry.revision !== bank.revision || part.schema !== PART_SCHEMA
        || part.index !== i || part.identity !== r.identity || typeof part.data !== 'string' || part.data.length !== entry.chars) proof();
      const bytes = encoder.encode(part.data);
      if (bytes.length > PART_LIMIT || bytes.length !== entry.bytes || (await bytes_sha512(bytes)) !== entry.sha512) proof();
      joined_bytes += bytes.length;
      if (joined_bytes > PAYLOAD_LIMIT) proof();
      pieces.push(bytes);
    }
    const all = new Uint8Array(joined_bytes);
    let at = 0;
    for (const p of pieces) {
      all.set(p, at);
      at += p.length;
    }
    if (all.length !== manifest.bytes || (await bytes_sha512(all)) !== r.payload_sha512) proof();
    let payload: Rec | null = null;
    try {
      const text = decoder.decode(all);
      if (text.length !== manifest.chars) proof();
      payload = JSON.parse(text);
    } catch {
      proof();
    }
    if (!is_plain(payload) || payload.schema !== PAYLOAD_SCHEMA || payload.identity !== r.identity) proof();
    return payload!;
  };

  const commit = async (reference: ArchiveReference) => {
    await read(reference);
    await options.keep(JSON.stringify(reference));
    return reference;
  };

  return { stage, read, commit };
}
export type ProtectedArchive = ReturnType<typeof create_protected_archive>;
