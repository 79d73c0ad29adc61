#!/usr/bin/env node
// Makes the voice bank: 384 synthesised grains (8 pitches x 4 brightnesses x
// 3 noise levels x 4 motions), their table, the Vorbis audio (through sox)
// and the tuning the ear's sound cutter hears in them. Deterministic: the
// same table and tuning on every run.
// usage: make-balaio.mjs [out-dir] [--check]   (default: voice/)
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'esbuild';
import { test_folder } from '../../../tools/test-folder.mjs';

const root = fileURLToPath(new URL('..', import.meta.url));
const RATE = 48000;
const GAP_S = 0.1;
const PITCHES = [0.12, 0.16, 0.2, 0.24, 0.28, 0.32, 0.36, 0.4];
const BRIGHT = [0.125, 0.375, 0.625, 0.875];
const NOISE = [0.1, 0.45, 0.8];
const MOTIONS = ['steady', 'vibrato', 'rising', 'falling'];
const MOTION = [0.125, 0.375, 0.625, 0.875];

function mulberry32(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const round = (v, digits = 6) => Number(v.toFixed(digits));

// One grain: a harmonic tone on the ear's scale (f = 80 x 100^p), its
// spectrum tilted by brightness, mixed with noise, moved by its motion.
function grain(p, b, n, m, length, random) {
  const count = Math.round(length * RATE);
  const out = new Float32Array(count);
  const f0 = 80 * 100 ** p;
  const tilt = 2.6 - 2 * b;
  const harmonics = Math.max(1, Math.floor(7000 / (f0 * 1.02)));
  const noise_share = [0.04, 0.12, 0.25][n];
  let phase = 0;
  let low = 0;
  for (let i = 0; i < count; i++) {
    const t = i / RATE;
    const x = t / length;
    let semis = 0;
    if (m === 1) semis = 0.3 * Math.sin(2 * Math.PI * 5.5 * t);
    else if (m === 2) semis = -0.35 + 0.7 * x;
    else if (m === 3) semis = 0.35 - 0.7 * x;
    phase += (2 * Math.PI * f0 * 2 ** (semis / 12)) / RATE;
    let v = 0;
    for (let h = 1; h <= harmonics; h++) v += Math.sin(h * phase) / h ** tilt;
    // Noise lightly low-passed so it sits under the tone.
    low += 0.35 * (random() * 2 - 1 - low);
    const edge = Math.min(1, x / 0.06, (1 - x) / 0.06);
    const env = 0.5 - 0.5 * Math.cos(Math.PI * Math.max(0, edge));
    out[i] = env * ((1 - noise_share) * v + noise_share * 2.2 * low);
  }
  let peak = 0;
  for (const v of out) peak = Math.max(peak, Math.abs(v));
  for (let i = 0; i < count; i++) out[i] *= 0.5 / peak;
  return out;
}

function wav(samples) {
  const data = Buffer.alloc(samples.length * 2);
  for (let i = 0; i < samples.length; i++) data.writeInt16LE(Math.max(-32768, Math.min(32767, Math.round(samples[i] * 32767))), 2 * i);
  const head = Buffer.alloc(44);
  head.write('RIFF', 0); head.writeUInt32LE(36 + data.length, 4); head.write('WAVE', 8);
  head.write('fmt ', 12); head.writeUInt32LE(16, 16); head.writeUInt16LE(1, 20); head.writeUInt16LE(1, 22);
  head.writeUInt32LE(RATE, 24); head.writeUInt32LE(RATE * 2, 28); head.writeUInt16LE(2, 32); head.writeUInt16LE(16, 34);
  head.write('data', 36); head.writeUInt32LE(data.length, 40);
  return Buffer.concat([head, data]);
}

export async function make_balaio() {
  const random = mulberry32(0x0ba1a10);
  const rows = [];
  const parts = [];
  let at = GAP_S;
  for (let pi = 0; pi < PITCHES.length; pi++) {
    for (let bi = 0; bi < BRIGHT.length; bi++) {
      for (let ni = 0; ni < NOISE.length; ni++) {
        for (let mi = 0; mi < MOTIONS.length; mi++) {
          const length = round(0.18 + 0.24 * random(), 3);
          const x = grain(PITCHES[pi], BRIGHT[bi], ni, mi, length, random);
          parts.push(x);
          rows.push([round(at, 6), round(x.length / RATE, 6), PITCHES[pi], BRIGHT[bi], NOISE[ni], MOTION[mi], mi]);
          at += x.length / RATE + GAP_S;
        }
      }
    }
  }
  const total = Math.round((at + GAP_S) * RATE);
  const audio = new Float32Array(total);
  rows.forEach((r, i) => audio.set(parts[i], Math.round(r[0] * RATE)));
  const table = {
    schema: 'quorvel.brindlow.balaio.v1',
    rate: RATE,
    dimensions: ['pitch', 'brightness', 'noise', 'motion'],
    columns: ['start_s', 'length_s', 'pitch', 'brightness', 'noise', 'motion', 'source'],
    sources: MOTIONS.map((m) => `synthesised harmonic tone, ${m}`),
    grains: rows,
  };
  // The tuning: what the ear's own cutter hears in each grain.
  const tmp = test_folder('quorvel-balaio-');
  const bundle = join(tmp, 'tune.mjs');
  await build({ entryPoints: [join(root, 'src/voice/tune.ts')], bundle: true, format: 'esm', platform: 'node', outfile: bundle, logLevel: 'silent' });
  const { tune } = await import(bundle);
  const tuning = tune(table, audio, RATE);
  return { table, audio, tuning, tmp };
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  const args = process.argv.slice(2);
  const check = args.includes('--check');
  const out = args.find((a) => !a.startsWith('--')) ?? join(root, 'voice');
  const { table, audio, tuning, tmp } = await make_balaio();
  const text = JSON.stringify(table) + '\n';
  const tuning_text = JSON.stringify(tuning) + '\n';
  if (check) {
    const same = readFileSync(join(out, 'balaio.json'), 'utf8') === text && readFileSync(join(out, 'balaio.tuning.json'), 'utf8') === tuning_text;
    console.log(same ? 'the voice bank table and tuning are up to date' : 'the voice bank table or tuning differs from its generator');
    process.exit(same ? 0 : 1);
  }
  mkdirSync(out, { recursive: true });
  writeFileSync(join(out, 'balaio.json'), text);
  writeFileSync(join(out, 'balaio.tuning.json'), tuning_text);
  const raw = join(tmp, 'balaio.wav');
  writeFileSync(raw, wav(audio));
  execFileSync('sox', [raw, '-C', '0', join(out, 'balaio.ogg')]);
  console.log(`${table.grains.length} grains, ${(audio.length / RATE).toFixed(1)} s, tuned ${tuning.pitches.filter((p) => p !== null).length}`);
}
