import { describe, expect, it } from 'vitest';
import { FakeHandle } from './fakes.js';
import { create_record_store, MEMORY_BYTES, SCRATCH_BYTES, type Limits, type RecordStore } from './record-store.js';

type Mode = 'mirror' | 'memory';
function make(mode: Mode, limits: Partial<Limits> = {}) {
  const handle = new FakeHandle();
  const store = create_record_store(mode === 'mirror' ? handle : null, limits);
  return { handle, store };
}
const refusal = (reason: string) => 'BRINDLOW_DATABASE_' + reason;
const value_of = (store: RecordStore, key: string) => store.read(store.get(key)!);

describe.each<Mode>(['mirror', 'memory'])('record store (%s)', (mode) => {
  it.each([
    ['ascii', 'sealed+base64/text=='],
    ['empty', ''],
    ['two-byte and three-byte characters', 'coração – ação'],
    ['surrogate pairs', 'a😀b𝄞'],
    ['a long value', 'x'.repeat(100000) + 'ñ'],
  ])('gives back %s exactly', (_n, value) => {
    const { store } = make(mode);
    store.put('k', value);
    expect(value_of(store, 'k')).toBe(value);
  });

  it('keeps each key at its first insertion place when overwritten, and a new place after removal', () => {
    const { store } = make(mode);
    for (const k of ['a', 'b', 'c']) store.put(k, k);
    const first = store.get('a')!.order;
    store.put('a', 'again');
    expect(store.get('a')!.order).toBe(first);
    expect(store.keys()).toEqual(['a', 'b', 'c']);
    expect(store.remove('b')).toBe(true);
    expect(store.remove('b')).toBe(false);
    store.put('b', 'back');
    expect(store.keys()).toEqual(['a', 'c', 'b']);
    expect(store.get('b')!.order).toBeGreaterThan(store.get('c')!.order);
  });

  it.each([
    ['a key that is not text', 1, 'v'],
    ['a value that is not text', 'k', { v: 1 }],
    ['a null value', 'k', null],
    ['a value with a lone surrogate', 'k', 'ab\ud800c'],
    ['a key with a lone surrogate', '\udc00', 'v'],
  ])('refuses %s', (_n, key, value) => {
    const { store } = make(mode);
    expect(() => store.put(key as string, value as string)).toThrow(refusal('RECORD_INVALID'));
    expect(store.usage().record_count).toBe(0);
  });

  it('takes a value of exactly the memory limit and refuses one character more', () => {
    const { store } = make(mode, { memory_bytes: 200 });
    store.put('k', 'x'.repeat(100));
    expect(() => store.put('j', 'x'.repeat(101))).toThrow(refusal('RECORD_LIMIT'));
    expect(store.has('j')).toBe(false);
  });

  it.each([
    ['the key count', { record_count: 3 }],
    ['the index bytes', { index_bytes: 3 * (256 + 2) }],
  ])('refuses a new key past %s, still overwriting old ones', (_n, limits) => {
    const { store } = make(mode, limits);
    for (const k of ['a', 'b', 'c']) store.put(k, k);
    expect(() => store.put('d', 'd')).toThrow(refusal('INDEX_LIMIT'));
    store.put('a', 'new');
    expect(value_of(store, 'a')).toBe('new');
    store.remove('b');
    store.put('d', 'd');
    expect(store.keys()).toEqual(['a', 'c', 'd']);
  });

  it('counts each key as twice its length plus 256 index bytes', () => {
    const { store } = make(mode);
    store.put('abcd', '1');
    store.put('xy', '2');
    store.put('abcd', '3');
    expect(store.usage().index_bytes).toBe(264 + 260);
    store.remove('abcd');
    expect(store.usage().index_bytes).toBe(260);
  });

  it('refuses every operation after closing', () => {
    const { store, handle } = make(mode);
    store.put('k', 'v');
    const ref = store.get('k')!;
    store.close();
    store.close();
    expect(store.closed).toBe(true);
    expect(() => store.put('k', 'w')).toThrow(refusal('CLOSED'));
    expect(() => store.read(ref)).toThrow(refusal('CLOSED'));
    expect(store.keys()).toEqual([]);
    expect(handle.closed).toBe(mode === 'mirror');
  });

  it('keeps a held old value readable after its key is overwritten, until released', () => {
    const { store } = make(mode);
    store.put('k', 'first value');
    const old = store.get('k')!;
    store.hold(old);
    store.put('k', 'other value');
    store.put('j', 'third value');
    expect(store.read(old)).toBe('first value');
    expect(value_of(store, 'k')).toBe('other value');
    store.release(old);
    expect(() => store.read(old)).toThrow();
  });
});

describe('the 65,536-key index at the default limits', () => {
  it('refuses the first key past the index with INDEX_LIMIT and still overwrites', () => {
    const { store } = make('memory');
    let refused = '';
    let i = 0;
    for (; i <= 65536; i++) {
      try {
        store.put('k' + i, 'v');
      } catch (e) {
        refused = (e as Error).message;
        break;
      }
    }
    expect(refused).toBe(refusal('INDEX_LIMIT'));
    expect(store.usage().record_count).toBe(i);
    expect(i).toBeLessThanOrEqual(65536);
    store.put('k0', 'overwritten');
    expect(value_of(store, 'k0')).toBe('overwritten');
  });

  it('holds 65,536 keys when the index allows, refusing the 65,537th', () => {
    const { store } = make('memory', { index_bytes: 65536 * 300 });
    for (let i = 0; i < 65536; i++) store.put('k' + i, '');
    expect(() => store.put('one more', '')).toThrow(refusal('INDEX_LIMIT'));
    store.put('k65535', 'fine');
  });
});

describe('memory mode', () => {
  it('takes a value of exactly 64 MiB (33,554,432 characters) and refuses one more', () => {
    const { store } = make('memory');
    const big = 'a'.repeat(MEMORY_BYTES / 2);
    store.put('k', big);
    expect(store.usage().resident_bytes).toBe(MEMORY_BYTES);
    expect(() => store.put('j', big + 'a')).toThrow(refusal('RECORD_LIMIT'));
    // Overwriting frees the old value first, so the same size fits again.
    store.put('k', big.slice(1) + 'b');
    expect(store.usage().resident_bytes).toBe(MEMORY_BYTES);
  });

  it('counts the old value while someone else still holds it', () => {
    const { store } = make('memory', { memory_bytes: 100 });
    store.put('k', 'x'.repeat(30));
    store.put('k', 'y'.repeat(30));
    expect(store.usage().resident_bytes).toBe(60);
    const held = store.get('k')!;
    store.hold(held);
    expect(() => store.put('k', 'z'.repeat(30))).toThrow(refusal('MEMORY_LIMIT'));
    expect(value_of(store, 'k')).toBe('y'.repeat(30));
    store.release(held);
    store.put('k', 'z'.repeat(30));
    store.put('j', 'w'.repeat(20));
    expect(store.usage()).toMatchObject({ mode: 'memory', resident_bytes: 100, record_count: 2, mirror_bytes: 0 });
    expect(() => store.put('i', 'q')).toThrow(refusal('MEMORY_LIMIT'));
  });
});

describe('mirror mode', () => {
  const spans = (store: RecordStore, keys: string[]) => keys.map((k) => [store.get(k)!.offset, store.get(k)!.bytes]);

  it('reuses the first recorded free span that fits, merges neighbours and gives a free tail back', () => {
    const { store, handle } = make('mirror');
    store.put('a', '0123456789');
    store.put('b', '01234567890123456789');
    store.put('c', '0123456789');
    store.put('d', '0123');
    store.put('e', 'tail');
    expect(spans(store, ['a', 'b', 'c', 'd', 'e'])).toEqual([[0, 10], [10, 20], [30, 10], [40, 4], [44, 4]]);
    store.remove('b');
    store.remove('d');
    // [10,30) was recorded first: taken although [40,44) fits better.
    store.put('f', 'abc');
    expect(spans(store, ['f'])).toEqual([[10, 3]]);
    store.put('g', 'abcd');
    expect(spans(store, ['g'])).toEqual([[13, 4]]);
    store.remove('a');
    store.remove('f');
    store.remove('g');
    store.remove('c');
    // Everything before e is one free span again.
    store.put('h', 'x'.repeat(40));
    expect(spans(store, ['h'])).toEqual([[0, 40]]);
    store.remove('e');
    // The free tail [40,48) truncates the file.
    expect(handle.getSize()).toBe(40);
    expect(store.usage().mirror_bytes).toBe(40);
    store.remove('h');
    expect(handle.getSize()).toBe(0);
    expect(store.usage().mirror_bytes).toBe(0);
  });

  it('stores UTF-8 and counts memory as UTF-16', () => {
    const { store, handle } = make('mirror');
    store.put('k', 'ação😀');
    expect(store.get('k')).toMatchObject({ offset: 0, bytes: 10, length: 6, memory_bytes: 12, holders: 1 });
    expect(new TextDecoder().decode(handle.data)).toBe('ação😀');
    expect(store.usage().resident_bytes).toBe(0);
  });

  it('refuses to grow past the mirror limit and leaves the store as it was', () => {
    const { store, handle } = make('mirror', { mirror_bytes: 16 });
    store.put('a', '0123456789');
    expect(() => store.put('b', '0123456789')).toThrow(refusal('MIRROR_LIMIT'));
    expect(() => store.put('a', '01234567')).toThrow(refusal('MIRROR_LIMIT'));
    expect(store.keys()).toEqual(['a']);
    expect(value_of(store, 'a')).toBe('0123456789');
    store.put('a', '012345');
    expect(handle.getSize()).toBe(16);
  });

  it('reads and writes through short transfers', () => {
    const { store, handle } = make('mirror');
    handle.chunk = 3;
    store.put('k', 'coração 😀 longer text');
    expect(value_of(store, 'k')).toBe('coração 😀 longer text');
  });

  it('refuses a write that makes no progress and frees its span', () => {
    const { store, handle } = make('mirror');
    store.put('a', 'kept');
    handle.stall_write = true;
    expect(() => store.put('a', 'lost value')).toThrow(refusal('MIRROR_INCOMPLETE'));
    expect(() => store.put('b', 'lost value')).toThrow(refusal('MIRROR_INCOMPLETE'));
    handle.stall_write = false;
    expect(handle.getSize()).toBe(4);
    expect(value_of(store, 'a')).toBe('kept');
    expect(store.has('b')).toBe(false);
  });

  // The buffers the store hands the file, by the memory behind them.
  const buffers_seen = (handle: FakeHandle) => {
    const seen = new Set<ArrayBufferLike>();
    const { read, write } = handle;
    handle.read = (b, o) => { seen.add(b.buffer); return read.call(handle, b, o); };
    handle.write = (b, o) => { seen.add(b.buffer); return write.call(handle, b, o); };
    return seen;
  };

  it('writes and reads every record of up to the scratch size through one buffer', () => {
    const { store, handle } = make('mirror');
    const seen = buffers_seen(handle);
    const values = ['short', 'ação😀', 'y'.repeat(5000), 'z'.repeat(Math.floor(SCRATCH_BYTES / 3) - 1)];
    for (let round = 0; round < 3; round++) {
      // The first round grows the buffer; the later ones take no other.
      if (round === 1) seen.clear();
      values.forEach((v, i) => store.put('k' + i, v + round));
      values.forEach((v, i) => expect(value_of(store, 'k' + i)).toBe(v + round));
    }
    expect(seen.size).toBe(1);
    expect([...seen][0].byteLength).toBeLessThanOrEqual(SCRATCH_BYTES);
  });

  it('gives a record past the scratch size a buffer of its own, keeping the shared one within bounds', () => {
    const { store, handle } = make('mirror');
    const seen = buffers_seen(handle);
    store.put('small', 'first');
    const big = 'ñ'.repeat(SCRATCH_BYTES / 2 + 1);
    store.put('big', big);
    expect(value_of(store, 'big')).toBe(big);
    expect(value_of(store, 'small')).toBe('first');
    const sizes = [...seen].map((b) => b.byteLength).sort((a, b) => a - b);
    expect(sizes[0]).toBeLessThanOrEqual(SCRATCH_BYTES);
    expect(sizes.slice(1).every((n) => n === 2 * (SCRATCH_BYTES / 2 + 1))).toBe(true);
    expect(sizes.length).toBe(3);
  });

  it.each([
    ['a read that makes no progress', (h: FakeHandle) => { h.stall_read = true; }],
    ['bytes that are not UTF-8', (h: FakeHandle) => { h.data[1] = 0xff; }],
    ['a UTF-16 length that changed', (h: FakeHandle) => { h.data.set(new TextEncoder().encode('ab'), 0); }],
    ['a file cut short', (h: FakeHandle) => { h.truncate(1); }],
  ])('refuses %s on reading', (_n, spoil) => {
    const { store, handle } = make('mirror');
    store.put('k', 'é-x');
    spoil(handle);
    expect(() => value_of(store, 'k')).toThrow(refusal('MIRROR_INCOMPLETE'));
  });
});

describe('mirror spans under a long random run', () => {
  it('never overlaps live values, always reads them back and keeps the file no longer than its last live byte', () => {
    let seed = 12345;
    const random = () => {
      seed = (seed + 0x6d2b79f5) | 0;
      let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
      t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
      return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
    };
    const { store, handle } = make('mirror');
    const model = new Map<string, string>();
    const held: Array<[ReturnType<RecordStore['put']>, string]> = [];
    const chars = ['a', 'é', '€', '😀'];
    for (let step = 0; step < 4000; step++) {
      const key = 'k' + Math.floor(random() * 40);
      const roll = random();
      if (roll < 0.55) {
        let value = '';
        for (let n = Math.floor(random() * 60); n > 0; n--) value += chars[Math.floor(random() * chars.length)];
        const ref = store.put(key, value);
        model.set(key, value);
        if (random() < 0.2) {
          store.hold(ref);
          held.push([ref, value]);
        }
      } else if (roll < 0.8) {
        expect(store.remove(key)).toBe(model.delete(key));
      } else if (held.length) {
        const [ref, value] = held.splice(Math.floor(random() * held.length), 1)[0];
        expect(store.read(ref)).toBe(value);
        store.release(ref);
      }
      if (step % 50 === 0 || step === 3999) {
        const live = [...new Set([...store.keys().map((k) => store.get(k)!), ...held.map(([r]) => r)])].filter((r) => r.bytes! > 0);
        const spans = live.map((r) => [r.offset!, r.offset! + r.bytes!]).sort((a, b) => a[0] - b[0]);
        for (let i = 1; i < spans.length; i++) expect(spans[i][0]).toBeGreaterThanOrEqual(spans[i - 1][1]);
        const last = spans.length ? Math.max(...spans.map((s) => s[1])) : 0;
        expect(handle.getSize()).toBe(last);
        expect(store.usage().mirror_bytes).toBe(last);
        for (const [k, v] of model) expect(value_of(store, k)).toBe(v);
        for (const [r, v] of held) expect(store.read(r)).toBe(v);
      }
    }
  });
});
