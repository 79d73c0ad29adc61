// The music catalogue in pages, its codec, listening and the play game.
import { describe, expect, it } from 'vitest';
import { code_of } from './fixtures.js';
import { creature_core, type HostEdit } from './units_fixture.js';

const NOW = Date.UTC(2026, 2, 1, 9, 30);
async function being(id = 'musico', host?: HostEdit) {
  const c = await creature_core(undefined, undefined, host);
  c.door.make(id);
  c.door.call('conceive', JSON.stringify({ identity: id, now: NOW, bytes: Array.from({ length: 632 }, (_, i) => (i * 7) % 256), pena: null, birth: null }));
  return c;
}
const refusal = (f: () => unknown) => { try { f(); return 'accepted'; } catch (e) { return code_of(e); } };
const key = (a: { time: number; lane: number; phase: string }) => `${Math.round(a.time * 50)}:${a.lane}:${a.phase}`;

export function fixture_song(n: number, seconds = 180, extra: Record<string, unknown> = {}) {
  const actions: Record<string, unknown> = {};
  for (let i = 0; i < n; i++) {
    const a = { time: (i * seconds) / Math.max(1, n), lane: i % 4, phase: ['attack', 'sustain', 'release', 'contour'][i % 3], id: 'a' + i, ...(i % 5 === 0 ? { pitch: i } : {}) };
    actions[key(a)] = a;
  }
  return { coverage: [[0, seconds / 2], [seconds / 2 + 1, seconds]], plays: { p1: { first: 0, last: seconds, seconds } }, mapped_seconds: seconds - 1, eligible: true, ...extra, actions };
}

const SPANS = Array.from({ length: 12 }, (_, i) => [i + 1 / 3, i + 2 / 3]);

describe('the catalogue', () => {
  it('stores an empty catalogue as one root page and a song of 2500 actions in pages of 1024, 1024 and 452', async () => {
    const c = await being();
    c.door.call('store_music', '{}');
    let d = c.door.call('music_cache_info');
    expect(JSON.parse(c.door.call('catalogue'))).toEqual({});
    c.door.call('store_music', JSON.stringify({ big: fixture_song(2500) }));
    const pages = JSON.parse(c.door.call('whole')).music_pages.map((t: string) => JSON.parse(t));
    expect(pages.every((p: { index: number }, i: number) => p.index === i)).toBe(true);
    const acts = pages.filter((p: { kind: string }) => p.kind === 'actions');
    expect(acts.map((p: { payload: string }) => JSON.parse(c.door.call('music_unpack', p.payload))[1].length)).toEqual([1024, 1024, 452]);
    expect(JSON.parse(c.door.call('catalogue'))).toEqual({ big: fixture_song(2500) });
    d = JSON.parse(c.door.call('music_cache_info'));
    expect(d.pages).toBeLessThanOrEqual(8);
    expect(d.bytes).toBeLessThanOrEqual(1048576);
  });

  it('round-trips 200 songs through a wake without reading a page to open', async () => {
    const c = await being();
    const songs: Record<string, unknown> = {};
    for (let i = 0; i < 200; i++) songs['song-' + i] = fixture_song(i % 7, 120 + i, i % 3 ? {} : { artist: 'x' + i });
    c.door.call('store_music', JSON.stringify(songs));
    await c.flush();
    const again = await c.reopen();
    again.door.call('load_music');
    expect(JSON.parse(again.door.call('music_cache_info'))).toMatchObject({ misses: 0, hits: 0, pages: 0 });
    expect(JSON.parse(again.door.call('catalogue'))).toEqual(songs);
  });

  it('splits a full trie page into a directory at the 129th key under one branch', async () => {
    const c = await being();
    // 129 song ids whose first hash digit is the same.
    const fnv = (s: string, off: number, prime: number) => { let h = BigInt(off); for (const ch of s) h = ((h ^ BigInt(ch.charCodeAt(0))) * BigInt(prime)) % 4294967296n; return h; };
    const ids: string[] = [];
    for (let i = 0; ids.length < 129; i++) if ((fnv('s' + i, 2166136261, 16777619) >> 28n) === 3n) ids.push('s' + i);
    c.door.call('store_music', JSON.stringify(Object.fromEntries(ids.slice(0, 128).map((id) => [id, { coverage: [] }]))));
    const kinds = () => JSON.parse(c.door.call('whole')).music_pages.map((t: string) => JSON.parse(t)).filter((p: any) => p.kind === 'directory' && p.depth === 1).length;
    expect(kinds()).toBe(0);
    c.door.call('store_music', JSON.stringify(Object.fromEntries(ids.map((id) => [id, { coverage: [] }]))));
    expect(kinds()).toBe(1);
    expect(Object.keys(JSON.parse(c.door.call('catalogue')))).toEqual(ids);
  });

  it('opens a catalogue of the oldest form, migrating its pages in order, and refuses pages that do not decode', async () => {
    const c = await being();
    const song = fixture_song(6);
    const { actions, ...record } = song;
    const pairs = Object.entries(actions);
    c.door.call('carry', JSON.stringify({ music_pages: [JSON.stringify(['old', record]), JSON.stringify(['old', pairs.slice(0, 4)]), JSON.stringify(['old', pairs.slice(4)])], songbook: '{}' }));
    expect(JSON.parse(c.door.call('catalogue'))).toEqual({ old: song });
    const root = JSON.parse(JSON.parse(c.door.call('whole')).songbook);
    expect(root).toEqual({ schema: 'quorvel.brindlow.music.pages.v4', root: 3 });
    // An observation indexes the migrated song on first use.
    c.door.call('music', JSON.stringify({ observations: [{ confidence: 1, song_id: 'old', play_id: 'p9', position: 3, duration: 0.2, actions: [{ time: 2.5, lane: 1, phase: 'attack', id: 'n' }] }], at: 1 }));
    expect(Object.keys(JSON.parse(c.door.call('catalogue')).old.actions)).toContain('125:1:attack');
    const bad = await being();
    bad.door.call('carry', JSON.stringify({ music_pages: ['{"kind":"actions","song_id":"x","payload":"[1,"}'], songbook: '{}' }));
    const before = bad.door.call('whole');
    expect(refusal(() => bad.door.call('catalogue'))).toBe('BRINDLOW_MUSIC_PAGE_FORMAT');
    expect(bad.door.call('whole')).toBe(before);
  });

  it('packs each payload only when shorter, preserving members and order', async () => {
    const c = await being();
    const cases: unknown[] = [
      ['s', [['1:0:attack', { time: 0.02, lane: 0, phase: 'attack', id: 'a' }], ['5:1:sustain', { lane: 1, time: 0.1, phase: 'sustain', id: 'b', x: { deep: [1] } }]]],
      ['s', [['k', { a: 1 }]]],
      ['s', { coverage: SPANS, plays: {}, zeta: 1, __proto__x: 2 }],
      ['s', { plays: {}, coverage: [] }],
    ];
    for (const pair of cases) {
      const text = JSON.stringify(pair);
      const packed = c.door.call('music_pack', text);
      expect(packed.length).toBeLessThanOrEqual(text.length);
      expect(c.door.call('music_unpack', packed)).toBe(text);
    }
    const f64 = JSON.parse(c.door.call('music_pack', JSON.stringify(cases[2])))[1].coverage;
    expect(f64.format).toBe('quorvel.brindlow.music.coverage.f64le.v1');
    const b = Buffer.from(f64.data, 'base64');
    expect([b.readDoubleLE(0), b.readDoubleLE(8), b.readDoubleLE(16), b.readDoubleLE(24)]).toEqual(SPANS.flat().slice(0, 4));
    for (const wrong of [
      ['s', { format: 'quorvel.brindlow.music.actions.v1', shapes: [['a', 'a']], rows: [] }],
      ['s', { format: 'quorvel.brindlow.music.actions.v1', shapes: [['a']], rows: [['k', 1, 2]] }],
      ['s', { format: 'quorvel.brindlow.music.actions.v1', shapes: [['a']], rows: [['k', 0]] }],
      ['s', { coverage: { format: 'quorvel.brindlow.music.coverage.f64le.v1', data: 'AAAAAAAAAAA=' } }],
    ]) expect(refusal(() => c.door.call('music_unpack', JSON.stringify(wrong)))).toBe('BRINDLOW_MUSIC_PAGE_FORMAT');
  });
});

// A host whose codec has no number-to-base64 conversion: coverage stays plain JSON.
const without_f64: HostEdit = (part, text) => (part === 'music-codec' ? text.replaceAll('codec.f64_', 'codec.absent_f64_') : text);

describe('the catalogue on a host without native base64', () => {
  it('keeps coverage as plain JSON, stores and reopens the catalogue, and refuses a page it cannot decode', async () => {
    const native = await being();
    const c = await being('musico', without_f64);
    expect(native.door.call('music_codec')).toBe(true);
    expect(c.door.call('music_codec')).toBe(false);
    const song = ['s', { coverage: SPANS, plays: {}, zeta: 1 }];
    const packed = c.door.call('music_pack', JSON.stringify(song));
    expect(packed).toBe(JSON.stringify(song));
    expect(c.door.call('music_unpack', packed)).toBe(packed);
    // Pages written without it read back on both hosts.
    const songs = { a: fixture_song(40), b: fixture_song(3, 20, { coverage: SPANS }) };
    c.door.call('store_music', JSON.stringify(songs));
    await c.flush();
    const again = await c.reopen();
    expect(JSON.parse(again.door.call('catalogue'))).toEqual(songs);
    const pages = JSON.parse(again.door.call('whole')).music_pages as string[];
    expect(pages.some((t) => t.includes('coverage.f64le'))).toBe(false);
    native.door.call('carry', again.door.call('whole'));
    expect(JSON.parse(native.door.call('catalogue'))).toEqual(songs);
    // A coverage page from a host with it cannot be decoded here: refused, nothing changed.
    const f64 = native.door.call('music_pack', JSON.stringify(song));
    expect(f64).toContain('coverage.f64le');
    expect(refusal(() => c.door.call('music_unpack', f64))).toBe('BRINDLOW_MUSIC_PAGE_FORMAT');
  });
});

describe('listening', () => {
  const ob = (position: number, extra: Record<string, unknown> = {}) => ({ confidence: 0.97, song_id: 'tune', play_id: 'p1', position, duration: 0.25, actions: [], ...extra });
  it('ignores weak or malformed observations, counts a frame once and makes a song eligible at 80 s and two long plays', async () => {
    const c = await being();
    const hear = (obs: unknown[], extra = {}) => JSON.parse(c.door.call('music', JSON.stringify({ observations: obs, at: 5, ...extra })));
    let m = hear([ob(1, { confidence: 0.94 }), ob(1, { duration: 0.3 }), ob(1, { song_id: '__proto__' }), ob(1, { song_id: 'prototype' }),
      ob(1, { play_id: '__proto__' }), ob(1, { play_id: 'constructor' }), ob(-1)]);
    expect(m.songs).toEqual({});
    m = hear([ob(1), ob(1)]);
    expect(m.songs.tune.coverage).toEqual([[0.75, 1]]);
    expect(m.current).toMatchObject({ song_id: 'tune', position: 1, synced: true });
    // 80 s in one play of quarter-second frames, then a second play of 8 s.
    const frames = (play: string, from: number, to: number) => { const out = []; for (let x = from; x <= to + 1e-9; x += 0.25) out.push(ob(x, { play_id: play })); return out; };
    m = hear(frames('p1', 1.25, 81));
    expect(m.songs.tune.coverage.length).toBe(1);
    expect(m.songs.tune.mapped_seconds).toBeCloseTo(80.25, 9);
    expect(m.songs.tune.eligible).toBe(false);
    m = hear(frames('p2', 0.25, 8), { synced: false });
    expect(m.songs.tune.eligible).toBe(true);
    expect(m.current.synced).toBe(false);
    const proj = JSON.parse(c.door.call('music', JSON.stringify({ projection: true })));
    expect(Object.keys(proj)).toEqual(['current']);
  });
});

describe('the play game', () => {
  async function ready() {
    const c = await being();
    const actions: Record<string, unknown> = {};
    for (const [time, lane] of [[10.04, 0], [10.08, 1], [10.5, 2], [11.2, 3]] as const) {
      const a = { time, lane, phase: 'attack', id: 'x' + lane };
      actions[key(a)] = a;
    }
    const s = { time: 10.3, lane: 2, phase: 'sustain', id: 'x2' };
    actions[key(s)] = s;
    const rel = { time: 10.45, lane: 2, phase: 'release', id: 'x2' };
    actions[key(rel)] = rel;
    c.door.call('store_music', JSON.stringify({ tune: { coverage: [[0, 100]], plays: { p0: { first: 0, last: 10, seconds: 10 }, p1: { first: 0, last: 9, seconds: 9 } }, mapped_seconds: 100, eligible: true, actions } }));
    c.door.call('space', JSON.stringify({ reference: { t_id: 'scr' }, at: 1 }));
    const at = (position: number) => c.door.call('music', JSON.stringify({ observations: [{ confidence: 1, song_id: 'tune', play_id: 'p1', position, duration: 0.1 }], at: 1, projection: true }));
    const play = (kind: string, extra: Record<string, unknown> = {}) => JSON.parse(c.door.call('play', JSON.stringify({ kind, ...extra })));
    const lane = (section: string, edge: string, t: number) => play('input', { section, edge, at: t, modality: 'keyboard', reference: { t_id: 'scr' } });
    return { c, at, play, lane };
  }

  it('invites, arms, starts on the four lanes in order, catches and misses spits, and eats every ink', async () => {
    const { c, at, play, lane } = await ready();
    at(9.95);
    expect(play('consider', { at: 1000 })).toMatchObject({ phase: 'inviting', center: true });
    expect(play('arm', { modality: 'keyboard', at: 1100 }).phase).toBe('armed');
    expect(refusal(() => play('input', { section: 'si', edge: 'down', at: 1200, modality: 'touch', reference: { t_id: 'scr' } }))).toBe('BRINDLOW_INPUT_MODALITY');
    expect(refusal(() => play('input', { section: 'si', edge: 'down', at: 1200, modality: 'keyboard', reference: { t_id: 'other' } }))).toBe('BRINDLOW_INPUT_REFERENCE');
    lane('si', 'down', 1200);
    lane('ps', 'down', 1300);
    // 2.5 s before the third restarts the combination: the third lane is then wrong.
    expect(lane('ga', 'down', 3800).combo).toBe(0);
    for (const [i, s] of ['si', 'ps', 'ga', 'om'].entries()) lane(s, 'down', 4000 + i * 100);
    let g = play('tick', { at: 4400 });
    expect(g).toMatchObject({ phase: 'playing', song_id: 'tune', play_id: 'p1', cursor: 9.95 });
    // Lane 0 is held before its spit: caught. Lane 1 is never touched: ink.
    lane('si', 'down', 4500);
    at(10.1);
    g = play('tick', { at: 4600 });
    expect(g.pending.map((s: any) => [s.lane, s.contact])).toEqual([[0, true], [1, false]]);
    lane('si', 'up', 4700);
    at(10.35);
    g = play('tick', { at: 4950 });
    expect(g.pending).toEqual([]);
    expect(g.ink.map((s: any) => [s.lane, s.x, s.y])).toEqual([[1, 0, -0.75]]);
    at(11.3);
    g = play('tick', { at: 5000 });
    expect(g.pending.map((s: any) => s.lane)).toEqual([2, 3]);
    g = play('tick', { at: 5400 });
    expect(g.ink.length).toBe(3);
    expect(play('end', { at: 5500 }).phase).toBe('cleaning');
    let t = 5500;
    while (play('tick', { at: t }).phase !== 'idle') { t += 100; play('clean', { at: t, help: t % 200 === 0 }); }
    g = play('tick', { at: t });
    expect(g).toMatchObject({ phase: 'idle', center: false, cleaned: 3, ink: [] });
    void c;
  });

  it('pauses when the song is lost and resumes on the same play', async () => {
    const { at, play, lane } = await ready();
    at(9.95);
    play('consider', { at: 1 }); play('arm', { modality: 'keyboard', at: 2 });
    for (const [i, s] of ['si', 'ps', 'ga', 'om'].entries()) lane(s, 'down', 100 + i);
    await Promise.resolve();
    const g = JSON.parse(JSON.stringify(play('pause', { at: 200, reason: 'hidden' })));
    expect(g).toMatchObject({ phase: 'paused', resume_phase: 'playing', reason: 'hidden' });
    expect(play('resume', { at: 300 }).phase).toBe('playing');
  });

  it('eats the next ink faster the more it has eaten', async () => {
    const { c, play } = await ready();
    const memory = JSON.parse(c.door.call('dump'));
    const ink = Array.from({ length: 3 }, (_, i) => ({ x: i, y: 0, color: '#57aaff', lane: 3 }));
    memory.play = { phase: 'cleaning', ink, cleaned: 20, last_clean: 10000, held: [], pending: [] };
    c.door.call('adopt', JSON.stringify(memory));
    expect(play('clean', { at: 10999 }).cleaned).toBe(20);
    expect(play('clean', { at: 11000, help: true })).toMatchObject({ cleaned: 21, help: 1, eating: { x: 0, y: 0, color: '#57aaff', at: 11000 } });
    // 2000 / (1 + 21 x 0.05) ms later
    expect(play('clean', { at: 11000 + 2000 / 2.05 - 1 }).cleaned).toBe(21);
    expect(play('clean', { at: 11000 + 2000 / 2.05 }).cleaned).toBe(22);
  });
});
