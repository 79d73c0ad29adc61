import { execFileSync } from 'node:child_process';
import { describe, expect, it } from 'vitest';
import FFT from 'fft.js';
import Pitchfinder from 'pitchfinder';
import { fft } from './fft';
import { amplitude, band_range, create_sounds, PITCH_OCTAVES, type Sound } from './sounds';
import { concat, fade, noise, run_blocks, silence, tone } from './signals';

const RATE = 48000;
const onset_of = (e: { at: number; sound: Sound }) => e.at - e.sound.age;

describe('fft', () => {
  it('matches fft.js forward and inverse', () => {
    for (const n of [8, 256, 2048, 4096]) {
      const r = noise(n);
      const re = new Float64Array(n);
      const im = new Float64Array(n);
      const ref = new FFT(n);
      const input = ref.createComplexArray();
      for (let i = 0; i < n; i++) {
        re[i] = r();
        im[i] = r();
        input[2 * i] = re[i];
        input[2 * i + 1] = im[i];
      }
      const want = ref.createComplexArray();
      ref.transform(want, input);
      fft(re, im);
      for (let i = 0; i < n; i++) {
        expect(re[i]).toBeCloseTo(want[2 * i], 9);
        expect(im[i]).toBeCloseTo(want[2 * i + 1], 9);
      }
      const back = ref.createComplexArray();
      ref.inverseTransform(back, want);
      fft(re, im, true);
      for (let i = 0; i < n; i++) {
        expect(re[i]).toBeCloseTo(back[2 * i], 9);
        expect(im[i]).toBeCloseTo(input[2 * i + 1], 9);
      }
    }
  });

  it('refuses lengths that are not one power of two', () => {
    expect(() => fft(new Float64Array(6), new Float64Array(6))).toThrow(RangeError);
    expect(() => fft(new Float64Array(8), new Float64Array(4))).toThrow(RangeError);
  });
});

describe('sound cutter', () => {
  it('calibrates amplitude so a sine of amplitude A reads A', () => {
    const [lo, hi] = band_range(RATE);
    expect([lo, hi]).toEqual([4, 341]);
    expect(band_range(44100)).toEqual([4, 371]);
    const powers: number[] = [];
    for (const a of [0.01, 0.25, 0.8]) {
      const n = 2048;
      const re = new Float64Array(n);
      const im = new Float64Array(n);
      for (let i = 0; i < n; i++) re[i] = a * Math.sin((2 * Math.PI * 1000.3 * i) / RATE) * (0.5 - 0.5 * Math.cos((2 * Math.PI * i) / n));
      fft(re, im);
      let p = 0;
      for (let k = lo; k <= hi; k++) p += re[k] * re[k] + im[k] * im[k];
      powers.push(p);
      expect(amplitude(p)).toBeCloseTo(a, 3);
    }
    expect(PITCH_OCTAVES).toBeCloseTo(Math.log2(100), 12);
    // numpy's own transform gives the same band power.
    const py = `import numpy as np
n=np.arange(2048); w=0.5-0.5*np.cos(2*np.pi*n/2048)
x=0.25*np.sin(2*np.pi*1000.3*n/48000)*w
p=(np.abs(np.fft.fft(x))**2)[4:342].sum()
print(repr(float(p)))`;
    const p = Number(execFileSync('/usr/bin/python3', ['-c', py], { encoding: 'utf8' }));
    expect(Math.abs(powers[1] - p) / p).toBeLessThan(1e-9);
  });

  it('gives a sung A4 in overlapping pieces with its pitch, chroma and span', () => {
    const x = concat(silence(RATE, 0.2), fade(tone(RATE, 1.0, 440, 0.4, 3), RATE, 0.005), silence(RATE, 0.3));
    const got = run_blocks(create_sounds(RATE), x, RATE).map((e) => e.sound);
    expect(got.length).toBeGreaterThanOrEqual(7);
    const last = got[got.length - 1];
    expect(got.filter((s) => s.last)).toEqual([last]);
    expect(last.span).toBeGreaterThan(0.95);
    expect(last.span).toBeLessThan(1.1);
    for (let i = 0; i < got.length - 1; i++) {
      expect(got[i].phase).toBeCloseTo(i * 0.12, 6);
      expect(got[i].length).toBeCloseTo(0.24, 6);
      expect(got[i].span).toBe(0);
    }
    for (const s of got.slice(0, -1)) {
      expect(s.pitch).toBeCloseTo(Math.log2(440 / 80) / PITCH_OCTAVES, 2);
      expect(s.chroma[9]).toBe(1);
      expect(s.voiced).toBeGreaterThan(0.85);
    }
    // The lone-note path agrees with an independent YIN within 1 %.
    const ref = Pitchfinder.YIN({ sampleRate: RATE })(x.subarray(RATE * 0.5, RATE * 0.5 + 2048));
    const hz = 80 * Math.pow(100, got[2].pitch);
    expect(Math.abs(hz - (ref as number)) / (ref as number)).toBeLessThan(0.01);
  });

  it('gives a short click whole', () => {
    const r = noise(7);
    const click = new Float32Array(480).map((_, i) => 0.5 * r() * Math.exp(-i / 60));
    const got = run_blocks(create_sounds(RATE), concat(silence(RATE, 0.3), click, silence(RATE, 0.3)), RATE);
    expect(got).toHaveLength(1);
    const s = got[0].sound;
    expect(s.last).toBe(true);
    expect(s.phase).toBe(0);
    expect(s.length).toBeLessThan(0.12);
    expect(s.length).toBe(s.span);
    expect(s.gain).toBeGreaterThan(0.5);
    expect(Math.abs(onset_of(got[0]) - 0.3)).toBeLessThan(0.01);
  });

  it('takes a hum into its background and still hears key clicks over it', () => {
    const seconds = 8;
    const hum = tone(RATE, seconds, 120, 0.2, 4);
    const r = noise(3);
    const clicks = [5.0, 5.6, 6.3, 7.1];
    for (const c of clicks) {
      const at = Math.round(c * RATE);
      for (let i = 0; i < 600; i++) hum[at + i] += 0.4 * r() * Math.exp(-i / 80);
    }
    const cut = create_sounds(RATE);
    const got = run_blocks(cut, hum, RATE);
    const late = got.filter((e) => onset_of(e) > 4.5);
    // The hum itself no longer stands out: only the clicks start sounds.
    const starts = late.filter((e) => e.sound.phase === 0).map(onset_of);
    expect(starts).toHaveLength(clicks.length);
    starts.forEach((t, i) => expect(Math.abs(t - clicks[i])).toBeLessThan(0.03));
    // The background learned the hum's fundamental band.
    const floor = cut.profile.floor;
    const k = Math.round(120 / (RATE / 2048)) - band_range(RATE)[0];
    expect(floor[k]).toBeGreaterThan(100 * (floor[k + 40] + 1e-12));
  });

  it('splits a legato C5 to E5 without a silence', () => {
    const c5 = 523.25;
    const e5 = 659.26;
    const x = concat(silence(RATE, 0.2), tone(RATE, 1.2, (t) => (t < 0.5 ? c5 : e5), 0.3, 3), silence(RATE, 0.3));
    fade(x.subarray(Math.round(0.2 * RATE), Math.round(1.4 * RATE)), RATE, 0.005);
    const got = run_blocks(create_sounds(RATE), x, RATE);
    const starts = got.filter((e) => e.sound.phase === 0).map(onset_of);
    expect(starts).toHaveLength(2);
    expect(Math.abs(starts[0] - 0.2)).toBeLessThan(0.03);
    expect(Math.abs(starts[1] - 0.7)).toBeLessThan(0.06);
    const first_end = got.find((e) => e.sound.last)!;
    expect(first_end.at).toBeLessThan(0.8);
  });

  it('keeps a sung vibrato of 0.7 semitone as one sound', () => {
    // The vibrato grows in over 0.3 s, as a singer's does.
    const base = 440;
    const x = concat(
      silence(RATE, 0.2),
      fade(tone(RATE, 1.5, (t) => base * Math.pow(2, (0.7 * Math.min(1, t / 0.3) * Math.sin(2 * Math.PI * 5.5 * t)) / 12), 0.3, 3), RATE, 0.005),
      silence(RATE, 0.3),
    );
    const got = run_blocks(create_sounds(RATE), x, RATE).map((e) => e.sound);
    expect(got.filter((s) => s.phase === 0)).toHaveLength(1);
    expect(got.filter((s) => s.last)).toHaveLength(1);
    expect(got[got.length - 1].span).toBeGreaterThan(1.4);
  });

  it('starts from a stored profile only when it fits', () => {
    const bands = band_range(RATE)[1] - band_range(RATE)[0] + 1;
    const good = { sample_rate: RATE, floor: new Array(bands).fill(0.5) };
    expect(create_sounds(RATE, good).profile.floor[0]).toBe(0.5);
    const bad = [
      { sample_rate: 44100, floor: new Array(bands).fill(0.5) },
      { sample_rate: RATE, floor: new Array(bands - 1).fill(0.5) },
      { sample_rate: RATE, floor: [...new Array(bands - 1).fill(0.5), -1] },
      { sample_rate: RATE, floor: [...new Array(bands - 1).fill(0.5), NaN] },
      { sample_rate: RATE, floor: [...new Array(bands - 1).fill(0.5), Infinity] },
      'nothing',
    ];
    for (const p of bad) expect(create_sounds(RATE, p).profile.floor.every((v) => v === 0)).toBe(true);
    // With a stored profile nothing is given before the window is full.
    const cut = create_sounds(RATE, good);
    expect(cut(new Float32Array(1024).fill(0.9))).toBeUndefined();
  });

  it('computes speech features once per analysis', () => {
    const cut = create_sounds(RATE);
    cut(tone(RATE, 0.1, 300, 0.2));
    const a = cut.features;
    expect(a.level).toBeGreaterThan(0.1);
    expect(a.voiced).toBe(true);
    expect(a.db[Math.round(300 / (RATE / 2048))]).toBeGreaterThan(a.db[600]);
    expect(cut.features).toBe(a);
  });
});
