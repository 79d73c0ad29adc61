// The database a core's scope lives in, inside the being worker: the record
// store plus the publication of each finished commit to the host's database
// route. The host owns durability; the mirror file is only a scratch copy.
import {
  create_record_store, limits_of, refusal, text_size,
  type Limits, type RecordStore, type Reference, type SyncHandle, type Usage,
} from './record-store.js';

export const MIRROR_FOLDER = 'brindlow-cipher-mirror';

// The Database record of the host's routes.
export interface DatabaseState {
  revision?: string;
  records?: Array<[string, string]>;
  write_mode?: string;
}

export interface DatabaseWrite {
  revision: string;
  records?: Array<[string, string]>;
  changes?: Array<[string, string]>;
  removed?: string[];
}

export type WriteFn = (record: DatabaseWrite) => Promise<{ revision: string }> | { revision: string };

export interface FileLike {
  createSyncAccessHandle?: () => Promise<SyncHandle>;
}
export interface DirectoryLike {
  getDirectoryHandle(name: string, options?: { create?: boolean }): Promise<DirectoryLike>;
  getFileHandle(name: string, options?: { create?: boolean }): Promise<FileLike>;
  removeEntry(name: string): Promise<void>;
}
export interface StorageLike {
  getDirectory?: () => Promise<DirectoryLike>;
}

export interface OpenOptions extends Partial<Limits> {
  records?: RecordStore;
  // null forces the memory store; undefined takes the page's own.
  storage?: StorageLike | null;
  mirror_key?: string;
}

export interface Adapter {
  pick(key: string): string | null;
  has(key: string): boolean;
  keys(): string[];
  entries(): Iterable<[string, string]>;
  list(): Array<[string, string]>;
  put(key: string, value: string): void;
  remove(key: string): boolean;
}

export interface Database {
  readonly adapter: Adapter;
  settled(): Promise<void>;
  close(): Promise<void>;
  usage(): Usage;
  readonly revision: string;
  readonly failed: Error | null;
  readonly pending_count: number;
  readonly durable_ms: number;
}

type Changes = Map<string, Reference | null>;

const hex = (bytes: ArrayBuffer) => Array.from(new Uint8Array(bytes), (b) => b.toString(16).padStart(2, '0')).join('');

function web_crypto(): Crypto {
  return globalThis.crypto;
}

function page_storage(): StorageLike | null {
  const nav = (globalThis as { navigator?: { storage?: StorageLike } }).navigator;
  return nav?.storage ?? null;
}

interface Mirror {
  store: RecordStore;
  // Removes a scratch file; a reusable one stays for the next worker.
  discard: () => Promise<void>;
}

async function open_mirror(storage: StorageLike, mirror_key: string | undefined, options: Partial<Limits>): Promise<Mirror | null> {
  let folder: DirectoryLike | null = null;
  let handle: SyncHandle | null = null;
  const scratch = mirror_key === undefined;
  let name = '';
  try {
    name = scratch
      ? `cipher-${web_crypto().randomUUID()}.tmp`
      : `cipher-${hex(await web_crypto().subtle.digest('SHA-256', new TextEncoder().encode(mirror_key)))}.cache`;
    const root = await storage.getDirectory!();
    folder = await root.getDirectoryHandle(MIRROR_FOLDER, { create: true });
    const file = await folder.getFileHandle(name, { create: true });
    if (typeof file.createSyncAccessHandle !== 'function') throw refusal('MIRROR_UNAVAILABLE');
    // The handle is exclusive: holding it proves no live worker owns this mirror.
    handle = await file.createSyncAccessHandle();
    // Whatever a crashed worker left is never trusted.
    handle.truncate(0);
    const dir = folder;
    return {
      store: create_record_store(handle, options),
      discard: async () => {
        if (scratch) await dir.removeEntry(name).catch(() => undefined);
      },
    };
  } catch {
    try {
      handle?.close();
    } catch { /* not open */ }
    if (scratch && folder && name) await folder.removeEntry(name).catch(() => undefined);
    return null;
  }
}

export async function open_database(state: DatabaseState, write: WriteFn, options: OpenOptions = {}): Promise<Database> {
  const limits = limits_of(options);
  let store: RecordStore;
  let discard = async () => {};
  if (options.records) {
    store = options.records;
  } else {
    const storage = options.storage === undefined ? page_storage() : options.storage;
    const mirror = storage && typeof storage.getDirectory === 'function' ? await open_mirror(storage, options.mirror_key, limits) : null;
    if (mirror) {
      store = mirror.store;
      discard = mirror.discard;
    } else {
      // Capped at the memory limit: never an unbounded copy.
      store = create_record_store(null, limits);
    }
  }
  try {
    const records = state?.records ?? [];
    if (!Array.isArray(records)) throw refusal('RECORD_INVALID');
    for (const pair of records) {
      if (!Array.isArray(pair) || pair.length !== 2) throw refusal('RECORD_INVALID');
      store.put(pair[0], pair[1]);
    }
  } catch (e) {
    store.close();
    await discard();
    throw e;
  }
  return create_database(store, state, write, limits, discard);
}

function create_database(store: RecordStore, state: DatabaseState, write: WriteFn, limits: Limits,
  discard: () => Promise<void>): Database {
  let revision = typeof state?.revision === 'string' ? state.revision : '';
  const change_writes = state?.write_mode === 'changes';
  let staged: Changes = new Map();
  let buffered: Changes | null = null;
  let current: Changes | null = null;
  let chain: Promise<void> | null = null;
  let failed: Error | null = null;
  let closed = false;
  let closing: Promise<void> | null = null;
  let durable_ms = 0;

  const drop = (table: Changes | null) => {
    if (!table) return;
    for (const ref of table.values()) if (ref) store.release(ref);
    table.clear();
  };

  // A change to a table holds its reference until the table is dropped.
  const set_change = (table: Changes, key: string, ref: Reference | null) => {
    const old = table.get(key);
    if (old) store.release(old);
    table.delete(key);
    table.set(key, ref);
  };

  const fail = (e: unknown) => {
    failed ??= e instanceof Error ? e : new Error(String(e));
    drop(buffered);
    buffered = null;
    return failed;
  };

  const guard = () => {
    if (failed) throw failed;
    if (closed) throw refusal('CLOSED');
  };

  const send = async (table: Changes) => {
    const rows: Array<[string, string]> = [];
    const removed: string[] = [];
    const written: Array<[string, Reference]> = [];
    for (const [key, ref] of table) {
      if (ref) written.push([key, ref]);
      else removed.push(key);
    }
    written.sort((a, b) => a[1].order - b[1].order);
    let size = 0;
    for (const [key, ref] of written) {
      size += text_size(key) + ref.memory_bytes;
      if (size > limits.memory_bytes) throw refusal('COMMIT_LIMIT');
    }
    for (const [key, ref] of written) rows.push([key, store.read(ref)]);
    const record: DatabaseWrite = change_writes ? { revision, changes: rows, removed } : { revision, records: rows };
    const started = Date.now();
    const answer = await write(record);
    if (!answer || typeof answer.revision !== 'string') throw new Error('BRINDLOW_DATABASE_REVISION');
    revision = answer.revision;
    durable_ms = Date.now() - started;
  };

  const run = async () => {
    try {
      while (buffered && !failed) {
        current = buffered;
        buffered = null;
        try {
          await send(current);
        } finally {
          drop(current);
          current = null;
        }
      }
    } catch (e) {
      fail(e);
    } finally {
      chain = null;
    }
  };

  const publish = () => {
    if (change_writes) {
      buffered ??= new Map();
      // Moving hands the staged holds over to the buffered table.
      for (const [key, ref] of staged) {
        const old = buffered.get(key);
        if (old) store.release(old);
        buffered.delete(key);
        buffered.set(key, ref);
      }
      staged = new Map();
    } else {
      drop(staged);
      drop(buffered);
      buffered = new Map();
      for (const key of store.keys()) {
        const ref = store.get(key)!;
        store.hold(ref);
        buffered.set(key, ref);
      }
    }
    if (chain) return;
    chain = run();
  };

  const adapter: Adapter = {
    pick(key) {
      guard();
      const ref = store.get(key);
      return ref ? store.read(ref) : null;
    },
    has(key) {
      return !closed && store.has(key);
    },
    keys() {
      return closed ? [] : store.keys();
    },
    *entries() {
      guard();
      for (const key of store.keys()) {
        const ref = store.get(key);
        if (ref) yield [key, store.read(ref)] as [string, string];
      }
    },
    list() {
      guard();
      const out: Array<[string, string]> = [];
      let size = 0;
      for (const key of store.keys()) {
        const ref = store.get(key)!;
        size += text_size(key) + ref.memory_bytes;
        if (size > limits.memory_bytes) throw refusal('MEMORY_LIMIT');
        out.push([key, store.read(ref)]);
      }
      return out;
    },
    put(key, value) {
      guard();
      try {
        const ref = store.put(key, value);
        // Full writes send the whole store, so only change writes stage.
        if (change_writes) {
          store.hold(ref);
          set_change(staged, key, ref);
        }
        // The core writes its head last, so a publication carries whole commits.
        if (key.endsWith(':head')) publish();
      } catch (e) {
        throw fail(e);
      }
    },
    remove(key) {
      guard();
      if (!store.remove(key)) return false;
      if (change_writes) set_change(staged, key, null);
      return true;
    },
  };

  const settled = async () => {
    while (chain) await chain;
    if (failed) throw failed;
  };

  return {
    adapter,
    settled,
    close() {
      // A second close does nothing, whatever the first one answered.
      if (closing) return closing.catch(() => undefined);
      closing = (async () => {
        let error: unknown = null;
        try {
          await settled();
        } catch (e) {
          error = e;
        }
        closed = true;
        drop(staged);
        drop(buffered);
        buffered = null;
        store.close();
        await discard();
        if (error) throw error;
      })();
      return closing;
    },
    usage: () => store.usage(),
    get revision() { return revision; },
    get failed() { return failed; },
    get pending_count() { return (current ? 1 : 0) + (buffered ? 1 : 0); },
    get durable_ms() { return durable_ms; },
  };
}
