import { describe, expect, it } from 'vitest';
import { draw_egg, egg_draw, egg_look, egg_outline, egg_seed, OUTLINE_POINTS } from './egg-light.js';

// A 2D context that writes down every call and assignment, rounded.
function recorder() {
  const calls: string[] = [];
  const num = (v: unknown) => (typeof v === 'number' ? v.toFixed(6) : String(v));
  const gradient = () => ({ addColorStop: (at: number, c: string) => { calls.push('stop ' + num(at) + ' ' + c); } });
  const g = new Proxy({} as Record<string, unknown>, {
    get: (_t, name: string) => (name === 'createRadialGradient' || name === 'createLinearGradient'
      ? (...a: unknown[]) => { calls.push(name + ' ' + a.map(num).join(',')); return gradient(); }
      : (...a: unknown[]) => { calls.push(name + ' ' + a.map(num).join(',')); }),
    set: (_t, name: string, v: unknown) => { calls.push(name + '=' + (typeof v === 'object' ? 'gradient' : num(v))); return true; },
  });
  return { g: g as unknown as CanvasRenderingContext2D, calls };
}

const ID = 'egg_' + '0a1f'.repeat(16);

describe('an egg\'s seed and numbers', () => {
  it.each([
    [ID, [0x0a, 0x1f]],
    ['egg_ff', [0xff]],
    ['being_0a1f', [7]],
    ['egg_0a1', [7]],
    ['egg_zz', [7]],
    ['egg_', [7]],
    [null, [7]],
  ])('draws %s from its hex pairs, else from the byte 7', (id, head) => {
    expect(Array.from(egg_seed(id)).slice(0, head.length)).toEqual(head);
  });

  it('mixes each seed byte with (73 k + 151 (k >> 5)) mod 256', () => {
    const seed = Uint8Array.of(0x0a, 0x1f);
    // k = 0: 0x0a ^ 0; k = 1: 0x1f ^ 73; k = 3: 0x1f ^ 219; k = 32: 0x0a ^ ((2336 + 151) mod 256 = 183).
    expect([0, 1, 3, 32].map((k) => Math.round(egg_draw(seed, k) * 255))).toEqual([0x0a, 0x1f ^ 73, 0x1f ^ 219, 0x0a ^ 183]);
    expect(egg_draw(Uint8Array.of(7), 5)).toBe((7 ^ ((73 * 5) % 256)) / 255);
  });

  it('takes the shell and light hues from tone pairs 0 and 3, 196 and 8 without them', () => {
    expect(egg_look(ID)).toMatchObject({ shell_hue: 196, light_hue: 8 });
    const tones = [[30, 1], [2, 2], [3, 3], [270, 4], [5, 5], [6, 6], [7, 7]];
    expect(egg_look(ID, tones)).toMatchObject({ shell_hue: 30, light_hue: 270 });
    const look = egg_look(ID);
    expect(look.grain).toHaveLength(23);
    expect(look.nodules).toHaveLength(6);
    for (const n of look.nodules) {
      expect(n.angle).toBeGreaterThanOrEqual(-0.2 * Math.PI);
      expect(n.angle).toBeLessThanOrEqual(0.7 * Math.PI);
      expect(n.size).toBeGreaterThanOrEqual(0.04);
      expect(n.size).toBeLessThanOrEqual(0.075);
      expect([1, 2]).toContain(n.pulses);
    }
    // The numbers follow the seed in order: 23 grains, the phase, then four a nodule.
    const seed = egg_seed(ID);
    expect(look.phase).toBe(egg_draw(seed, 23));
    expect(look.nodules[1].angle).toBeCloseTo((0.9 * egg_draw(seed, 28) - 0.2) * Math.PI, 12);
    expect(look.nodules[1].size).toBeCloseTo(0.04 + 0.035 * egg_draw(seed, 29), 12);
    expect(look.nodules[1].phase).toBe(egg_draw(seed, 31));
    expect(egg_look('egg_' + 'ff'.repeat(32)).grain).not.toEqual(look.grain);
  });
});

describe('an egg\'s frames', () => {
  it('has an outline of 120 points, wider above its centre at 0.54 of the height', () => {
    const side = 200;
    const o = egg_outline(egg_look(ID), side, 0.3);
    expect(o).toHaveLength(2 * OUTLINE_POINTS);
    const ys = Array.from({ length: OUTLINE_POINTS }, (_, j) => o[2 * j + 1]);
    const xs = Array.from({ length: OUTLINE_POINTS }, (_, j) => o[2 * j]);
    const within = (v: number, want: number) => Math.abs(v - want) <= want * 0.04;
    expect(within(0.54 * side - Math.min(...ys), 0.33 * side)).toBe(true);
    expect(within(Math.max(...ys) - 0.54 * side, 0.26 * side)).toBe(true);
    expect(within(Math.max(...xs) - side / 2, 0.22 * side)).toBe(true);
  });

  it('repeats without a seam: the cycle\'s end draws its start, the middle another frame', () => {
    const look = egg_look(ID, [[120, 0], [0, 0], [0, 0], [40, 0]]);
    const at = (phase: number) => {
      const r = recorder();
      draw_egg(r.g, look, 96, phase);
      return r.calls;
    };
    const start = at(0);
    expect(start.length).toBeGreaterThan(100);
    expect(at(1)).toEqual(start);
    expect(at(0.5)).not.toEqual(start);
    const round = (a: Float64Array) => Array.from(a, (v) => v.toFixed(9));
    expect(round(egg_outline(look, 96, 1))).toEqual(round(egg_outline(look, 96, 0)));
  });
});
