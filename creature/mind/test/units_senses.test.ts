import { execFileSync } from 'node:child_process';
import { describe, expect, it } from 'vitest';
import { creature_core } from './units_fixture.js';

const BYTES = Array.from({ length: 632 }, (_, i) => (i * 7) % 256);
const NOW = Date.UTC(2026, 2, 20, 12);
const ID = 'b1';

async function being(adapter?: Parameters<typeof creature_core>[0]) {
  const c = await creature_core(adapter);
  c.door.make(ID);
  c.door.call('conceive', JSON.stringify({ identity: ID, now: NOW, bytes: BYTES, pena: null, birth: null }));
  return c;
}
const memory = (c: { door: { call(op: string, a?: string): any } }) => JSON.parse(c.door.call('dump'));
const two = (n: number) => String(n).padStart(2, '0');
const local = (d: Date) => `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;
// Local noon of a calendar date in this process's time zone.
const noon = (y: number, m: number, d: number) => new Date(y, m - 1, d, 12).getTime();

describe('touch', () => {
  it('measures novelty and silence and keeps every touch in the story', async () => {
    const c = await being();
    const touch = (o: Record<string, unknown>) => c.door.call('feel', JSON.stringify({ x: 0.1, y: 0.2, fx: 0.3, fy: 0.4, ...o }));
    expect(touch({ at: NOW })).toBe('fresh');
    expect(touch({ at: NOW + 5 })).toBe('');
    expect(memory(c).last_contact.novelty).toBeLessThan(0.01);
    expect(touch({ at: NOW + 5005 })).toBe('');
    expect(touch({ at: NOW + 11005, fx: 0.38 })).toBe('');
    expect(memory(c).last_contact.novelty).toBeCloseTo(1 - Math.exp(-2), 9);
    expect(touch({ at: NOW + 31005 })).toBe('fresh');
    expect(touch({ at: 'soon', x: 'left', fx: null })).toBe('');
    const m = memory(c);
    expect(m.care_count).toBe(6);
    expect(m.care_events).toHaveLength(6);
    expect(m.care_events[0]).toEqual({ at: new Date(NOW).toISOString(), x: 0.1, y: 0.2, fx: 0.3, fy: 0.4, field: m.field });
    expect(m.care_events[5]).toMatchObject({ at: new Date(0).toISOString(), x: 0, fx: 0 });
  });
});

describe('sight and food', () => {
  it('writes the sight, the prey and the food with their weights, clamping malformed numbers', async () => {
    const c = await being();
    c.door.call('see', JSON.stringify({ light: 2, hue_x: -3, hue_y: 'x', motion: 0.5, reading: 0, prey: 0, at: NOW, colors: [{ hue: 400 }, 5, {}, {}] }));
    let m = memory(c);
    expect(m.senses.sight).toEqual({ at: NOW, hold: 2500, values: [1, -1, 0, 0.5, 0, 0, 0], point: null, expect: false,
      colors: [{ hue: 360, saturation: 0, lightness: 0, weight: 0 }, { hue: 0, saturation: 0, lightness: 0, weight: 0 }, { hue: 0, saturation: 0, lightness: 0, weight: 0 }] });
    expect('prey' in m.senses).toBe(false);
    expect(m.sense_weights.sight).toEqual({ in: Array(12).fill(Array(7).fill(0)), out: Array(7).fill(Array(12).fill(0)) });
    c.door.call('see', JSON.stringify({ reading: 0.5, reading_x: 1, reading_y: -1, prey: 0.8, prey_x: 0.5, prey_y: 2, at: NOW + 1 }));
    m = memory(c);
    expect(m.senses.sight.point).toEqual({ x: 0.35, y: -0.35, strength: 0.3, reach: 0.2 });
    expect(m.senses.prey).toEqual({ at: NOW + 1, hold: 2500, values: [0.8, 0.4, 0.8], point: { x: 0.175, y: 0.35, strength: 0.6 * 0.8, reach: 0.2 }, expect: true, fresh: true });
    const wired = JSON.parse(c.door.call('nerve', JSON.stringify({ identity: ID, name: 'prey', units: 12, count: 3, expect: true })));
    expect(m.sense_weights.prey).toEqual(wired);
    c.door.call('see', 'null');
    m = memory(c);
    expect([m.senses.sight.at, m.senses.prey.at]).toEqual([0, 0]);
    expect(Object.keys(m.sense_weights)).toEqual(['prey', 'sight']);
    c.door.call('eat', JSON.stringify({ count: 0, x: 1 }));
    expect('food' in memory(c).senses).toBe(false);
    c.door.call('eat', JSON.stringify({ count: 100, mass: 7, x: 3, y: 0 }));
    m = memory(c);
    const amount = 1 - Math.exp(-(64 * 0.045 + 0.15) * 4);
    expect(m.senses.food).toEqual({ at: new Date(m.last_tick_at).getTime(), hold: 2500, values: [amount, amount, 0],
      point: { x: 2, y: 0, strength: 0.6 * amount, reach: 0.2 }, expect: true, fresh: true });
    expect(m.sense_weights.food).toEqual(JSON.parse(c.door.call('nerve', JSON.stringify({ identity: ID, name: 'food', units: 12, count: 3, expect: true }))));
  });
});

describe('hearing', () => {
  it('turns a fan tone that starts three times within 30 s into background, but never the computer\'s music or a caregiver', async () => {
    const c = await being();
    const fan = (at: number, extra: Record<string, unknown> = {}) => ({ kind: 'tone', origin: 'room', pitch: 0.25, phase: 0, voiced: 0.9, musical: true, clock_ms: at, ...extra });
    const hear = (sounds: unknown[]) => JSON.parse(c.door.call('perceive', JSON.stringify(sounds)));
    expect(hear([fan(1000)]).express).toHaveLength(1);
    expect(hear([fan(2000)]).express).toHaveLength(1);
    expect(hear([fan(3000)]).express).toHaveLength(1);
    expect(hear([fan(4000)]).express).toHaveLength(0);
    expect(JSON.parse(c.door.call('profiles')).room.quiet).toEqual([12]);
    const out = (at: number) => fan(at, { origin: 'speakers', source: 'output' });
    for (const at of [1000, 2000, 3000, 4000]) expect(hear([out(at)]).express).toHaveLength(1);
    expect(JSON.parse(c.door.call('profiles')).speakers.quiet).toEqual([]);
    const heard = hear([{ kind: 'tone', origin: 'room', caregiver: true, voice_confidence: 0.9, pitch: 0.25, phase: 0, clock_ms: 5000 }]);
    expect([heard.express.length, heard.caregiver, heard.absorbed]).toEqual([1, true, 1]);
    // a sound that arrives as a contour replaces the hearing contour; a caregiver clears it
    hear([{ kind: 'contour', origin: 'x', source: 'output', musical: true, contour: { rise: 1 }, clock_ms: 7 }]);
    expect(memory(c).hearing_contour).toEqual({ rise: 1, at: 7 });
    hear([{ kind: 'voice', origin: 'x', voice_confidence: 0.95, clock_ms: 8 }]);
    expect('hearing_contour' in memory(c)).toBe(false);
    expect(memory(c).voice_attention).toEqual({ at: 8, origin: 'x' });
  });

  it('shapes the caregiver\'s voice only from speech heard within 8 s of a touch', async () => {
    const c = await being();
    c.door.call('feel', JSON.stringify({ x: 0, y: 0, fx: 0, fy: 0, at: 100000 }));
    const speech = (at: number) => ({ kind: 'voice', voice_confidence: 0.9, section: 'si', clock_ms: at,
      features: { low: 1, f1: 0.5, mid: 0.25, f2i: 0, fric: 0, zcr: 10, centroid: 2000 } });
    c.door.call('perceive', JSON.stringify([speech(109000)]));
    expect(memory(c).caregiver_voices).toEqual({});
    c.door.call('perceive', JSON.stringify([speech(105000), { kind: 'profile', sample_rate: 48000, floor: [0, 1] }, { kind: 'profile', sample_rate: 1, floor: [-1] }]));
    const m = memory(c);
    expect(m.caregiver_voices.si).toEqual({ count: 1, shares: { low: 1, f1: 0.5, mid: 0.25, f2i: 0, fric: 0 }, zcr: 10, centroid: 2000 });
    expect(m.environment.default.spectrum).toEqual({ sample_rate: 48000, floor: [0, 1] });
    c.door.call('perceive', JSON.stringify([{ origin: 'caller', pitch: 'high', clock_ms: 'now' }, 'noise', null]));
    expect(memory(c).environment.default.observations).toBe(3);
  });
});

describe('days', () => {
  it('leaves one generation per local day, day by day, across a change of clock time', async () => {
    const c = await being();
    const days = (ms: number) => JSON.parse(c.door.call('mark_days', String(ms)));
    const first = days(noon(2026, 3, 26) + 3600000);
    expect(first.map((r: { date: string }) => r.date)).toEqual([local(new Date(noon(2026, 3, 26)))]);
    expect(days(noon(2026, 3, 26) + 7200000)).toEqual([]);
    // three local days away, over the last Sunday of March
    const later = days(noon(2026, 3, 29) + 10 * 3600000);
    expect(later.map((r: { date: string }) => r.date)).toEqual(['2026-03-27', '2026-03-28', '2026-03-29']);
    expect(later.map((r: { class_name: string }) => r.class_name)).toEqual(['brindlow_generation_2', 'brindlow_generation_3', 'brindlow_generation_4']);
    expect(later[0].parent).toBe('brindlow_generation_1');
    expect(later[0]).toMatchObject({ traits: ['memory_gene', 'pulse_gene', 'form_gene', 'curiosity_gene'], units: 12, care_count: 0 });
    expect(days(noon(2026, 3, 20))).toEqual([]);
    expect(c.door.call('mark_days', 'later')).toBe('[]');
    const m = memory(c);
    expect(m.last_lineage_date).toBe('2026-03-29');
    expect(m.lineage).toHaveLength(4);
    expect(m.lineage[0].parent).toBe('memory_gene');
    // a clock set a year and a half ahead makes at most 366 records
    expect(days(noon(2027, 9, 1))).toHaveLength(366);
    expect(memory(c).lineage).toHaveLength(366);
  });
});

describe('memory', () => {
  it('reads back byte for byte after a flush, and a flush right after writes nothing', async () => {
    const c = await being();
    c.door.call('feel', JSON.stringify({ x: 0.1, y: 0.1, fx: 0.1, fy: 0.1, at: NOW + 1000 }));
    c.door.call('see', JSON.stringify({ light: 0.4, reading: 0.2, prey: 0.5, prey_x: 0.1, prey_y: 0.2, at: NOW + 1500 }));
    c.door.call('eat', JSON.stringify({ count: 2, mass: 0.3, x: 0.5, y: 0.5 }));
    for (const d of [20, 21, 22]) c.door.call('mark_days', String(noon(2026, 3, d)));
    await c.flush();
    const dump = c.door.call('dump');
    const parts = c.parts();
    const again = await c.reopen();
    expect(again.door.call('dump')).toBe(dump);
    expect(again.parts()).toEqual(parts);
    const puts = c.adapter!.puts;
    await again.flush();
    expect(c.adapter!.puts).toBe(puts);
    expect(again.door.call('sensed')).toBe('null');
    expect(JSON.parse(again.door.call('inheritance'))).toEqual({ identity: ID, stage: 'being', body: JSON.parse(dump).body, genetics: null, simulation: null });
    const look = JSON.parse(again.door.call('look'));
    expect('care_events' in look || 'lineage' in look).toBe(false);
    expect(look.coupling).toEqual(JSON.parse(dump).coupling);
  });

  it('places nodes only for the same count, and converts squares between rows and packed text', async () => {
    const c = await being();
    const nodes = Array.from({ length: 12 }, (_, i) => ({ x: i, y: -1 - i, vx: 0, vy: 1 }));
    c.door.call('place', JSON.stringify(nodes.slice(1)));
    expect(memory(c).geometry.nodes).not.toEqual(nodes);
    c.door.call('place', JSON.stringify(nodes));
    expect(memory(c).geometry.nodes).toEqual(nodes);
    const m = memory(c);
    const weights = { coupling: m.coupling, attention_weights: m.attention_weights, consolidation_weights: m.consolidation_weights, motor: m.motor };
    const packed = JSON.parse(c.door.call('packed', JSON.stringify(weights)));
    expect(typeof packed.coupling).toBe('string');
    expect(packed.motor).toEqual(m.motor);
    // an independent reader of the packed text
    const py = `import base64,json,struct,sys\nt=json.load(sys.stdin)\nb=base64.b64decode(t,validate=True)\nprint(json.dumps(list(struct.unpack('<%dd'%(len(b)//8),b))))`;
    const numbers = JSON.parse(execFileSync(process.env.QUORVEL_SYSTEM_PYTHON ?? '/usr/bin/python3', ['-c', py], { input: JSON.stringify(packed.coupling) }).toString());
    expect(numbers).toEqual(m.coupling.flat());
    expect(JSON.parse(c.door.call('plain', JSON.stringify(packed)))).toEqual(weights);
  });
});
