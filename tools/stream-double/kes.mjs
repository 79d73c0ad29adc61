// Kestrum frames on the service side: seal to a client's ML-KEM-1024 key, open
// frames sealed to ours. Written from the frame format alone.
import crypto from 'node:crypto';
import { ml_kem1024 } from '../doubles/node_modules/@noble/post-quantum/ml-kem.js';
import { hkdf } from '../doubles/node_modules/@noble/hashes/hkdf.js';
import { sha512 } from '../doubles/node_modules/@noble/hashes/sha2.js';

export const MAGIC = Buffer.from('KESWF1', 'ascii');
export const LABEL = Buffer.from('quorvel.kestrum.frame.v1', 'ascii');
export const CHUNK = 32768;

const u32 = (v) => { const b = Buffer.alloc(4); b.writeUInt32BE(v >>> 0); return b; };

export function frameKey(sharedSecret) {
  return Buffer.from(hkdf(sha512, sharedSecret, undefined, LABEL, 32));
}
export const chunkNonce = (nonceBase, i) => Buffer.concat([nonceBase, u32(i)]);
export const chunkAad = (frameId, i, total, contentType) =>
  Buffer.concat([frameId, u32(i), u32(total), Buffer.from([contentType])]);

export function keygen(seed64) {
  const { publicKey, secretKey } = ml_kem1024.keygen(seed64 ?? crypto.randomBytes(64));
  return { publicKey: Buffer.from(publicKey), secretKey: Buffer.from(secretKey) };
}

function gcmSeal(key, nonce, aad, plain) {
  const c = crypto.createCipheriv('aes-256-gcm', key, nonce);
  c.setAAD(aad);
  const ct = Buffer.concat([c.update(plain), c.final()]);
  return { ct, tag: c.getAuthTag() };
}

function gcmOpen(key, nonce, aad, ct, tag) {
  const d = crypto.createDecipheriv('aes-256-gcm', key, nonce);
  d.setAAD(aad);
  d.setAuthTag(tag);
  return Buffer.concat([d.update(ct), d.final()]);
}

// opts: kid, frameId (16), contentType, chunkSize, m (32, encapsulation message), nonceBase (8)
export function seal(payload, publicKey, opts = {}) {
  const kid = Buffer.from(opts.kid ?? 'stream', 'utf8');
  const frameId = opts.frameId ?? crypto.randomBytes(16);
  const contentType = opts.contentType ?? 2;
  const size = opts.chunkSize ?? CHUNK;
  const { cipherText, sharedSecret } = ml_kem1024.encapsulate(publicKey, opts.m ?? crypto.randomBytes(32));
  const nonceBase = opts.nonceBase ?? crypto.randomBytes(8);
  const key = frameKey(sharedSecret);
  const total = Math.max(1, Math.ceil(payload.length / size));
  const totalWritten = opts.totalChunks ?? total;
  const out = [];
  for (let i = 0; i < total; i++) {
    const plain = payload.subarray(i * size, Math.min(payload.length, (i + 1) * size));
    const { ct, tag } = gcmSeal(key, chunkNonce(nonceBase, i), chunkAad(frameId, i, total, contentType), plain);
    const record = Buffer.concat([frameId, u32(i), u32(ct.length), ct, tag]);
    if (i === 0) {
      const header = Buffer.concat([MAGIC, Buffer.from([1, 0, kid.length]), kid, Buffer.from(cipherText),
        nonceBase, u32(totalWritten), frameId, Buffer.from([contentType])]);
      out.push(Buffer.concat([header, record]));
    } else {
      out.push(record);
    }
  }
  return out;
}

// Opens the frames of one answer, message by message; returns the payloads completed.
export class Assembler {
  constructor(secretKey) { this.secretKey = secretKey; this.entries = new Map(); }

  receive(msg) {
    let rest = msg;
    let header = null;
    if (msg.length >= 6 && msg.subarray(0, 6).equals(MAGIC)) {
      if (msg.length < 9) throw new Error('KES_HEADER_TRUNCATED');
      if (msg[6] !== 1) throw new Error('KES_VERSION_UNSUPPORTED');
      const L = msg[8];
      if (msg.length < 1606 + L) throw new Error('KES_HEADER_TRUNCATED');
      const p = 9 + L;
      const ct = msg.subarray(p, p + 1568);
      header = {
        nonceBase: msg.subarray(p + 1568, p + 1576),
        total: msg.readUInt32BE(p + 1576),
        frameId: msg.subarray(p + 1580, p + 1596),
        contentType: msg[p + 1596],
      };
      if (header.contentType < 1 || header.contentType > 4) throw new Error('KES_CONTENT_TYPE_UNKNOWN');
      if (header.total === 0) throw new Error('KES_TOTAL_CHUNKS_ZERO');
      header.key = frameKey(ml_kem1024.decapsulate(ct, this.secretKey));
      rest = msg.subarray(1606 + L);
    }
    if (rest.length < 24) throw new Error('KES_CHUNK_HEADER_TRUNCATED');
    const frameId = rest.subarray(0, 16);
    const index = rest.readUInt32BE(16);
    const len = rest.readUInt32BE(20);
    if (rest.length < 24 + len + 16) throw new Error('KES_CHUNK_BODY_TRUNCATED');
    if (header && !header.frameId.equals(frameId)) throw new Error('KES_OPEN_FAILED');
    const id = frameId.toString('hex');
    const e = this.entries.get(id) ?? { chunks: new Map() };
    this.entries.set(id, e);
    if (header) {
      if (e.header && e.header.total !== header.total) throw new Error('KES_FRAME_TOTAL_MISMATCH');
      e.header = header;
    }
    if (e.chunks.has(index)) throw new Error('KES_CHUNK_DUPLICATE');
    e.chunks.set(index, { ct: rest.subarray(24, 24 + len), tag: rest.subarray(24 + len, 40 + len) });
    if (!e.header || e.chunks.size < e.header.total) return null;
    this.entries.delete(id);
    const parts = [];
    for (let i = 0; i < e.header.total; i++) {
      const c = e.chunks.get(i);
      if (!c) throw new Error('KES_CHUNK_MISSING');
      try {
        parts.push(gcmOpen(e.header.key, chunkNonce(e.header.nonceBase, i),
          chunkAad(frameId, i, e.header.total, e.header.contentType), c.ct, c.tag));
      } catch { throw new Error('KES_OPEN_FAILED'); }
    }
    return { frameId: Buffer.from(frameId), contentType: e.header.contentType, payload: Buffer.concat(parts) };
  }
}

// Length-prefixed message framing of the kes stream (4-byte big-endian).
export const prefix = (msg) => Buffer.concat([u32(msg.length), msg]);
