import { execFileSync } from 'node:child_process';
import { afterAll, describe, expect, it } from 'vitest';
import { create_listener, type EarEvent } from './listener';
import { read_wav, remove_fixtures, speech_wav } from './fixtures';
import { concat, silence, tone } from './signals';

function events_of(source: 'microphone' | 'output', x: Float32Array, rate: number): EarEvent[] {
  const l = create_listener({ rate, origin: 'room', source });
  const out: EarEvent[] = [];
  for (let i = 0; i < x.length; i += 2400) out.push(...l(x.slice(i, i + 2400)));
  return out;
}

const kind = (e: EarEvent) => ('kind' in e ? e.kind : 'sound');

afterAll(remove_fixtures);

describe('speech and music', () => {
  const speech = read_wav(speech_wav());

  it('hears speech in the room as voice, never from the output', () => {
    expect(speech.rate).toBe(48000);
    const mic = events_of('microphone', speech.samples, speech.rate);
    const voice = mic.filter((e) => kind(e) === 'voice');
    expect(voice.length).toBeGreaterThan(0);
    for (const v of voice) expect((v as { voice_confidence: number }).voice_confidence).toBe(0.9);
    expect(mic.some((e) => kind(e) === 'sound')).toBe(true);
    const out = events_of('output', speech.samples, speech.rate);
    expect(out.some((e) => kind(e) === 'voice')).toBe(false);
  });

  it('hears a sung note as music and contour, not voice', () => {
    const x = concat(silence(48000, 0.2), tone(48000, 2, 440, 0.3, 3), silence(48000, 0.2));
    const ev = events_of('microphone', x, 48000);
    expect(ev.some((e) => kind(e) === 'voice')).toBe(false);
    expect(ev.filter((e) => kind(e) === 'music').length).toBeGreaterThan(10);
    const contour = ev.filter((e) => kind(e) === 'contour') as Array<{ pitch: number; span: number }>;
    expect(contour.length).toBeGreaterThan(10);
    expect(contour[contour.length - 1].span).toBeGreaterThan(1.5);
    expect(contour[5].pitch).toBeCloseTo(Math.log2(440 / 80) / Math.log2(100), 2);
  });

  it('tells the learned background every 5 s of stream time', () => {
    const ev = events_of('microphone', new Float32Array(48000 * 11), 48000);
    const p = ev.filter((e) => kind(e) === 'profile') as Array<{ profile: { sample_rate: number; floor: number[] } }>;
    expect(p).toHaveLength(2);
    expect(p[0].profile.sample_rate).toBe(48000);
    expect(p[0].profile.floor).toHaveLength(338);
  });

  it('ear-cli prints the events of a WAV as JSON lines', () => {
    const text = execFileSync(process.execPath, ['tools/ear-cli.mjs', speech_wav()], { encoding: 'utf8' });
    const lines = text.trim().split('\n').map((l) => JSON.parse(l));
    expect(lines.some((l) => l.kind === 'voice')).toBe(true);
    expect(lines.some((l) => l.kind === undefined && typeof l.pitch === 'number')).toBe(true);
    expect(lines.every((l) => typeof l.t === 'number')).toBe(true);
  });
});
