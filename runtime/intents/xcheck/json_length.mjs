// Prints, for each JSON text given on stdin (one per line), the UTF-8 byte
// length of JSON.stringify(JSON.parse(text)).
import { readFileSync } from 'node:fs';
const lines = readFileSync(0, 'utf8').split('\n').filter((l) => l.length > 0);
process.stdout.write(lines.map((l) => Buffer.byteLength(JSON.stringify(JSON.parse(l)), 'utf8')).join(' ') + '\n');
