// An independent reader of a SQLCipher 4 database keyed with a raw 32-byte key:
// every page is checked (HMAC-SHA512) and decrypted (AES-256-CBC) with node:crypto,
// and the plain database is read by Debian's Python sqlite3, which shares no code
// with the runtime's SQLCipher build.
//
// Layout (SQLCipher 4 defaults): 4096-byte pages; page 1 starts with the 16-byte salt
// in place of the SQLite magic; each page ends with an 80-byte reserve holding the
// 16-byte IV and the 64-byte HMAC over ciphertext || IV || page number (u32 LE),
// keyed by PBKDF2-HMAC-SHA512(key, salt XOR 0x3a, 2 rounds, 32 bytes). A raw key is
// the AES key itself.
import crypto from 'node:crypto';
import { spawnSync } from 'node:child_process';

export const PAGE = 4096;
const RESERVE = 80;
const MAGIC = Buffer.from('SQLite format 3\0', 'latin1');

export function decryptDatabase(file, key) {
  if (key.length !== 32) throw new Error('the key is not 32 bytes');
  if (file.length === 0 || file.length % PAGE !== 0) throw new Error('not whole 4096-byte pages');
  if (file.subarray(0, 16).equals(MAGIC)) throw new Error('the database is in clear');
  const salt = file.subarray(0, 16);
  const hmacKey = crypto.pbkdf2Sync(key, Buffer.from(salt.map((b) => b ^ 0x3a)), 2, 32, 'sha512');
  const plain = Buffer.alloc(file.length);
  for (let n = 1; n * PAGE <= file.length; n += 1) {
    const page = file.subarray((n - 1) * PAGE, n * PAGE);
    const start = n === 1 ? 16 : 0;
    const body = page.subarray(start, PAGE - RESERVE);
    const iv = page.subarray(PAGE - RESERVE, PAGE - RESERVE + 16);
    const mac = page.subarray(PAGE - RESERVE + 16);
    const pgno = Buffer.alloc(4);
    pgno.writeUInt32LE(n);
    const want = crypto.createHmac('sha512', hmacKey).update(body).update(iv).update(pgno).digest();
    if (!crypto.timingSafeEqual(want, mac)) throw new Error(`page ${n} fails its HMAC`);
    const d = crypto.createDecipheriv('aes-256-cbc', key, iv).setAutoPadding(false);
    const out = Buffer.concat([d.update(body), d.final()]);
    const at = (n - 1) * PAGE;
    if (n === 1) MAGIC.copy(plain, 0);
    out.copy(plain, at + start);
    page.subarray(PAGE - RESERVE).copy(plain, at + PAGE - RESERVE);
  }
  if (plain.readUInt16BE(16) !== PAGE) throw new Error('page 1 does not declare 4096-byte pages');
  if (plain[20] !== RESERVE) throw new Error('page 1 does not declare an 80-byte reserve');
  return plain;
}

const DUMP = `
import json, sqlite3, sys
con = sqlite3.connect(':memory:')
con.deserialize(sys.stdin.buffer.read())
out = {'tables': {}, 'pages': {}}
def cell(v):
    return {'hex': v.hex()} if isinstance(v, bytes) else v
for t in sys.argv[1:]:
    cur = con.execute('SELECT * FROM "%s"' % t.replace('"', '""'))
    names = [d[0] for d in cur.description]
    out['tables'][t] = [dict(zip(names, map(cell, r))) for r in cur.fetchall()]
for name, pageno in con.execute('SELECT name, pageno FROM dbstat'):
    out['pages'].setdefault(name, []).append(pageno)
out['integrity'] = con.execute('PRAGMA integrity_check').fetchone()[0]
print(json.dumps(out))
`;

// Every row of the named tables (blobs as {hex}), the pages of each b-tree (dbstat),
// and SQLite's integrity check of the plain database.
export function readTables(plain, tables, python = '/usr/bin/python3') {
  const r = spawnSync(python, ['-c', DUMP, ...tables], { input: plain, maxBuffer: 256 * 1024 * 1024 });
  if (r.status !== 0) throw new Error(`python sqlite3 failed: ${r.stderr}`);
  return JSON.parse(r.stdout.toString('utf8'));
}

// The runtime's sealed value: 0x01 || nonce(12) || AES-256-GCM ciphertext || tag(16), no AAD.
export function unseal(key, blob) {
  if (blob.length < 30 || blob[0] !== 0x01) throw new Error('not a sealed value');
  const d = crypto.createDecipheriv('aes-256-gcm', key, blob.subarray(1, 13));
  d.setAuthTag(blob.subarray(blob.length - 16));
  return Buffer.concat([d.update(blob.subarray(13, blob.length - 16)), d.final()]);
}
