// The double's kes side: opens a client's sealed request with the service key and
// builds the answer stream (length-prefixed messages), sealed to the request's
// meta.kem_public_key, with knobs to break it. Used through kes_tool.mjs now and
// by the WebTransport server later.
import { Assembler, seal, prefix } from './kes.mjs';

const u32 = (v) => { const b = Buffer.alloc(4); b.writeUInt32BE(v >>> 0); return b; };

export function splitPrefixed(buf) {
  const out = [];
  let p = 0;
  while (p + 4 <= buf.length) {
    const n = buf.readUInt32BE(p);
    out.push(buf.subarray(p + 4, p + 4 + n));
    p += 4 + n;
  }
  return out;
}

export function openRequest(secretKey, requestBytes) {
  const a = new Assembler(secretKey);
  for (const m of splitPrefixed(requestBytes)) {
    const r = a.receive(m);
    if (r) return JSON.parse(r.payload.toString('utf8'));
  }
  throw new Error('request incomplete');
}

// script: { frames: [json...] (default: a correlated authoritative echo), plain, corrupt, chunk_size,
//           hang (the carrier keeps the stream open after the answer bytes) }
export function answerStream(request, script = {}) {
  const frames = script.frames ?? [{
    type: 'intent.response', id: request.id, ts: Date.now(), ok: true, intent: request.intent,
    command: request.intent, authoritative: true, data: { echo: request.payload ?? null },
  }];
  const key = Buffer.from(request.meta?.kem_public_key ?? '', 'hex');
  let msgs = [];
  for (const f of frames) {
    const text = Buffer.from(JSON.stringify(f), 'utf8');
    if (script.plain) msgs.push(text);
    else msgs.push(...seal(text, key, { contentType: f.type === 'pending.action' ? 3 : 2, chunkSize: script.chunk_size }));
  }
  const c = script.corrupt;
  const headerEnd = 9 + msgs[0][8];
  if (c === 'tag') msgs[msgs.length - 1][msgs[msgs.length - 1].length - 1] ^= 1;
  if (c === 'nonce_base') msgs[0][headerEnd + 1568] ^= 1;
  if (c === 'frame_id') msgs[0][headerEnd + 1580] ^= 1;
  if (c === 'total') msgs[0].writeUInt32BE(msgs[0].readUInt32BE(headerEnd + 1576) + 1, headerEnd + 1576);
  if (c === 'duplicate') msgs.splice(1, 0, msgs[1]);
  if (c === 'interleave' && msgs.length >= 4) msgs = [msgs[0], msgs[2], msgs[1], msgs[3], ...msgs.slice(4)];
  if (c === 'many') msgs = Array(4097).fill(msgs[0]);
  let out = Buffer.concat(msgs.map(prefix));
  if (c === 'prefix0') out = Buffer.concat([u32(0), out]);
  if (c === 'prefix_big') out = Buffer.concat([u32(1048577), out]);
  return out;
}
