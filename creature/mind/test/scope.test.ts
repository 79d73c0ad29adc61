import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { describe, expect, it } from 'vitest';
import { Scope, namespace_of, sealed_estimate } from '../src/storage/scope.js';
import { code_of, MemoryAdapter, node_crypto, seeded_crypto } from './fixtures.js';

const SEED = 'ab'.repeat(32);
const LABEL = 'c0'.repeat(64);
const sha = (s: string) => createHash('sha512').update(s).digest('hex');
const ns = namespace_of(LABEL);

async function filled(values: Record<string, string>, adapter = new MemoryAdapter()) {
  const scope = await Scope.open(adapter, node_crypto, SEED, LABEL);
  await scope.commit(Object.entries(values));
  return { scope, adapter };
}

describe('scope storage format', () => {
  it('lays out keys under the namespace and reopens the same values', async () => {
    const { adapter } = await filled({ a: 'one', b: 'x'.repeat(5000), 'ç': 'três' });
    expect(ns).toBe('quorvel.storage.v2:' + sha('quorvel.storage.v2|' + LABEL));
    for (const k of adapter.keys()) expect(k.startsWith(ns + ':')).toBe(true);
    expect(adapter.keys().filter((k) => k.includes(':record:')).length).toBe(3);
    const again = await Scope.open(adapter, node_crypto, SEED, LABEL);
    expect(again.keys()).toEqual(['a', 'b', 'ç']);
    expect(again.get('b')).toBe('x'.repeat(5000));
  });

  it('writes the head last and nothing for a batch that changes nothing', async () => {
    const { scope, adapter } = await filled({ a: '1' });
    const order: string[] = [];
    const put = adapter.put.bind(adapter);
    adapter.put = (k: string, v: string) => { order.push(k.slice(ns.length + 1).split(':')[0]); put(k, v); };
    await scope.commit([['a', '2'], ['b', '3']]);
    expect(order).toEqual(['record', 'record', 'manifest', 'head']);
    order.length = 0;
    expect(await scope.commit([['a', '2']])).toBe(false);
    expect(order).toEqual([]);
  });

  it('opens an adapter dump with an independent Python reader', async () => {
    const { scope, adapter } = await filled({ a: 'one', big: 'abc'.repeat(4000), gone: 'soon' });
    await scope.commit([['a', 'two'], ['gone', null]]);
    await scope.commit([['c', 'três']]);
    const out = JSON.parse(execFileSync('/usr/bin/python3', [new URL('../tools/open_dump.py', import.meta.url).pathname],
      { input: JSON.stringify({ seed: SEED, label: LABEL, records: Object.fromEntries(adapter.map) }) }).toString());
    expect(out.values).toEqual({ a: 'two', big: 'abc'.repeat(4000), c: 'três' });
    expect(out.kept).toEqual(adapter.keys().sort());
  });

  it('reopens with the other codec what one codec wrote', async () => {
    const values = { big: 'abc'.repeat(4000), mind: JSON.stringify(Array.from({ length: 4096 }, (_, i) => Math.cos(i))), small: 'ç' };
    for (const [write, read] of [[true, false], [false, true]]) {
      const adapter = new MemoryAdapter();
      const scope = await Scope.open(adapter, node_crypto, SEED, LABEL, undefined, { native: write });
      await scope.commit(Object.entries(values));
      const again = await Scope.open(adapter, node_crypto, SEED, LABEL, undefined, { native: read });
      expect(Object.fromEntries(again.keys().map((k) => [k, again.get(k)]))).toEqual(values);
    }
  });

  it('keeps unchanged records through compaction', async () => {
    const { scope, adapter } = await filled({ stay: 's', move: '1' });
    for (let i = 2; i < 6; i++) await scope.commit([['move', String(i)]]);
    const again = await Scope.open(adapter, node_crypto, SEED, LABEL);
    expect(again.get('stay')).toBe('s');
    expect(again.get('move')).toBe('5');
    // head, two manifests, stay, move now and move before
    expect(adapter.keys().length).toBe(6);
  });

  it('starts an empty scope with an empty first generation', async () => {
    const adapter = new MemoryAdapter();
    await Scope.open(adapter, node_crypto, SEED, LABEL);
    const keys = adapter.keys();
    expect(keys.length).toBe(2);
    expect(keys).toContain(ns + ':head');
    expect(keys.some((k) => k.startsWith(ns + ':manifest:'))).toBe(true);
  });

  it('draws its generation and nonces from the given source', async () => {
    const a = new MemoryAdapter();
    const b = new MemoryAdapter();
    for (const adapter of [a, b]) {
      const s = await Scope.open(adapter, seeded_crypto('gen'), SEED, LABEL);
      await s.commit([['k', 'v']]);
    }
    expect(Object.fromEntries(a.map)).toEqual(Object.fromEntries(b.map));
  });
});

describe('scope refusals', () => {
  const tamper: Array<[string, (a: MemoryAdapter) => void, string]> = [
    ['a changed head', (a) => { const k = ns + ':head'; a.map.set(k, a.map.get(k)!.replace(/^./, (c) => (c === 'A' ? 'B' : 'A'))); }, 'STORAGE_INTEGRITY'],
    ['a changed manifest', (a) => { for (const k of a.keys().filter((x) => x.includes(':manifest:'))) a.map.set(k, a.map.get(k)! + 'AAAA'); }, 'STORAGE_INTEGRITY'],
    ['a missing record', (a) => { a.map.delete(a.keys().find((x) => x.includes(':record:'))!); }, 'STORAGE_INTEGRITY'],
    ['a swapped record', (a) => { const [x, y] = a.keys().filter((k) => k.includes(':record:')); const t = a.map.get(x)!; a.map.set(x, a.map.get(y)!); a.map.set(y, t); }, 'STORAGE_INTEGRITY'],
    ['a head sealed elsewhere', (a) => { const m = a.keys().find((x) => x.includes(':manifest:'))!; a.map.set(ns + ':head', a.map.get(m)!); }, 'STORAGE_INTEGRITY'],
  ];
  it.each(tamper)('refuses %s at open', async (_n, change, code) => {
    const { adapter } = await filled({ a: '1', b: '2' });
    change(adapter);
    await expect(Scope.open(adapter, node_crypto, SEED, LABEL)).rejects.toThrow(code);
  });

  it.each([
    ['a stray key inside the namespace', ns + ':record:x', 'STORAGE_INTEGRITY'],
    ['the older storage word', 'κορβελ:head', 'UNSUPPORTED_STORAGE_FORMAT'],
  ])('refuses %s without a head', async (_n, key, code) => {
    const adapter = new MemoryAdapter();
    adapter.map.set(key, 'x');
    await expect(Scope.open(adapter, node_crypto, SEED, LABEL)).rejects.toThrow(code);
  });

  it('refuses another secret and an adapter without its operations', async () => {
    const { adapter } = await filled({ a: '1' });
    await expect(Scope.open(adapter, node_crypto, 'cd'.repeat(32), LABEL)).rejects.toThrow('STORAGE_INTEGRITY');
    await expect(Scope.open({ pick: () => null } as never, node_crypto, SEED, LABEL)).rejects.toThrow('Invalid storage adapter.');
  });

  it.each([
    ['not a list', 'nope', 'Invalid storage update.'],
    ['an empty key', [['', 'v']], 'Invalid storage record.'],
    ['a long key', [['k'.repeat(4097), 'v']], 'Invalid storage record.'],
    ['a number value', [['k', 5]], 'Invalid storage record.'],
    ['too many records', Array.from({ length: 4097 }, (_, i) => ['k' + i, 'v']), 'STORAGE_LIMIT'],
    ['too many characters', [['k', 'x'.repeat(6400000)]], 'STORAGE_LIMIT'],
  ])('refuses a batch with %s before writing', async (_n, batch, code) => {
    const { scope, adapter } = await filled({ a: '1' });
    const before = adapter.puts;
    await expect(scope.commit(batch as never)).rejects.toThrow(code);
    expect(adapter.puts).toBe(before);
  });

  it('counts every live record toward the character limit, across commits, rewrites, removals and a reopen', async () => {
    const limits = { max_keys: 100, max_sealed_chars: 40000 };
    const adapter = new MemoryAdapter();
    const scope = await Scope.open(adapter, node_crypto, SEED, LABEL, limits);
    const chunk = (c: string) => c.repeat(9000);
    await scope.commit([['a', chunk('a')], ['b', chunk('b')]]);
    await scope.commit([['c', chunk('c')]]);
    await expect(scope.commit([['d', chunk('d')]])).rejects.toThrow('STORAGE_LIMIT');
    // A rewrite of the same size fits; a larger one does not; a removal frees its share.
    await scope.commit([['c', chunk('e')]]);
    await expect(scope.commit([['c', chunk('e') + chunk('e')]])).rejects.toThrow('STORAGE_LIMIT');
    await scope.commit([['a', null], ['d', chunk('d')]]);
    const again = await Scope.open(adapter, node_crypto, SEED, LABEL, limits);
    await expect(again.commit([['f', chunk('f')]])).rejects.toThrow('STORAGE_LIMIT');
    await again.commit([['b', null], ['f', chunk('f')]]);
    expect(again.keys()).toEqual(['c', 'd', 'f']);
  });

  it('refuses a second writer and a commit while one is running', async () => {
    const adapter = new MemoryAdapter();
    const one = await Scope.open(adapter, node_crypto, SEED, LABEL);
    const two = await Scope.open(adapter, node_crypto, SEED, LABEL);
    await one.commit([['a', '1']]);
    await expect(two.commit([['a', '2']])).rejects.toThrow('STORAGE_CONCURRENT_WRITE');
    const running = one.commit([['b', '1']]);
    await expect(one.commit([['c', '1']])).rejects.toThrow('STORAGE_REENTRANT_WRITE');
    await running;
  });

  it('keeps its state when the head write fails', async () => {
    const { scope, adapter } = await filled({ a: '1' });
    adapter.fail_put = (k) => k.endsWith(':head');
    await expect(scope.commit([['a', '2']])).rejects.toThrow();
    adapter.fail_put = null;
    const again = await Scope.open(adapter, node_crypto, SEED, LABEL);
    expect(again.get('a')).toBe('1');
    expect(code_of(new Error('x'))).toBe('x');
  });

  it('stays under the host index limit with 4,096 records rewritten three times', async () => {
    const adapter = new MemoryAdapter();
    let index = 0;
    let peak = 0;
    const cost = (k: string) => 2 * k.length + 256;
    const put = adapter.put.bind(adapter);
    const remove = adapter.remove.bind(adapter);
    adapter.put = (k: string, v: string) => { if (!adapter.map.has(k)) index += cost(k); peak = Math.max(peak, index); put(k, v); };
    adapter.remove = (k: string) => { if (adapter.map.has(k)) index -= cost(k); return remove(k); };
    const scope = await Scope.open(adapter, node_crypto, SEED, LABEL);
    for (let round = 0; round < 4; round++) {
      await scope.commit(Array.from({ length: 4096 }, (_, i) => ['record:' + i, 'v' + round]));
    }
    expect(scope.size).toBe(4096);
    expect(peak).toBeLessThan(16777216);
    expect(adapter.keys().length).toBe(3 + 2 * 4096);
  }, 120000);
});
