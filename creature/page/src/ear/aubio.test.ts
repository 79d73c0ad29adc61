// The cutter's sound starts against aubio's onsets on the same fixtures.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, describe, expect, it } from 'vitest';
import wavefile from 'wavefile';
import { create_sounds, type Sound } from './sounds';
import { concat, noise, run_blocks, silence, tone } from './signals';

const RATE = 48000;
const dir = mkdtempSync(join(tmpdir(), 'quorvel-aubio-'));
afterAll(() => rmSync(dir, { recursive: true, force: true }));

function aubio_onsets(name: string, x: Float32Array): number[] {
  const w = new wavefile.WaveFile();
  w.fromScratch(1, RATE, '32f', Array.from(x));
  const f = join(dir, name + '.wav');
  writeFileSync(f, w.toBuffer());
  return execFileSync('aubioonset', ['-i', f], { encoding: 'utf8' })
    .split('\n')
    .filter((l) => l.trim() !== '')
    .map(Number);
}

const starts = (x: Float32Array) =>
  run_blocks(create_sounds(RATE), x, RATE)
    .filter((e: { sound: Sound }) => e.sound.phase === 0)
    .map((e: { at: number; sound: Sound }) => e.at - e.sound.age);

describe('against aubio', () => {
  it('key clicks over a hum start sounds within 30 ms of aubio onsets', () => {
    const x = tone(RATE, 8, 120, 0.2, 4);
    const r = noise(3);
    for (const c of [5.0, 5.6, 6.3, 7.1]) {
      const at = Math.round(c * RATE);
      for (let i = 0; i < 600; i++) x[at + i] += 0.4 * r() * Math.exp(-i / 80);
    }
    const ref = aubio_onsets('clicks', x).filter((t) => t > 4.5);
    const ours = starts(x).filter((t) => t > 4.5);
    expect(ref).toHaveLength(4);
    expect(ours).toHaveLength(ref.length);
    ours.forEach((t, i) => expect(Math.abs(t - ref[i])).toBeLessThan(0.03));
  });

  it('a legato C5 to E5 splits near the change aubio finds', () => {
    const x = concat(silence(RATE, 0.2), tone(RATE, 1.2, (t) => (t < 0.5 ? 523.25 : 659.26), 0.3, 3), silence(RATE, 0.3));
    const change = aubio_onsets('legato', x).filter((t) => t > 0.4 && t < 1.2);
    expect(change).toHaveLength(1);
    const ours = starts(x);
    expect(ours).toHaveLength(2);
    expect(Math.abs(ours[1] - change[0])).toBeLessThan(0.06);
  });
});
