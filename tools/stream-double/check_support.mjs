// What the double's own checks share: starting server.mjs on a loopback
// address with the test CA's leaf, and its HTTPS and control sides.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

export async function startDouble(caDir, address) {
  const child = spawn(process.execPath, [path.join(here, 'server.mjs'), '--host', address,
    '--cert', path.join(caDir, 'leaf.pem'), '--key', path.join(caDir, 'leaf.key')], { stdio: ['pipe', 'pipe', 'inherit'] });
  await new Promise((resolve) => child.stdout.once('data', resolve));
  const ca = fs.readFileSync(path.join(caDir, 'ca.pem'));
  // Answers { status, text }; a failed connection rejects. A connection per
  // request: a socket kept past the double's keep-alive can hang up when reused.
  const tls = (method, p, body) => new Promise((resolve, reject) => {
    const req = https.request({ agent: false, host: address, port: 443, servername: 'stream.quorvel.test', ca, method, path: p,
      headers: { host: 'stream.quorvel.test', 'content-type': 'application/json' } }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, text: Buffer.concat(chunks).toString() }));
    });
    req.on('error', reject);
    req.end(body);
  });
  const control = (method, p, body) => new Promise((resolve, reject) => {
    const req = http.request({ agent: false, host: address, port: 18080, method, path: p }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve(JSON.parse(Buffer.concat(chunks).toString())));
    });
    req.on('error', reject);
    req.end(body);
  });
  return { child, ca, tls, control };
}
