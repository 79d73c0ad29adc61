import { createHash } from 'node:crypto';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { open_database, type DatabaseState, type OpenOptions, type WriteFn } from './database.js';
import { FakeHandle, FakeHost, FakeStorage, gated_write, tick } from './fakes.js';
import { create_record_store } from './record-store.js';

const P = 'quorvel.storage.v2:ns';
const HEAD = P + ':head';
const refusal = (reason: string) => 'BRINDLOW_DATABASE_' + reason;
const CHANGES: DatabaseState = { revision: 'r0', records: [], write_mode: 'changes' };
const sha256 = (t: string) => createHash('sha256').update(t).digest('hex');
const answer = (revision: string): WriteFn => async () => ({ revision });

type Mode = 'mirror' | 'memory';
function options_for(mode: Mode, extra: OpenOptions = {}): OpenOptions & { fs: FakeStorage } {
  const fs = new FakeStorage();
  return { storage: mode === 'mirror' ? fs : null, fs, ...extra };
}

afterEach(() => {
  vi.useRealTimers();
});

describe('opening', () => {
  it('builds a mirror store in a reusable file named by the mirror key, dropping what was left in it', async () => {
    const fs = new FakeStorage();
    const name = `/brindlow-cipher-mirror/cipher-${sha256('life_1')}.cache`;
    fs.files.set(name, { handle: null, stale: new TextEncoder().encode('left by a crashed worker') });
    fs.folders.add('/brindlow-cipher-mirror');
    const db = await open_database({ revision: 'r', records: [[P + ':a', 'one'], [P + ':b', 'two']] }, answer('x'),
      { storage: fs, mirror_key: 'life_1' });
    expect(db.usage()).toMatchObject({ mode: 'mirror', record_count: 2, mirror_bytes: 6 });
    expect(new TextDecoder().decode(fs.last_handle!.data)).toBe('onetwo');
    expect(db.adapter.list()).toEqual([[P + ':a', 'one'], [P + ':b', 'two']]);
    expect(db.revision).toBe('r');
    await db.close();
    expect(fs.last_handle!.closed).toBe(true);
    expect(fs.names()).toEqual([name]);
  });

  it('uses a scratch file without a mirror key and removes it on closing', async () => {
    const fs = new FakeStorage();
    const db = await open_database(CHANGES, answer('x'), { storage: fs });
    const [name] = fs.names();
    expect(name).toMatch(/^\/brindlow-cipher-mirror\/cipher-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\.tmp$/);
    expect(db.usage().mode).toBe('mirror');
    await db.close();
    expect(fs.names()).toEqual([]);
  });

  it.each([
    ['no file system', () => null, undefined, []],
    ['a file system without directories', () => ({}) as FakeStorage, undefined, []],
    ['files without synchronous handles, scratch', () => Object.assign(new FakeStorage(), { sync_handles: false }), undefined, []],
    ['a reusable mirror another worker holds', () => {
      const fs = new FakeStorage();
      fs.busy.add(`cipher-${sha256('life_1')}.cache`);
      return fs;
    }, 'life_1', [`/brindlow-cipher-mirror/cipher-${sha256('life_1')}.cache`]],
    ['a directory that cannot be opened', () => {
      const fs = new FakeStorage();
      fs.getDirectory = async () => { throw new Error('SecurityError'); };
      return fs;
    }, undefined, []],
  ])('falls back to memory with %s', async (_n, make, mirror_key, left) => {
    const fs = make();
    const db = await open_database({ revision: '', records: [[P + ':a', 'v']] }, answer('x'), { storage: fs, mirror_key });
    expect(db.usage()).toMatchObject({ mode: 'memory', resident_bytes: 2, record_count: 1 });
    expect(db.adapter.pick(P + ':a')).toBe('v');
    if (fs instanceof FakeStorage) expect(fs.names()).toEqual(left);
    await db.close();
  });

  it('keeps the memory fallback within the memory limit', async () => {
    await expect(open_database({ records: [[P + ':a', 'x'.repeat(30)], [P + ':b', 'y'.repeat(30)]] }, answer('x'),
      { storage: null, memory_bytes: 100 })).rejects.toThrow(refusal('MEMORY_LIMIT'));
  });

  it.each([
    ['a value that is not text', { records: [[P + ':a', 'v'], [P + ':b', 7]] }, 'RECORD_INVALID'],
    ['records that are not a list', { records: 'no' }, 'RECORD_INVALID'],
    ['a record that is not a pair', { records: [[P + ':a']] }, 'RECORD_INVALID'],
    ['too many keys', { records: [[P + ':a', 'v'], [P + ':b', 'v']] }, 'INDEX_LIMIT'],
  ])('refuses a state with %s, closing the store and removing the scratch file', async (_n, state, reason) => {
    const fs = new FakeStorage();
    await expect(open_database(state as unknown as DatabaseState, answer('x'), { storage: fs, record_count: 1 }))
      .rejects.toThrow(refusal(reason));
    expect(fs.last_handle!.closed).toBe(true);
    expect(fs.names()).toEqual([]);
  });

  it('uses a given store as it is', async () => {
    const handle = new FakeHandle();
    const records = create_record_store(handle);
    const db = await open_database({ records: [[P + ':a', 'v']] }, answer('x'), { records, storage: new FakeStorage() });
    expect(db.usage().mode).toBe('mirror');
    expect(handle.getSize()).toBe(1);
  });
});

describe.each<Mode>(['mirror', 'memory'])('publishing (%s)', (mode) => {
  it('sends each finished commit as a change write carrying the last confirmed revision', async () => {
    const host = new FakeHost();
    host.revision = 'r0';
    const db = await open_database(CHANGES, host.put, options_for(mode));
    db.adapter.put(P + ':b', 'B');
    db.adapter.put(P + ':a', 'A');
    expect(host.sent).toEqual([]);
    db.adapter.put(HEAD, 'H1');
    await db.settled();
    expect(host.sent).toEqual([{ revision: 'r0', changes: [[P + ':b', 'B'], [P + ':a', 'A'], [HEAD, 'H1']], removed: [] }]);
    const r1 = db.revision;
    expect(r1).toBe(host.revision);
    db.adapter.put(P + ':b', 'B2');
    expect(db.adapter.remove(P + ':a')).toBe(true);
    expect(db.adapter.remove(P + ':never')).toBe(false);
    db.adapter.put(HEAD, 'H2');
    await db.settled();
    expect(host.sent[1]).toEqual({ revision: r1, changes: [[P + ':b', 'B2'], [HEAD, 'H2']], removed: [P + ':a'] });
    expect(host.records).toEqual([[P + ':b', 'B2'], [HEAD, 'H2']]);
    expect(db.pending_count).toBe(0);
    await db.close();
  });

  it('merges two commits made during one slow publication into one write with the later values', async () => {
    const gate = gated_write();
    const db = await open_database(CHANGES, gate.write, options_for(mode));
    db.adapter.put(P + ':a', 'a1');
    db.adapter.put(HEAD, 'h1');
    expect(db.pending_count).toBe(1);
    db.adapter.put(P + ':a', 'a2');
    db.adapter.put(P + ':c', 'c2');
    db.adapter.put(HEAD, 'h2');
    db.adapter.put(P + ':a', 'a3');
    db.adapter.remove(P + ':c');
    db.adapter.put(HEAD, 'h3');
    // A commit in progress, not yet finished by its head: stays staged.
    db.adapter.put(P + ':a', 'a4');
    expect(db.pending_count).toBe(2);
    expect(gate.calls).toHaveLength(1);
    gate.calls[0].resolve({ revision: 'r1' });
    await tick();
    expect(gate.calls).toHaveLength(2);
    expect(gate.calls[1].body).toEqual({ revision: 'r1', changes: [[P + ':a', 'a3'], [HEAD, 'h3']], removed: [P + ':c'] });
    expect(db.pending_count).toBe(1);
    gate.calls[1].resolve({ revision: 'r2' });
    await db.settled();
    expect(db.revision).toBe('r2');
    expect(db.adapter.pick(P + ':a')).toBe('a4');
  });

  it('sends the values of the commit even after the core overwrote them', async () => {
    const gate = gated_write();
    const db = await open_database(CHANGES, gate.write, options_for(mode));
    db.adapter.put(HEAD, 'h0');
    db.adapter.put(P + ':a', 'value-two');
    db.adapter.put(HEAD, 'h2');
    // Same size: a freed span would be reused at once.
    db.adapter.put(P + ':a', 'value-333');
    db.adapter.put(P + ':b', 'value-444');
    gate.calls[0].resolve({ revision: 'r1' });
    await tick();
    expect(gate.calls[1].body.changes).toEqual([[HEAD, 'h2'], [P + ':a', 'value-two']]);
    gate.calls[1].resolve({ revision: 'r2' });
    await db.settled();
    expect(db.adapter.pick(P + ':a')).toBe('value-333');
  });

  it('sends only the value when a key is removed and put again before publication', async () => {
    const host = new FakeHost();
    host.records = [[P + ':a', 'old']];
    const db = await open_database(host.state(), host.put, options_for(mode));
    db.adapter.remove(P + ':a');
    db.adapter.put(P + ':a', 'new');
    db.adapter.put(HEAD, 'h');
    await db.settled();
    expect(host.sent).toEqual([{ revision: '', changes: [[P + ':a', 'new'], [HEAD, 'h']], removed: [] }]);
  });

  it('sends the whole store as a full write when the host takes no change writes', async () => {
    const host = new FakeHost();
    host.records = [[P + ':a', 'A'], [P + ':b', 'B']];
    const db = await open_database({ revision: '', records: host.records }, host.put, options_for(mode));
    db.adapter.remove(P + ':a');
    db.adapter.put(P + ':c', 'C');
    db.adapter.put(P + ':b', 'B2');
    db.adapter.put(HEAD, 'h');
    await db.settled();
    expect(host.sent).toEqual([{ revision: '', records: [[P + ':b', 'B2'], [P + ':c', 'C'], [HEAD, 'h']] }]);
  });

  it('publishes nothing of a commit whose head write fails, and fails for good', async () => {
    const host = new FakeHost();
    const db = await open_database(host.state(), host.put, options_for(mode, { memory_bytes: 40 }));
    db.adapter.put(P + ':slot', 'sealed');
    db.adapter.put(P + ':manifest', 'manifest');
    expect(() => db.adapter.put(HEAD, 'h'.repeat(21))).toThrow(refusal('RECORD_LIMIT'));
    expect(db.failed?.message).toBe(refusal('RECORD_LIMIT'));
    await expect(db.settled()).rejects.toThrow(refusal('RECORD_LIMIT'));
    expect(() => db.adapter.pick(P + ':slot')).toThrow(refusal('RECORD_LIMIT'));
    expect(() => db.adapter.put(HEAD, 'h')).toThrow(refusal('RECORD_LIMIT'));
    expect(host.sent).toEqual([]);
    await expect(db.close()).rejects.toThrow(refusal('RECORD_LIMIT'));
  });

  it('fails for good when the host refuses, dropping the waiting publication', async () => {
    const gate = gated_write();
    const db = await open_database(CHANGES, gate.write, options_for(mode));
    db.adapter.put(HEAD, 'h1');
    db.adapter.put(HEAD, 'h2');
    gate.calls[0].reject(new Error('database generation changed'));
    await expect(db.settled()).rejects.toThrow('database generation changed');
    expect(gate.calls).toHaveLength(1);
    expect(db.pending_count).toBe(0);
    expect(db.failed?.message).toBe('database generation changed');
    expect(() => db.adapter.list()).toThrow('database generation changed');
    expect(db.adapter.has(HEAD)).toBe(true);
    expect(db.usage().record_count).toBe(1);
  });

  it('refuses a publication whose rows pass the commit limit', async () => {
    const host = new FakeHost();
    const db = await open_database(host.state(), host.put, options_for(mode, { memory_bytes: 150 }));
    // 80 + 54 bytes of rows, then 40 + 100 + 56.
    db.adapter.put(P + ':a', 'x'.repeat(20));
    db.adapter.put(HEAD, 'h');
    await db.settled();
    db.adapter.remove(P + ':a');
    db.adapter.put(P + ':b', 'y'.repeat(50));
    db.adapter.put(HEAD, 'h2');
    await expect(db.settled()).rejects.toThrow(refusal('COMMIT_LIMIT'));
    expect(host.sent).toHaveLength(1);
  });

  it('takes a host answer without a revision as a failure', async () => {
    const db = await open_database(CHANGES, async () => ({}) as { revision: string }, options_for(mode));
    db.adapter.put(HEAD, 'h');
    await expect(db.settled()).rejects.toThrow();
    expect(db.revision).toBe('r0');
  });

  it('records how long the last confirmed publication took', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(1000);
    const gate = gated_write();
    const db = await open_database(CHANGES, gate.write, options_for(mode));
    expect(db.durable_ms).toBe(0);
    db.adapter.put(HEAD, 'h');
    vi.setSystemTime(1250);
    gate.calls[0].resolve({ revision: 'r1' });
    await db.settled();
    expect(db.durable_ms).toBe(250);
  });
});

describe('closing', () => {
  it('waits for the publication in flight, then refuses the adapter', async () => {
    const fs = new FakeStorage();
    const gate = gated_write();
    const db = await open_database(CHANGES, gate.write, { storage: fs });
    db.adapter.put(HEAD, 'h');
    let closed = false;
    const closing = db.close().then(() => { closed = true; });
    await tick();
    expect(closed).toBe(false);
    expect(fs.names()).toHaveLength(1);
    gate.calls[0].resolve({ revision: 'r1' });
    await closing;
    expect(fs.names()).toEqual([]);
    expect(db.revision).toBe('r1');
    for (const op of [() => db.adapter.pick(HEAD), () => db.adapter.put(HEAD, 'x'), () => db.adapter.remove(HEAD),
      () => db.adapter.list(), () => Array.from(db.adapter.entries())]) {
      expect(op).toThrow(refusal('CLOSED'));
    }
    expect(db.adapter.has(HEAD)).toBe(false);
    expect(db.adapter.keys()).toEqual([]);
    await db.close();
  });

  it('removes the scratch file and closes the store after a failure too, once', async () => {
    const fs = new FakeStorage();
    const db = await open_database(CHANGES, async () => { throw new Error('the ground could not answer'); }, { storage: fs });
    db.adapter.put(HEAD, 'h');
    await expect(db.close()).rejects.toThrow('the ground could not answer');
    expect(fs.names()).toEqual([]);
    expect(fs.last_handle!.closed).toBe(true);
    await expect(db.close()).resolves.toBeUndefined();
  });
});

describe('the adapter', () => {
  it('reads lazily, lists in insertion order and bounds a listing by the memory limit', async () => {
    const db = await open_database({ records: [[P + ':b', 'x'.repeat(10)], [P + ':a', 'y'.repeat(10)]] }, answer('x'),
      { storage: new FakeStorage(), memory_bytes: 80 });
    expect(db.adapter.keys()).toEqual([P + ':b', P + ':a']);
    const it = db.adapter.entries()[Symbol.iterator]();
    expect(it.next().value).toEqual([P + ':b', 'x'.repeat(10)]);
    expect(db.adapter.pick(P + ':none')).toBeNull();
    expect(() => db.adapter.list()).toThrow(refusal('MEMORY_LIMIT'));
    db.adapter.remove(P + ':a');
    expect(db.adapter.list()).toEqual([[P + ':b', 'x'.repeat(10)]]);
  });
});
