// The being worker's record store: the database's values, kept either in a
// scratch mirror file (origin-private file system, synchronous access handle)
// or in memory. References are counted so a value sent in a publication stays
// readable after the core has overwritten its key.

export const MEMORY_BYTES = 67108864;
export const MIRROR_BYTES = 134217728;
export const INDEX_BYTES = 16777216;
export const RECORD_COUNT = 65536;
// The mirror's one reused transfer buffer grows to at most this; a longer
// record takes a buffer of its own.
export const SCRATCH_BYTES = 1048576;

export type RefusalReason =
  | 'CLOSED' | 'COMMIT_LIMIT' | 'MIRROR_UNAVAILABLE' | 'MIRROR_LIMIT' | 'MIRROR_INCOMPLETE'
  | 'RECORD_INVALID' | 'INDEX_LIMIT' | 'RECORD_LIMIT' | 'MEMORY_LIMIT';

export function refusal(reason: RefusalReason): Error {
  return new Error('BRINDLOW_DATABASE_' + reason);
}

// Texts in memory cost 2 bytes per UTF-16 code unit.
export function text_size(text: string): number {
  return text.length * 2;
}

export interface Limits {
  memory_bytes: number;
  mirror_bytes: number;
  index_bytes: number;
  record_count: number;
}

export function limits_of(options: Partial<Limits> = {}): Limits {
  return {
    memory_bytes: options.memory_bytes ?? MEMORY_BYTES,
    mirror_bytes: options.mirror_bytes ?? MIRROR_BYTES,
    index_bytes: options.index_bytes ?? INDEX_BYTES,
    record_count: options.record_count ?? RECORD_COUNT,
  };
}

// The part of FileSystemSyncAccessHandle the store uses.
export interface SyncHandle {
  read(buffer: Uint8Array, options?: { at?: number }): number;
  write(buffer: Uint8Array, options?: { at?: number }): number;
  truncate(size: number): void;
  getSize(): number;
  flush(): void;
  close(): void;
}

export interface Reference {
  offset?: number;
  bytes?: number;
  length?: number;
  value?: string;
  memory_bytes: number;
  holders: number;
  order: number;
}

export interface Usage {
  mode: 'mirror' | 'memory';
  resident_bytes: number;
  index_bytes: number;
  record_count: number;
  mirror_bytes: number;
}

export interface RecordStore {
  readonly mode: 'mirror' | 'memory';
  readonly closed: boolean;
  put(key: string, value: string): Reference;
  get(key: string): Reference | undefined;
  has(key: string): boolean;
  remove(key: string): boolean;
  // Keys in insertion order (an overwritten key keeps its place).
  keys(): string[];
  read(ref: Reference): string;
  hold(ref: Reference): void;
  release(ref: Reference): void;
  usage(): Usage;
  close(): void;
}

// A lone surrogate would come back from UTF-8 as U+FFFD: a changed value.
const LONE_SURROGATE = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/;
function well_formed(text: string): boolean {
  const native = (text as { isWellFormed?: () => boolean }).isWellFormed;
  return native ? native.call(text) : !LONE_SURROGATE.test(text);
}

interface Span { start: number; end: number }

const index_cost = (key: string) => 2 * key.length + 256;

export function create_record_store(handle: SyncHandle | null, options: Partial<Limits> = {}): RecordStore {
  const limits = limits_of(options);
  const table = new Map<string, Reference>();
  // Free spans of the mirror, by start and by end; `free_order` is the order
  // spans were recorded, which reservations search (a span keeps its place
  // when a reservation takes its front).
  const free_order = new Set<Span>();
  const free_by_start = new Map<number, Span>();
  const free_by_end = new Map<number, Span>();
  let extent = 0;
  let resident = 0;
  let index_bytes = 0;
  let sequence = 0;
  let closed = false;
  const encoder = new TextEncoder();
  const decoder = new TextDecoder('utf-8', { fatal: true });
  // Every put and read of the mirror goes through one buffer: a fresh one per
  // record was garbage the worker's heap carried until its next collection.
  let scratch = new Uint8Array(0);
  const scratch_of = (n: number): Uint8Array | null => {
    if (n > SCRATCH_BYTES) return null;
    if (scratch.length < n) scratch = new Uint8Array(Math.min(SCRATCH_BYTES, Math.max(n, 2 * scratch.length, 4096)));
    return scratch.subarray(0, n);
  };
  // UTF-8 takes at most three bytes per UTF-16 code unit.
  const utf8_of = (value: string): Uint8Array => {
    const room = scratch_of(3 * value.length);
    if (!room) return encoder.encode(value);
    const { written } = encoder.encodeInto(value, room);
    return room.subarray(0, written);
  };

  const add_free = (start: number, end: number) => {
    const span = { start, end };
    free_order.add(span);
    free_by_start.set(start, span);
    free_by_end.set(end, span);
  };
  const drop_free = (span: Span) => {
    free_order.delete(span);
    free_by_start.delete(span.start);
    free_by_end.delete(span.end);
  };

  const free_span = (start: number, end: number) => {
    if (end <= start || closed) return;
    const before = free_by_end.get(start);
    if (before) {
      drop_free(before);
      start = before.start;
    }
    const after = free_by_start.get(end);
    if (after) {
      drop_free(after);
      end = after.end;
    }
    if (end >= extent) {
      // A free tail gives the space back to the file system instead.
      try {
        handle!.truncate(start);
        extent = start;
      } catch {
        add_free(start, end);
      }
    } else {
      add_free(start, end);
    }
  };

  const reserve = (n: number): number => {
    for (const span of free_order) {
      const start = span.start;
      if (span.end - start > n) {
        free_by_start.delete(start);
        span.start += n;
        free_by_start.set(span.start, span);
        return start;
      }
      if (span.end - start === n) {
        drop_free(span);
        return start;
      }
    }
    if (extent + n > limits.mirror_bytes) throw refusal('MIRROR_LIMIT');
    const start = extent;
    extent += n;
    return start;
  };

  const write_all = (data: Uint8Array, at: number) => {
    let done = 0;
    while (done < data.length) {
      const n = handle!.write(data.subarray(done), { at: at + done });
      if (!(n > 0)) throw refusal('MIRROR_INCOMPLETE');
      done += n;
    }
  };

  const release = (ref: Reference) => {
    if (ref.holders <= 0) return;
    ref.holders -= 1;
    if (ref.holders > 0) return;
    if (ref.value !== undefined) {
      resident -= ref.memory_bytes;
      ref.value = undefined;
    } else if (ref.bytes) {
      free_span(ref.offset!, ref.offset! + ref.bytes);
    }
  };

  const check_open = () => {
    if (closed) throw refusal('CLOSED');
  };

  return {
    mode: handle ? 'mirror' : 'memory',
    get closed() { return closed; },

    put(key, value) {
      check_open();
      if (typeof key !== 'string' || typeof value !== 'string' || !well_formed(key) || !well_formed(value)) throw refusal('RECORD_INVALID');
      const old = table.get(key);
      if (!old) {
        if (table.size >= limits.record_count || index_bytes + index_cost(key) > limits.index_bytes) throw refusal('INDEX_LIMIT');
      }
      const size = text_size(value);
      if (size > limits.memory_bytes) throw refusal('RECORD_LIMIT');
      const order = old ? old.order : sequence;
      let ref: Reference;
      if (handle) {
        const data = utf8_of(value);
        const offset = data.length ? reserve(data.length) : 0;
        try {
          write_all(data, offset);
        } catch (e) {
          free_span(offset, offset + data.length);
          throw e;
        }
        ref = { offset, bytes: data.length, length: value.length, memory_bytes: size, holders: 1, order };
      } else {
        // The old value stays resident while a publication still holds it.
        const freed = old && old.holders === 1 && old.value !== undefined ? old.memory_bytes : 0;
        if (resident - freed + size > limits.memory_bytes) throw refusal('MEMORY_LIMIT');
        ref = { value, memory_bytes: size, holders: 1, order };
        resident += size;
      }
      if (old) {
        table.set(key, ref);
        release(old);
      } else {
        table.set(key, ref);
        index_bytes += index_cost(key);
        sequence += 1;
      }
      return ref;
    },

    get(key) {
      return table.get(key);
    },

    has(key) {
      return table.has(key);
    },

    remove(key) {
      check_open();
      const ref = table.get(key);
      if (!ref) return false;
      table.delete(key);
      index_bytes -= index_cost(key);
      release(ref);
      return true;
    },

    keys() {
      return Array.from(table.keys());
    },

    read(ref) {
      check_open();
      if (ref.value !== undefined) return ref.value;
      if (ref.bytes === undefined || ref.holders <= 0) throw refusal('MIRROR_INCOMPLETE');
      const data = scratch_of(ref.bytes) ?? new Uint8Array(ref.bytes);
      let done = 0;
      while (done < data.length) {
        const n = handle!.read(data.subarray(done), { at: ref.offset! + done });
        if (!(n > 0)) throw refusal('MIRROR_INCOMPLETE');
        done += n;
      }
      let text: string;
      try {
        text = decoder.decode(data);
      } catch {
        throw refusal('MIRROR_INCOMPLETE');
      }
      if (text.length !== ref.length) throw refusal('MIRROR_INCOMPLETE');
      return text;
    },

    hold(ref) {
      ref.holders += 1;
    },

    release,

    usage() {
      return {
        mode: handle ? 'mirror' : 'memory',
        resident_bytes: resident,
        index_bytes,
        record_count: table.size,
        mirror_bytes: extent,
      };
    },

    close() {
      if (closed) return;
      closed = true;
      table.clear();
      scratch = new Uint8Array(0);
      free_order.clear();
      free_by_start.clear();
      free_by_end.clear();
      resident = 0;
      index_bytes = 0;
      extent = 0;
      if (handle) {
        try {
          handle.close();
        } catch { /* already gone */ }
      }
    },
  };
}
