// Activity reports, page timers, the learning clock, batches, devices, the
// being's constants and the spatial holder.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { activity_code, create_activity } from './activity.js';
import { edge_pairs, KNOWN_SCHEMAS, STEP_MS, VOICE_AUDIBLE } from './being.js';
import { devices_of } from './devices.js';
import { create_learning_clock } from './learning-clock.js';
import { create_page_timers } from './page-timers.js';
import { create_perception_batch } from './perception-batch.js';
import { create_spatial, spatial_reference } from './spatial.js';

describe('activity', () => {
  it('reports each change once with a bounded public code', () => {
    const sent: string[] = [];
    const phases: string[] = [];
    const a = create_activity({ notify: (t) => sent.push(t), changed: (p) => phases.push(p) });
    expect(a.get()).toBeNull();
    a.set('active');
    a.set('active');
    a.set('paused', new Error('the life is BRINDLOW_SIMULATION_RESTING for now'));
    a.set('failed', new Error('no code at all'));
    a.set('paused', 'STORAGE_QUOTA:disk is full');
    a.set('paused', { __message: 'BRINDLOW_CORE_REFUSED', message: 'other' });
    expect(sent).toEqual([
      'state:active:BRINDLOW_OK',
      'state:paused:BRINDLOW_SIMULATION_RESTING',
      'state:failed:BRINDLOW_MIND_REFUSED',
      'state:paused:STORAGE_QUOTA:disk',
      'state:paused:BRINDLOW_CORE_REFUSED',
    ]);
    expect(phases).toEqual(['active', 'paused', 'failed', 'paused', 'paused']);
    const copy = a.get()!;
    copy.code = 'x';
    expect(a.get()!.code).toBe('BRINDLOW_CORE_REFUSED');
    expect(() => a.set('asleep' as never)).toThrow('BRINDLOW_ACTIVITY_STATE');
  });

  it.each([
    ['STORAGE_QUOTA:disk', 'STORAGE_QUOTA:disk'],
    ['BRINDLOW_X:Disk', 'BRINDLOW_X'],
    ['xBRINDLOW_X', 'BRINDLOW_SIMULATION_UNCONFIRMED'],
    ['', 'BRINDLOW_SIMULATION_UNCONFIRMED'],
  ])('code of %j is %s', (text, code) => {
    expect(activity_code(text)).toBe(code);
  });
});

describe('page timers', () => {
  afterEach(() => { vi.useRealTimers(); });

  it('restart every pending timer with its full delay after a resume', () => {
    vi.useFakeTimers();
    const target = new EventTarget();
    const timers = create_page_timers({
      watch_resume: (fn) => target.addEventListener('resume', fn),
      set_timer: (fn, ms) => setTimeout(fn, ms),
      clear_timer: (h) => clearTimeout(h as never),
    });
    const fired: string[] = [];
    const a = timers.set(() => fired.push('a'), 30000);
    const b = timers.set(() => fired.push('b'), 1000);
    expect([a, b]).toEqual([1, 2]);
    timers.clear(b);
    timers.clear(99);
    vi.advanceTimersByTime(20000);
    // Ten frozen minutes do not count; the timer starts again at the resume.
    target.dispatchEvent(new Event('resume'));
    vi.advanceTimersByTime(29999);
    expect(fired).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(fired).toEqual(['a']);
    target.dispatchEvent(new Event('resume'));
    vi.advanceTimersByTime(60000);
    expect(fired).toEqual(['a']);
  });
});

describe('learning clock', () => {
  it('paces steps by their durations', () => {
    const clock = create_learning_clock(STEP_MS);
    const durations = [50, 50, 50, 200, 50, 50, 50, 50];
    expect(durations.map(clock)).toEqual([110, 110, 110, 120, 270, 270, 270, 110]);
    const slow = create_learning_clock(160);
    expect(slow(1000)).toBe(500);
  });

  it('refuses bad numbers', () => {
    expect(() => create_learning_clock(0)).toThrow('BRINDLOW_LEARNING_INTERVAL');
    expect(() => create_learning_clock(NaN)).toThrow('BRINDLOW_LEARNING_INTERVAL');
    const clock = create_learning_clock(160);
    for (const d of [-1, NaN, Infinity, '5' as never]) expect(() => clock(d)).toThrow('BRINDLOW_LEARNING_ELAPSED');
  });
});

describe('perception batch', () => {
  it('drops the oldest when full and empties on take', () => {
    const b = create_perception_batch<string>(2);
    b.push('a');
    b.push('b');
    b.push('c');
    expect(b.pending()).toBe(2);
    expect(b.take()).toEqual(['b', 'c']);
    expect(b.take()).toEqual([]);
    b.push('d');
    b.clear();
    expect(b.pending()).toBe(0);
    for (const bad of [0, 1.5, -1, NaN]) expect(() => create_perception_batch(bad)).toThrow('BRINDLOW_PERCEPTION_LIMIT');
  });
});

describe('devices and constants', () => {
  it('keeps only devices that may be chosen, in order', () => {
    const list = [
      { kind: 'audioinput', deviceId: 'default' }, { kind: 'audioinput', deviceId: 'b' },
      { kind: 'audiooutput', deviceId: 'c' }, { kind: 'audioinput', deviceId: 'communications' },
      { kind: 'audioinput', deviceId: '' }, { kind: 'audioinput', deviceId: 'a' },
    ];
    expect(devices_of(list, 'audioinput').map((d) => d.deviceId)).toEqual(['b', 'a']);
    expect(devices_of(list, 'audiooutput').map((d) => d.deviceId)).toEqual(['c']);
  });

  it('holds the mind constants and the frozen, cached edge pairs', () => {
    expect([STEP_MS, VOICE_AUDIBLE]).toEqual([160, 0.55]);
    expect(KNOWN_SCHEMAS).not.toContain('quorvel.brindlow.memory.v5');
    expect(KNOWN_SCHEMAS).toHaveLength(5);
    const four = edge_pairs(4);
    expect(four).toEqual([[0, 1], [0, 2], [0, 3], [1, 2], [1, 3], [2, 3]]);
    expect(Object.isFrozen(four) && Object.isFrozen(four[0])).toBe(true);
    expect(edge_pairs([1, 2, 3, 4])).toBe(four);
    expect(edge_pairs(3)).toHaveLength(3);
    expect(edge_pairs(4)).not.toBe(four);
  });
});

describe('spatial holder', () => {
  const shell = {
    t_id: 't_' + 'a'.repeat(64), device_id: 'd'.repeat(64), screen_id: 's'.repeat(64),
    anchor: { status: 'pending' }, scene: { width: 2, height: 2 },
    viewport: { width: 300, height: 300, scale: 1.5, orientation: 0, origin_x: -20, origin_y: 10 },
  };

  it('falls back to the window, then follows the shell and drops repeats', async () => {
    const s = create_spatial('dev', { innerWidth: 200, innerHeight: 100, devicePixelRatio: 2, screenX: 5, screenY: 7 });
    expect(s.get()).toEqual({
      schema: 'quorvel.spatial.v1', t_id: 't_dev_default', device_id: 'dev', screen_id: 'default', anchor: { status: 'pending' },
      scene: { width: 2, height: 2 }, viewport: { width: 400, height: 200, scale: 2, orientation: 0, origin_x: 10, origin_y: 14 },
    });
    const seen: unknown[] = [];
    s.listen((r) => seen.push(r));
    const set = (globalThis as unknown as { brindlow_spatial: (r: unknown) => void }).brindlow_spatial;
    set(JSON.stringify(shell));
    set(shell);
    await expect(s.ready).resolves.toMatchObject({ t_id: shell.t_id });
    expect(seen).toHaveLength(1);
    expect(() => set({ ...shell, viewport: { ...shell.viewport, orientation: 45 } })).toThrow('SPATIAL_ORIENTATION_INVALID');
    expect(s.get().t_id).toBe(shell.t_id);
    set({ ...shell, screen_id: 'other' });
    expect(seen).toHaveLength(2);
  });

  it.each([
    [{ t_id: '' }, 'SPATIAL_IDENTITY_REQUIRED'],
    [{ viewport: { ...shell.viewport, scale: 0 } }, 'SPATIAL_DIMENSIONS_INVALID'],
    [{ scene: { width: 2, height: -1 } }, 'SPATIAL_DIMENSIONS_INVALID'],
    [{ viewport: { ...shell.viewport, orientation: 45 } }, 'SPATIAL_ORIENTATION_INVALID'],
    [{ anchor: { status: 'measured', latitude: 91, longitude: 0, accuracy_m: 1, origin: 'gps', measured_at: 1 } }, 'SPATIAL_ANCHOR_INVALID'],
    [{ anchor: { status: 'measured', latitude: 1, longitude: 0, accuracy_m: 1, origin: 'gps', measured_at: 1, altitude_m: 'x' } }, 'SPATIAL_ANCHOR_INVALID'],
  ])('refuses %j with %s', (change, code) => {
    expect(() => spatial_reference({ ...shell, ...change })).toThrow(code);
  });

  it('keeps only a measured anchor', () => {
    expect(spatial_reference({ ...shell, anchor: { status: 'guessed', latitude: 500 } }).anchor).toEqual({ status: 'pending' });
    const m = { status: 'measured', latitude: 1, longitude: 2, accuracy_m: 3, origin: 'gps', measured_at: 4 };
    expect(spatial_reference({ ...shell, anchor: m }).anchor).toEqual(m);
  });
});

describe('sound routing', () => {
  it('drops its own song, the echo of loud output music and other microphones', async () => {
    const { create_sound_router } = await import('./sound-routing.js');
    const { inert_organs } = await import('./organs.js');
    const organs = inert_organs();
    let openness = 0.5;
    const recognised: string[] = [];
    organs.ear.recognise = (origin: string) => { recognised.push(origin); return [origin]; };
    let cleared = 0;
    organs.ear.clear_recognisers = () => { cleared += 1; };
    let now = 10000;
    const heard = create_perception_batch<Record<string, unknown>>(32);
    const observations = create_perception_batch<unknown>(64);
    const route = create_sound_router({ organs, heard, observations, now: () => now, live: () => true, openness: () => openness });

    route({ origin: 'output', own: true, kind: 'voice' });
    expect(heard.pending()).toBe(0);
    openness = 1;
    route({ origin: 'output', own: true, kind: 'voice' });
    expect(heard.pending()).toBe(1);

    // The ear's music events carry the stream's frames: one loud frame marks the output loud.
    route({ origin: 'output', kind: 'music', frames: [{ rms: 0.001 }, { rms: 0.01 }] });
    now += 500;
    route({ origin: 'mic-a', kind: 'music' });
    now += 600;
    route({ origin: 'mic-a', kind: 'music' });
    route({ origin: 'mic-b', kind: 'music' });
    now += 100;
    route({ origin: 'output', kind: 'music', frames: [{ rms: 0.001 }] });
    now += 2100;
    route({ origin: 'mic-b', kind: 'music' });
    expect(recognised).toEqual(['output', 'mic-a', 'mic-b']);
    expect(cleared).toBe(3);
    expect(observations.take()).toEqual(['mic-b']);
  });

  it('hands the mind a learned background as its sample rate and floor', async () => {
    const { create_sound_router } = await import('./sound-routing.js');
    const { inert_organs } = await import('./organs.js');
    const heard = create_perception_batch<Record<string, unknown>>(32);
    const route = create_sound_router({
      organs: inert_organs(), heard, observations: create_perception_batch<unknown>(64),
      now: () => 7, live: () => true, openness: () => 1,
    });
    route({ kind: 'profile', origin: 'mic-a', profile: { sample_rate: 48000, floor: [0.1, 0.2] } });
    route({ kind: 'profile', origin: 'mic-b', profile: null });
    expect(heard.take()).toEqual([
      { kind: 'profile', origin: 'mic-a', profile: { sample_rate: 48000, floor: [0.1, 0.2] }, sample_rate: 48000, floor: [0.1, 0.2], clock_ms: 7 },
      { kind: 'profile', origin: 'mic-b', profile: null, clock_ms: 7 },
    ]);
  });
});

describe('a born-now second wake compared with the first', () => {
  it.each([
    ['{"neurons":[1],"a":1,"b":2,"voice":{}}', '{"neurons":[2],"a":2,"b":3,"voice":{}}', 'neurons,other'],
    ['{"schema":"x","space":{"a":1}}', '{"space":{"a":2},"schema":"y"}', 'schema,space'],
    ['{"a":1,"b":2}', '{"b":2,"a":1}', 'order'],
    ['not json', '{}', 'other'],
  ])('%s against %s names %s', async (first, second, named) => {
    const { memory_difference } = await import('./memory-difference.js');
    expect(memory_difference(first, second)).toBe(named);
  });
});
