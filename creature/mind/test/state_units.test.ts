import { execFileSync } from 'node:child_process';
import { describe, expect, it } from 'vitest';
import { code_of } from './fixtures.js';
import { diff, probe_core } from './state_probe_fixture.js';

const range = (n: number, f: (i: number) => number) => Array.from({ length: n }, (_, i) => f(i));

describe('value trees', () => {
  it('writes nothing for an equal value and replaces one block for one changed number of 10,000', async () => {
    const c = await probe_core();
    const big = range(10000, (i) => i / 3);
    c.run('write', { on: 'tree', value: { list: big, name: 'n' } });
    await c.flush();
    let puts = c.adapter.puts;
    c.run('write', { on: 'tree', value: { list: big.slice(), name: 'n' } });
    await c.flush();
    expect(c.adapter.puts - puts).toBe(0);
    const before = c.parts();
    const changed = big.slice();
    changed[9000] = -1;
    c.run('write', { on: 'tree', value: { list: changed, name: 'n' } });
    const d = diff(before, c.parts());
    expect(d.added.filter((k) => k.startsWith('block:'))).toHaveLength(1);
    expect(d.removed.filter((k) => k.startsWith('block:'))).toHaveLength(1);
    expect([...d.added, ...d.removed, ...d.changed].filter((k) => !k.startsWith('block:'))).toEqual(['bean:state_probe.probe_home']);
    // the first 4,096 numbers live in the head, itself one block
    const head = changed.slice();
    head[10] = 99;
    const before_head = c.parts();
    c.run('write', { on: 'tree', value: { list: head, name: 'n' } });
    const dh = diff(before_head, c.parts());
    expect([dh.added.length, dh.removed.length, dh.changed]).toEqual([1, 1, ['bean:state_probe.probe_home']]);
    await c.flush();
    const r = await c.reopen();
    expect(r.run('read', { on: 'tree' })).toEqual({ list: head, name: 'n' });
    expect(r.run('walk')).toEqual({ list: head, name: 'n' });
    puts = c.adapter.puts;
    r.run('write', { on: 'tree', value: { list: head, name: 'n' } });
    await r.flush();
    expect(c.adapter.puts - puts).toBe(0);
  });

  it('chooses items or packed by the value, keeps key order and turns -0 into 0', async () => {
    const c = await probe_core();
    const cases: Array<[unknown, { children: number; labels: number; blocks: number }]> = [
      [[], { children: 0, labels: 0, blocks: 0 }],
      [[[1, 2], [3, 4], [5, 6]], { children: 0, labels: 0, blocks: 2 }],
      [[1, 2, 3], { children: 0, labels: 0, blocks: 1 }],
      [[[1, 2], [3]], { children: 2, labels: 0, blocks: 0 }],
      [{ b: 1, a: 2, 1: 3 }, { children: 3, labels: 3, blocks: 0 }],
      [7, { children: 0, labels: 0, blocks: 0 }],
    ];
    for (const [value, foot] of cases) {
      c.run('write', { on: 'tree', value });
      expect(c.run('footprint')).toEqual(foot);
      expect(c.run('walk')).toEqual(value);
    }
    c.run('write', { on: 'tree', value: { b: 1, a: 2, 1: 3 } });
    expect(Object.keys(c.run('walk'))).toEqual(['1', 'b', 'a']);
    c.run('write', { on: 'tree', value: { z: -0, list: [-0, 1], deep: [[-0]] } });
    const back = c.run('walk');
    expect(Object.is(back.z, 0) && Object.is(back.list[0], 0) && Object.is(back.deep[0][0], 0)).toBe(true);
    const shared = { s: 1 };
    c.run('write', { on: 'tree', value: { a: shared, b: shared, u: undefined, l: [undefined] } });
    expect(c.run('walk')).toEqual({ a: { s: 1 }, b: { s: 1 }, l: [null] });
  });

  it('changes a node\'s kind in any direction and reads it back, also after reopening', async () => {
    const sequences: unknown[][] = [
      [[{}], {}], [[null], [[false]]], [[false], {}, { list: [], rows: [] }], [[[]], {}], [{ a: [1, 2] }, { a: { b: 1 } }, { a: 'x' }, { a: [[1, 2], [3, 4]] }, [1, [2]]],
      [[[1, 2], [3, 4]], [[1, 2, 3]], [1, 2, 3], [], null, { x: [] }],
    ];
    for (const values of sequences) {
      const c = await probe_core();
      for (const v of values) {
        c.run('write', { on: 'tree', value: v });
        expect(c.run('walk'), JSON.stringify(values)).toEqual(v);
      }
      await c.flush();
      expect((await c.reopen()).run('read', { on: 'tree' })).toEqual(values[values.length - 1]);
    }
  });

  it('refuses bad values with their code before anything changes', async () => {
    const c = await probe_core();
    c.run('write', { on: 'tree', value: { kept: [1, 2] } });
    const cyclic: Record<string, unknown> = { a: 1 };
    cyclic.self = { back: cyclic };
    const holes = [1, 2, 3];
    delete holes[1];
    const extra = Object.assign([1, 2], { more: 3 });
    let deep: unknown = 1;
    for (let i = 0; i < 65; i++) deep = [deep, 'x'];
    let ok_deep: unknown = 1;
    for (let i = 0; i < 64; i++) ok_deep = [ok_deep, 'x'];
    const wide: Record<string, number> = {};
    for (let i = 0; i <= 262144; i++) wide['k' + i] = i;
    const cases: Array<[string, unknown, string]> = [
      ['a cycle', cyclic, 'BRINDLOW_STATE_CYCLE'],
      ['a hole', { x: holes }, 'BRINDLOW_STATE_ARRAY'],
      ['an extra list key', { x: extra }, 'BRINDLOW_STATE_ARRAY'],
      ['__proto__', JSON.parse('{"a":{"__proto__":1}}'), 'BRINDLOW_STATE_KEY'],
      ['prototype', { prototype: 1 }, 'BRINDLOW_STATE_KEY'],
      ['constructor', { a: [{ constructor: 1 }] }, 'BRINDLOW_STATE_KEY'],
      ['a date', { at: new Date(0) }, 'BRINDLOW_STATE_VALUE'],
      ['a typed array', { at: new Float64Array(2) }, 'BRINDLOW_STATE_VALUE'],
      ['a function', { f: () => 1 }, 'BRINDLOW_STATE_VALUE'],
      ['NaN', { n: [1, NaN] }, 'BRINDLOW_STATE_NONFINITE'],
      ['Infinity', Infinity, 'BRINDLOW_STATE_NONFINITE'],
      ['depth 65', deep, 'BRINDLOW_STATE_LIMIT'],
      ['262,145 own keys', wide, 'BRINDLOW_STATE_LIMIT'],
    ];
    for (const [what, value, code] of cases) {
      let got = 'accepted';
      try { c.run('write', { on: 'tree', value }); } catch (e) { got = code_of(e); }
      expect(got, what).toBe(code);
      expect(c.run('walk'), what).toEqual({ kept: [1, 2] });
    }
    c.run('write', { on: 'tree', value: ok_deep });
    expect(c.run('walk')).toEqual(ok_deep);
  });
});

describe('records and histories', () => {
  it('stores shape members in their fields, extras first, and drops absent members', async () => {
    const c = await probe_core();
    c.run('write', { on: 'sleepy', value: { mode: 'awake', debt: 0.25, v: 1, extra: { z: 1 }, episodes: [1, 2] } });
    expect(c.run('read', { on: 'sleepy' })).toEqual({ extra: { z: 1 }, v: 1, debt: 0.25, mode: 'awake', episodes: [1, 2] });
    expect(Object.keys(c.run('read', { on: 'sleepy' }))).toEqual(['extra', 'v', 'debt', 'mode', 'episodes']);
    c.run('write', { on: 'sleepy', value: { v: 1, mode: 'asleep' } });
    expect(c.run('read', { on: 'sleepy' })).toEqual({ v: 1, mode: 'asleep' });
    await c.flush();
    const stored = Object.values(c.parts()).join('');
    expect(stored).toContain('"level"');
    expect(stored).toContain('"version"');
    const cases: Array<[unknown, string]> = [
      [[1], 'BRINDLOW_RECORD_INPUT'],
      ['text', 'BRINDLOW_RECORD_INPUT'],
      [{ v: 'one' }, 'BRINDLOW_RECORD_FIELD'],
      [{ mode: 3 }, 'BRINDLOW_RECORD_FIELD'],
      [{ debt: Infinity }, 'BRINDLOW_RECORD_FIELD'],
      [{ dream: { prototype: 1 } }, 'BRINDLOW_STATE_KEY'],
      [{ other: NaN }, 'BRINDLOW_STATE_NONFINITE'],
    ];
    for (const [value, code] of cases) {
      let got = 'accepted';
      try { c.run('write', { on: 'sleepy', value }); } catch (e) { got = code_of(e); }
      expect(got).toBe(code);
      expect(c.run('read', { on: 'sleepy' })).toEqual({ v: 1, mode: 'asleep' });
    }
    // a nested record is validated before anything is written
    let got = 'accepted';
    try { c.run('write', { on: 'phys', value: { steps: 3, emotion: { comfort: 'warm' } } }); } catch (e) { got = code_of(e); }
    expect(got).toBe('BRINDLOW_RECORD_FIELD');
    expect(c.run('read', { on: 'phys' })).toEqual({});
    c.run('write', { on: 'phys', value: { heading: 1, steps: 3, emotion: { comfort: 0.5 }, field: [0.1, 0.2] } });
    expect(c.run('read', { on: 'phys' })).toEqual({ heading: 1, steps: 3, emotion: { comfort: 0.5 }, field: [0.1, 0.2] });
  });

  it('writes a record again with nothing stored once it stayed equal, and after a digest', async () => {
    const c = await probe_core();
    const pulse = { steps: 1, field: range(64, (i) => i / 64), senses: { sight: { at: 1, values: [1, 2] } }, step_ms: 16 };
    for (let i = 0; i < 4; i++) c.run('write', { on: 'phys', value: pulse });
    await c.flush();
    const puts = c.adapter.puts;
    for (let i = 0; i < 3; i++) c.run('write', { on: 'phys', value: JSON.parse(JSON.stringify(pulse)) });
    await c.flush();
    expect(c.adapter.puts).toBe(puts);
    const moved = { ...pulse, field: pulse.field.map((x, i) => (i === 3 ? 9 : x)) };
    c.run('write', { on: 'phys', value: moved });
    expect(c.run('read', { on: 'phys' })).toEqual(moved);
  });

  it('histories validate every row and read back a shorter list', async () => {
    const c = await probe_core();
    const row = (i: number) => ({ at: 't' + i, x: i, y: 0, fx: 0, fy: 0, field: [i, i] });
    c.run('write', { on: 'hist', value: [row(0), row(1), row(2)] });
    expect(c.run('read', { on: 'hist' })).toEqual([row(0), row(1), row(2)]);
    c.run('write', { on: 'hist', value: [row(0)] });
    expect(c.run('read', { on: 'hist' })).toEqual([row(0)]);
    for (const [value, code] of [[{ not: 'a list' }, 'BRINDLOW_HISTORY_INPUT'], [[row(0), { at: 3 }], 'BRINDLOW_RECORD_FIELD']] as const) {
      let got = 'accepted';
      try { c.run('write', { on: 'hist', value }); } catch (e) { got = code_of(e); }
      expect(got).toBe(code);
    }
    expect(c.run('read', { on: 'hist' })).toEqual([row(0)]);
  });
});

describe('matrices and the mind', () => {
  it('stores a matrix in blocks, multiplies, and replaces one block when one number of 100 x 100 changes', async () => {
    const c = await probe_core();
    const rows = range(100, (r) => r).map((r) => range(100, (k) => r * 100 + k));
    c.run('store', { rows });
    expect(c.run('rows')).toEqual(rows);
    // NumPy reads the block records on its own: little-endian floats, 4,096 to a block
    const blocks = Object.entries(c.parts()).filter(([k]) => k.startsWith('block:')).map(([, v]) => v);
    const py = 'import base64,json,sys\nimport numpy as np\nq=json.load(sys.stdin)\n'
      + 'parts=sorted((np.frombuffer(base64.b64decode(t,validate=True),dtype="<f8") for t in q["blocks"]),key=lambda a:a[0])\n'
      + 'print(json.dumps([len(p) for p in parts]+[bool(np.array_equal(np.concatenate(parts),np.array(q["flat"],dtype="<f8")))]))';
    const answer = execFileSync(process.env.QUORVEL_SYSTEM_PYTHON ?? '/usr/bin/python3', ['-c', py], { input: JSON.stringify({ blocks, flat: rows.flat() }) });
    expect(JSON.parse(answer.toString())).toEqual([4096, 4096, 1808, true]);
    expect(c.run('multiply', { vector: range(100, () => 1) })[1]).toBe(range(100, (k) => 100 + k).reduce((a, b) => a + b));
    await c.flush();
    const puts = c.adapter.puts;
    c.run('store', { rows: rows.map((r) => Float64Array.from(r)) });
    await c.flush();
    expect(c.adapter.puts).toBe(puts);
    const before = c.parts();
    const next = rows.map((r) => r.slice());
    next[99][99] = -5;
    c.run('store', { rows: next });
    const d = diff(before, c.parts());
    expect([d.added.length, d.removed.length]).toEqual([1, 1]);
    expect(d.added[0]).toMatch(/^block:/);
    const cases: Array<[unknown, string]> = [
      [{ rows: 'x' }, 'BRINDLOW_MATRIX_INPUT'],
      [{ rows: [[1, 2], [3]] }, 'BRINDLOW_MATRIX_DIMENSIONS'],
      [{ rows: [[1, NaN]] }, 'BRINDLOW_MATRIX_NONFINITE'],
      [{ rows: [range(4097, () => 0)] }, 'BRINDLOW_MATRIX_DIMENSIONS'],
    ];
    for (const [arg, code] of cases) {
      let got = 'accepted';
      try { c.run('store', arg); } catch (e) { got = code_of(e); }
      expect(got).toBe(code);
    }
    expect(c.run('rows')).toEqual(next);
    expect(() => c.run('multiply', { vector: [1] })).toThrow('BRINDLOW_MATRIX_DIMENSIONS');
  });

  it('imports what it exported with nothing written, in the fixed order, with packed squares', async () => {
    const c = await probe_core();
    const sq = (n: number, s: number) => range(n, (r) => r).map((r) => range(n, (k) => (r * n + k) * s));
    const weights = {
      extra: 1,
      motor: [[0, 0, 0], [0, 0, 0]],
      coupling: sq(2, 0.5),
      input_weights: [[1, 2, 3, 4, 5], [5, 4, 3, 2, 1]],
      sense_weights: { zeta: { in: [[1], [2]], out: [[0, 0]], heard: [1] }, alpha: { out: [[1, 1]], next: [[0, 0]], arrival: [0, 0], note: 'n' } },
    };
    c.run('import', { value: weights });
    const out = c.run('export');
    expect(Object.keys(out)).toEqual(['extra', 'input_weights', 'coupling', 'motor', 'sense_weights']);
    expect(Object.keys(out.sense_weights)).toEqual(['alpha', 'zeta']);
    expect(Object.keys(out.sense_weights.alpha)).toEqual(['note', 'out', 'next', 'arrival']);
    expect(Object.keys(out.sense_weights.zeta)).toEqual(['heard', 'in', 'out']);
    expect(c.run('walk_weights')).toEqual(out);
    await c.flush();
    let puts = c.adapter.puts;
    c.run('import', { value: c.run('export') });
    await c.flush();
    expect(c.adapter.puts).toBe(puts);
    const r = await c.reopen();
    expect(r.run('export')).toEqual(out);
    puts = c.adapter.puts;
    r.run('import', { value: r.run('export') });
    await r.flush();
    expect(c.adapter.puts).toBe(puts);
    // without motor: bit 5 clears and the export omits it
    const { motor: _m, ...no_motor } = out;
    r.run('import', { value: no_motor });
    expect('motor' in r.run('export')).toBe(false);
    expect('motor' in r.run('walk_weights')).toBe(false);
    // a packed square text of 12 x 12
    const twelve = sq(12, 0.25);
    const text = Buffer.from(Float64Array.from(twelve.flat()).buffer).toString('base64');
    r.run('import', { value: { ...no_motor, attention_weights: text } });
    expect(r.run('export').attention_weights).toEqual(twelve);
  });

  it('refuses bad weights and leaves every weight unchanged', async () => {
    const c = await probe_core();
    c.run('import', { value: { coupling: [[1]], sense_weights: { a: { in: [[1]] } } } });
    const kept = c.run('export');
    const b64 = (n: number) => Buffer.from(Float64Array.from(range(n, (i) => i)).buffer).toString('base64');
    const senses = (n: number) => Object.fromEntries(range(n, (i) => i).map((i) => ['s' + String(i).padStart(2, '0'), {}]));
    const cases: Array<[string, unknown, string]> = [
      ['not an object', [1], 'BRINDLOW_NEURAL_INPUT'],
      ['ten numbers', { coupling: b64(10) }, 'BRINDLOW_MATRIX_DIMENSIONS'],
      ['not base64', { coupling: '@@@@' }, 'BRINDLOW_MATRIX_DIMENSIONS'],
      ['not whole floats', { coupling: Buffer.alloc(12).toString('base64') }, 'BRINDLOW_MATRIX_DIMENSIONS'],
      ['over-long text', { coupling: 'A'.repeat(11184816) }, 'BRINDLOW_MATRIX_DIMENSIONS'],
      ['33 senses', { sense_weights: senses(33) }, 'BRINDLOW_NEURAL_CHANNEL_LIMIT'],
      ['an empty name', { sense_weights: { '': {} } }, 'BRINDLOW_NEURAL_CHANNEL_NAME'],
      ['a 129-character name', { sense_weights: { ['n'.repeat(129)]: {} } }, 'BRINDLOW_NEURAL_CHANNEL_NAME'],
      ['a forbidden name', { sense_weights: JSON.parse('{"__proto__":{}}') }, 'BRINDLOW_NEURAL_CHANNEL_NAME'],
      ['a sense not an object', { sense_weights: { a: 3 } }, 'BRINDLOW_NEURAL_INPUT'],
      ['a bad arrival', { sense_weights: { a: { arrival: [NaN] } } }, 'BRINDLOW_NEURAL_INPUT'],
      ['a forbidden extra', { prototype: 1 }, 'BRINDLOW_STATE_KEY'],
      ['a forbidden sense member', { sense_weights: { a: { constructor: 1 } } }, 'BRINDLOW_STATE_KEY'],
      ['a ragged matrix', { motor: [[1, 2], [1]] }, 'BRINDLOW_MATRIX_DIMENSIONS'],
      ['a non-finite weight', { sense_weights: { a: { in: [[Infinity]] } } }, 'BRINDLOW_MATRIX_NONFINITE'],
    ];
    for (const [what, value, code] of cases) {
      let got = 'accepted';
      try { c.run('import', { value }); } catch (e) { got = code_of(e); }
      expect(got, what).toBe(code);
      expect(c.run('walk_weights'), what).toEqual(kept);
    }
    c.run('import', { value: { sense_weights: senses(32) } });
    expect(Object.keys(c.run('export').sense_weights)).toHaveLength(32);
  });
});
