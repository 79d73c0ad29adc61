import { describe, expect, it } from 'vitest';
import fnv1a from '@sindresorhus/fnv1a';
import { create_echo_reducer } from './echo';
import { create_music_stream } from './stream';
import { create_recognition, fnv1a32 } from './recognition';
import { concat, fade, noise, silence, tone } from './signals';

const RATE = 48000;

describe('echo reducer', () => {
  it('subtracts the loudspeaker once the same delay was found twice', () => {
    const echo = create_echo_reducer(RATE);
    const r = noise(11);
    // Played sound is never white: a low-passed noise.
    let y = 0;
    const ref = new Float32Array(RATE).map(() => (y = 0.9 * y + 0.3 * r()));
    const delay = 1000;
    echo.reference(ref.subarray(0, 20000), false);
    const energy: number[] = [];
    for (let at = 20000; at + 128 <= 20000 + 4096; at += 128) {
      // The microphone hears the reference `delay` samples late, at half gain.
      const block = new Float32Array(128);
      for (let i = 0; i < 128; i++) block[i] = 0.5 * ref[at - delay - 128 + i];
      let e = 0;
      for (const v of echo.reduce(block)) e += v * v;
      energy.push(e);
      echo.reference(ref.subarray(at, at + 128), false);
    }
    // Found after 1024 samples, confirmed after 2048: then taken out.
    for (const e of energy.slice(0, 15)) expect(e).toBeGreaterThan(0.01);
    for (const e of energy.slice(16)) expect(e).toBeLessThan(1e-9);
    expect(echo.delay).toBe(delay);
    expect(echo.gain).toBeCloseTo(0.5, 6);
  });

  it('never subtracts a strongly periodic reference, nor an unrelated sound', () => {
    const echo = create_echo_reducer(RATE);
    const sine = tone(RATE, 1, 375, 0.3); // period 128 samples
    echo.reference(sine.subarray(0, 20000), false);
    for (let k = 0; k < 32; k++) {
      const block = sine.slice(20000 - 500 - 128 + k * 128, 20000 - 500 + k * 128);
      expect(echo.reduce(block)).toBe(block);
      echo.reference(sine.subarray(20000 + k * 128, 20128 + k * 128), false);
    }
    const other = create_echo_reducer(RATE);
    const r = noise(5);
    const q = noise(6);
    other.reference(new Float32Array(40000).map(() => r()), false);
    for (let k = 0; k < 32; k++) {
      const block = new Float32Array(128).map(() => q());
      expect(other.reduce(block)).toBe(block);
    }
    expect(other.delay).toBe(-1);
  });

  it('refuses a bad configuration', () => {
    for (const [rate, longest] of [[100, 0.25], [NaN, 0.25], [RATE, 0], [RATE, NaN]]) {
      expect(() => create_echo_reducer(rate, longest)).toThrow('BREVIK_ECHO_CONFIGURATION');
    }
  });
});

describe('music stream', () => {
  it('attacks, holds and releases a sung note', () => {
    const s = create_music_stream({ rate: RATE });
    const frames = s.push(concat(silence(RATE, 0.2), fade(tone(RATE, 1, 440, 0.3), RATE), silence(RATE, 0.3)));
    const actions = frames.flatMap((f) => f.actions);
    expect(actions.filter((a) => a.type === 0)).toHaveLength(1);
    expect(actions.filter((a) => a.type === 2)).toHaveLength(1);
    const held = actions.filter((a) => a.type === 1);
    expect(held.length).toBeGreaterThan(5);
    expect(held[0].pitch).toBeUndefined(); // the sustain itself
    expect(held[1].pitch).toBeCloseTo(69, 0);
    const loud = frames.filter((f) => f.rms > 0.1);
    for (const f of loud.slice(2, -2)) {
      expect(f.pitch_hz).toBeCloseTo(440, -1);
      expect(f.tonal).toBeGreaterThan(0.65);
    }
    expect(frames[1].sample_end - frames[0].sample_end).toBe(512);
  });

  it('refuses bad settings and samples', () => {
    for (const o of [{ rate: 4000 }, { rate: RATE, window: 1000 }, { rate: RATE, window: 128 }, { rate: RATE, hop: 0 }, { rate: RATE, hop: 4096 }]) {
      expect(() => create_music_stream(o)).toThrow('BREVIK_STREAM_CONFIGURATION');
    }
    expect(() => create_music_stream({ rate: RATE }).push([0, NaN])).toThrow('BREVIK_STREAM_SAMPLE');
  });
});

describe('recognition', () => {
  it('hashes as FNV-1a over UTF-16 code units', () => {
    for (const [text, want] of [['', '811c9dc5'], ['a', 'e40c292c'], ['foobar', 'bf9cf968']]) {
      expect(fnv1a32(text)).toBe(want);
      expect(fnv1a32(text)).toBe(fnv1a(text, { size: 32 }).toString(16).padStart(8, '0'));
    }
  });

  it('names a piece after sixteen half-second slots and releases what waited', () => {
    let plays = 0;
    const rec = create_recognition(() => 'play-' + ++plays);
    const out = [];
    for (let i = 0; i < 8.5 / 0.0107; i++) {
      out.push(...rec.observe({ time: 1 + i * 0.0107, duration: 0.0107, rms: 0.1, pitch: 69, bend: 0, envelope: 0.1, centroid_hz: 880, tonal: 0.9, actions: [] }));
    }
    expect(rec.song_id).toMatch(/^acoustic:[0-9a-f]{8}:\[\[69,4,4\]/);
    const text = rec.song_id!.split(':').slice(2).join(':');
    expect(JSON.parse(text)).toHaveLength(16);
    expect(out.length).toBe(Math.ceil(8.5 / 0.0107));
    expect(out.every((o) => o.song_id === rec.song_id && o.play_id === 'play-1')).toBe(true);
    // A jump in time starts over.
    rec.observe({ time: 20, duration: 0.01, rms: 0.1, pitch: 60, bend: 0, envelope: 0.1, centroid_hz: 500, tonal: 0.5, actions: [] });
    expect(rec.song_id).toBeNull();
    expect(() => rec.observe({ time: 20.1, duration: 1, rms: 0.1, pitch: 60, bend: 0, envelope: 0, centroid_hz: 0, tonal: 0.5, actions: [] })).toThrow('BREVIK_RECOGNITION_FRAME');
  });
});
