// The committed vectors are exactly what the Node reference computes today.
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const script = join(here, '../../../tools/doubles/nest/kat.mjs');
const fresh = execFileSync(process.execPath, [script], { encoding: 'utf8' });
const kept = readFileSync(join(here, 'handshake_kat.json'), 'utf8');
if (fresh !== kept) {
  console.error('handshake_kat.json differs from tools/doubles/nest/kat.mjs output');
  process.exit(1);
}
console.log('vectors match');
