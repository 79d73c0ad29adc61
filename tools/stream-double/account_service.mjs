// The account side of the service, for the stream double: the recovery
// letter's registration and daily check, step-up actions, level passwords,
// the sign-in password change and the confirmations of pending recoveries.
// Every write that carries a device proof is verified against the device key
// the account registered (Ed25519 over "quorvel.device-proof.v1|purpose|
// user_id|device_id|nonce|timestamp|binding", the binding recomputed here).
//
// Commands answered (the request frame's `intent`), each for a live session
// issued by the ceremony service:
//   post:auth/recovery/letter/issue   {recovery_letter:{public_key,card_fingerprint}, proof}
//   post:auth/recovery/letter/check   {public_keys} → {valid, next_check_at}
//   get:auth/actions/{id}             → {action, resolution}
//   post:auth/actions/{id}            {password, proof?} → {resolved}
//   put:auth/security/save-password/{low|medium|high|critical} {password, proof}
//   post:auth/password/change         {new_password, proof}
//   get:auth/confirmations            → {confirmations:[...]}
//   post:auth/confirmations/{id}/deny
// CONTROL (inside a ceremony control): "step_up": {"operation": "letter_issue",
// "type": "PASSWORD_REQUIRED" | "PASSWORD_SETUP_REQUIRED", "level": "CRITICAL"}
// makes the next letter registration answer 423 ACTION_PENDING until the
// action is resolved. The log entry's "account" member records what was
// checked and, for a registration, the fingerprint taken.
import crypto from 'node:crypto';
import { ed25519 } from '../doubles/node_modules/@noble/curves/ed25519.js';

const PROOF_LABEL = 'quorvel.device-proof.v1';
const DAY_MS = 24 * 3600 * 1000;
const LEVELS = ['LOW', 'MEDIUM', 'HIGH', 'CRITICAL'];
const sha256hex = (text) => crypto.createHash('sha256').update(text, 'utf8').digest('hex');

const ROUTES = [
  [/^post:auth\/recovery\/letter\/issue$/, 'letter_issue'],
  [/^post:auth\/recovery\/letter\/check$/, 'letter_check'],
  [/^get:auth\/actions\/([A-Za-z0-9-]{8,128})$/, 'action_read'],
  [/^post:auth\/actions\/([A-Za-z0-9-]{8,128})$/, 'action_answer'],
  [/^put:auth\/security\/save-password\/(low|medium|high|critical)$/, 'level_password'],
  [/^post:auth\/password\/change$/, 'password_change'],
  [/^get:auth\/confirmations$/, 'confirmations'],
  [/^post:auth\/confirmations\/([^/]+)\/deny$/, 'deny'],
];

export function accountRoute(intent) {
  if (typeof intent !== 'string') return null;
  for (const [re, name] of ROUTES) {
    const m = re.exec(intent);
    if (m) return { name, arg: m[1] };
  }
  return null;
}

// ctx: {liveSession(id), recoveries, refuse(reason, detail), hashPassword, passwordMatches, token, stepUps}
export function accountHandler(ctx, route, p, log, frame) {
  const { refuse } = ctx;
  const s = ctx.liveSession(frame.meta?.session_id);
  if (!s || s.device_id !== frame.meta?.device_id) refuse('SESSION_UNKNOWN');
  log.checks.push('session');
  const account = s.account;

  function proof(purpose, bindingText) {
    const pr = p.proof;
    if (!pr || typeof pr !== 'object' || typeof pr.nonce !== 'string' || !Number.isSafeInteger(pr.timestamp)
      || typeof pr.signature !== 'string' || !/^[0-9a-f]{128}$/.test(pr.signature)) refuse('REQUEST_MALFORMED', 'proof');
    const device = account.devices.get(s.device_id);
    if (!device) refuse('DEVICE_UNKNOWN');
    const statement = [PROOF_LABEL, purpose, account.user_id, s.device_id, pr.nonce, String(pr.timestamp), sha256hex(bindingText)].join('|');
    let ok = false;
    try {
      ok = ed25519.verify(Buffer.from(pr.signature, 'hex'), Buffer.from(statement, 'utf8'),
        Buffer.from(device.device_public_key, 'base64url'), { zip215: false });
    } catch { ok = false; }
    if (!ok) refuse('PROOF_INVALID');
    log.checks.push('proof');
  }
  const password = (v, what) => {
    if (typeof v !== 'string' || v.length === 0) refuse('REQUEST_MALFORMED', what);
    return v;
  };

  switch (route.name) {
    case 'letter_issue': {
      const letter = p.recovery_letter;
      if (!letter || typeof letter.public_key !== 'string' || !/^[0-9a-f]{5184}$/.test(letter.public_key)
        || typeof letter.card_fingerprint !== 'string' || !/^[A-Z2-7]{26}$/.test(letter.card_fingerprint)) {
        refuse('REQUEST_MALFORMED', 'recovery_letter');
      }
      proof('recovery-letter', `${letter.card_fingerprint}|${letter.public_key}`);
      if (account.letter) refuse('LETTER_TAKEN');
      const want = ctx.stepUps.get('letter_issue');
      if (want && !(account.resolved ?? new Set()).has('letter_issue')) {
        const id = `act-${crypto.randomBytes(8).toString('hex')}`;
        (account.actions ??= new Map()).set(id, { ...want, id, operation: 'letter_issue' });
        log.checks.push('step_up');
        return {
          pending: { code: 'ACTION_PENDING', message: 'step-up required', details: { resolution_url: `/auth/actions/${id}` } },
        };
      }
      return {
        data: { issued: true },
        commit: () => {
          account.letter = { failures: 0, cards: [{ card_fingerprint: letter.card_fingerprint, public_key: letter.public_key }] };
          account.resolved?.delete('letter_issue');
          log.letter_issued = { card_fingerprint: letter.card_fingerprint };
          return [`letter_issued ${letter.card_fingerprint}`];
        },
      };
    }
    case 'letter_check': {
      if (!Array.isArray(p.public_keys) || p.public_keys.length < 1 || p.public_keys.length > 2) refuse('REQUEST_MALFORMED', 'public_keys');
      if (!account.letter) refuse('LETTER_NOT_TAKEN');
      const now = Date.now();
      if (account.letter_checked_at && now - account.letter_checked_at < DAY_MS) refuse('CHECK_TOO_SOON');
      const valid = p.public_keys.some((k) => account.letter.cards.some((c) => c.public_key === k));
      return {
        data: { valid, next_check_at: new Date(now + DAY_MS).toISOString() },
        commit: () => { account.letter_checked_at = now; return [`letter_checked ${valid}`]; },
      };
    }
    case 'action_read': {
      const a = account.actions?.get(route.arg);
      if (!a) refuse('ACTION_UNKNOWN');
      return {
        data: {
          action: { id: a.id, type: a.type, required_security_level: a.level, operation_code: 'recovery.letter.issue', reason_message: 'retirar a carta' },
          resolution: { method: 'POST', path: '/auth/recovery/letter/issue' },
        },
      };
    }
    case 'action_answer': {
      const a = account.actions?.get(route.arg);
      if (!a) refuse('ACTION_UNKNOWN');
      const pw = password(p.password, 'password');
      const levels = (account.levels ??= new Map());
      if (a.type === 'PASSWORD_SETUP_REQUIRED') {
        proof('level-password', `${a.level}|${pw}`);
      } else {
        const stored = levels.get(a.level) ?? account.password;
        if (!ctx.passwordMatches(stored, pw)) refuse('PASSWORD_INVALID');
        log.checks.push('password');
      }
      return {
        data: { resolved: true },
        commit: () => {
          if (a.type === 'PASSWORD_SETUP_REQUIRED') levels.set(a.level, ctx.hashPassword(pw));
          account.actions.delete(a.id);
          (account.resolved ??= new Set()).add(a.operation);
          return [`action_resolved ${a.id}`];
        },
      };
    }
    case 'level_password': {
      const level = route.arg.toUpperCase();
      if (!LEVELS.includes(level)) refuse('REQUEST_MALFORMED', 'level');
      const pw = password(p.password, 'password');
      proof('level-password', `${level}|${pw}`);
      return { data: { saved: true }, commit: () => { (account.levels ??= new Map()).set(level, ctx.hashPassword(pw)); return [`level_password ${level}`]; } };
    }
    case 'password_change': {
      const pw = password(p.new_password, 'new_password');
      proof('password-change', pw);
      return { data: { changed: true }, commit: () => { account.password = ctx.hashPassword(pw); return ['password_changed']; } };
    }
    case 'confirmations': {
      const list = [...ctx.recoveries.values()]
        .filter((r) => r.account === account && r.status === 'pending')
        .map((r) => ({
          kind: 'password_recovery', id: r.recovery_id, channel: 'letter',
          created_at: new Date(r.created_at ?? Date.now()).toISOString(), expires_at: new Date(r.effective_at).toISOString(),
          origin: { ip: '198.51.100.7', user_agent: 'quorvel-runtime' },
        }));
      return { data: { confirmations: list } };
    }
    case 'deny': {
      const r = ctx.recoveries.get(decodeURIComponent(route.arg));
      if (!r || r.account !== account) refuse('LETTER_RECOVERY_UNKNOWN');
      if (r.status !== 'pending') refuse('RECOVERY_CLOSED');
      return { data: { denied: true }, commit: () => { r.status = 'denied'; return [`recovery_denied ${r.recovery_id}`]; } };
    }
    default:
      return refuse('REQUEST_MALFORMED', route.name);
  }
}
