// The stream double as a module: HTTPS on host:port with the given leaf, and a
// plain control side on host:controlPort (see server.mjs for the API).
//
//   const d = await startStreamDouble({ host, port, controlPort, cert, key, seed?, ...composition })
//
// Composition (for tools/local-service; tests leave them out):
//   ceremony      a ceremony service to use (default: a fresh one, off)
//   world         a world to use from the start (default: none until {"world": ...})
//   sessionWorld  the world answers as the account of the request's session and
//                 refuses a request without a live one, never as its configured identity
//   readOnlyControl  the control side answers only its GET routes
//   logLimit      keep only the last N log entries
//   beforeAnswer  called before any answer leaves (the caller makes changes durable)
//   onCode        called with {email, code} for each e-mail code "sent"
import http from 'node:http';
import https from 'node:https';
import { keygen } from './kes.mjs';
import { openRequest, answerStream } from './kes_service.mjs';
import { OutboxService, sendTurn } from './outbox_service.mjs';
import { createCeremonyService } from './ceremony_service.mjs';
import { create_world } from '../world-double/world.mjs';

export function startStreamDouble(opts) {
  const host = opts.host ?? '127.0.0.1';
  const port = opts.port ?? 443;
  const controlPort = opts.controlPort ?? 18080;
  const keys = keygen(opts.seed);

  let scripts = [];
  let log = [];
  let healthMode = 'ok';
  let handshakes = 0;
  let kesScripts = []; // {"kes": script} entries: answers of realtime kes streams (kes_service.mjs)
  const kesControl = (e) => e !== null && typeof e === 'object' && !Array.isArray(e) && 'kes' in e
    && (kesScripts.push(e.kes), true);
  const hangs = new Set();
  const outbox = new OutboxService(); // "put:" answers; control API in outbox_service.mjs
  const ceremony = opts.ceremony ?? createCeremonyService(); // sign-in operations; control API in ceremony_service.mjs
  const ceremonyControl = (e) => e !== null && typeof e === 'object' && !Array.isArray(e) && 'ceremony' in e
    && (ceremony.control(e.ceremony), true);
  function ceremonyTurn(bodyText, entry) {
    let frame = null;
    try { frame = JSON.parse(bodyText); } catch { return null; }
    return told(ceremony.handle(frame, entry), entry);
  }
  // Each e-mail code the ceremony "sent" goes to the caller too.
  function told(turn, entry) {
    if (turn && entry?.ceremony?.sent_code) opts.onCode?.(entry.ceremony.sent_code);
    return turn;
  }
  const keep = (entry) => {
    log.push(entry);
    if (opts.logLimit && log.length > opts.logLimit) log.splice(0, log.length - opts.logLimit);
  };

  // The creature's world (tools/world-double): off until the first {"world": ...}
  // control; then it answers "auth.me" (unless the ceremony service is on) and
  // the brindlow intents, its answer inside the frame's data as {"data": answer}.
  let world = opts.world ?? null;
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
    // Composed with the ceremony side, the world answers as the session's account.
    const who = opts.sessionWorld ? ceremony.identityOf(frame) : undefined;
    if (opts.sessionWorld && !who) {
      return { frames: [{ type: 'intent.response', id: frame.id, ts: Date.now(), intent: frame.intent, command: frame.intent,
        authoritative: true, ok: false, data: null, error: { code: 'UNAUTHORIZED', message: 'refused' } }] };
    }
    const r = world.handle(frame.intent, frame.payload ?? null, who);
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
      if (turn) { opts.beforeAnswer?.(); sendTurn(turn, req, res, hangs); return; }
    }
    const script = claimed ?? worldTurn(bodyText) ?? (scripts.length ? scripts.shift() : {});
    let parsed = null;
    try { parsed = JSON.parse(bodyText); } catch { /* answered below */ }
    const send = () => {
      opts.beforeAnswer?.();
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
    keep({ method: 'DATAGRAM', path: req.headers['x-session-path'] ?? '', headers: {}, body: text });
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
      keep({ method: 'STREAM', path: req.headers['x-session-path'] ?? '', headers: {}, body: '', error: String(e.message) });
      res.writeHead(400); res.end(); return;
    }
    keep({ method: 'STREAM', path: req.headers['x-session-path'] ?? '', headers: {}, body: JSON.stringify(request) });
    // Sign-in operations go to the ceremony service while it is on, the world's to the
    // world: a drop resets the stream, a hang keeps it open without an answer.
    const turn = told(ceremony.handle(request, log[log.length - 1]), log[log.length - 1])
      ?? worldTurn(JSON.stringify(request));
    if (turn?.drop) { res.writeHead(503); res.end(); return; }
    if (turn?.hang) { res.writeHead(200, { 'content-type': 'application/octet-stream', 'x-hang': '1' }); res.end(); return; }
    const script = turn ? { frames: turn.frames } : kesScripts.length ? kesScripts.shift() : {};
    const out = answerStream(request, script);
    opts.beforeAnswer?.();
    res.writeHead(200, { 'content-type': 'application/octet-stream', 'x-hang': script.hang ? '1' : '0' });
    res.end(out);
  }

  const server = https.createServer({ cert: opts.cert, key: opts.key }, (req, res) => {
    const chunks = [];
    let size = 0;
    req.on('data', (c) => { size += c.length; if (size <= 2 * 1048576) chunks.push(c); });
    req.on('end', () => {
      const body = Buffer.concat(chunks).toString('utf8');
      keep({ method: req.method, path: req.url, headers: req.headers, body });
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
      if (opts.readOnlyControl && req.method !== 'GET' && !req.url.startsWith('/realtime/')) { res.writeHead(405); res.end(); return; }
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

  return new Promise((resolve, reject) => {
    server.once('error', reject);
    control.once('error', reject);
    server.listen(port, host, () => {
      control.listen(controlPort, host, () => resolve({
        host, port, controlPort: control.address().port, ceremony, world: () => world,
        close: () => new Promise((done) => {
          for (const s of hangs) s.destroy();
          server.closeAllConnections?.();
          control.closeAllConnections?.();
          server.close(() => control.close(() => done()));
        }),
      }));
    });
  });
}
