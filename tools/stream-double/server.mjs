// Test double of the stream service: HTTPS on 127.0.0.N:443 with a test CA's
// leaf for "stream.quorvel.test", and a plain control side on 127.0.0.N:18080.
//
//   node server.mjs --host 127.0.0.N --cert leaf.pem --key leaf.key [--port 443] [--control-port 18080] [--seed hex]
//
// HTTPS:  GET /health -> {"kes_kem_public_key": hex} (see health modes)
//         POST <any>   -> ServerFrames for the IntentRequestFrame in the body, by script
// Control: POST /script (one script or an array, used one per POST), POST /health {mode},
//          GET /log (every HTTPS request: method, path, headers, body), POST /reset,
//          GET /connections (TLS handshakes since the reset), POST /close-idle
//          (closes the kept-alive connections that carry no request).
//          "put:" requests: {"outbox": ...} scripts and GET /outbox, see outbox_service.mjs.
//          Sign-in operations: {"ceremony": ...} scripts, see ceremony_service.mjs.
//          The creature's world: {"world": ...} controls and GET /world, see tools/world-double/world.mjs.
//          Realtime side (tools/wt-server relays to it): POST /realtime/datagram, POST
//          /realtime/stream; {"kes": ...} scripts answer kes streams.
// Script fields: status, frames (a JSON value sent as the body), body (raw text),
//   size (pad the default answer to exactly this many bytes), declared_length,
//   chunked, delay_ms, drop (close without answering), hang (never answer), headers,
//   correlation ("id" or "intent": answer another request), authoritative.
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import { keygen } from './kes.mjs';
import { openRequest, answerStream } from './kes_service.mjs';
import { OutboxService, sendTurn } from './outbox_service.mjs';
import { createCeremonyService } from './ceremony_service.mjs';
import { create_world } from '../world-double/world.mjs';

const args = Object.fromEntries(process.argv.slice(2).reduce((acc, a, i, all) => {
  if (a.startsWith('--')) acc.push([a.slice(2), all[i + 1]]);
  return acc;
}, []));
const host = args.host ?? '127.0.0.1';
const port = Number(args.port ?? 443);
const controlPort = Number(args['control-port'] ?? 18080);
const keys = keygen(args.seed ? Buffer.from(args.seed, 'hex') : undefined);

let scripts = [];
let log = [];
let healthMode = 'ok';
let handshakes = 0;
let kesScripts = []; // {"kes": script} entries: answers of realtime kes streams (kes_service.mjs)
const kesControl = (e) => e !== null && typeof e === 'object' && !Array.isArray(e) && 'kes' in e
  && (kesScripts.push(e.kes), true);
const hangs = new Set();
const outbox = new OutboxService(); // "put:" answers; control API in outbox_service.mjs
const ceremony = createCeremonyService(); // sign-in operations; control API in ceremony_service.mjs
const ceremonyControl = (e) => e !== null && typeof e === 'object' && !Array.isArray(e) && 'ceremony' in e
  && (ceremony.control(e.ceremony), true);
function ceremonyTurn(bodyText, entry) {
  let frame = null;
  try { frame = JSON.parse(bodyText); } catch { return null; }
  return ceremony.handle(frame, entry);
}

// The creature's world (tools/world-double): off until the first {"world": ...}
// control; then it answers "auth.me" (unless the ceremony service is on) and
// the brindlow intents, its answer inside the frame's data as {"data": answer}.
let world = null;
const WORLD_INTENTS = new Set(['auth.me', 'get:brindlow/moradas', 'post:brindlow/moradas', 'get:brindlow/simulation', 'post:brindlow/simulation']);
const worldControl = (e) => {
  if (e === null || typeof e !== 'object' || Array.isArray(e) || !('world' in e)) return false;
  world ??= create_world();
  world.control(e.world);
  return true;
};
function worldTurn(bodyText) {
  if (!world) return null;
  let frame = null;
  try { frame = JSON.parse(bodyText); } catch { return null; }
  if (!frame || !WORLD_INTENTS.has(frame.intent)) return null;
  const r = world.handle(frame.intent, frame.payload ?? null);
  if (r.drop) return { drop: true };
  const response = { type: 'intent.response', id: frame.id, ts: Date.now(), intent: frame.intent, command: frame.intent, authoritative: true };
  if (r.ok) Object.assign(response, { ok: true, data: { data: r.data } });
  else Object.assign(response, { ok: false, data: null, error: { code: r.error.code, message: 'refused' } });
  return { frames: [response], delay_ms: r.delay_ms };
}

function healthBody() {
  const hex = keys.publicKey.toString('hex');
  switch (healthMode) {
    case 'absent': return { status: 200, text: JSON.stringify({ status: 'ok' }) };
    case 'empty': return { status: 200, text: JSON.stringify({ kes_kem_public_key: '' }) };
    case 'odd': return { status: 200, text: JSON.stringify({ kes_kem_public_key: hex.slice(1) }) };
    case 'short': return { status: 200, text: JSON.stringify({ kes_kem_public_key: hex.slice(0, 3134) }) };
    case 'coefficient': {
      const bad = Buffer.from(keys.publicKey);
      bad[0] = 0xff; bad[1] |= 0x0f;
      return { status: 200, text: JSON.stringify({ kes_kem_public_key: bad.toString('hex') }) };
    }
    case 'padded': return { status: 200, text: JSON.stringify({ kes_kem_public_key: `  ${hex.toUpperCase()}  ` }) };
    case 'not-json': return { status: 200, text: 'kes_kem_public_key=' + hex };
    case '500': return { status: 500, text: JSON.stringify({ error: 'down' }) };
    default: return { status: 200, text: JSON.stringify({ kes_kem_public_key: hex }) };
  }
}

// Session operations (all optional script fields; without them the answer is
// the echo above): ok, error {code, message}, data (replaces the echo),
// restore (confirms the restored session_id), issue (a fresh session in
// data.session, expiring issue_expiry seconds from now), pushed (frames sent
// ahead of the answer, each given the request id when it has none).
let issued = 0;
function sessionData(req, script) {
  if (script.data !== undefined) return script.data;
  if (script.restore) return { restored: true, session_id: req.payload?.session_id ?? null };
  if (script.issue) {
    issued += 1;
    const expiry = Math.floor(Date.now() / 1000) + (script.issue_expiry ?? 3600);
    return {
      session: {
        session_id: `sess-${issued}`, device_id: 'dev-double',
        restore_token: `v1.${expiry}.sig${issued}`, crypto_session: `cs-${issued}`,
      },
    };
  }
  return { echo: req.payload ?? null };
}

function defaultFrames(req, script) {
  const frame = {
    type: 'intent.response',
    id: script.correlation === 'id' ? 'intent_someone-else' : req.id,
    ts: Date.now(),
    ok: script.ok ?? true,
    intent: script.correlation === 'intent' ? 'get:someone/else' : req.intent,
    command: script.correlation === 'intent' ? 'get:someone/else' : req.intent,
    authoritative: script.authoritative ?? true,
    data: sessionData(req, script),
  };
  if (script.error !== undefined) frame.error = script.error;
  const pushed = (script.pushed ?? []).map((p) => ({ ts: Date.now(), ...p, id: p.id ?? req.id }));
  return [...pushed, frame];
}

function padTo(frames, size) {
  // Pads the first frame's data so the whole body is exactly `size` bytes.
  const base = JSON.stringify(frames);
  const overhead = Buffer.byteLength(JSON.stringify([{ ...frames[0], data: { echo: frames[0].data.echo, pad: '' } }]));
  const padded = [{ ...frames[0], data: { echo: frames[0].data.echo, pad: 'p'.repeat(Math.max(0, size - overhead)) } }];
  const text = JSON.stringify(padded);
  return size >= overhead ? text : base;
}

function answer(req, res, bodyText) {
  // Sign-in and account operations go to the ceremony service while it is on
  // (its account writes include "put:" commands); other "put:" requests go to
  // the outbox service unless a plain script is queued; the world's after them.
  const claimed = ceremonyTurn(bodyText, log[log.length - 1]);
  if (!claimed) {
    const turn = outbox.observe(bodyText, scripts.length > 0, log[log.length - 1]);
    if (turn) { sendTurn(turn, req, res, hangs); return; }
  }
  const script = claimed ?? worldTurn(bodyText) ?? (scripts.length ? scripts.shift() : {});
  let parsed = null;
  try { parsed = JSON.parse(bodyText); } catch { /* answered below */ }
  const send = () => {
    if (script.drop) { req.socket.destroy(); return; }
    if (script.hang) { hangs.add(req.socket); return; }
    let text;
    if (script.body !== undefined) text = script.body;
    else if (script.frames !== undefined) text = JSON.stringify(script.frames);
    else if (!parsed) text = JSON.stringify({ error: 'not json' });
    else if (script.size) text = padTo(defaultFrames(parsed, script), script.size);
    else text = JSON.stringify(defaultFrames(parsed, script));
    const bytes = Buffer.from(text, 'utf8');
    const headers = { 'content-type': 'application/json', ...(script.headers ?? {}) };
    if (script.chunked) headers['transfer-encoding'] = 'chunked';
    else headers['content-length'] = String(script.declared_length ?? bytes.length);
    res.writeHead(script.status ?? 200, headers);
    if (script.chunked) {
      for (let i = 0; i < bytes.length; i += 65536) res.write(bytes.subarray(i, i + 65536));
      res.end();
    } else if (script.declared_length !== undefined && script.declared_length > bytes.length) {
      res.write(bytes); // leave the rest unsent; the client must give up on its own
      hangs.add(req.socket);
    } else {
      res.end(bytes);
    }
  };
  if (script.delay_ms) setTimeout(send, script.delay_ms); else send();
}

// The realtime side, reached through tools/wt-server: a session datagram is
// answered like a POST body, each frame of the answer going back as its own
// datagram; a kes stream's request bytes get the answer stream of kes_service.mjs.
function realtimeDatagram(req, text, reply) {
  log.push({ method: 'DATAGRAM', path: req.headers['x-session-path'] ?? '', headers: {}, body: text });
  const socket = { destroy: () => reply({ datagrams: [] }) };
  const res = {
    status: 200, chunks: [],
    writeHead(status) { this.status = status; return this; },
    write(b) { this.chunks.push(Buffer.from(b)); return true; },
    end(b) {
      if (b !== undefined) this.chunks.push(Buffer.from(b));
      if (this.status < 200 || this.status > 299) return reply({ datagrams: [] });
      const out = Buffer.concat(this.chunks).toString('utf8');
      let frames = null;
      try { frames = JSON.parse(out); } catch { /* sent as it is */ }
      return reply({ datagrams: Array.isArray(frames) ? frames.map((f) => JSON.stringify(f)) : [out] });
    },
  };
  answer({ socket, headers: {} }, res, text);
}

function realtimeStream(req, bytes, res) {
  let request;
  try { request = openRequest(keys.secretKey, bytes); } catch (e) {
    log.push({ method: 'STREAM', path: req.headers['x-session-path'] ?? '', headers: {}, body: '', error: String(e.message) });
    res.writeHead(400); res.end(); return;
  }
  log.push({ method: 'STREAM', path: req.headers['x-session-path'] ?? '', headers: {}, body: JSON.stringify(request) });
  // Sign-in operations go to the ceremony service while it is on: a drop resets the
  // stream, a hang keeps it open without an answer.
  const turn = ceremony.handle(request, log[log.length - 1]);
  if (turn?.drop) { res.writeHead(503); res.end(); return; }
  if (turn?.hang) { res.writeHead(200, { 'content-type': 'application/octet-stream', 'x-hang': '1' }); res.end(); return; }
  const script = turn ? { frames: turn.frames } : kesScripts.length ? kesScripts.shift() : {};
  const out = answerStream(request, script);
  res.writeHead(200, { 'content-type': 'application/octet-stream', 'x-hang': script.hang ? '1' : '0' });
  res.end(out);
}

const server = https.createServer({ cert: fs.readFileSync(args.cert), key: fs.readFileSync(args.key) }, (req, res) => {
  const chunks = [];
  let size = 0;
  req.on('data', (c) => { size += c.length; if (size <= 2 * 1048576) chunks.push(c); });
  req.on('end', () => {
    const body = Buffer.concat(chunks).toString('utf8');
    log.push({ method: req.method, path: req.url, headers: req.headers, body });
    if (req.method === 'GET' && req.url === '/health') {
      const h = healthBody();
      res.writeHead(h.status, { 'content-type': 'application/json' });
      res.end(h.text);
      return;
    }
    if (req.method !== 'POST') { res.writeHead(405); res.end(); return; }
    answer(req, res, body);
  });
});

server.on('secureConnection', () => { handshakes += 1; });

const control = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const body = Buffer.concat(chunks).toString('utf8');
    const reply = (value) => { res.writeHead(200, { 'content-type': 'application/json' }); res.end(JSON.stringify(value)); };
    if (req.url === '/realtime/datagram' && req.method === 'POST') return realtimeDatagram(req, body, reply);
    if (req.url === '/realtime/stream' && req.method === 'POST') return realtimeStream(req, Buffer.concat(chunks), res);
    if (req.url === '/script' && req.method === 'POST') {
      const s = JSON.parse(body || '{}');
      scripts.push(...(Array.isArray(s) ? s : [s]).filter((e) => !outbox.control(e) && !ceremonyControl(e) && !kesControl(e) && !worldControl(e)));
      return reply({ ok: true, queued: scripts.length });
    }
    if (req.url === '/health' && req.method === 'POST') { healthMode = JSON.parse(body).mode; return reply({ ok: true }); }
    if (req.url === '/log') return reply(log);
    if (req.url === '/connections') return reply({ tls_handshakes: handshakes });
    if (req.url === '/close-idle' && req.method === 'POST') { server.closeIdleConnections(); return reply({ ok: true }); }
    if (req.url === '/outbox') return reply(outbox.summary());
    if (req.url === '/world') return reply(world ? world.summary() : null);
    if (req.url === '/key') return reply({ public_key: keys.publicKey.toString('hex'), secret_key: keys.secretKey.toString('hex') });
    if (req.url === '/reset' && req.method === 'POST') {
      scripts = []; log = []; healthMode = 'ok'; kesScripts = []; handshakes = 0;
      outbox.reset();
      ceremony.reset();
      world = null;
      for (const s of hangs) s.destroy();
      hangs.clear();
      return reply({ ok: true });
    }
    res.writeHead(404); res.end();
  });
});

server.listen(port, host, () => {
  control.listen(controlPort, host, () => process.stdout.write(`ready ${host}:${port}\n`));
});
process.on('SIGTERM', () => process.exit(0));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
