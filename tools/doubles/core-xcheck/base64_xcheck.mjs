// Compares our base64 and base64url with Node's Buffer over random byte
// strings. Buffer's decoder is lenient (it takes either alphabet and ignores
// leftover bits), so it is used only on texts it wrote itself.
// Usage: node base64_xcheck.mjs <core_xcheck_tool>
import { spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';

const tool = process.argv[2];
const inputs = [];
for (let n = 0; n <= 64; n++) inputs.push(randomBytes(n));
for (let i = 0; i < 500; i++) inputs.push(randomBytes(Math.floor(Math.random() * 300)));
inputs.push(Buffer.alloc(40, 0xff), Buffer.alloc(40, 0), Buffer.from([0xfb, 0xff, 0xbf]));

const lines = inputs.map((b) => `${b.toString('hex')}\t${b.toString('base64')}\t${b.toString('base64url')}`);
const res = spawnSync(tool, ['base64'], { input: lines.join('\n') + '\n', maxBuffer: 1 << 26 });
if (res.status !== 0) {
  console.error(`tool failed: ${res.status} ${res.stderr}`);
  process.exit(1);
}
const out = res.stdout.toString('latin1').split('\n');
let bad = 0;
inputs.forEach((b, i) => {
  const hex = b.toString('hex');
  const want = [b.toString('base64'), b.toString('base64url'), hex, hex, hex];
  const got = out[i].split('\t');
  if (got.join('\t') !== want.join('\t')) {
    bad++;
    if (bad <= 5) console.log(`bytes ${hex}\nwant ${want.join(' ')}\ngot  ${got.join(' ')}`);
  }
});
console.log(`${inputs.length} byte strings, ${bad} mismatches`);
process.exit(bad ? 1 : 0);
