// Fixtures made with the system's own tools (tests and the benchmark only):
// espeak-ng speech resampled to 48 kHz with sox, read with wavefile.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { WaveFile } from 'wavefile';

let dir: string | null = null;
const folder = () => (dir ??= mkdtempSync(join(tmpdir(), 'quorvel-ear-')));

// The fixtures' folder goes when the suite using them ends.
export function remove_fixtures(): void {
  if (dir) rmSync(dir, { recursive: true, force: true });
  dir = null;
}

export function read_wav(path: string): { rate: number; samples: Float32Array } {
  const w = new WaveFile(readFileSync(path));
  w.toBitDepth('32f');
  const fmt = w.fmt as { sampleRate: number; numChannels: number };
  let s = w.getSamples(false, Float64Array) as unknown as Float64Array | Float64Array[];
  if (Array.isArray(s)) s = s[0];
  return { rate: fmt.sampleRate, samples: Float32Array.from(s as Float64Array) };
}

export function speech_wav(text = 'Hello there, the little creature listens to everything you say in the room today.'): string {
  const raw = join(folder(), 'speech-raw.wav');
  const out = join(folder(), 'speech48.wav');
  execFileSync('espeak-ng', ['-w', raw, text]);
  execFileSync('sox', [raw, '-r', '48000', '-b', '16', out]);
  return out;
}
