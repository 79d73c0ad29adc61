// The ear's cost per 50 ms packet at 48 kHz (sound cutter + music stream +
// speech features, the built page modules) on a sung note, on speech and on
// silence, each as a share of the packet's 50 ms (goal: at most 0.10 for the
// worst). The floor beside it: 9.4 bare 2048-point fft.js transforms per packet.
// Usage: node tools/bench/ear_bench.mjs [--seconds S]
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = fileURLToPath(new URL('.', import.meta.url));
const page = resolve(here, '../../creature/page');
const require = createRequire(join(page, 'package.json'));
const { build } = require('esbuild');
const FFT = require('fft.js');
const { WaveFile } = require('wavefile');

const args = process.argv.slice(2);
const at = args.indexOf('--seconds');
const seconds = at >= 0 ? Number(args[at + 1]) : 2;
const RATE = 48000;
const PACKET = RATE / 20;

const code = (await build({ entryPoints: [join(page, 'src/ear/listener.ts')], bundle: true, format: 'esm', write: false, target: 'es2022', minify: true })).outputFiles[0].text;
const { create_listener } = await import('data:text/javascript;base64,' + Buffer.from(code).toString('base64'));

function sung(n) {
  const x = new Float32Array(n);
  let ph = 0;
  for (let i = 0; i < n; i++) {
    const t = i / RATE;
    ph += (2 * Math.PI * 330 * Math.pow(2, (0.4 * Math.sin(2 * Math.PI * 5.5 * t)) / 12)) / RATE;
    x[i] = 0.3 * (Math.sin(ph) + 0.5 * Math.sin(2 * ph) + 0.25 * Math.sin(3 * ph));
  }
  return x;
}

function speech() {
  const dir = mkdtempSync(join(tmpdir(), 'quorvel-ear-bench-'));
  try {
    execFileSync('espeak-ng', ['-w', join(dir, 'raw.wav'), 'The little creature listens to every word said in the room, and hums along.']);
    execFileSync('sox', [join(dir, 'raw.wav'), '-r', String(RATE), '-b', '16', join(dir, 's.wav')]);
    const w = new WaveFile(readFileSync(join(dir, 's.wav')));
    w.toBitDepth('32f');
    return Float32Array.from(w.getSamples(false, Float64Array));
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// Mean milliseconds per packet over at least `seconds` of wall time.
function per_packet(signal) {
  const listen = create_listener({ rate: RATE, origin: 'bench', source: 'microphone' });
  const packets = [];
  for (let i = 0; i + PACKET <= signal.length; i += PACKET) packets.push(signal.slice(i, i + PACKET));
  for (const p of packets.slice(0, 40)) listen(p); // warm up
  let n = 0;
  const start = process.hrtime.bigint();
  let elapsed = 0;
  while (elapsed < seconds * 1000) {
    listen(packets[n % packets.length]);
    n++;
    elapsed = Number(process.hrtime.bigint() - start) / 1e6;
  }
  return elapsed / n;
}

function fft_floor() {
  const f = new FFT(2048);
  const input = f.createComplexArray().map(() => Math.random());
  const out = f.createComplexArray();
  for (let i = 0; i < 2000; i++) f.transform(out, input);
  let n = 0;
  const start = process.hrtime.bigint();
  let elapsed = 0;
  while (elapsed < seconds * 1000) {
    for (let i = 0; i < 94; i++) f.transform(out, input);
    n += 10;
    elapsed = Number(process.hrtime.bigint() - start) / 1e6;
  }
  return elapsed / n;
}

const rows = [
  ['sung note', per_packet(sung(RATE * 4))],
  ['speech', per_packet(speech())],
  ['silence', per_packet(new Float32Array(RATE * 4))],
];
console.log('fixture      ms/packet  share of 50 ms');
for (const [name, ms] of rows) console.log(`${name.padEnd(12)} ${ms.toFixed(3).padStart(9)}  ${(ms / 50).toFixed(4)}`);
const floor = fft_floor();
console.log(`${'fft.js x9.4'.padEnd(12)} ${floor.toFixed(3).padStart(9)}  ${(floor / 50).toFixed(4)}  (floor: bare 2048-point transforms)`);
const worst = Math.max(...rows.map((r) => r[1])) / 50;
console.log(`worst share ${worst.toFixed(4)} (goal <= 0.10)`);
