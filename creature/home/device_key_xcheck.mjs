// Reference device keys for the native derivation: HKDF-SHA-512 from node:crypto
// and ML-DSA-87 from @noble/post-quantum, written independently of the kit; with
// --kit <artifact.js> the kit's own device_public must agree with them (or refuse
// with the same text).
// Usage: node device_key_xcheck.mjs [--kit path] seed... -> one JSON line per seed:
//   {"seed": s, "public": hex} or {"seed": s, "error": text}
import { hkdfSync } from 'node:crypto';
import { pathToFileURL } from 'node:url';
import { ml_dsa87 } from '../../tools/doubles/node_modules/@noble/post-quantum/ml-dsa.js';

const SALT = 'quorvel.seed';
const DSA_INFO = 'quorvel.seed.dsa.v1';

function reference(seed) {
  if (!/^(?:[0-9a-f]{2})*$/.test(seed)) return { error: 'invalid hex' };
  if (seed.length !== 64) return { error: 'a semente tem 32 bytes' };
  const okm = new Uint8Array(hkdfSync('sha512', Buffer.from(seed, 'hex'), SALT, DSA_INFO, 32));
  return { public: Buffer.from(ml_dsa87.keygen(okm).publicKey).toString('hex') };
}

const args = process.argv.slice(2);
let kit = null;
if (args[0] === '--kit') {
  kit = await import(pathToFileURL(args[1]).href);
  args.splice(0, 2);
}

let failed = false;
for (const seed of args) {
  const ref = reference(seed);
  if (kit) {
    let got;
    try {
      got = { public: kit.device_public(seed) };
    } catch (e) {
      got = { error: e.message };
    }
    if (got.public !== ref.public || got.error !== ref.error) {
      console.error(`kit disagrees with the reference for seed ${seed.slice(0, 16)}: ${JSON.stringify(got).slice(0, 80)}`);
      failed = true;
    }
  }
  console.log(JSON.stringify({ seed, ...ref }));
}
process.exit(failed ? 1 : 0);
