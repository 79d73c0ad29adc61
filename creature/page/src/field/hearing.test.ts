import { describe, expect, it } from 'vitest';
import { create_notes, heard_of, open_at } from './hearing';

const chroma = (c: number) => Array.from({ length: 12 }, (_, i) => (i === c ? 1 : 0));
const sound = (o: Partial<{ gain: number; pitch: number; bright: number; voiced: number; chroma: number[]; phase: number }>) => ({
  gain: 0.5, pitch: 0.4, bright: 0.5, voiced: 0.8, chroma: chroma(0), phase: 0, ...o,
});

describe('hearing', () => {
  it('closes the ear while a grain sounds, as ours does while we sing', () => {
    const grains = [{ at: 1, length: 0.2, gain: 0.25 }, { at: 1.1, length: 0.1, gain: 0.64 }];
    expect(open_at(grains, 0.99)).toBe(1);
    expect(open_at(grains, 1.05)).toBeCloseTo(1 - 0.7 * 0.5, 12);
    expect(open_at(grains, 1.2)).toBeCloseTo(1 - 0.7 * 0.8, 12);
    expect(open_at(grains, 1.35)).toBeCloseTo(1 - 0.7 * 0.5, 12);
    expect(open_at(grains, 1.41)).toBe(1);
  });

  it('sums what was heard between two steps', () => {
    expect(heard_of([], [], null)).toBeNull();
    const grains = [{ at: 0, length: 0.1, gain: 0.25 }];
    const open = 1 - 0.7 * 0.5;
    const h = heard_of(
      [sound({ gain: 0.9, pitch: 0.3, bright: 0.2, voiced: 0.5, chroma: chroma(9), phase: 0 }), sound({ gain: 0.3, chroma: chroma(9), phase: 0.12 })],
      grains,
      { values: [0.5, 0.4, 0.3, 0.2], gain: 0.9 },
    )!;
    expect(h.loud).toBeCloseTo(0.9 * open, 12);
    expect(h.pitch).toBe(0.3);
    expect(h.bright).toBe(0.2);
    expect(h.voiced).toBeCloseTo(0.5 * open, 12);
    // A (class 9) sits at 7*9 mod 12 = 3 on the circle of fifths: angle pi/2.
    expect(h.tonal_x).toBeCloseTo(0, 12);
    expect(h.tonal_y).toBeCloseTo(open, 12);
    expect(h.beat).toBeCloseTo(0.5 * open, 12);
    expect(h.note).toEqual([0.5 * open, 0.4, 0.3, 0.2 * open]);
    expect(h.note_own).toBe(0.5);
  });

  it('gives notes at first pieces, timed against the previous ones', () => {
    const notes = create_notes();
    const log2 = Math.log2(100);
    const a = notes({ phase: 0, last: false, age: 0.1, pitch: 0.4, voiced: 1, gain: 0.7 }, 1.1)!;
    expect(a.values).toEqual([0, 1, 1, 1]);
    expect(a.gain).toBe(0.7);
    expect(notes({ phase: 0.12, last: true, age: 0.3, pitch: 0.4, voiced: 1, gain: 0.7 }, 1.3)).toBeNull();
    // Onset at 1.5: gap 0.5, the first gap unknown; rest 0.2 since the end at 1.3.
    const b = notes({ phase: 0, last: true, age: 0, pitch: 0.5, voiced: 1, gain: 0.4 }, 1.5)!;
    expect(b.values[0]).toBeCloseTo(Math.tanh(0.1 * log2), 12);
    expect(b.values[1]).toBe(0.5);
    expect(b.values[2]).toBeCloseTo(0.4, 12);
    // Onset at 2.5: gap 1 after 0.5; the previous sound ended at onset 1.5.
    const c = notes({ phase: 0, last: false, age: 0, pitch: 0.5, voiced: 0.5, gain: 0.4 }, 2.5)!;
    expect(c.values[0]).toBeCloseTo(0, 12);
    expect(c.values[1]).toBeCloseTo(1 / 1.5, 12);
    expect(c.values[2]).toBeCloseTo(1, 12);
    expect(c.values[3]).toBe(0.5);
  });
});
