// A small client of the sign-in ceremonies, written from the protocol: keys,
// records, signatures (the double's checks and the local service's use it).
import crypto from 'node:crypto';
import { ed25519, x25519 } from '../doubles/node_modules/@noble/curves/ed25519.js';

export const b64u = (b) => Buffer.from(b).toString('base64url');
export const hex = (b) => Buffer.from(b).toString('hex');
export const nonce16 = () => b64u(crypto.randomBytes(16));
export const signed = (rec, keys) => `{${keys.map((k) => `${JSON.stringify(k)}:${JSON.stringify(rec[k])}`).join(',')}}`;
export const sign = (dev, message) => hex(ed25519.sign(Buffer.from(message, 'utf8'), dev.seed));
export function device() {
  const seed = crypto.randomBytes(32);
  const exchange = crypto.randomBytes(32);
  return { id: crypto.randomUUID(), seed, exchange, si: b64u(ed25519.getPublicKey(seed)), ps: b64u(x25519.getPublicKey(exchange)) };
}
export function handshake(dev, over = {}) {
  const rec = { type: 'yin_yang_handshake', version: '4.0', device_id: dev.id, si_pub: dev.si, ps_pub: dev.ps,
    timestamp: Date.now(), nonce: nonce16(), ...over };
  rec.signature = sign(dev, signed(rec, ['type', 'version', 'device_id', 'si_pub', 'ps_pub', 'timestamp', 'nonce']));
  return rec;
}
export function seal(secretKey, gaPub, plain) {
  const shared = x25519.getSharedSecret(secretKey, gaPub);
  // HKDF-SHA-256 written out: PRK = HMAC(zeros, shared), T1 = HMAC(PRK, label | 0x01).
  const prk = crypto.createHmac('sha256', Buffer.alloc(32)).update(shared).digest();
  const key = crypto.createHmac('sha256', prk).update(Buffer.concat([Buffer.from('quorvel-yin-yang-4key-v4/session-key'), Buffer.from([1])])).digest();
  const nonce = crypto.randomBytes(12);
  const c = crypto.createCipheriv('chacha20-poly1305', key, nonce, { authTagLength: 16 });
  const ct = Buffer.concat([c.update(plain), c.final(), c.getAuthTag()]);
  return { ciphertext: b64u(ct), nonce: b64u(nonce) };
}
export function keyExchange(dev, sessionId, gaPub, over = {}, envelope = seal(dev.exchange, gaPub, dev.exchange)) {
  const rec = { action: 'key_exchange', device_id: dev.id, encrypted_ps_pri: envelope, ps_pub: dev.ps, session_id: sessionId,
    timestamp: Date.now(), nonce: nonce16(), ...over };
  rec.signature = sign(dev, signed(rec, ['action', 'device_id', 'ps_pub', 'timestamp', 'nonce']));
  return rec;
}
export const acceptanceKey = (t) => Buffer.from(t.trim().replace(/=+$/, ''), 'base64url');
export const register = (dev, sid, email, code, over = {}) => ({ confirmation_code: code, device_id: dev.id, device_public_key: dev.si,
  email, full_name: 'Ana Lima', nonce: nonce16(), password: ' pass 1234 ', session_id: sid, timestamp: Date.now(),
  user_public_key: dev.ps, ...over });
