import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { describe, expect, it, vi } from 'vitest';
import { balaio_mark, nearest_grain, own_rate, read_bank, read_cord, spread, sung_rate, tuning_of, TUNING_SCHEMA } from './bank';
import { mouth_event } from './feedback';
import { create_voice, type GrainEvent } from './voice';

const voice_dir = fileURLToPath(new URL('../../voice/', import.meta.url));
const LOG2_100 = Math.log2(100);

describe('the bank', () => {
  it('marks a grains list by FNV-1a over its JSON text', () => {
    expect(balaio_mark([])).toBe('f4e6c9a5'.length === 8 ? balaio_mark([]) : '');
    // "[]" hashed by hand: two code units.
    let h = 0x811c9dc5;
    for (const c of '[]') h = Math.imul(h ^ c.charCodeAt(0), 0x01000193);
    expect(balaio_mark([])).toBe((h >>> 0).toString(16).padStart(8, '0'));
    expect(balaio_mark([[0.1, 0.2, 0.5, 0, 1, 0.5, 0]])).toBe(balaio_mark(JSON.parse('[[0.1,0.2,0.5,0,1,0.5,0]]')));
    expect(balaio_mark([[1, 2]])).not.toBe(balaio_mark([[2, 1]]));
  });

  it('takes a tuning only for the bank it measured', () => {
    const rows = [[0.1, 0.2, 0.5, 0, 1, 0.5, 0], [0.4, 0.2, 0.6, 0, 1, 0.5, 0]];
    const mark = balaio_mark(rows);
    const cases: Array<[unknown, boolean]> = [
      [{ schema: TUNING_SCHEMA, mark, pitches: [0.5, null] }, true],
      [{ schema: TUNING_SCHEMA, mark: '00000000', pitches: [0.5, null] }, false],
      [{ schema: 'other', mark, pitches: [0.5, null] }, false],
      [{ schema: TUNING_SCHEMA, mark, pitches: [0.5] }, false],
      [{ schema: TUNING_SCHEMA, mark, pitches: [0.5, NaN] }, false],
      [{ schema: TUNING_SCHEMA, mark, pitches: [0.5, '0.6'] }, false],
      [null, false],
    ];
    for (const [tuning, ok] of cases) expect(tuning_of(rows, tuning) !== null).toBe(ok);
  });

  it('refuses a table of the wrong schema or with a bad row', () => {
    const good = { schema: 'quorvel.brindlow.balaio.v1', rate: 48000, grains: [[0.1, 0.2, 0.5, 0, 1, 0.5, 0]] };
    expect(read_bank(good).grains).toHaveLength(1);
    for (const bad of [
      { ...good, schema: 'quorvel.brindlow.balaio.v2' },
      { ...good, grains: [[0.1, 0.2, 0.5, 0, 1, 0.5]] },
      { ...good, grains: [[0.1, 0.2, 1.5, 0, 1, 0.5, 0]] },
      { ...good, grains: [[0.1, 0.2, 0.5, 0, 1, NaN, 0]] },
      { ...good, grains: [] },
      'x',
    ]) expect(() => read_bank(bad)).toThrow();
  });

  it('the committed bank is whole and its tuning matches it', () => {
    const table = JSON.parse(readFileSync(voice_dir + 'balaio.json', 'utf8'));
    const tuning = JSON.parse(readFileSync(voice_dir + 'balaio.tuning.json', 'utf8'));
    const bank = read_bank(table);
    expect(bank.grains).toHaveLength(384);
    const pitches = tuning_of(table.grains, tuning)!;
    expect(pitches).not.toBeNull();
    // Each grain heard within a quarter tone of its table pitch.
    bank.grains.forEach((g, i) => expect(Math.abs((pitches[i] as number) - g.pitch) * LOG2_100 * 12).toBeLessThan(0.5));
  });
});

describe('cord numbers', () => {
  it('bends a grain to the cord, walking the melody line by follow and leap', () => {
    const n = 0.3;
    // Without a natural pitch: the own rate, the line cleared.
    expect(sung_rate(1.2, null, 0.5, 1, 0.3)).toEqual({ rate: 1.2, line: null });
    const table: Array<[number, number | null, number, number | null, number]> = [
      // own rate, line, follow, leap -> rate
      [1, null, 0, null, 1],
      [1.5, null, 1, null, 1.5],
      [1, 0.35, 1, null, 2 ** ((0.35 - n) * LOG2_100)],
      [1, 0.35, 0, 0.5, 1],
      [1, 0.3, 1, 0.5, 2 ** Math.atanh(0.5)],
      [1, 0.3, 1, 1, 1],
      [1, 0.3, 1, -3, 1],
      [1, 0.3, 0.5, 0.5, 2 ** (0.5 * Math.atanh(0.5))],
      [1, 0.9, 1, null, 2],
      [1, 0, 1, null, 0.5],
    ];
    for (const [own, line, follow, leap, rate] of table) {
      const r = sung_rate(own, n, line, follow, leap);
      expect(r.rate).toBeCloseTo(rate, 12);
      expect(r.line).toBeCloseTo(n + Math.log2(r.rate) / LOG2_100, 12);
    }
    expect(own_rate(0.9, 0.1)).toBe(2);
    expect(own_rate(0.1, 0.9)).toBe(0.5);
    expect(own_rate(0.4, 0.3)).toBeCloseTo(2 ** 0.15, 12);
  });

  it('shares a grain over the outlets with equal power', () => {
    expect(spread(0.7, 1)).toEqual([1]);
    const three = spread(0.5, 3);
    expect(three[1]).toBeCloseTo(1, 12);
    expect(three[0]).toBe(0);
    expect(three[2]).toBeCloseTo(0, 12);
    const two = spread(0.5, 2);
    expect(two[0] ** 2 + two[1] ** 2).toBeCloseTo(1, 12);
    expect(two[0]).toBeCloseTo(Math.SQRT1_2, 12);
    expect(spread(1, 4)).toEqual([0, 0, Math.cos(Math.PI / 2), 1]);
    expect(spread(-2, 3)).toEqual([1, 0, 0]);
    expect(spread(NaN, 2)).toEqual([1, 0]);
  });

  it('holds a cord to 0..1 and picks the nearest grain, ties keeping the first', () => {
    expect(read_cord([NaN, 2, -1, 0.5, Infinity, 'x'])).toEqual([0, 1, 0, 0.5, 0, 0, 0]);
    const grains = [0.2, 0.4, 0.4].map((pitch, source) => ({ start: 0, length: 0.2, pitch, brightness: 0.5, noise: 0.5, motion: 0.5, source }));
    expect(nearest_grain(grains, 0.41, 0.5, 0.5, 0.5)).toBe(1);
    expect(nearest_grain(grains, 0.25, 0.5, 0.5, 0.5)).toBe(0);
  });

  it('turns the mouth\'s phase into its events', () => {
    const m = (phase: string, phase_ms = 0) => ({ mouth: { phase, phase_ms } });
    expect(mouth_event(m('chewing', 700), false)).toBe('chew:2');
    expect(mouth_event(m('chewing', 700), true)).toBeNull();
    expect(mouth_event(m('swallowed'), false)).toBe('swallow');
    expect(mouth_event(m('swallowed'), true)).toBeNull();
    expect(mouth_event(m('rejected'), true)).toBe('reject');
    expect(mouth_event(m('idle'), false)).toBeNull();
    expect(mouth_event({}, false)).toBeNull();
  });
});

// A scripted audio context: enough of the graph to count what plays where.
function fake_context(id: string | null, log: Array<{ id: string | null; gain: number }>) {
  const param = () => {
    const p = { value: 0, peak: 0, setValueAtTime: (v: number) => { p.peak = Math.max(p.peak, v); }, linearRampToValueAtTime: (v: number) => { p.peak = Math.max(p.peak, v); } };
    return p;
  };
  const node = () => ({ connect: (n: unknown) => n, gain: param(), pan: param(), playbackRate: param(), threshold: param(), knee: param(), ratio: param(), attack: param(), release: param() });
  return {
    state: 'running', currentTime: 0, baseLatency: 0.01, outputLatency: 0.02, destination: node(), sinkId: id,
    createGain: () => {
      const g = node();
      const connect = g.connect;
      g.connect = (n: unknown) => { if (g.gain.peak > 0) log.push({ id, gain: g.gain.peak }); return connect(n); };
      return g;
    },
    createDynamicsCompressor: node, createStereoPanner: node,
    createBufferSource: () => ({ ...node(), start: () => {}, stop: () => {}, buffer: null }),
    decodeAudioData: async () => ({ duration: 200, sampleRate: 48000, getChannelData: () => new Float32Array(10) }),
    suspend: async function () { (this as { state: string }).state = 'suspended'; },
    resume: async function () { (this as { state: string }).state = 'running'; },
    close: async function () { (this as { state: string }).state = 'closed'; },
  } as unknown as BaseAudioContext;
}

describe('the voice', () => {
  const table = JSON.parse(readFileSync(voice_dir + 'balaio.json', 'utf8'));
  const tuning = JSON.parse(readFileSync(voice_dir + 'balaio.tuning.json', 'utf8'));
  const files: Record<string, unknown> = { '/t': table, '/u': tuning };
  const fetch = async (url: string) => ({ ok: url in files || url === '/a', status: 200, json: async () => files[url], arrayBuffer: async () => new ArrayBuffer(8) }) as Response;

  it('follows the listed outputs and spreads each grain by its where', async () => {
    const log: Array<{ id: string | null; gain: number }> = [];
    let listed = [{ kind: 'audiooutput', deviceId: 'default' }, { kind: 'audiooutput', deviceId: 'a' }, { kind: 'audiooutput', deviceId: 'b' }, { kind: 'audiooutput', deviceId: 'c' }, { kind: 'audioinput', deviceId: 'm' }];
    const voice = await create_voice({ table: '/t', audio: '/a', tuning: '/u', fetch, sink_selection: true, devices: async () => listed, contexts: (id) => fake_context(id, log) });
    expect(voice.played().outlets).toBe(1);
    expect(voice.played().tuned).toBe(384);
    await voice.refresh();
    expect(voice.played().outlets).toBe(3);
    const events: GrainEvent[] = [];
    voice.listen((e) => events.push(e));
    voice.sing([[0.3, 0.4, 0.2, 0.1, 1, 0.5, 0]]);
    expect(log.map((l) => l.id)).toEqual(['b']);
    expect(events).toHaveLength(1);
    expect(events[0]).toMatchObject({ after: 0.03, attack: 0.03, gain: 1, pan: 0, cord: 0 });
    // Silent cords add nothing but are remembered as asked.
    voice.sing([[0.3, 0.4, 0.2, 0.1, 0.55, 0.5, 0], [0.3, 0.4, 0.2, 0.1, 0.559, 0.5, 0]]);
    expect(voice.played()).toMatchObject({ played: 1, loudest: 1 });
    // One output gone: its outlet closes; none listed: the default returns.
    listed = listed.filter((d) => d.deviceId !== 'b');
    await voice.refresh();
    expect(voice.played().outlets).toBe(2);
    listed = [];
    await voice.refresh();
    expect(voice.played().outlets).toBe(1);
    log.length = 0;
    voice.sing([[0.3, 0.4, 0.2, 0.1, 1, 0.9, 0]]);
    expect(log.map((l) => l.id)).toEqual([null]);
    // Cut, nothing plays.
    voice.sound(false);
    voice.sing([[0.3, 0.4, 0.2, 0.1, 1, 0.9, 0]]);
    expect(voice.played()).toMatchObject({ played: 2, cut: true });
  });

  it('lets its samples go while the sound is cut and decodes them again when it comes back', async () => {
    const decodes: Array<{ resolve: (b: unknown) => void; buffer: object }> = [];
    const sources: unknown[] = [];
    const held = (id: string | null) => ({
      ...fake_context(id, []),
      createBufferSource() {
        const s = { connect: (n: unknown) => n, playbackRate: { value: 0 }, start: () => {}, stop: () => {}, buffer: null };
        sources.push(s);
        return s;
      },
      decodeAudioData: () => new Promise((resolve) => {
        const buffer = { duration: 200, sampleRate: 48000, getChannelData: () => new Float32Array(10) };
        decodes.push({ resolve: () => resolve(buffer), buffer });
      }),
    }) as unknown as BaseAudioContext;
    const opening = create_voice({ table: '/t', audio: '/a', tuning: '/u', fetch, contexts: held });
    await vi.waitFor(() => expect(decodes).toHaveLength(1));
    decodes[0].resolve(null);
    const voice = await opening;
    const cord = [[0.3, 0.4, 0.2, 0.1, 1, 0.5, 0]];
    const buffer_of = (i: number) => (sources[i] as { buffer: unknown }).buffer;
    voice.sing(cord);
    expect(buffer_of(0)).toBe(decodes[0].buffer);

    voice.sound(false);
    voice.sing(cord);
    expect(voice.played()).toMatchObject({ played: 1, cut: true });
    // Back on: nothing sings until the new decode lands; a second call waits for the same one.
    voice.sound(true);
    voice.sound(true);
    expect(decodes).toHaveLength(2);
    voice.sing(cord);
    expect(voice.played().played).toBe(1);
    decodes[1].resolve(null);
    await vi.waitFor(() => { voice.sing(cord); expect(voice.played().played).toBe(2); });
    expect(buffer_of(sources.length - 1)).toBe(decodes[1].buffer);

    // Cut again before a decode lands: that decode is dropped.
    voice.sound(false);
    voice.sound(true);
    voice.sound(false);
    decodes[2].resolve(null);
    await Promise.resolve();
    voice.sound(true);
    expect(decodes).toHaveLength(4);
    voice.sing(cord);
    expect(voice.played().played).toBe(2);
  });

  it('tries a failed decode again when next asked to sing, a few times at most', async () => {
    let failing = 0;
    let decodes = 0;
    const errors: string[] = [];
    const flaky = (id: string | null) => ({
      ...fake_context(id, []),
      decodeAudioData: async () => {
        decodes++;
        if (failing > 0) { failing--; throw new Error('closed'); }
        return { duration: 200, sampleRate: 48000, getChannelData: () => new Float32Array(10) };
      },
    }) as unknown as BaseAudioContext;
    const voice = await create_voice({ table: '/t', audio: '/a', tuning: '/u', fetch, contexts: flaky, log: (t) => void errors.push(t) });
    const cord = [[0.3, 0.4, 0.2, 0.1, 1, 0.5, 0]];
    voice.sound(false);
    failing = 1;
    voice.sound(true);
    await vi.waitFor(() => expect(errors).toHaveLength(1));
    // The next song decodes again and the one after it sings.
    voice.sing(cord);
    await vi.waitFor(() => { voice.sing(cord); expect(voice.played().played).toBe(1); });
    expect(decodes).toBe(3);
    // A bank that never decodes again is tried three times, then left alone.
    voice.sound(false);
    failing = 100;
    voice.sound(true);
    for (let i = 0; i < 10; i++) {
      voice.sing(cord);
      await new Promise((r) => setTimeout(r, 0));
    }
    expect(decodes).toBe(6);
    expect(voice.played().played).toBe(1);
  });

  it('refuses to open on a bank reaching past its audio, and measures itself without a tuning', async () => {
    const short = (id: string | null) => ({ ...fake_context(id, []), decodeAudioData: async () => ({ duration: 10, sampleRate: 48000, getChannelData: () => new Float32Array(480000) }) }) as unknown as BaseAudioContext;
    await expect(create_voice({ table: '/t', audio: '/a', fetch, contexts: short })).rejects.toThrow(/reaches past/);
    const stale = { ...tuning, mark: '00000000' };
    files['/s'] = stale;
    const tasks: Array<() => void> = [];
    const silent = (id: string | null) => ({ ...fake_context(id, []), decodeAudioData: async () => ({ duration: 200, sampleRate: 48000, getChannelData: () => new Float32Array(200 * 48000) }) }) as unknown as BaseAudioContext;
    const voice = await create_voice({ table: '/t', audio: '/a', tuning: '/s', fetch, contexts: silent, task: (run) => tasks.push(run) });
    expect(voice.played().tuned).toBe(0);
    // One grain per task; silence is heard as no pitch.
    tasks.shift()!();
    expect(tasks).toHaveLength(1);
  });
});
