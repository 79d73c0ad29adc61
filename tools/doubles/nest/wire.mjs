// The nest's wire, written apart from the C++ code with @noble: labels,
// byte helpers, the derivation and the sealed stream of one direction.
import { hkdf } from '@noble/hashes/hkdf.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { chacha20poly1305 } from '@noble/ciphers/chacha.js';
import { createInterface } from 'node:readline';

export const L = new TextEncoder().encode('quorvel-nest-v1');
export const text = (s) => new TextEncoder().encode(s);
export const hex = (b) => Buffer.from(b).toString('hex');
export const unhex = (s) => Uint8Array.from(Buffer.from(s, 'hex'));
export const cat = (...parts) => {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let o = 0;
  for (const p of parts) { out.set(p, o); o += p.length; }
  return out;
};
export const fill = (n, b) => new Uint8Array(n).fill(b);
export const nonce = (counter) => {
  const n = new Uint8Array(12);
  new DataView(n.buffer).setBigUint64(4, BigInt(counter));
  return n;
};
export const device_id = (S_d) => hex(sha256(cat(L, text('/device'), S_d))).slice(0, 16);
export const fingerprint = (S_n) => hex(sha256(cat(L, text('/nest'), S_n))).slice(0, 16);
export const commit_of = (E_d) => sha256(cat(L, text('/commit'), E_d));

// K1, K2 and the code from the shared input and the transcript.
export function derive(ikm, T) {
  const keys = hkdf(sha256, ikm, T, cat(L, text('/keys')), 64);
  const sas = hkdf(sha256, ikm, T, cat(L, text('/sas')), 8);
  const n = new DataView(sas.buffer, sas.byteOffset, 8).getBigUint64(0);
  return { K1: keys.slice(0, 32), K2: keys.slice(32), code: (n % 1000000n).toString().padStart(6, '0') };
}

// One direction: every seal and every open uses the next counter.
export function stream(key) {
  let counter = 0;
  return {
    seal: (plain) => chacha20poly1305(key, nonce(counter++)).encrypt(plain),
    open: (sealed) => chacha20poly1305(key, nonce(counter++)).decrypt(sealed),
  };
}

// Waits on a queue of arrivals; a minute without one fails the check.
export function queue() {
  const items = [], waiters = [];
  return {
    push(x) { const w = waiters.shift(); if (w) w(x); else items.push(x); },
    next() {
      if (items.length) return Promise.resolve(items.shift());
      return new Promise((res, rej) => {
        const t = setTimeout(() => rej(new Error('nothing arrived')), 60000);
        waiters.push((x) => { clearTimeout(t); res(x); });
      });
    },
  };
}

// The JSON lines a tool prints, as a queue.
export function lines(input) {
  const q = queue();
  createInterface({ input }).on('line', (l) => q.push(JSON.parse(l)));
  return q;
}

// A websocket's arrivals as a queue: {data, binary}, then null once it closes.
export function wrap(ws) {
  const got = queue();
  ws.on('message', (data, binary) => got.push({ data: new Uint8Array(data), binary }));
  ws.on('close', () => got.push(null));
  return { ws, next: () => got.next() };
}

// The next event of a queue with this op (and state, when given).
export async function until(events, op, state) {
  for (;;) {
    const e = await events.next();
    if (e.op === op && (state === undefined || e.state === state)) return e;
  }
}
