import { describe, expect, it } from 'vitest';
import { MemoryAdapter, published, seeded_crypto } from './fixtures.js';
import { stored_core } from './core_fixture.js';
import { bind_unit } from '../src/kit/unit.js';

const OPS: Array<[string, string, string]> = [
  ['draw(n:numeric*)[native]', 'n', 'chance.bytes(n)'],
  ['uuid[text]', '', 'chance.uuid'],
  ['codec_round(v:native*)[native]', 'v', `(() => {
        const f = codec.f64_text(v)
        const i = codec.i32_text([1, 0 - 2, 2147483647])
        return { f, back: codec.f64_numbers(f), i, ints: codec.i32_numbers(i) }
      })()`],
  ['decode(kind:text* t:text*)[native]', 'kind, t', "kind === 'f64' ? codec.f64_numbers(t) : codec.i32_numbers(t)"],
  ['ints_round(v:native*)[native]', 'v', '(() => { const t = codec.i32_text(v); return { t, back: codec.i32_numbers(t) } })()'],
  ['set_cell(v:numeric*)', 'v', 'c.get.update({ value: v })'],
  ['cell_view[native]', '', 'c.get.snapshot'],
  ['plain[native]', '', '(() => { p.get.update({ n: 3 }); return p.get.snapshot })()'],
  ['fill(count:numeric* size:numeric*)', 'count, size', `(() => {
        const parts = []
        for (let i = 0; i < count; i++) { const b = []; for (let j = 0; j < size; j++) b.push(i + j / 8); parts.push(b) }
        c.get.fill_parts(parts)
      })()`],
  ['parts_kind[text]', '', 'c.get.kind()'],
  ['poke_part(i:numeric* j:numeric* v:numeric*)', 'i, j, v', 'c.get.poke(i, j, v)'],
  ['grow(k:numeric*)', 'k', '(() => { for (let i = 0; i < k; i++) many.add(cell.up()) })()'],
  ['at(i:numeric* j:numeric*)[numeric]', 'i, j', 'c.get.at(i, j)'],
  ['plain_kinds(v:native*)[native]', 'v', "[codec.plain({}), codec.plain(JSON.parse('{}')), codec.plain([]), codec.plain(c.get), codec.plain(date.up(0)), codec.plain(null), codec.plain(v)]"],
];
const names = OPS.map(([sig]) => /^[a-z_]+/.exec(sig)![0]);
const UNIT = `module.exports = function (quorvel) {
  quorvel\`<api_key>\`
    .lib\`data_toy\`
    .type\`cell\`
      .scope\`database\`
      .has\`n:0 w:numeric_buffer parts:<numeric_buffer> tags:<text>\`
      .can\`update(input:native*)\`(o => { n.set(input.value * 2) })
      .can\`fill_parts(v:native*)\`(o => { parts.set(v) })
      .can\`kind[text]\`(o => { const b = parts.get; return b.length ? (Array.isArray(b[0]) ? 'array' : 'buffer:' + b[0].length) : 'none' })
      .can\`poke(i:numeric* j:numeric* v:numeric*)\`(o => { const b = parts.get; b[i][j] = v; parts.set(b) })
      .can\`at(i:numeric* j:numeric*)[numeric]\`(o => parts.item(i)[j])
      .can\`snapshot[native]\`(o => ({ doubled: n.get }))
    .type\`plain_cell\`
      .scope\`database\`
      .has\`n:0\`
    .bean\`keep :: unique\`
      .scope\`database\`
      .has\`c:cell p:plain_cell many:<cell>\`
      .override\`initialize\`(x => { c.set(cell.up()); p.set(plain_cell.up()) })
      ${OPS.map(([sig, , body]) => `.can\`${sig}\`(o => ${body})`).join('\n      ')}
    .bean\`door :: main\`
      .override\`begin\`(x => { publish('__brindlow_data', ${JSON.stringify(names)}) })
      ${OPS.map(([sig, args], i) => `.can\`${sig}\`(o => keep.${names[i]}(${args}))`).join('\n      ')}
    ()
}`;

async function open(adapter: MemoryAdapter | null, crypto?: ReturnType<typeof seeded_crypto>) {
  const core = await stored_core(adapter, crypto);
  core.session.unit(bind_unit(UNIT, core.key));
  return { core, door: published.get('__brindlow_data')! };
}

describe('chance and codec in bodies', () => {
  it('draws bytes and uuids through the core crypto, reproducibly under a seeded one', async () => {
    const a = await open(null, seeded_crypto('chance'));
    const bytes = a.door.draw(632);
    expect(bytes).toHaveLength(632);
    expect(bytes.every((b: number) => Number.isInteger(b) && b >= 0 && b <= 255)).toBe(true);
    expect(a.door.uuid()).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    for (const bad of [0, 65537, 1.5]) expect(() => a.door.draw(bad)).toThrow('QUORVEL_CHANCE');
    const b = await open(null, seeded_crypto('chance'));
    const c = await open(null, seeded_crypto('other'));
    expect(b.door.draw(632)).toEqual(bytes);
    expect(c.door.draw(632)).not.toEqual(bytes);
  });

  it('writes little-endian padded base64 and refuses malformed texts', async () => {
    const { door } = await open(new MemoryAdapter());
    const r = door.codec_round([1.5, -0, 2 ** 60]);
    const expected = Buffer.alloc(24);
    expected.writeDoubleLE(1.5, 0); expected.writeDoubleLE(-0, 8); expected.writeDoubleLE(2 ** 60, 16);
    expect(r.f).toBe(expected.toString('base64'));
    expect(Object.is(r.back[1], -0)).toBe(true);
    expect(r.back).toEqual([1.5, -0, 2 ** 60]);
    const ints = Buffer.alloc(12);
    ints.writeInt32LE(1, 0); ints.writeInt32LE(-2, 4); ints.writeInt32LE(2147483647, 8);
    expect(r.i).toBe(ints.toString('base64'));
    expect(r.ints).toEqual([1, -2, 2147483647]);
    for (const [kind, text] of [['f64', 'AAAA'], ['f64', 'not base64!'], ['i32', 'AAA='], ['f64', 'AAAAAAAAAA-_']]) {
      expect(() => door.decode(kind, text)).toThrow('QUORVEL_CODEC');
    }
    expect(door.decode('f64', '')).toEqual([]);
    expect(door.plain_kinds(Object.create(null))).toEqual([true, true, false, false, false, false, true]);
  });

  it('writes 32-bit integers as Node writes them, and refuses every other number', async () => {
    const { door } = await open(new MemoryAdapter());
    const lists = [[], [0], [-0, 7], [-2147483648, 2147483647, -1, 1], Array.from({ length: 1001 }, (_, i) => (i * 2654435761) % 4294967296 - 2147483648)];
    for (const v of lists) {
      const ref = Buffer.alloc(v.length * 4);
      v.forEach((x, i) => ref.writeInt32LE(x, i * 4));
      const r = door.ints_round(v);
      expect(r.t).toBe(ref.toString('base64'));
      expect(r.back).toEqual(v.map((x) => (x === 0 ? 0 : x)));
    }
    for (const bad of [[1.5], [2147483648], [-2147483649], [Number.NaN], [Infinity], ['1'], [null], [1, 2, 0.5]]) {
      expect(() => door.ints_round(bad)).toThrow('QUORVEL_CODEC');
    }
    expect(door.plain_kinds(new Map())[6]).toBe(false);
  });
});

describe('declared update and snapshot', () => {
  it('are the operations of the type that declares them; the built-ins serve the rest', async () => {
    const { door } = await open(new MemoryAdapter());
    door.set_cell(4);
    expect(door.cell_view()).toEqual({ doubled: 8 });
    expect(door.plain()).toEqual({ n: 3 });
  });
});

describe('stored form of buffers and nodes', () => {
  it('keeps list items as buffers, inline when short and in blocks when long', async () => {
    const adapter = new MemoryAdapter();
    const { core, door } = await open(adapter);
    door.fill(3, 10);
    expect(door.parts_kind()).toBe('buffer:10');
    await core.session.__database.__flush();
    let parts = core.session.__database.__snapshot().__parts;
    expect(Object.keys(parts).filter((k) => k.startsWith('block:'))).toHaveLength(0);
    expect(parts['bean:data_toy.keep']).toContain('$f64');
    door.fill(2, 10000);
    await core.session.__database.__flush();
    parts = core.session.__database.__snapshot().__parts;
    expect(Object.keys(parts).filter((k) => k.startsWith('block:'))).toHaveLength(6);
    const before = adapter.puts;
    await core.session.__database.__flush();
    expect(adapter.puts).toBe(before);
    door.poke_part(1, 5000, -7);
    const diff_before = new Set(Object.keys(core.session.__database.__snapshot().__parts));
    const after = Object.keys(core.session.__database.__snapshot().__parts);
    await core.session.__database.__flush();
    const added = after.filter((k) => !diff_before.has(k));
    expect(added.length).toBeLessThanOrEqual(1);
    // one block, the record, the manifest and the head
    expect(adapter.puts - before).toBe(4);
    const again = await core.reopen(adapter);
    again.session.unit(bind_unit(UNIT, again.key));
    const d2 = published.get('__brindlow_data')!;
    expect([d2.at(1, 5000), d2.at(1, 5001), d2.at(0, 9999)]).toEqual([-7, 1 + 5001 / 8, 9999 / 8]);
    const puts = adapter.puts;
    await again.session.__database.__flush();
    expect(adapter.puts).toBe(puts);
  });

  it('omits empty lists and names a type\'s fields once per record', async () => {
    const adapter = new MemoryAdapter();
    const { core, door } = await open(adapter);
    door.grow(50);
    await core.session.__database.__flush();
    const bean = core.session.__database.__snapshot().__parts['bean:data_toy.keep'];
    const text = JSON.parse(bean);
    expect(text.types.filter((t: [string]) => t[0] === 'data_toy.cell')).toHaveLength(1);
    expect(bean.split('"tags"').length - 1).toBe(1);
    expect(text.nodes.length).toBeGreaterThanOrEqual(51);
    for (const [, values] of text.nodes) expect(values.some((v: unknown) => Array.isArray(v) && v.length === 0)).toBe(false);
  });

});
