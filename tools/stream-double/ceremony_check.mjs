// Check of the double's sign-in ceremonies with a small client of its own:
// each operation accepts a well-formed request, and each tampering of a
// signature, envelope or card reading is refused with its reason and code.
//   node ceremony_check.mjs <test-ca-dir> <address>
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import http from 'node:http';
import https from 'node:https';
import { ed25519, x25519 } from '../doubles/node_modules/@noble/curves/ed25519.js';
import { ml_dsa87 } from '../doubles/node_modules/@noble/post-quantum/ml-dsa.js';
import { argon2id } from '../doubles/node_modules/@noble/hashes/argon2.js';
import { hkdf } from '../doubles/node_modules/@noble/hashes/hkdf.js';
import { sha256, sha512 } from '../doubles/node_modules/@noble/hashes/sha2.js';
import { keygen, seal as kesSeal, prefix, Assembler } from './kes.mjs';
import { splitPrefixed } from './kes_service.mjs';
import { startDouble } from './check_support.mjs';
import { acceptanceKey, b64u, device, handshake, hex, keyExchange, nonce16, register, seal, sign, signed } from './ceremony_client.mjs';

const [caDir, address] = process.argv.slice(2);
const { child, ca } = await startDouble(caDir, address);

function request(options, body) {
  return new Promise((resolve, reject) => {
    // A connection per request: the argon2 steps between calls outlast the
    // double's keep-alive, and a reused socket it is closing hangs up.
    const req = (options.ca ? https : http).request({ agent: false, ...options }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve(Buffer.concat(chunks).toString()));
    });
    req.on('error', reject);
    req.end(body);
  });
}
const control = async (method, p, body) =>
  JSON.parse(await request({ host: address, port: 18080, method, path: p }, body === undefined ? undefined : JSON.stringify(body)));
const ceremony = (c) => control('POST', '/script', { ceremony: c });

// One request frame; answers the intent.response and the double's record of it.
async function call(intent, payload, meta = {}) {
  const frame = { type: 'intent.request', id: `intent_${crypto.randomUUID()}`, ts: Date.now(), intent, command: intent, payload, meta };
  const text = await request({ host: address, port: 443, servername: 'stream.quorvel.test', ca, method: 'POST', path: '/',
    headers: { host: 'stream.quorvel.test', 'content-type': 'application/json' } }, JSON.stringify(frame));
  const frames = JSON.parse(text);
  const response = frames.find((f) => f.type === 'intent.response');
  assert.equal(response.id, frame.id);
  const log = await control('GET', '/log');
  return { response, record: log[log.length - 1].ceremony, frames };
}

// The client side: ceremony_client.mjs.
async function open(dev) {
  const h = await call('auth.handshake', handshake(dev));
  assert.equal(h.response.ok, true, JSON.stringify(h.record));
  const { session_id: sid, ga_pub: ga } = h.response.data;
  const k = await call('auth.key_exchange', keyExchange(dev, sid, acceptanceKey(ga)));
  assert.equal(k.response.ok, true, JSON.stringify(k.record));
  return sid;
}
function authenticate(dev, sid, email, signer = dev) {
  const rec = { device_id: dev.id, device_public_key: signer.si, email, nonce: nonce16(), session_id: sid, timestamp: Date.now() };
  rec.device_signature = sign(signer, `${rec.email}:${rec.device_id}:${rec.session_id}:${rec.nonce}:${rec.timestamp}`);
  return rec;
}
function completion(dev, sid, recoveryId) {
  const rec = { device_id: dev.id, device_public_key: dev.si, nonce: nonce16(), recovery_id: recoveryId, session_id: sid,
    timestamp: Date.now(), user_public_key: dev.ps };
  rec.device_signature = sign(dev, `quorvel.letter-recovery-completion.v1|${recoveryId}|${dev.id}|${sid}|${rec.nonce}|${rec.timestamp}`);
  return rec;
}

// Recovery letter: fingerprint and key pair from card and phrase.
const R = Buffer.from('quorvel.recovery-letter');
function base32(bytes) {
  let bits = ''; let out = '';
  for (const b of bytes) bits += b.toString(2).padStart(8, '0');
  for (let i = 0; i < bits.length; i += 5) out += 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567'[parseInt(bits.slice(i, i + 5).padEnd(5, '0'), 2)];
  return out;
}
const fingerprint = (card) => base32(hkdf(sha512, card, R, Buffer.concat([R, Buffer.from('.v1|card-id')]), 32).subarray(0, 16));
function cardKeys(card, phrase) {
  const tag = argon2id(Buffer.from(phrase), card, { t: 3, m: 65536, p: 4, dkLen: 32 });
  return ml_dsa87.keygen(hkdf(sha512, tag, R, Buffer.concat([R, Buffer.from('.v1|ml-dsa-87')]), 32));
}
function recoverLetter(dev, sid, cards, over = {}) {
  const rec = { device_id: dev.id, device_public_key: dev.si, nonce: nonce16(), password: 'nova senha 9', session_id: sid,
    timestamp: Date.now(), user_public_key: dev.ps };
  const digest = hex(sha256(Buffer.from(rec.password)));
  rec.readings = cards.map(({ fp, keys }) => {
    const message = [`${R}.v1`, fp, sid, dev.id, dev.si, digest, rec.nonce, rec.timestamp].join('|');
    return { card_fingerprint: fp, public_key: hex(keys.publicKey), signature: hex(ml_dsa87.sign(Buffer.from(message), keys.secretKey)) };
  });
  return { ...rec, ...over };
}
const B64 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_';
const flipHex = (h, at = 10) => h.slice(0, at) + (h[at] === '0' ? '1' : '0') + h.slice(at + 1);
const flipB64 = (t) => b64u(Buffer.from(t, 'base64url').map((b, i) => (i === 3 ? b ^ 1 : b)));

try {
  await ceremony({ enable: true });
  const email = 'ana@example.test';
  const phone = device();

  // Sign-up: the code goes out only through the log, the session is complete.
  const sent = await call('auth.request_code', { email });
  assert.deepEqual(sent.response.data, { sent: true });
  const code = sent.record.sent_code.code;
  assert.match(code, /^\d{6}$/);
  const made = await call('auth.register', register(phone, await open(phone), email, code));
  assert.equal(made.response.ok, true, JSON.stringify(made.record));
  assert.equal(made.response.authoritative, true);
  const s = made.response.data;
  for (const k of ['identity_id', 'user_id', 'session_id', 'device_id', 'restore_token', 'crypto_session']) assert.match(s[k], /^\S+$/, k);
  assert.equal(s.device_id, phone.id);
  assert.equal(Number(s.restore_token.split('.')[1]), s.expires_at);
  assert.deepEqual(made.record.checks, ['shape', 'fresh', 'nonce_unused', 'ceremony_session', 'device_bound', 'account', 'code']);
  assert.equal((await call('auth.request_code', { email })).response.error.code, 'CONFLICT');
  const meta = { session_id: s.session_id, device_id: s.device_id, crypto_session: s.crypto_session };
  assert.equal((await call('auth.me', {}, meta)).response.data.identity_id, s.identity_id);
  const restored = await call('session.restore', { session_id: s.session_id, device_id: s.device_id,
    restore_token: s.restore_token, crypto_session: s.crypto_session });
  assert.deepEqual(restored.response.data, { restored: true, session_id: s.session_id });

  // Passwordless login, and a second device brought in by its password.
  assert.equal((await call('auth.authenticate', authenticate(phone, await open(phone), email))).response.ok, true);
  const laptop = device();
  const stranger = await call('auth.authenticate', authenticate(laptop, await open(laptop), email));
  assert.equal(stranger.response.error.code, 'UNAUTHORIZED');
  assert.equal(stranger.record.reason, 'DEVICE_UNKNOWN');
  const byPassword = { email, password: ' pass 1234 ', device_id: laptop.id, device_public_key: laptop.si };
  assert.equal((await call('auth.login_password', { ...byPassword, password: 'pass 1234' })).record.reason, 'PASSWORD_INVALID');
  const inside = await call('auth.login_password', byPassword);
  assert.deepEqual(inside.record.effects.slice(0, 1), [`device_added ${laptop.id}`]);
  assert.equal((await call('auth.authenticate', authenticate(laptop, await open(laptop), email))).response.ok, true);

  // Letter recovery: the double derives the card's key from card and phrase itself.
  const card = crypto.randomBytes(32);
  const phrase = 'ventania sobre o rio azul';
  await ceremony({ letter: { email, cards: [{ card: hex(card).toUpperCase(), phrase }] } });
  const right = { fp: fingerprint(card), keys: cardKeys(card, phrase) };
  const misread = { fp: fingerprint(crypto.randomBytes(32)), keys: ml_dsa87.keygen(crypto.randomBytes(32)) };
  const wrongPhrase = { fp: right.fp, keys: ml_dsa87.keygen(crypto.randomBytes(32)) };
  const tablet = device();
  const asked = await call('auth.recover_letter', recoverLetter(tablet, await open(tablet), [misread, right]));
  assert.equal(asked.response.ok, true, JSON.stringify(asked.record));
  const { recovery_id: recoveryId, effective_at: effectiveAt } = asked.response.data;
  assert.ok(Date.parse(effectiveAt) > Date.now() + 71 * 3600e3);
  assert.deepEqual(asked.record.checks.slice(-4), ['readings[0]', 'readings[1]', 'nonce_unused', 'letter']);
  const early = await call('auth.recover_letter_complete', completion(tablet, await open(tablet), recoveryId));
  assert.equal(early.response.error.code, 'RECOVERY_NOT_DUE');
  await ceremony({ recovery: 'due' });
  const back = await call('auth.recover_letter_complete', completion(tablet, await open(tablet), recoveryId));
  assert.equal(back.response.ok, true, JSON.stringify(back.record));
  assert.equal(back.response.data.identity_id, s.identity_id);
  const again = await call('auth.recover_letter_complete', completion(tablet, await open(tablet), recoveryId));
  assert.equal(again.response.error.code, 'RECOVERY_CLOSED');
  assert.equal((await call('auth.login_password', byPassword)).record.reason, 'PASSWORD_INVALID');
  assert.equal((await call('auth.login_password', { ...byPassword, password: 'nova senha 9' })).response.ok, true);

  // Tamperings: each is refused with its reason, answered with its code.
  const other = device();
  const fresh = async (dev = phone) => {
    const { data } = (await call('auth.handshake', handshake(dev))).response;
    return { sid: data.session_id, ga: acceptanceKey(data.ga_pub), om: acceptanceKey(data.om_pub) };
  };
  const usedNonce = handshake(phone).nonce;
  await call('auth.handshake', handshake(phone, { nonce: usedNonce }));
  await ceremony({ code: { email: 'bia@example.test', code: '123456' } });
  const edit = (record, f) => { f(record); return record; };
  const kx = async (over, envelope) => {
    const c = await fresh();
    return ['auth.key_exchange', keyExchange(phone, c.sid, c.ga, over, envelope?.(c))];
  };
  const letter = async (cards, over, f = () => {}) =>
    ['auth.recover_letter', edit(recoverLetter(tablet, await open(tablet), cards, over), f)];
  const cases = [
    ['handshake signature', async () => ['auth.handshake',
      edit(handshake(phone), (r) => { r.signature = flipHex(r.signature); })], 'SIGNATURE_INVALID'],
    ['handshake member changed after signing', async () => ['auth.handshake',
      edit(handshake(phone), (r) => { r.device_id = other.id; })], 'SIGNATURE_INVALID'],
    ['handshake key with trailing bits', async () => ['auth.handshake',
      handshake(phone, { si_pub: phone.si.slice(0, 42) + B64[B64.indexOf(phone.si[42]) ^ 1] })], 'REQUEST_MALFORMED', 'INVALID_REQUEST'],
    ['handshake stale timestamp', async () => ['auth.handshake', handshake(phone, { timestamp: Date.now() - 3600e3 })], 'TIMESTAMP_STALE'],
    ['handshake nonce used before', async () => ['auth.handshake', handshake(phone, { nonce: usedNonce })], 'NONCE_REUSED'],
    ['key exchange signature', async () => edit(await kx(), ([, r]) => { r.signature = flipHex(r.signature); }), 'SIGNATURE_INVALID'],
    ['envelope bit flipped', () => kx({}, (c) => edit(seal(phone.exchange, c.ga, phone.exchange),
      (e) => { e.ciphertext = flipB64(e.ciphertext); })), 'ENVELOPE_INVALID'],
    ['envelope of another secret', () => kx({}, (c) => seal(phone.exchange, c.ga, crypto.randomBytes(32))), 'ENVELOPE_INVALID'],
    ['envelope sealed to om_pub', () => kx({}, (c) => seal(phone.exchange, c.om, phone.exchange)), 'ENVELOPE_INVALID'],
    ['key exchange for an unknown session', () => kx({ session_id: 'yys_nobody' }), 'CEREMONY_SESSION_UNKNOWN'],
    ['key exchange with another ps_pub', () => kx({ ps_pub: other.ps }), 'DEVICE_MISMATCH'],
    ['register with a wrong code', async () => ['auth.register',
      register(other, await open(other), 'bia@example.test', '654321')], 'CODE_INVALID'],
    ['register before the key exchange', async () => ['auth.register',
      register(other, (await fresh(other)).sid, 'bia@example.test', '123456')], 'CEREMONY_NOT_EXCHANGED'],
    ['authenticate signature over another e-mail', async () => ['auth.authenticate',
      { ...authenticate(phone, await open(phone), email), email: 'x@example.test' }], 'SIGNATURE_INVALID'],
    ['authenticate by another device key', async () => ['auth.authenticate',
      authenticate(phone, await open(phone), email, other)], 'DEVICE_MISMATCH'],
    ['reading signature', () => letter([right], {},
      (r) => { r.readings[0].signature = flipHex(r.readings[0].signature, 400); }), 'READING_INVALID'],
    ['password changed after the proof', () => letter([right], { password: 'outra senha 1' }), 'READING_INVALID'],
    ['reading with the wrong phrase', () => letter([wrongPhrase]), 'LETTER_UNMATCHED'],
    ['completion signature', async () => ['auth.recover_letter_complete', edit(completion(tablet, await open(tablet), recoveryId),
      (r) => { r.device_signature = flipHex(r.device_signature); })], 'SIGNATURE_INVALID'],
    ['completion in another device\'s ceremony', async () => ['auth.recover_letter_complete',
      completion(tablet, await open(other), recoveryId)], 'DEVICE_MISMATCH'],
  ];
  for (const [what, build, reason, code = 'UNAUTHORIZED'] of cases) {
    const [intent, payload] = await build();
    const { response, record } = await call(intent, payload);
    assert.equal(record.reason, reason, what);
    assert.deepEqual([response.ok, response.authoritative, response.error.code], [false, true, code], what);
  }
  assert.equal((await call('auth.me', {}, { ...meta, session_id: 'ses_nobody' })).record.reason, 'SESSION_UNKNOWN');
  // A letter locks after failed proofs in a row (one above), even for the right phrase.
  await ceremony({ options: { lock_after: 2 } });
  for (const keys of [wrongPhrase, right]) {
    const locked = await call('auth.recover_letter', recoverLetter(tablet, await open(tablet), [keys]));
    assert.deepEqual([locked.record.reason, locked.response.error.code], ['LETTER_LOCKED', 'RECOVERY_LETTER_LOCKED']);
  }

  // Scripted faults: the request is still verified and logged; nothing changes.
  await ceremony([{ fault: { operation: 'auth.handshake', error: { code: 'HANDSHAKE_CLOSED', message: 'closed' } } },
    { fault: { operation: 'auth.key_exchange', drop: true } }]);
  const refused = await call('auth.handshake', handshake(phone));
  assert.deepEqual([refused.response.error.code, refused.record.verdict, refused.record.fault, refused.record.effects],
    ['HANDSHAKE_CLOSED', 'accepted', true, []]);
  const c = await fresh();
  await assert.rejects(call('auth.key_exchange', keyExchange(phone, c.sid, c.ga)));
  assert.equal((await call('auth.key_exchange', keyExchange(phone, c.sid, c.ga))).response.ok, true);
  // Every acceptance form carries a key that completes the exchange.
  for (const form of ['array', 'wrapped', 'padded']) {
    await ceremony({ options: { acceptance_form: form } });
    const { data } = (await call('auth.handshake', handshake(phone))).response;
    const a = form === 'array' ? { session_id: data[0], ga_pub: data[1] } : form === 'wrapped' ? data.data : data;
    if (form === 'padded') assert.match(a.ga_pub, /^ .*= $/);
    assert.equal((await call('auth.key_exchange', keyExchange(phone, a.session_id, acceptanceKey(a.ga_pub)))).response.ok, true, form);
  }
  // The same service answers a request sealed on a realtime kes stream.
  const service = Buffer.from((await control('GET', '/key')).public_key, 'hex');
  const mine = keygen();
  const frame = { type: 'intent.request', id: 'intent_kes-1', ts: Date.now(), intent: 'auth.handshake', command: 'auth.handshake',
    payload: handshake(phone), meta: { kem_public_key: mine.publicKey.toString('hex') } };
  const sealedRequest = Buffer.concat(kesSeal(Buffer.from(JSON.stringify(frame)), service).map(prefix));
  const stream = await new Promise((resolve, reject) => {
    const req = http.request({ host: address, port: 18080, method: 'POST', path: '/realtime/stream' }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve(Buffer.concat(chunks)));
    });
    req.on('error', reject);
    req.end(sealedRequest);
  });
  const opener = new Assembler(mine.secretKey);
  const answered = splitPrefixed(stream).map((m) => opener.receive(m)).find(Boolean);
  const viaKes = JSON.parse(answered.payload.toString());
  assert.deepEqual([viaKes.id, viaKes.ok, typeof viaKes.data.session_id], ['intent_kes-1', true, 'string']);

  // The account side: proofs by the registered device key, the letter's
  // registration behind a step-up, its daily check, passwords and a denial.
  {
    const acct = 'bea@example.test';
    const tablet = device();
    const c = await call('auth.request_code', { email: acct });
    const made2 = await call('auth.register', register(tablet, await open(tablet), acct, c.record.sent_code.code));
    const d = made2.response.data;
    const m = { session_id: d.session_id, device_id: d.device_id, crypto_session: d.crypto_session };
    const sha = (t) => crypto.createHash('sha256').update(t).digest('hex');
    const proofOf = (dev, purpose, bindingText) => {
      const p = { nonce: nonce16(), timestamp: Date.now() };
      p.signature = sign(dev, ['quorvel.device-proof.v1', purpose, d.user_id, dev.id, p.nonce, p.timestamp, sha(bindingText)].join('|'));
      return p;
    };
    // Only its form matters here (a card's key is slow to derive, and the idle connection would close).
    const letter = { public_key: hex(crypto.randomBytes(2592)), card_fingerprint: 'MFRGGZDFMZTWQ2LKNNWG23TPOA' };
    const bind = `${letter.card_fingerprint}|${letter.public_key}`;
    const forged = await call('post:auth/recovery/letter/issue', { recovery_letter: letter, proof: proofOf(laptop, 'recovery-letter', bind) }, m);
    assert.equal(forged.response.error.code, 'UNAUTHORIZED');
    assert.equal(forged.record.reason, 'PROOF_INVALID');
    await ceremony({ step_up: { operation: 'letter_issue', type: 'PASSWORD_REQUIRED', level: 'CRITICAL' } });
    const held = await call('post:auth/recovery/letter/issue', { recovery_letter: letter, proof: proofOf(tablet, 'recovery-letter', bind) }, m);
    // The runtime reads the service's status from upstream_status only.
    assert.equal(held.response.upstream_status, 423);
    assert.equal(held.response.status, undefined);
    assert.equal(held.response.error.code, 'ACTION_PENDING');
    const url = held.response.error.details.resolution_url;
    const id = url.split('/').pop();
    const action = await call(`get:auth/actions/${id}`, {}, m);
    assert.equal(action.response.data.action.type, 'PASSWORD_REQUIRED');
    assert.equal((await call(`post:auth/actions/${id}`, { password: 'wrong' }, m)).response.error.code, 'UNAUTHORIZED');
    assert.deepEqual((await call(`post:auth/actions/${id}`, { password: ' pass 1234 ' }, m)).response.data, { resolved: true });
    const taken = await call('post:auth/recovery/letter/issue', { recovery_letter: letter, proof: proofOf(tablet, 'recovery-letter', bind) }, m);
    assert.equal(taken.response.ok, true, JSON.stringify(taken.record));
    assert.deepEqual(taken.record.letter_issued, { card_fingerprint: letter.card_fingerprint });
    const again = await call('post:auth/recovery/letter/issue', { recovery_letter: letter, proof: proofOf(tablet, 'recovery-letter', bind) }, m);
    assert.equal(again.response.error.code, 'RECOVERY_LETTER_ALREADY_TAKEN');
    const check = await call('post:auth/recovery/letter/check', { public_keys: [letter.public_key] }, m);
    assert.equal(check.response.data.valid, true);
    assert.equal((await call('post:auth/recovery/letter/check', { public_keys: [letter.public_key] }, m)).response.error.code,
      'RECOVERY_LETTER_CHECK_TOO_SOON');
    const lp = await call('put:auth/security/save-password/high', { password: 'nivel alto 1', proof: proofOf(tablet, 'level-password', 'HIGH|nivel alto 1') }, m);
    assert.equal(lp.response.ok, true, JSON.stringify(lp.record));
    const bad = await call('put:auth/security/save-password/high', { password: 'nivel alto 1', proof: proofOf(tablet, 'level-password', 'HIGH|outra') }, m);
    assert.equal(bad.record.reason, 'PROOF_INVALID');
    const pc = await call('post:auth/password/change', { new_password: 'senha nova 2', proof: proofOf(tablet, 'password-change', 'senha nova 2') }, m);
    assert.equal(pc.response.ok, true, JSON.stringify(pc.record));
    assert.deepEqual((await call('get:auth/confirmations', {}, m)).response.data, { confirmations: [] });
    assert.equal((await call('get:auth/confirmations', {}, {})).record.reason, 'SESSION_UNKNOWN');
  }

  await control('POST', '/reset');
  const echo = await call('auth.me', {});
  assert.equal(echo.record, undefined); // off again: the plain echo answers
  console.log('ceremony double ok');
} finally {
  child.kill();
}
