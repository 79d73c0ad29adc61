// Test doubles: a synchronous access handle over a byte array, an
// origin-private file system over such handles, and a host that answers the
// database routes as the client does.
import { createHash } from 'node:crypto';
import type { DatabaseState, DatabaseWrite, DirectoryLike, FileLike, StorageLike } from './database.js';
import type { SyncHandle } from './record-store.js';

export class FakeHandle implements SyncHandle {
  data = new Uint8Array(0);
  closed = false;
  // At most this many bytes per read or write call (exercises the loops).
  chunk = Infinity;
  stall_write = false;
  stall_read = false;
  writes = 0;

  private check() {
    if (this.closed) throw new DOMException('closed', 'InvalidStateError');
  }
  read(buffer: Uint8Array, options: { at?: number } = {}): number {
    this.check();
    if (this.stall_read) return 0;
    const at = options.at ?? 0;
    const n = Math.max(0, Math.min(buffer.length, this.chunk, this.data.length - at));
    buffer.set(this.data.subarray(at, at + n));
    return n;
  }
  write(buffer: Uint8Array, options: { at?: number } = {}): number {
    this.check();
    this.writes++;
    if (this.stall_write) return 0;
    const at = options.at ?? 0;
    const n = Math.min(buffer.length, this.chunk);
    if (at + n > this.data.length) {
      const grown = new Uint8Array(at + n);
      grown.set(this.data);
      this.data = grown;
    }
    this.data.set(buffer.subarray(0, n), at);
    return n;
  }
  truncate(size: number) {
    this.check();
    const next = new Uint8Array(size);
    next.set(this.data.subarray(0, Math.min(size, this.data.length)));
    this.data = next;
  }
  getSize() {
    this.check();
    return this.data.length;
  }
  flush() {
    this.check();
  }
  close() {
    this.closed = true;
  }
}

export interface FakeFile extends FileLike {
  handle: FakeHandle | null;
  stale: Uint8Array;
}

// One mirror folder of an origin-private file system.
export class FakeStorage implements StorageLike {
  files = new Map<string, FakeFile>();
  folders = new Set<string>();
  sync_handles = true;
  busy = new Set<string>();
  removed: string[] = [];
  last_handle: FakeHandle | null = null;

  getDirectory = async (): Promise<DirectoryLike> => this.directory('');

  private directory(path: string): DirectoryLike {
    return {
      getDirectoryHandle: async (name, options) => {
        const full = path + '/' + name;
        if (!this.folders.has(full)) {
          if (!options?.create) throw new DOMException('missing', 'NotFoundError');
          this.folders.add(full);
        }
        return this.directory(full);
      },
      getFileHandle: async (name, options) => {
        const full = path + '/' + name;
        let file = this.files.get(full);
        if (!file) {
          if (!options?.create) throw new DOMException('missing', 'NotFoundError');
          file = { handle: null, stale: new Uint8Array(0) };
          this.files.set(full, file);
        }
        const f = file;
        if (!this.sync_handles) return { handle: null, stale: f.stale } as FakeFile & FileLike;
        f.createSyncAccessHandle = async () => {
          if (this.busy.has(name) || (f.handle && !f.handle.closed)) throw new DOMException('taken', 'NoModificationAllowedError');
          const h = new FakeHandle();
          h.data = f.stale.slice();
          f.handle = h;
          this.last_handle = h;
          return h;
        };
        return f;
      },
      removeEntry: async (name) => {
        const full = path + '/' + name;
        if (!this.files.delete(full)) throw new DOMException('missing', 'NotFoundError');
        this.removed.push(name);
      },
    };
  }

  names(): string[] {
    return Array.from(this.files.keys());
  }
}

// The client's PUT and GET /database, reduced to what the page can observe.
export class FakeHost {
  records: Array<[string, string]> = [];
  revision = '';
  sent: DatabaseWrite[] = [];

  state(): DatabaseState {
    return { revision: this.revision, records: this.records.map(([k, v]) => [k, v]), write_mode: 'changes' };
  }

  put = async (body: DatabaseWrite): Promise<{ revision: string }> => {
    this.sent.push(structuredClone(body));
    if (body.revision !== this.revision) throw new Error('database generation changed');
    const list = body.records ?? body.changes;
    if (!Array.isArray(list) || (body.records && body.changes) || (body.removed && !body.changes)) throw new Error('not an encrypted Quorvel database');
    const seen = new Set<string>();
    for (const [k, v] of list) {
      if (!k.startsWith('quorvel.storage.v2:') || v === '' || seen.has(k)) throw new Error('not an encrypted Quorvel database');
      seen.add(k);
    }
    for (const k of body.removed ?? []) {
      if (!k.startsWith('quorvel.storage.v2:') || seen.has(k)) throw new Error('not an encrypted Quorvel database');
    }
    if (body.records) {
      this.records = body.records.map(([k, v]) => [k, v]);
    } else {
      const written = new Map(list);
      const removed = new Set(body.removed ?? []);
      const next: Array<[string, string]> = [];
      for (const [k, v] of this.records) {
        if (removed.has(k)) continue;
        if (written.has(k)) {
          next.push([k, written.get(k)!]);
          written.delete(k);
        } else {
          next.push([k, v]);
        }
      }
      for (const [k, v] of list) if (written.has(k)) next.push([k, v]);
      this.records = next;
    }
    this.revision = createHash('sha256').update(JSON.stringify(this.records)).digest('hex');
    return { revision: this.revision };
  };
}

// A write the test releases by hand.
export function gated_write() {
  const calls: Array<{ body: DatabaseWrite; resolve: (r: { revision: string }) => void; reject: (e: Error) => void }> = [];
  const write = (body: DatabaseWrite) => new Promise<{ revision: string }>((resolve, reject) => {
    calls.push({ body: structuredClone(body), resolve, reject });
  });
  return { calls, write };
}

export const tick = () => new Promise((r) => setTimeout(r, 0));
