import { execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import {
  FADE_S, FAINTEST, MAX_RUNNING, W, WAVE_FLOATS, create_waves, heard_wave, ripple, strength, voice_wave, type BodyPlace,
} from './waves';

const body = (time = 10): BodyPlace => ({ x: 400, y: 300, radius: 120, scale: 560, time });
const grain = (o: Record<string, number> = {}) => ({ after: 0, attack: 0.03, length: 0.3, gain: 0.6, pitch: 0.5, pan: 0, ...o });
const PY = fileURLToPath(new URL('../../test/reference/waves.py', import.meta.url));

describe('wave records', () => {
  it('builds the voice and heard records from a sound and the body', () => {
    const v = voice_wave(grain({ pan: 0.8, after: 0.04, length: 0.2 }), body());
    expect(Array.from(v)).toEqual([400 + 0.8 * 0.5 * 120, 300, 10.04, 0.1, 0.2, 0.6 * 0.012 * 560, 2, 0.55 * 560, 0, 0, 1e9, -1e9]);
    const h = heard_wave(grain({ phase: 0, voiced: 1 }), body());
    expect(h[W.RIM]).toBeCloseTo(120 + 0.06 * 560, 12);
    expect(h[W.FREQUENCY]).toBe(4);
    // A pan beyond the sides and an odd `after` are held to the body.
    const odd = voice_wave({ pan: 7, after: NaN, gain: Infinity }, body());
    expect(odd[W.X]).toBe(460);
    expect(odd[W.BORN]).toBe(10);
    expect(odd[W.PEAK]).toBe(0);
  });

  it('a note held for 1.5 s or more with voiced 1 swells at 0.6 to 1.2 Hz', () => {
    for (const [pitch, hz] of [[0, 0.6], [1, 1.2], [0.5, 0.9]]) {
      const h = heard_wave(grain({ phase: 1.5, voiced: 1, pitch, gain: 1 }), body());
      expect(h[W.FREQUENCY]).toBeCloseTo(hz, 12);
      expect(h[W.PEAK]).toBeCloseTo(0.026 * 560, 12);
    }
    // Half voiced at the same age is half way between heard and swell.
    const half = heard_wave(grain({ phase: 1.5, voiced: 0.5, pitch: 0, gain: 1 }), body());
    expect(half[W.PEAK]).toBeCloseTo(((0.018 + 0.026) / 2) * 560, 12);
  });

  it('pushes as an independent float64 reference does', () => {
    const w = create_waves();
    const b = body(0);
    w.add(voice_wave(grain({ length: 0.5, attack: 0.05, pan: -0.5 }), b), 'cord:0');
    w.add(voice_wave(grain({ length: 0.4, pitch: 0.9, gain: 1, after: 0.1 }), b), 'cord:1');
    w.add(heard_wave(grain({ length: 0.8, phase: 0.9, voiced: 0.7 }), b), 'ear:1');
    // Entered on time, so all are lit by 0.3 s.
    for (const t of [0, 0.06, 0.3]) w.settle(t, 1000);
    expect(w.count).toBe(3);
    const points: Array<[number, number]> = [];
    for (let i = 0; i < 60; i++) points.push([400 + 200 * Math.cos(i * 0.7) * (i / 60), 300 + 170 * Math.sin(i * 1.3) * (i / 60)]);
    const list = Array.from({ length: w.count }, (_, i) => Array.from(w.list.subarray(i * WAVE_FLOATS, (i + 1) * WAVE_FLOATS)));
    const want = JSON.parse(execFileSync('/usr/bin/python3', [PY], { input: JSON.stringify({ list, time: 0.3, points }), encoding: 'utf8' }));
    let moved = 0;
    points.forEach(([x, y], i) => {
      const p = ripple(w.list, w.count, 0.3, x, y);
      expect(Math.abs(p.x - want[i][0])).toBeLessThan(1e-12);
      expect(Math.abs(p.y - want[i][1])).toBeLessThan(1e-12);
      if (Math.hypot(p.x, p.y) > 0.1) moved++;
    });
    expect(moved).toBeGreaterThan(10);
  });
});

describe('the wave manager', () => {
  it('drops a soft sound below the faintest push and counts it faint', () => {
    const w = create_waves();
    w.add(voice_wave(grain({ gain: (FAINTEST * 0.99) / (0.012 * 560) }), body()));
    expect(w.waiting + w.count).toBe(0);
    expect(w.tally).toMatchObject({ born: 1, faint: 1 });
  });

  it('continues the phase of a cord from one grain to the next', () => {
    const w = create_waves();
    const b = body(0);
    w.add(voice_wave(grain({ pitch: 0, length: 0.3 }), b), 'cord:2'); // 1 Hz
    w.add(voice_wave(grain({ pitch: 1, length: 0.3, after: 0.2 }), b), 'cord:2'); // 3 Hz, born before the first ends
    w.add(voice_wave(grain({ pitch: 1, length: 0.3, after: 5 }), b), 'cord:2'); // after a rest: its own phase
    w.add(voice_wave(grain({ pitch: 1, length: 0.3, after: 0.2 }), b), 'cord:3'); // another cord
    w.settle(0.25, 1000);
    expect(w.tally.joined).toBe(1);
    const second = Array.from({ length: w.count }, (_, i) => w.list.subarray(i * WAVE_FLOATS, (i + 1) * WAVE_FLOATS))
      .filter((r) => r[W.BORN] === 0.2 && r[W.PHASE] !== 0);
    expect(second).toHaveLength(1);
    // At its birth the second grain is where the first one's vibration is.
    expect(Math.sin(2 * Math.PI * 3 * second[0][W.PHASE])).toBeCloseTo(Math.sin(2 * Math.PI * 1 * 0.2), 12);
    w.settle(5.1, 1000);
    expect(w.list[(w.count - 1) * WAVE_FLOATS + W.PHASE]).toBe(0);
  });

  it('keeps a heard ring at full strength until it reaches the centre', () => {
    const b = body(0);
    const h = heard_wave(grain({ length: 0.2, gain: 1 }), b);
    const reaches = h[W.DURATION] + h[W.RIM] / h[W.SPEED];
    const w = create_waves();
    w.add(h);
    w.settle(0, 1000);
    for (const t of [0.1, 0.3, reaches - 0.001]) expect(strength(w.list, t)).toBe(h[W.PEAK]);
    expect(strength(w.list, reaches + 0.12)).toBeLessThan(h[W.PEAK] * 0.75);
    // An opening wave spreads from the end of its sound.
    const v = voice_wave(grain({ length: 0.2, gain: 1 }), b);
    v[W.SHOWN] = -1;
    expect(strength(v, 0.2 + 0.12)).toBeCloseTo(v[W.PEAK] / Math.SQRT2, 12);
  });

  it('makes a stronger due wave take the place of the weakest, which fades; a weaker one waits and leaves late', () => {
    const w = create_waves();
    const b = body(0);
    for (let i = 0; i < MAX_RUNNING; i++) w.add(voice_wave(grain({ length: 2, gain: 0.3 + i * 0.01 }), b), `cord:${i}`);
    w.settle(0, 2000);
    expect(w.count).toBe(MAX_RUNNING);
    // The weakest running one, its strength at 0.5 s.
    const weakest = 0.3 * 0.012 * 560;
    w.add(voice_wave(grain({ length: 0.5, gain: 0.9, after: 0.45 }), b), 'ear:strong'); // stronger: makes room
    w.add(voice_wave(grain({ length: 0.5, gain: 0.2, after: 0.5 }), b), 'ear:weak'); // weaker: waits
    w.settle(0.46, 2000);
    expect(w.count).toBe(MAX_RUNNING);
    expect(w.waiting).toBe(2);
    expect(w.tally.yielded).toBe(1);
    const fading = Array.from({ length: w.count }, (_, i) => i).filter((i) => w.list[i * WAVE_FLOATS + W.UNTIL] !== 1e9);
    expect(fading).toHaveLength(1);
    expect(w.list[fading[0] * WAVE_FLOATS + W.PEAK]).toBeCloseTo(weakest, 12);
    // It fades over 0.12 s, never cut; then the strong one enters, late.
    w.settle(0.5, 2000);
    expect(w.count).toBe(MAX_RUNNING);
    w.settle(0.46 + FADE_S + 0.001, 2000);
    expect(w.tally.shown).toBe(MAX_RUNNING + 1);
    const entered = Array.from({ length: w.count }, (_, i) => w.list.subarray(i * WAVE_FLOATS, (i + 1) * WAVE_FLOATS)).find((r) => r[W.PEAK] > 0.8 * 0.012 * 560 + 0.5);
    expect(entered?.[W.SHOWN]).toBeCloseTo(0.46 + FADE_S + 0.001, 12);
    // The weak one waits until it could no longer be seen, then leaves late.
    expect(w.waiting).toBe(1);
    for (let t = 0.6; t < 4 && w.waiting > 0; t += 0.1) w.settle(t, 2000);
    expect(w.waiting).toBe(0);
    expect(w.tally.late).toBe(1);
    // The strong one, still lighting up when the weak one was due, kept its place.
    expect(w.tally.yielded).toBe(1);
  });

  it('bounds the waiting queue at 64, the smallest peak leaving late', () => {
    const w = create_waves();
    for (let i = 0; i < 70; i++) w.add(voice_wave(grain({ gain: 0.2 + (i % 7) * 0.1, after: 10 + i }), body(0)));
    expect(w.waiting).toBe(64);
    expect(w.tally.late).toBe(6);
  });

  it('gives the same pushes after a clock rebase', () => {
    const shift = 3600;
    const make = (t0: number) => {
      const w = create_waves();
      const b = body(t0);
      w.add(voice_wave(grain({ length: 0.6 }), b), 'cord:0');
      w.add(heard_wave(grain({ length: 1, phase: 0.5, voiced: 1 }), b), 'ear:1');
      w.add(voice_wave(grain({ length: 0.6, after: 0.3 }), b), 'cord:0');
      return w;
    };
    const a = make(shift + 1);
    const b = make(shift + 1);
    a.settle(shift + 1.2, 1000);
    b.settle(shift + 1.2, 1000);
    b.rebase(shift);
    for (const dt of [0.27, 0.41, 0.63, 0.92]) {
      a.settle(shift + 1 + dt, 1000);
      b.settle(1 + dt, 1000);
      // A later grain of the same cord keeps joining after the shift.
      if (dt === 0.41) {
        a.add(voice_wave(grain({ length: 0.3 }), body(shift + 1 + dt)), 'cord:0');
        b.add(voice_wave(grain({ length: 0.3 }), body(1 + dt)), 'cord:0');
      }
      expect(b.count).toBe(a.count);
      for (const [x, y] of [[420, 310], [520, 300], [400, 170]]) {
        const pa = ripple(a.list, a.count, shift + 1 + dt, x, y);
        const pb = ripple(b.list, b.count, 1 + dt, x, y);
        expect(pb.x).toBeCloseTo(pa.x, 6);
        expect(pb.y).toBeCloseTo(pa.y, 6);
      }
    }
    expect(b.tally).toEqual(a.tally);
  });
});
