#!/usr/bin/env node
// Prints the ear's events for a WAV file as JSON lines (mono or the first
// channel), fed in 50 ms packets as the output or a microphone would be.
// usage: ear-cli.mjs FILE.wav [microphone|output]
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'esbuild';
import wavefile from 'wavefile';
const { WaveFile } = wavefile;

const root = fileURLToPath(new URL('..', import.meta.url));
const [file, source = 'microphone'] = process.argv.slice(2);
if (!file || !['microphone', 'output'].includes(source)) {
  console.error('usage: ear-cli.mjs FILE.wav [microphone|output]');
  process.exit(2);
}
const code = (await build({ entryPoints: [join(root, 'src/ear/listener.ts')], bundle: true, format: 'esm', write: false, target: 'es2022' })).outputFiles[0].text;
const { create_listener } = await import('data:text/javascript;base64,' + Buffer.from(code).toString('base64'));

const w = new WaveFile(readFileSync(file));
w.toBitDepth('32f');
let samples = w.getSamples(false, Float64Array);
if (Array.isArray(samples)) samples = samples[0];
const rate = w.fmt.sampleRate;
const x = Float32Array.from(samples);
const listen = create_listener({ rate, origin: file, source });
const packet = Math.floor(rate / 20);
for (let i = 0; i < x.length; i += packet) {
  const t = Math.min(x.length, i + packet) / rate;
  for (const e of listen(x.slice(i, i + packet))) {
    const { frames, ...rest } = e;
    const line = frames ? { ...rest, frames: frames.length } : rest;
    process.stdout.write(JSON.stringify({ t: Math.round(t * 1000) / 1000, ...line }) + '\n');
  }
}
