// The service side of the sign-in ceremonies, for the stream double: it
// verifies every signature, envelope and card reading it receives, keeps
// accounts, e-mail codes, ceremony sessions and letter recoveries in memory,
// and issues stream sessions.
//
// Operations answered (the request frame's `intent`): "auth.request_code",
// "auth.handshake", "auth.key_exchange", "auth.register", "auth.authenticate",
// "auth.login_password", "auth.recover_letter", "auth.recover_letter_complete",
// "auth.me"; and, for sessions issued here only, "session.restore" and
// "auth.refresh" (other sessions fall through to the double's scripts).
//
// CONTROL (through the double's control side, StreamDouble::script/log/reset)
// ---------------------------------------------------------------------------
// The service is off until the first ceremony control; while off, every
// request goes to the double's ordinary scripts as before. A control is a
// POST /script whose body is an object with the member "ceremony" (it is
// applied at once, never queued as an answer script, and it switches the
// service on). Several controls may be given as an array under "ceremony".
// While on, the operations above never consume an ordinary script; any other
// operation still does. POST /reset switches the service off and forgets all.
//
//   {"ceremony": {"enable": true}}
//       switch on with nothing seeded.
//   {"ceremony": {"options": {...}}}         (merged into the current options)
//       acceptance_form   "object" (default) | "array" | "wrapped" | "padded":
//                         how the handshake's acceptance is written; all four
//                         are valid ({"data": {...}} inside data for
//                         "wrapped"; ga_pub with "=" padding and surrounding
//                         spaces for "padded")
//       freshness_ms      accepted clock distance of request timestamps
//                         (default 600000; 0 turns the check off)
//       reveal_code       true: "auth.request_code" answers the code in
//                         data.confirmation_code (default false: only the log)
//       recovery_delay_ms delay from "auth.recover_letter" to effective_at
//                         (default 259200000, 72 h; 0: due at once)
//       session_ttl_s     lifetime of issued sessions (default 3600)
//       recovery_label    the 23-byte recovery label of the letter messages
//                         (default "quorvel.recovery-letter")
//       lock_after        failed letter proofs in a row before the letter
//                         locks (default 5)
//   {"ceremony": {"account": {"email", "password", "full_name"?,
//                             "identity_id"?, "user_id"?,
//                             "devices"?: [{"device_id", "device_public_key"}]}}}
//       seed an account (device_public_key: base64url Ed25519 key).
//   {"ceremony": {"letter": {"email", "cards": [ card... ]}}}
//       give the account's recovery letter; each card is either
//       {"card": 64 hex, "phrase": text} (the double derives fingerprint and
//       ML-DSA-87 public key itself, ~2 s a card) or
//       {"card_fingerprint": 26 base32, "public_key": 5184 hex}.
//   {"ceremony": {"code": {"email", "code"}}}
//       give an e-mail code as if "auth.request_code" had sent it.
//   {"ceremony": {"recovery": "due" | "deny" | "expire"}}
//       every pending recovery becomes due now, denied (closed) or expired
//       (closed).
//   {"ceremony": {"fault": {"operation", ...}}}   (queued per operation)
//       the next request of that operation (or the next `times`, default 1)
//       is still read, verified and logged, then answered as told:
//         error {code, message}   ok false with that error; nothing changes
//         data                    ok true with this data in place of the
//                                 service's, e.g. a malformed acceptance
//                                 (state changes are kept)
//         authoritative           the answer's `authoritative` member
//                                 (true/false/null; absent: true)
//         drop                    close the connection without answering;
//                                 nothing changes
//         hang                    never answer; nothing changes
//         status                  the HTTP status of the answer
//         pushed                  frames sent ahead of the answer
//
// A ceremony session (from "auth.handshake") takes one "auth.key_exchange"
// and then one accepted final request. A refused request changes nothing,
// except that a proof for a letter's card with the wrong key counts towards
// the letter's lock.
//
// READING WHAT HAPPENED: GET /log. Every logged request that the service
// answered carries a member "ceremony":
//   {"operation", "verdict": "accepted" | "refused",
//    "reason"?: why it was refused (below), "checks": [names of the checks
//    that passed, in order], "answer": "ok" or the error code sent,
//    "fault"?: true when a scripted fault shaped the answer,
//    "effects": [what changed, e.g. "session_issued ses_..."],
//    "sent_code"?: {"email", "code"} for "auth.request_code"}
// Checks: "shape", "fresh", "nonce_unused", "signature" (Ed25519 device
// signature), "ceremony_session", "device_bound", "envelope" (the sealed
// exchange secret opens and matches ps_pub), "code", "password", "account",
// "device_known", "readings[i]" (ML-DSA-87 proof i verifies), "letter",
// "recovery", "due", "session".
// Refusal reasons (logged; on the wire a refusal is an authoritative
// ok:false answer whose code is given in brackets):
//   REQUEST_MALFORMED [INVALID_REQUEST], TIMESTAMP_STALE [UNAUTHORIZED],
//   NONCE_REUSED [UNAUTHORIZED], SIGNATURE_INVALID [UNAUTHORIZED],
//   CEREMONY_SESSION_UNKNOWN [UNAUTHORIZED], CEREMONY_NOT_EXCHANGED
//   [UNAUTHORIZED], DEVICE_MISMATCH [UNAUTHORIZED], ENVELOPE_INVALID
//   [UNAUTHORIZED], CODE_INVALID [UNAUTHORIZED], ACCOUNT_EXISTS [CONFLICT],
//   ACCOUNT_UNKNOWN [UNAUTHORIZED], PASSWORD_INVALID [UNAUTHORIZED],
//   DEVICE_UNKNOWN [UNAUTHORIZED], READING_INVALID [UNAUTHORIZED],
//   LETTER_UNMATCHED [UNAUTHORIZED], LETTER_LOCKED [RECOVERY_LETTER_LOCKED],
//   RECOVERY_UNKNOWN [UNAUTHORIZED], RECOVERY_CLOSED [RECOVERY_CLOSED],
//   RECOVERY_NOT_DUE [RECOVERY_NOT_DUE], SESSION_UNKNOWN [UNAUTHORIZED].
//
// ANSWERS (data of the authoritative intent.response):
//   auth.request_code    {"sent": true} (+ "confirmation_code" with reveal_code)
//   auth.handshake       {"session_id", "ga_pub", "om_pub"} (or acceptance_form)
//   auth.key_exchange    {"session_id", "exchanged": true}
//   auth.register, auth.authenticate, auth.login_password,
//   auth.recover_letter_complete, auth.refresh:
//       {"identity_id", "user_id", "email", "session_id", "device_id",
//        "restore_token": "rt1.<expiry unix s>.<random>", "crypto_session",
//        "expires_at": unix s}
//   auth.recover_letter  {"recovery_id", "effective_at": ISO 8601 text}
//   auth.me              {"identity_id", "user_id", "email", "session_id",
//                         "device_id"}
//   session.restore      {"restored": true, "session_id"}
import crypto from 'node:crypto';
import { accountHandler, accountRoute } from './account_service.mjs';
import { ed25519, x25519 } from '../doubles/node_modules/@noble/curves/ed25519.js';
import { ml_dsa87 } from '../doubles/node_modules/@noble/post-quantum/ml-dsa.js';
import { argon2id } from '../doubles/node_modules/@noble/hashes/argon2.js';
import { hkdf } from '../doubles/node_modules/@noble/hashes/hkdf.js';
import { sha256, sha512 } from '../doubles/node_modules/@noble/hashes/sha2.js';

const OPERATIONS = new Set(['auth.request_code', 'auth.handshake', 'auth.key_exchange', 'auth.register',
  'auth.authenticate', 'auth.login_password', 'auth.recover_letter', 'auth.recover_letter_complete', 'auth.me']);
const WIRE_CODE = {
  REQUEST_MALFORMED: 'INVALID_REQUEST', INTERNAL_ERROR: 'INTERNAL_ERROR', ACCOUNT_EXISTS: 'CONFLICT',
  LETTER_LOCKED: 'RECOVERY_LETTER_LOCKED', RECOVERY_CLOSED: 'RECOVERY_CLOSED', RECOVERY_NOT_DUE: 'RECOVERY_NOT_DUE',
  LETTER_TAKEN: 'RECOVERY_LETTER_ALREADY_TAKEN', LETTER_NOT_TAKEN: 'RECOVERY_LETTER_NOT_TAKEN',
  CHECK_TOO_SOON: 'RECOVERY_LETTER_CHECK_TOO_SOON', ACTION_UNKNOWN: 'NOT_FOUND', LETTER_RECOVERY_UNKNOWN: 'NOT_FOUND',
};
const SESSION_KEY_LABEL = Buffer.from('quorvel-yin-yang-4key-v4/session-key', 'ascii');
const COMPLETION_LABEL = 'quorvel.letter-recovery-completion.v1|';
const DEFAULTS = {
  acceptance_form: 'object', freshness_ms: 600000, reveal_code: false, recovery_delay_ms: 72 * 3600 * 1000,
  session_ttl_s: 3600, recovery_label: 'quorvel.recovery-letter', lock_after: 5,
};

// A refusal: `reason` for the log, the wire code from WIRE_CODE or UNAUTHORIZED.
class Refusal extends Error {
  constructor(reason, detail) { super(detail ?? reason); this.reason = reason; }
}
const refuse = (reason, detail) => { throw new Refusal(reason, detail); };

const token = (prefix) => `${prefix}_${crypto.randomBytes(12).toString('hex')}`;
const b64u = (bytes) => Buffer.from(bytes).toString('base64url');

// Canonical unpadded base64url of exactly `n` bytes (trailing bits zero).
function b64uExact(text, n, what) {
  if (typeof text !== 'string' || !/^[A-Za-z0-9_-]*$/.test(text)) refuse('REQUEST_MALFORMED', `${what} is not base64url`);
  const bytes = Buffer.from(text, 'base64url');
  if (bytes.length !== n || b64u(bytes) !== text) refuse('REQUEST_MALFORMED', `${what} is not ${n} canonical bytes`);
  return bytes;
}
function hexExact(text, n, what) {
  if (typeof text !== 'string' || text.length !== 2 * n || !/^[0-9a-f]*$/.test(text)) {
    refuse('REQUEST_MALFORMED', `${what} is not ${n} bytes of lower-case hex`);
  }
  return Buffer.from(text, 'hex');
}
function text(value, what) {
  if (typeof value !== 'string' || value.trim() === '') refuse('REQUEST_MALFORMED', `${what} is not a text`);
  return value;
}
function secret(value, what) {
  if (typeof value !== 'string' || value.length === 0) refuse('REQUEST_MALFORMED', `${what} is missing`);
  return value;
}
function integer(value, what) {
  if (!Number.isSafeInteger(value) || value < 0) refuse('REQUEST_MALFORMED', `${what} is not an integer`);
  return value;
}
function object(value, what) {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) refuse('REQUEST_MALFORMED', `${what} is not an object`);
  return value;
}

// The signed text of a record: the listed members in that order, compact.
export function canonicalPayload(record, keys) {
  return `{${keys.map((k) => `${JSON.stringify(k)}:${JSON.stringify(record[k])}`).join(',')}}`;
}
export const HANDSHAKE_KEYS = ['type', 'version', 'device_id', 'si_pub', 'ps_pub', 'timestamp', 'nonce'];
export const KEY_EXCHANGE_KEYS = ['action', 'device_id', 'ps_pub', 'timestamp', 'nonce'];

export function yinYangSessionKey(secretKey, publicKey) {
  const shared = x25519.getSharedSecret(secretKey, publicKey);
  return Buffer.from(hkdf(sha256, shared, new Uint8Array(32), SESSION_KEY_LABEL, 32));
}

// Recovery card fingerprint and ML-DSA-87 seed from card and phrase.
export function cardFingerprint(card, label) {
  const R = Buffer.from(label, 'ascii');
  const out = Buffer.from(hkdf(sha512, card, R, Buffer.concat([R, Buffer.from('.v1|card-id')]), 32)).subarray(0, 16);
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
  let bits = 0; let acc = 0; let s = '';
  for (const b of out) {
    acc = (acc << 8) | b; bits += 8;
    while (bits >= 5) { s += alphabet[(acc >>> (bits - 5)) & 31]; bits -= 5; }
  }
  if (bits > 0) s += alphabet[(acc << (5 - bits)) & 31];
  return s;
}
export function cardSeed(card, phrase, label) {
  const R = Buffer.from(label, 'ascii');
  const tag = argon2id(Buffer.from(phrase, 'utf8'), card, { t: 3, m: 65536, p: 4, dkLen: 32, version: 0x13 });
  const seed = Buffer.from(hkdf(sha512, tag, R, Buffer.concat([R, Buffer.from('.v1|ml-dsa-87')]), 32));
  tag.fill(0);
  return seed;
}
export function letterMessage(label, fingerprint, ctx) {
  const digest = Buffer.from(sha256(Buffer.from(ctx.password, 'utf8'))).toString('hex');
  return [`${label}.v1`, fingerprint, ctx.session_id, ctx.device_id, ctx.device_public_key, digest, ctx.nonce,
    String(ctx.timestamp)].join('|');
}

function hashPassword(password) {
  const salt = crypto.randomBytes(16);
  return { salt, hash: crypto.scryptSync(password, salt, 32, { N: 1024 }) };
}
function passwordMatches(stored, password) {
  return crypto.timingSafeEqual(stored.hash, crypto.scryptSync(password, stored.salt, 32, { N: 1024 }));
}
const emailKey = (email) => email.trim().toLowerCase();

export function createCeremonyService() {
  let on = false;
  let options = { ...DEFAULTS };
  let accounts = new Map(); // email key -> account
  let codes = new Map(); // email key -> code text
  let ceremonies = new Map(); // ceremony session id -> handshake state
  let sessions = new Map(); // stream session id -> issued session
  let recoveries = new Map(); // recovery id -> pending recovery
  let nonces = new Set();
  let faults = new Map(); // operation -> [fault]
  let stepUps = new Map(); // account operation -> {type, level}

  function reset() {
    on = false; options = { ...DEFAULTS };
    accounts = new Map(); codes = new Map(); ceremonies = new Map(); sessions = new Map();
    recoveries = new Map(); nonces = new Set(); faults = new Map(); stepUps = new Map();
  }

  function newAccount(email, password, fullName, ids = {}) {
    return {
      email: email.trim(), full_name: fullName ?? '', identity_id: ids.identity_id ?? token('idn'),
      user_id: ids.user_id ?? token('usr'), password: hashPassword(password), devices: new Map(), letter: null,
    };
  }

  function applyControl(c) {
    object(c, 'control');
    if (c.enable !== undefined) on = Boolean(c.enable);
    if (c.options) Object.assign(options, object(c.options, 'options'));
    if (c.account) {
      const a = c.account;
      const account = newAccount(text(a.email, 'email'), secret(a.password, 'password'), a.full_name, a);
      for (const d of a.devices ?? []) {
        account.devices.set(text(d.device_id, 'device_id'), { device_public_key: d.device_public_key });
      }
      accounts.set(emailKey(a.email), account);
    }
    if (c.letter) {
      const account = accounts.get(emailKey(text(c.letter.email, 'email')));
      if (!account) throw new Error('letter for an unknown account');
      account.letter = { failures: 0, cards: c.letter.cards.map((card) => {
        if (card.card !== undefined) {
          const bytes = hexExact(card.card.toLowerCase(), 32, 'card');
          const seed = cardSeed(bytes, card.phrase, options.recovery_label);
          const { publicKey } = ml_dsa87.keygen(seed);
          seed.fill(0);
          return { card_fingerprint: cardFingerprint(bytes, options.recovery_label), public_key: Buffer.from(publicKey).toString('hex') };
        }
        return { card_fingerprint: text(card.card_fingerprint, 'card_fingerprint'), public_key: text(card.public_key, 'public_key') };
      }) };
    }
    if (c.code) codes.set(emailKey(text(c.code.email, 'email')), text(c.code.code, 'code'));
    if (c.recovery) {
      for (const r of recoveries.values()) {
        if (r.status !== 'pending') continue;
        if (c.recovery === 'due') r.effective_at = Date.now() - 1;
        else if (c.recovery === 'deny') r.status = 'denied';
        else if (c.recovery === 'expire') r.status = 'expired';
        else throw new Error(`recovery: ${c.recovery}`);
      }
    }
    if (c.step_up) {
      const u = object(c.step_up, 'step_up');
      stepUps.set(text(u.operation, 'operation'), { type: text(u.type, 'type'), level: text(u.level, 'level') });
    }
    if (c.fault) {
      const f = object(c.fault, 'fault');
      const list = faults.get(f.operation) ?? [];
      list.push({ ...f, left: f.times ?? 1 });
      faults.set(f.operation, list);
    }
  }

  function control(value) {
    on = true;
    try {
      for (const c of Array.isArray(value) ? value : [value]) applyControl(c);
      return { ok: true };
    } catch (e) {
      process.stderr.write(`ceremony control refused: ${e.message}\n`);
      return { ok: false, error: e.message };
    }
  }

  function takeFault(operation) {
    const list = faults.get(operation);
    if (!list || !list.length) return null;
    const f = list[0];
    if (--f.left <= 0) list.shift();
    return f;
  }

  // Checks shared by the signed requests: timestamp window and unused nonce.
  function fresh(p, log) {
    if (options.freshness_ms > 0 && Math.abs(Date.now() - p.timestamp) > options.freshness_ms) refuse('TIMESTAMP_STALE');
    log.checks.push('fresh');
  }
  function unusedNonce(nonce, log) {
    if (nonces.has(nonce)) refuse('NONCE_REUSED');
    log.checks.push('nonce_unused');
  }
  function verifyDevice(signatureHex, message, publicKey, log) {
    const sig = hexExact(signatureHex, 64, 'signature');
    let ok = false;
    try { ok = ed25519.verify(sig, Buffer.from(message, 'utf8'), publicKey, { zip215: false }); } catch { ok = false; }
    if (!ok) refuse('SIGNATURE_INVALID');
    log.checks.push('signature');
  }
  // The ceremony session named by a final request, bound to the same device.
  function ceremonyFor(p, log, { userKey = true } = {}) {
    const cs = ceremonies.get(p.session_id);
    if (!cs || cs.used) refuse('CEREMONY_SESSION_UNKNOWN');
    if (!cs.exchanged) refuse('CEREMONY_NOT_EXCHANGED');
    log.checks.push('ceremony_session');
    if (p.device_id !== cs.device_id || p.device_public_key !== cs.si_pub || (userKey && p.user_public_key !== cs.ps_pub)) {
      refuse('DEVICE_MISMATCH');
    }
    log.checks.push('device_bound');
    return cs;
  }

  function issueSession(account, deviceId, sessionId) {
    const expiry = Math.floor(Date.now() / 1000) + options.session_ttl_s;
    const s = {
      session_id: sessionId ?? token('ses'), device_id: deviceId, restore_token: `rt1.${expiry}.${crypto.randomBytes(16).toString('hex')}`,
      crypto_session: token('cs'), expiry, account,
    };
    sessions.set(s.session_id, s);
    return s;
  }
  const sessionData = (s) => ({
    identity_id: s.account.identity_id, user_id: s.account.user_id, email: s.account.email, session_id: s.session_id,
    device_id: s.device_id, restore_token: s.restore_token, crypto_session: s.crypto_session, expires_at: s.expiry,
  });
  const liveSession = (id) => {
    const s = sessions.get(id);
    return s && s.expiry > Date.now() / 1000 ? s : null;
  };

  // Each handler verifies and returns {data, commit, effects}; commit applies the
  // state change and is skipped when a fault replaces the answer.
  const handlers = {
    'auth.request_code'(p, log) {
      const email = text(p.email, 'email');
      log.checks.push('shape');
      if (accounts.has(emailKey(email))) refuse('ACCOUNT_EXISTS');
      log.checks.push('account');
      const code = String(crypto.randomInt(0, 1000000)).padStart(6, '0');
      return {
        data: options.reveal_code ? { confirmation_code: code, sent: true } : { sent: true },
        commit: () => { codes.set(emailKey(email), code); log.sent_code = { email, code }; return ['code_sent']; },
      };
    },

    'auth.handshake'(p, log) {
      if (p.type !== 'yin_yang_handshake' || p.version !== '4.0') refuse('REQUEST_MALFORMED', 'type or version');
      text(p.device_id, 'device_id');
      const si = b64uExact(p.si_pub, 32, 'si_pub');
      b64uExact(p.ps_pub, 32, 'ps_pub');
      integer(p.timestamp, 'timestamp');
      b64uExact(p.nonce, 16, 'nonce');
      log.checks.push('shape');
      fresh(p, log);
      verifyDevice(p.signature, canonicalPayload(p, HANDSHAKE_KEYS), si, log);
      unusedNonce(p.nonce, log);
      const ga = x25519.utils.randomSecretKey();
      const om = x25519.utils.randomSecretKey();
      const id = token('yys');
      let gaPub = b64u(x25519.getPublicKey(ga));
      const omPub = b64u(x25519.getPublicKey(om));
      let data = { ga_pub: gaPub, om_pub: omPub, session_id: id };
      if (options.acceptance_form === 'array') data = [id, gaPub, omPub];
      else if (options.acceptance_form === 'wrapped') data = { data };
      else if (options.acceptance_form === 'padded') { gaPub = ` ${gaPub}= `; data = { ...data, ga_pub: gaPub }; }
      return {
        data,
        commit: () => {
          nonces.add(p.nonce);
          ceremonies.set(id, { device_id: p.device_id, si_pub: p.si_pub, ps_pub: p.ps_pub, ga, exchanged: false, used: false });
          return [`ceremony_opened ${id}`];
        },
      };
    },

    'auth.key_exchange'(p, log) {
      if (p.action !== 'key_exchange') refuse('REQUEST_MALFORMED', 'action');
      text(p.device_id, 'device_id');
      const ps = b64uExact(p.ps_pub, 32, 'ps_pub');
      text(p.session_id, 'session_id');
      integer(p.timestamp, 'timestamp');
      b64uExact(p.nonce, 16, 'nonce');
      const env = object(p.encrypted_ps_pri, 'encrypted_ps_pri');
      if (Object.keys(env).sort().join(',') !== 'ciphertext,nonce') refuse('REQUEST_MALFORMED', 'envelope members');
      const envNonce = b64uExact(env.nonce, 12, 'envelope nonce');
      const sealed = b64uExact(env.ciphertext, 48, 'envelope ciphertext');
      log.checks.push('shape');
      fresh(p, log);
      const cs = ceremonies.get(p.session_id);
      if (!cs || cs.used || cs.exchanged) refuse('CEREMONY_SESSION_UNKNOWN');
      log.checks.push('ceremony_session');
      verifyDevice(p.signature, canonicalPayload(p, KEY_EXCHANGE_KEYS), Buffer.from(cs.si_pub, 'base64url'), log);
      unusedNonce(p.nonce, log);
      if (p.device_id !== cs.device_id || p.ps_pub !== cs.ps_pub) refuse('DEVICE_MISMATCH');
      log.checks.push('device_bound');
      const key = yinYangSessionKey(cs.ga, ps);
      let plain = null;
      try {
        const d = crypto.createDecipheriv('chacha20-poly1305', key, envNonce, { authTagLength: 16 });
        d.setAuthTag(sealed.subarray(32));
        plain = Buffer.concat([d.update(sealed.subarray(0, 32)), d.final()]);
      } catch { plain = null; }
      key.fill(0);
      const matches = plain !== null && Buffer.from(x25519.getPublicKey(plain)).equals(ps);
      if (plain) plain.fill(0);
      if (!matches) refuse('ENVELOPE_INVALID');
      log.checks.push('envelope');
      return {
        data: { exchanged: true, session_id: p.session_id },
        commit: () => { nonces.add(p.nonce); cs.exchanged = true; return [`ceremony_exchanged ${p.session_id}`]; },
      };
    },

    'auth.register'(p, log) {
      const email = text(p.email, 'email');
      text(p.full_name, 'full_name');
      text(p.device_id, 'device_id');
      b64uExact(p.device_public_key, 32, 'device_public_key');
      b64uExact(p.user_public_key, 32, 'user_public_key');
      text(p.session_id, 'session_id');
      integer(p.timestamp, 'timestamp');
      b64uExact(p.nonce, 16, 'nonce');
      secret(p.password, 'password');
      text(p.confirmation_code, 'confirmation_code');
      log.checks.push('shape');
      fresh(p, log);
      unusedNonce(p.nonce, log);
      const cs = ceremonyFor(p, log);
      if (accounts.has(emailKey(email))) refuse('ACCOUNT_EXISTS');
      log.checks.push('account');
      if (codes.get(emailKey(email)) !== p.confirmation_code) refuse('CODE_INVALID');
      log.checks.push('code');
      const account = newAccount(email, p.password, p.full_name);
      account.devices.set(p.device_id, { device_public_key: p.device_public_key, user_public_key: p.user_public_key });
      const s = issueSession(account, p.device_id);
      return {
        data: sessionData(s),
        commit: () => {
          nonces.add(p.nonce); cs.used = true; codes.delete(emailKey(email)); accounts.set(emailKey(email), account);
          return [`account_created ${account.identity_id}`, `device_added ${p.device_id}`, `session_issued ${s.session_id}`];
        },
        abandon: () => sessions.delete(s.session_id),
      };
    },

    'auth.authenticate'(p, log) {
      const email = text(p.email, 'email');
      text(p.device_id, 'device_id');
      const pub = b64uExact(p.device_public_key, 32, 'device_public_key');
      text(p.session_id, 'session_id');
      integer(p.timestamp, 'timestamp');
      b64uExact(p.nonce, 16, 'nonce');
      log.checks.push('shape');
      fresh(p, log);
      verifyDevice(p.device_signature, `${p.email}:${p.device_id}:${p.session_id}:${p.nonce}:${p.timestamp}`, pub, log);
      unusedNonce(p.nonce, log);
      const cs = ceremonyFor(p, log, { userKey: false });
      const account = accounts.get(emailKey(email));
      if (!account) refuse('ACCOUNT_UNKNOWN');
      log.checks.push('account');
      if (account.devices.get(p.device_id)?.device_public_key !== p.device_public_key) refuse('DEVICE_UNKNOWN');
      log.checks.push('device_known');
      const s = issueSession(account, p.device_id);
      return {
        data: sessionData(s),
        commit: () => { nonces.add(p.nonce); cs.used = true; return [`session_issued ${s.session_id}`]; },
        abandon: () => sessions.delete(s.session_id),
      };
    },

    'auth.login_password'(p, log) {
      const email = text(p.email, 'email');
      secret(p.password, 'password');
      text(p.device_id, 'device_id');
      b64uExact(p.device_public_key, 32, 'device_public_key');
      log.checks.push('shape');
      const account = accounts.get(emailKey(email));
      if (!account) refuse('ACCOUNT_UNKNOWN');
      log.checks.push('account');
      if (!passwordMatches(account.password, p.password)) refuse('PASSWORD_INVALID');
      log.checks.push('password');
      const s = issueSession(account, p.device_id);
      return {
        data: sessionData(s),
        commit: () => {
          const known = account.devices.get(p.device_id)?.device_public_key === p.device_public_key;
          account.devices.set(p.device_id, { ...account.devices.get(p.device_id), device_public_key: p.device_public_key });
          return [...(known ? [] : [`device_added ${p.device_id}`]), `session_issued ${s.session_id}`];
        },
        abandon: () => sessions.delete(s.session_id),
      };
    },

    'auth.recover_letter'(p, log) {
      text(p.session_id, 'session_id');
      text(p.device_id, 'device_id');
      b64uExact(p.device_public_key, 32, 'device_public_key');
      b64uExact(p.user_public_key, 32, 'user_public_key');
      secret(p.password, 'password');
      b64uExact(p.nonce, 16, 'nonce');
      integer(p.timestamp, 'timestamp');
      if (!Array.isArray(p.readings) || p.readings.length < 1 || p.readings.length > 2) refuse('REQUEST_MALFORMED', 'readings');
      const readings = p.readings.map((r, i) => {
        object(r, `readings[${i}]`);
        if (typeof r.card_fingerprint !== 'string' || !/^[A-Z2-7]{26}$/.test(r.card_fingerprint)) {
          refuse('REQUEST_MALFORMED', `readings[${i}] fingerprint`);
        }
        return { fp: r.card_fingerprint, pub: hexExact(r.public_key, 2592, `readings[${i}] public_key`),
          sig: hexExact(r.signature, 4627, `readings[${i}] signature`), pubHex: r.public_key };
      });
      log.checks.push('shape');
      fresh(p, log);
      const cs = ceremonyFor(p, log);
      readings.forEach((r, i) => {
        const message = Buffer.from(letterMessage(options.recovery_label, r.fp, p), 'utf8');
        let ok = false;
        try { ok = ml_dsa87.verify(r.sig, message, r.pub); } catch { ok = false; }
        if (!ok) refuse('READING_INVALID', `readings[${i}]`);
        log.checks.push(`readings[${i}]`);
      });
      unusedNonce(p.nonce, log);
      // The letter whose card one of the readings names.
      let account = null; let match = false;
      for (const a of accounts.values()) {
        if (!a.letter) continue;
        for (const r of readings) {
          const card = a.letter.cards.find((c) => c.card_fingerprint === r.fp);
          if (!card) continue;
          account = a;
          if (card.public_key === r.pubHex) match = true;
        }
        if (account) break;
      }
      if (!account) refuse('LETTER_UNMATCHED');
      if (account.letter.failures >= options.lock_after) refuse('LETTER_LOCKED');
      if (!match) {
        account.letter.failures += 1;
        refuse(account.letter.failures >= options.lock_after ? 'LETTER_LOCKED' : 'LETTER_UNMATCHED');
      }
      log.checks.push('letter');
      const r = {
        recovery_id: token('rec'), account, device_id: p.device_id, device_public_key: p.device_public_key,
        user_public_key: p.user_public_key, password: hashPassword(p.password),
        created_at: Date.now(), effective_at: Date.now() + options.recovery_delay_ms, status: 'pending',
      };
      return {
        data: { effective_at: new Date(r.effective_at).toISOString(), recovery_id: r.recovery_id },
        commit: () => {
          nonces.add(p.nonce); cs.used = true; account.letter.failures = 0; recoveries.set(r.recovery_id, r);
          return [`recovery_scheduled ${r.recovery_id}`];
        },
      };
    },

    'auth.recover_letter_complete'(p, log) {
      text(p.recovery_id, 'recovery_id');
      text(p.session_id, 'session_id');
      text(p.device_id, 'device_id');
      const pub = b64uExact(p.device_public_key, 32, 'device_public_key');
      b64uExact(p.user_public_key, 32, 'user_public_key');
      b64uExact(p.nonce, 16, 'nonce');
      integer(p.timestamp, 'timestamp');
      log.checks.push('shape');
      fresh(p, log);
      verifyDevice(p.device_signature,
        `${COMPLETION_LABEL}${p.recovery_id}|${p.device_id}|${p.session_id}|${p.nonce}|${p.timestamp}`, pub, log);
      unusedNonce(p.nonce, log);
      const cs = ceremonyFor(p, log);
      const r = recoveries.get(p.recovery_id);
      if (!r) refuse('RECOVERY_UNKNOWN');
      if (r.device_id !== p.device_id || r.device_public_key !== p.device_public_key) refuse('DEVICE_MISMATCH');
      log.checks.push('recovery');
      if (r.status !== 'pending') refuse('RECOVERY_CLOSED');
      if (Date.now() < r.effective_at) refuse('RECOVERY_NOT_DUE');
      log.checks.push('due');
      const s = issueSession(r.account, p.device_id);
      return {
        data: sessionData(s),
        commit: () => {
          nonces.add(p.nonce); cs.used = true; r.status = 'completed';
          r.account.password = r.password;
          r.account.devices.set(p.device_id, { device_public_key: p.device_public_key, user_public_key: p.user_public_key });
          return [`recovery_completed ${r.recovery_id}`, `device_added ${p.device_id}`, `session_issued ${s.session_id}`];
        },
        abandon: () => sessions.delete(s.session_id),
      };
    },

    'auth.me'(p, log, frame) {
      const s = liveSession(frame.meta?.session_id);
      if (!s || s.device_id !== frame.meta?.device_id) refuse('SESSION_UNKNOWN');
      log.checks.push('session');
      const { identity_id, user_id, email } = s.account;
      return { data: { device_id: s.device_id, email, identity_id, session_id: s.session_id, user_id } };
    },

    'session.restore'(p, log) {
      const s = liveSession(p.session_id);
      if (!s || s.device_id !== p.device_id || s.restore_token !== p.restore_token || s.crypto_session !== p.crypto_session) {
        refuse('SESSION_UNKNOWN');
      }
      log.checks.push('session');
      return { data: { restored: true, session_id: s.session_id } };
    },

    'auth.refresh'(p, log, frame) {
      const old = liveSession(frame.meta?.session_id);
      if (!old || old.device_id !== frame.meta?.device_id) refuse('SESSION_UNKNOWN');
      log.checks.push('session');
      const s = issueSession(old.account, old.device_id, old.session_id);
      return { data: sessionData(s), commit: () => [`session_refreshed ${s.session_id}`], abandon: () => sessions.set(old.session_id, old) };
    },
  };

  // Whether this service answers the frame: the ceremony operations while on,
  // and restores and refreshes of the sessions it issued.
  function claims(frame) {
    if (!on || !frame || typeof frame.intent !== 'string') return false;
    if (OPERATIONS.has(frame.intent) || accountRoute(frame.intent)) return true;
    if (frame.intent === 'session.restore') return sessions.has(frame.payload?.session_id);
    if (frame.intent === 'auth.refresh') return sessions.has(frame.meta?.session_id);
    return false;
  }

  // Answers one request frame: null when not claimed, else {frames, status,
  // drop, hang} for the carrier. `entry` (the log entry) receives the record.
  function handle(frame, entry = {}) {
    if (!claims(frame)) return null;
    const log = { operation: frame.intent, checks: [] };
    entry.ceremony = log;
    const fault = takeFault(frame.intent);
    let outcome = null; let refusal = null;
    try {
      const route = accountRoute(frame.intent);
      outcome = route
        ? accountHandler({ liveSession, recoveries, refuse, hashPassword, passwordMatches, stepUps }, route, frame.payload ?? {}, log, frame)
        : handlers[frame.intent](frame.payload ?? {}, log, frame);
    } catch (e) {
      // A fault of the double itself is answered, never a crash of the server.
      if (!(e instanceof Refusal)) process.stderr.write(`ceremony ${frame.intent}: ${e.stack}\n`);
      refusal = e instanceof Refusal ? e : new Refusal('INTERNAL_ERROR', e.message);
    }
    log.verdict = refusal ? 'refused' : 'accepted';
    if (refusal) log.reason = refusal.reason;
    const replaced = fault && (fault.error || fault.drop || fault.hang);
    log.effects = outcome && !replaced ? outcome.commit?.() ?? [] : [];
    if (outcome && replaced) outcome.abandon?.();
    if (fault) log.fault = true;

    const response = { type: 'intent.response', id: frame.id, ts: Date.now(), intent: frame.intent, command: frame.intent };
    if (fault?.error) {
      Object.assign(response, { ok: false, data: null, error: fault.error });
    } else if (fault && fault.data !== undefined) {
      Object.assign(response, { ok: true, data: fault.data });
    } else if (outcome?.pending) {
      // A step-up stands between the request and its effect; the service's
      // HTTP status travels in the answer frame's upstream_status.
      Object.assign(response, { ok: false, data: null, upstream_status: 423, error: outcome.pending });
    } else if (refusal) {
      const code = WIRE_CODE[refusal.reason] ?? 'UNAUTHORIZED';
      Object.assign(response, { ok: false, data: null, error: { code, message: 'refused' } });
    } else {
      Object.assign(response, { ok: true, data: outcome.data });
    }
    response.authoritative = fault && 'authoritative' in fault ? fault.authoritative : true;
    log.answer = response.ok ? 'ok' : response.error?.code;
    if (outcome?.pending) log.verdict = 'pending';
    const pushed = (fault?.pushed ?? []).map((f) => ({ ts: Date.now(), ...f, id: f.id ?? frame.id }));
    return { frames: [...pushed, response], status: fault?.status, drop: fault?.drop, hang: fault?.hang };
  }

  // The identity of the account whose live session carried the frame (its
  // meta's session and device), else null.
  function identityOf(frame) {
    const s = on ? liveSession(frame?.meta?.session_id) : null;
    return s && s.device_id === frame.meta?.device_id ? s.account.identity_id : null;
  }

  // What a restart needs (accounts with their devices and letters, sessions,
  // recoveries, pending codes, spent nonces) as JSON; ceremonies in flight are left out.
  function state() {
    const ref = (account) => account.identity_id;
    return stored({
      options, codes, nonces, accounts: [...accounts.values()],
      sessions: [...sessions.values()].map((x) => ({ ...x, account: ref(x.account) })),
      recoveries: [...recoveries.values()].map((r) => ({ ...r, account: ref(r.account) })),
    });
  }
  function restore(saved) {
    const v = revived(saved);
    reset();
    on = true;
    Object.assign(options, v.options);
    codes = v.codes; nonces = v.nonces;
    const byIdentity = new Map(v.accounts.map((a) => [a.identity_id, a]));
    for (const a of v.accounts) accounts.set(emailKey(a.email), a);
    for (const x of v.sessions) if (byIdentity.has(x.account)) sessions.set(x.session_id, { ...x, account: byIdentity.get(x.account) });
    for (const r of v.recoveries) if (byIdentity.has(r.account)) recoveries.set(r.recovery_id, { ...r, account: byIdentity.get(r.account) });
  }

  return { control, reset, handle, claims, identityOf, state, restore };
}

// JSON with the byte strings, maps and sets of the service's state tagged.
function stored(value) {
  if (value instanceof Uint8Array) return { $bytes: Buffer.from(value).toString('base64') };
  if (value instanceof Map) return { $map: [...value.entries()].map(([k, v]) => [k, stored(v)]) };
  if (value instanceof Set) return { $set: [...value] };
  if (Array.isArray(value)) return value.map(stored);
  if (value !== null && typeof value === 'object') return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, stored(v)]));
  return value;
}
function revived(value) {
  if (Array.isArray(value)) return value.map(revived);
  if (value === null || typeof value !== 'object') return value;
  if (typeof value.$bytes === 'string') return Buffer.from(value.$bytes, 'base64');
  if (Array.isArray(value.$map)) return new Map(value.$map.map(([k, v]) => [k, revived(v)]));
  if (Array.isArray(value.$set)) return new Set(value.$set);
  return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, revived(v)]));
}
