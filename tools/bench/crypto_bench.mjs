// One run, one table: ML-KEM-1024 and ML-DSA-87 in our C++ (PQClean) and in
// @noble/post-quantum under Node, with the ratio, and AES-256-GCM seal+open of
// 1 MiB in C++ and node:crypto.
// Usage: node tools/bench/crypto_bench.mjs [path/to/crypto_bench] [--min-seconds S]
// (default binary: build/bench/tools/bench/crypto_bench, a Release build)
import { execFileSync } from 'node:child_process';
import * as nc from 'node:crypto';
import { existsSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { ml_dsa87 } from '../doubles/node_modules/@noble/post-quantum/ml-dsa.js';
import { ml_kem1024 } from '../doubles/node_modules/@noble/post-quantum/ml-kem.js';

const here = dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
let minSeconds = 1;
const at = args.indexOf('--min-seconds');
if (at >= 0) minSeconds = Number(args.splice(at, 2)[1]);
const binary = args[0] ?? resolve(here, '../../build/bench/tools/bench/crypto_bench');

if (!existsSync(binary)) {
  console.error(`no ${binary}: build the crypto_bench target in a Release build dir first`);
  process.exit(2);
}

const ours = {};
const out = execFileSync(binary, ['--json', '--min-seconds', String(minSeconds)], { encoding: 'utf8' });
for (const line of out.trim().split('\n')) {
  const r = JSON.parse(line);
  ours[r.name] = r.us_per_op;
}

function measure(op) {
  op();
  let iterations = 0, batch = 1;
  const start = process.hrtime.bigint();
  let elapsed = 0;
  while (elapsed < minSeconds) {
    for (let i = 0; i < batch; i++) op();
    iterations += batch;
    batch *= 2;
    elapsed = Number(process.hrtime.bigint() - start) / 1e9;
  }
  return (elapsed * 1e6) / iterations;
}

const kem = ml_kem1024.keygen();
const enc = ml_kem1024.encapsulate(kem.publicKey);
const dsa = ml_dsa87.keygen();
const msg = nc.randomBytes(64);
const sig = ml_dsa87.sign(msg, dsa.secretKey);
const key = nc.randomBytes(32), nonce = nc.randomBytes(12), mib = nc.randomBytes(1 << 20);
const reference = {
  mlkem1024_keygen: () => ml_kem1024.keygen(),
  mlkem1024_encaps: () => ml_kem1024.encapsulate(kem.publicKey),
  mlkem1024_decaps: () => ml_kem1024.decapsulate(enc.cipherText, kem.secretKey),
  mldsa87_keygen: () => ml_dsa87.keygen(),
  mldsa87_sign: () => ml_dsa87.sign(msg, dsa.secretKey),
  mldsa87_verify: () => ml_dsa87.verify(sig, msg, dsa.publicKey),
  aes256gcm_seal_open_1mib: () => {
    const c = nc.createCipheriv('aes-256-gcm', key, nonce);
    const sealed = Buffer.concat([c.update(mib), c.final()]);
    const tag = c.getAuthTag();
    const d = nc.createDecipheriv('aes-256-gcm', key, nonce);
    d.setAuthTag(tag);
    Buffer.concat([d.update(sealed), d.final()]);
  },
};

const fmt = (us) => (us >= 1000 ? `${(us / 1000).toFixed(2)} ms` : `${us.toFixed(1)} us`).padStart(11);
console.log(`${'operation'.padEnd(26)}${'C++'.padStart(11)}${'Node'.padStart(11)}   Node/C++   (Node: ${'@noble/post-quantum 0.7.1'}; AES: node:crypto)`);
for (const [name, op] of Object.entries(reference)) {
  if (ours[name] === undefined) throw new Error(`crypto_bench did not report ${name}`);
  const theirs = measure(op);
  console.log(`${name.padEnd(26)}${fmt(ours[name])}${fmt(theirs)}   ${(theirs / ours[name]).toFixed(1).padStart(7)}x`);
}
