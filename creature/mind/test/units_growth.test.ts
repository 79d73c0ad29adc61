// Growth, pruning and habits against independent models.
import { execFileSync } from 'node:child_process';
import { describe, expect, it, vi } from 'vitest';
import { creature_core } from './units_fixture.js';

const MODEL = new URL('./python/growth_model.py', import.meta.url).pathname;
const model = (q: unknown) => JSON.parse(execFileSync('/usr/bin/python3', [MODEL], { input: JSON.stringify(q) }).toString());
const ID = 'cresce-ção';

async function being(change: (m: any) => void = () => {}, make: typeof creature_core = creature_core) {
  const c = await make();
  c.door.make(ID);
  c.door.call('conceive', JSON.stringify({ identity: ID, now: Date.UTC(2026, 2, 1), bytes: Array.from({ length: 632 }, (_, i) => (i * 31) % 256), pena: null, birth: null }));
  const m = JSON.parse(c.door.call('dump'));
  change(m);
  c.door.call('adopt', JSON.stringify(m));
  return c;
}
function close(a: unknown, b: unknown, path = ''): void {
  if (typeof b === 'number') { expect(Math.abs((a as number) - b), path).toBeLessThanOrEqual(1e-12); return; }
  if (Array.isArray(b)) { expect((a as unknown[]).length, path).toBe(b.length); b.forEach((x, i) => close((a as unknown[])[i], x, `${path}/${i}`)); return; }
  if (b && typeof b === 'object') { for (const k of Object.keys(b)) close((a as any)[k], (b as any)[k], `${path}/${k}`); return; }
  expect(a, path).toEqual(b);
}

describe('growth', () => {
  it('divides the most surprised neuron with its strongest partner, as the model does entry by entry', async () => {
    const c = await being((m) => { m.unit_surprise = m.unit_surprise.map((_: number, i: number) => (i === 5 ? 0.9 : i === 8 ? 0.9 : 0.1)); m.steps = 321; });
    const before = JSON.parse(c.door.call('dump'));
    const want = model({ grow: { identity: ID, pulse: before, weights: before } }).grow;
    expect(want.pulse.draws).toBe(90);
    const born = JSON.parse(c.door.call('grow'));
    close(born, want.pulse.child);
    expect(born.parents[0]).toBe(5);
    const after = JSON.parse(c.door.call('dump'));
    for (const k of ['attention_weights', 'coupling', 'consolidation_weights', 'input_weights', 'output_weights']) close(after[k], want.weights[k], k);
    for (const k of ['field', 'biases', 'gains']) close(after[k], want.pulse[k], k);
    close(after.geometry.nodes, want.pulse.nodes, 'nodes');
    expect(after.coupling[12][12]).toBe(after.coupling[5][5]);
    expect(after.unit_surprise[5]).toBe(0.45);
    // The child's id enters the thread: a second division at the same step differs.
    const second = JSON.parse(c.door.call('grow'));
    expect(second.id).toBe(13);
    expect(JSON.parse(c.door.call('dump')).coupling[13][0]).not.toBe(after.coupling[12][0]);
  });

  it('prunes only a neuron below 8% of the mean salience, and never while all are 0', async () => {
    const lists = [Array(12).fill(0), [1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0.08], [1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0.05]];
    const want = model({ prune: lists.map((s) => ({ salience: s, units: s.map((_, i) => i) })) }).prune;
    for (const [i, s] of lists.entries()) {
      const c = await being((m) => { m.salience = s; });
      expect(c.door.call('prune')).toBe(want[i]);
    }
    expect(want).toEqual(['', '', '11']);
    const c = await being((m) => { m.salience = lists[2]; });
    c.door.call('prune');
    const d = JSON.parse(c.door.call('dump'));
    expect([d.units.length, d.coupling.length, d.coupling[0].length, d.output_weights[0].length, d.neurons.length]).toEqual([11, 11, 11, 11, 12]);
  });
});

describe('habits', () => {
  it('begins with an added gesture named for the creature and the number 1, and writes code that reads and writes the pulse once', async () => {
    const c = await being();
    const idea = JSON.parse(c.door.call('imagine'));
    const mark = model({ lanes: [ID] }).lanes[0].slice(0, 6);
    expect(idea).toMatchObject({ name: `habit_${mark}_1`, parent: 'creature', action: 'add' });
    expect(idea.ops.length).toBe(1);
    expect(JSON.parse(c.door.call('dump')).next_habit).toBe(2);
    const empty = c.door.call('write', JSON.stringify({ end: 'end', ops: [] }));
    expect(empty.split('\n')).toEqual(['after => {', 'const q_pulse = pulse.get.snapshot', 'let q_field = Array.isArray(q_pulse.field) ? q_pulse.field.slice() : []',
      'const q_n = q_field.length', 'q_pulse.field = q_field', 'pulse.get.update(q_pulse)', '}']);
    const negative = c.door.call('write', JSON.stringify({ end: 'begin', ops: [{ op: 'stir', a: -0.25 }] }));
    expect(negative).toContain('const q_a1 = 0 - 0.25');
    expect(negative).not.toMatch(/e-|\\n/);
  });

  // A host that converts bytes to base64 itself (Uint8Array.prototype.toBase64, used above 96
  // bytes) against one that has only the engine's table: an engine loaded afresh with the
  // conversion present, standing in with Node's own base64 and counting its calls.
  async function core_with_host_base64() {
    const proto = Uint8Array.prototype as unknown as { toBase64?: (this: Uint8Array) => string };
    let calls = 0;
    proto.toBase64 = function (this: Uint8Array) { calls += 1; return Buffer.from(this.buffer, this.byteOffset, this.byteLength).toString('base64'); };
    vi.resetModules();
    try {
      const fresh = await import('./units_fixture.js');
      return { make: fresh.creature_core as typeof creature_core, calls: () => calls };
    } finally {
      delete proto.toBase64;
      vi.resetModules();
    }
  }
  // Around the 96 bytes of 6 spans, with the smallest subnormal, the largest double and thirds.
  const SPAN_LISTS = [6, 7, 9, 200].map((count) => Array.from({ length: count }, (_, i) =>
    (i === 0 ? [5e-324, 1.7976931348623157e308] : i === 1 ? [1 / 3, 2 / 3] : [i / 7, i / 7 + 0.5])));
  const little_endian = (spans: number[][]) => {
    const b = Buffer.alloc(spans.length * 16);
    spans.flat().forEach((v, i) => b.writeDoubleLE(v, i * 8));
    return b.toString('base64');
  };

  it.each([['the engine\'s table', false], ['the host\'s own conversion', true]])('packs coverage as the same little-endian bytes written to base64 by %s, which Python decodes', async (_how, host) => {
    const native = host ? await core_with_host_base64() : null;
    const c = await being(() => {}, native ? native.make : creature_core);
    for (const spans of SPAN_LISTS) {
      const before = native ? native.calls() : 0;
      const packed = JSON.parse(c.door.call('music_pack', JSON.stringify(['s', { coverage: spans }])))[1].coverage;
      expect(packed.format).toBe('quorvel.brindlow.music.coverage.f64le.v1');
      expect(packed.data).toBe(little_endian(spans));
      // The host's conversion writes only payloads above 96 bytes; the table writes the rest.
      if (native) expect(native.calls() > before).toBe(spans.length * 16 > 96);
      expect(model({ coverage: packed.data }).coverage).toEqual(spans);
      expect(JSON.parse(c.door.call('music_unpack', JSON.stringify(['s', { coverage: packed }])))[1].coverage).toEqual(spans);
    }
  });

  it('decodes a coverage payload with Python', async () => {
    const c = await being();
    const spans = Array.from({ length: 9 }, (_, i) => [i / 7, i / 7 + 0.5]);
    const packed = JSON.parse(c.door.call('music_pack', JSON.stringify(['s', { coverage: spans }])));
    expect(model({ coverage: packed[1].coverage.data }).coverage).toEqual(spans);
  });
});
