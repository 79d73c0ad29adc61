// The stream double's side of "put:" commands: it answers deliveries of queued
// (outbox) and direct "put:" requests with authoritative answers, reconciliation
// patches and alarm acknowledgements, counts deliveries per idempotency key, and
// flags what a well-behaved client never does.
//
// CONTROL API (the control side of server.mjs; from C++ through StreamDouble
// script() / log() / reset()):
//
//   POST /script {"outbox": {...}}   (also as an element of an array; such elements
//        configure this service and are not queued as plain scripts). Members, all optional:
//     rules:   [rule, ...]   appended to the rule list (first matching rule wins)
//     next:    [rule, ...]   one-shot rules for the next "put:" deliveries, in order,
//                            taken before `rules` (the match object, if any, is ignored)
//     clear:   true          drop the rules and `next` before adding (counts stay)
//     expect:  ["request_id", ...]  keys the test expects applied; GET /outbox lists
//                            the ones never applied under `missing`
//     state:   {key: value}  the service's state for `changes: "state"` (replaces it)
//   GET /log      every HTTPS request as before; a "put:" request's entry also carries
//        "outbox": {command, kind, request_id, outbox_id, optimistic, delivery (nth
//        delivery of this request_id, 1-based), nth (nth "put:" since reset), outcome,
//        applied (true when this delivery applied the command: first accepted one),
//        replayed (answer replayed for an already settled key), faults: [text, ...]}
//   GET /outbox   summary: {deliveries, by_request_id: {id: n}, by_outbox_id: {id: n},
//        applied: {request_id: times applied (1 when idempotency holds)},
//        commands: [{command, payload, keys: [request_id...], deliveries}], faults: [...],
//        missing: [expected request_ids never applied]}
//   POST /reset   also clears this service (rules, counts, faults, state).
//
// A rule: {match: {command, request_id, outbox_id, action_id, kind, delivery, nth},
//          outcome, times, ...answer fields}. Every match member given must be equal
//   (`delivery`: the nth delivery of the request's key; `nth`: the nth "put:" since reset).
//   `times` (default unlimited) uses the rule up that many times.
// Outcomes:
//   "ok" (default)        ok, authoritative answer; alarm answers get the acknowledgement data
//                         and a patch; other commands a patch only when `changes` is given
//   "rejected"            ok false, error {code: error_code ("PUT_REJECTED"), message};
//                         carries a patch only when `changes` is given
//   "not_authoritative"   ok true, authoritative false (a `changes` patch stays attached)
//   "malformed_patch"     ok answer whose patch breaks a patch rule: `malformed` picks one of
//                         MALFORMED below (default "reserved_key")
//   "drop"                connection cut before the command is processed (not applied)
//   "drop_after"          processed and applied like "ok", then the connection is cut
//   "hang"                never answered (the socket stays open until reset)
// Answer fields: delay_ms, upstream_status (copied into the answer frame), error_code,
//   error_message, changes (array of changes, or "payload": the payload's `changes`
//   member, or "state": a set change for every member of the service state), patch (a raw
//   `reconciliation` value, sent as given), version (patch version, "service-v1"),
//   alarm_ack (one of ALARM_BREAKS: a deliberately wrong alarm acknowledgement;
//   "other_command" already fails the client's answer correlation), malformed (see
//   MALFORMED; "no_changes" and "bad_op" break the frame itself, not only the patch),
//   data (replaces the answer's data), pushed (frames sent ahead of the answer).
// Idempotency: the first accepted ("ok", "drop_after") or rejected answer of a key is
//   kept; a later delivery of that key that no rule matches gets the same answer again
//   (replayed) and is not applied a second time.
// Faults (in the log entry and the summary): a "put:" request without a valid
//   meta.request_id; one key used for two different commands; one command (same
//   command text and canonical payload) delivered under two keys; an outbox_id reused
//   for another key or command, or not of the outbox id form; `optimistic` wrong for the
//   command's kind or written as false; an alarm answer without outbox_id or whose key is
//   not its action_id; `command` differing from `intent`.

const IDENTIFIER = /^[A-Za-z0-9._:-]{1,160}$/;
const OUTBOX_ID = /^outbox_-?(0|[1-9][0-9]*)_[0-9a-f]{32}$/;

export const MALFORMED = {
  reserved_key: (p) => ({ ...p, changes: [{ key: 'runtime.internal.optimistic:x', op: 'set', value: 1 }] }),
  session_key: (p) => ({ ...p, changes: [{ key: 'stream.session', op: 'delete' }] }),
  auth_key: (p) => ({ ...p, changes: [{ key: 'auth.subject', op: 'set', value: 'someone' }] }),
  extra_member: (p) => ({ ...p, comment: 'not a patch member' }),
  duplicate_key: (p) => ({ ...p, changes: [{ key: 'a.b', op: 'set', value: 1 }, { key: 'a.b', op: 'delete' }] }),
  set_without_value: (p) => ({ ...p, changes: [{ key: 'a.b', op: 'set', value: null }] }),
  delete_with_value: (p) => ({ ...p, changes: [{ key: 'a.b', op: 'delete', value: 1 }] }),
  bad_version: (p) => ({ ...p, version: ' v1' }),
  not_authoritative: (p) => ({ ...p, authoritative: false }),
  too_many_changes: (p) => ({ ...p, changes: Array.from({ length: 257 }, (_, i) => ({ key: `k.${i}`, op: 'delete' })) }),
  long_key: (p) => ({ ...p, changes: [{ key: 'k'.repeat(257), op: 'delete' }] }),
  empty_reason: (p) => ({ ...p, changes: [{ key: 'a.b', op: 'delete', reason: '' }] }),
  // Frame-level faults: the answer no longer reads as a server frame at all.
  no_changes: (p) => ({ version: p.version, authoritative: true }),
  bad_op: (p) => ({ ...p, changes: [{ key: 'a.b', op: 'SET', value: 1 }] }),
  null: () => null,
};

export const ALARM_BREAKS = ['wrong_outbox_id', 'wrong_request_id', 'wrong_section', 'wrong_action_id',
  'no_reconciliation', 'other_command', 'data_not_object'];

export function outboxKind(command) {
  if (command === 'put:metric/client') return 'ostwick_telemetry';
  if (command === 'put:alarm/response') return 'alarm_response';
  if (command === 'put:screenshot/event') return 'screenshot_event';
  if (command.endsWith('/event')) return 'runtime_event';
  return 'ui_command';
}

// JSON with members in ascending order at every depth: the identity of a payload.
export function canonical(v) {
  if (Array.isArray(v)) return `[${v.map(canonical).join(',')}]`;
  if (v && typeof v === 'object') {
    return `{${Object.keys(v).sort().map((k) => `${JSON.stringify(k)}:${canonical(v[k])}`).join(',')}}`;
  }
  return JSON.stringify(v ?? null);
}

const matches = (m, facts) => !m || Object.entries(m).every(([k, v]) => facts[k] === v);

export class OutboxService {
  constructor() { this.reset(); }

  reset() {
    this.rules = [];
    this.next = [];
    this.expected = [];
    this.state = {};
    this.nth = 0;
    this.byRequest = new Map();   // request_id -> {deliveries, applied, command, payload, answer}
    this.byOutbox = new Map();    // outbox_id -> {deliveries, request_id, identity}
    this.byCommand = new Map();   // identity -> {command, payload, keys: Set, deliveries}
    this.faults = [];
  }

  // Takes one control script element; true when it was meant for this service.
  control(element) {
    if (!element || typeof element !== 'object' || Array.isArray(element) || !('outbox' in element)) return false;
    const c = element.outbox ?? {};
    if (c.clear) { this.rules = []; this.next = []; }
    for (const r of c.rules ?? []) this.rules.push({ ...r, used: 0 });
    for (const r of c.next ?? []) this.next.push({ ...r });
    if (c.expect) this.expected.push(...c.expect);
    if (c.state) this.state = { ...c.state };
    return true;
  }

  summary() {
    const obj = (m, f) => Object.fromEntries([...m].map(([k, v]) => [k, f(v)]));
    return {
      deliveries: this.nth,
      by_request_id: obj(this.byRequest, (v) => v.deliveries),
      by_outbox_id: obj(this.byOutbox, (v) => v.deliveries),
      applied: obj(this.byRequest, (v) => v.applied),
      commands: [...this.byCommand.values()].map((c) => ({ command: c.command, payload: c.payload, keys: [...c.keys], deliveries: c.deliveries })),
      faults: [...this.faults],
      missing: this.expected.filter((k) => !(this.byRequest.get(k)?.applied > 0)),
    };
  }

  // One HTTPS request body. Answers null when it is not a "put:" request frame (the
  // plain double answers it), else a turn {action: "answer" | "drop" | "hang", frames,
  // delay_ms, cut_after}. With `observeOnly` (a plain script is queued) the delivery
  // is counted and checked but the plain script answers it: null again.
  observe(bodyText, observeOnly, logEntry) {
    let req;
    try { req = JSON.parse(bodyText); } catch { return null; }
    if (!req || typeof req !== 'object' || req.type !== 'intent.request' || typeof req.intent !== 'string'
      || !req.intent.startsWith('put:')) return null;
    const meta = req.meta && typeof req.meta === 'object' ? req.meta : {};
    const payload = req.payload ?? {};
    const command = req.intent;
    const kind = outboxKind(command);
    const faults = [];
    const fault = (text) => { faults.push(text); this.faults.push(`${req.id}: ${text}`); };
    const requestId = meta.request_id;
    const outboxId = meta.outbox_id;
    const identity = `${command} ${canonical(payload)}`;
    this.nth += 1;

    if (req.command !== undefined && req.command !== command) fault('COMMAND_DIFFERS_FROM_INTENT');
    if (typeof requestId !== 'string' || !IDENTIFIER.test(requestId)) fault('REQUEST_ID_MISSING_OR_INVALID');
    if (meta.optimistic === false) fault('OPTIMISTIC_FALSE_WRITTEN');
    if (outboxId !== undefined) {
      if (typeof outboxId !== 'string' || !OUTBOX_ID.test(outboxId)) fault('OUTBOX_ID_INVALID');
      const wantOptimistic = kind === 'ui_command' || kind === 'alarm_response';
      if ((meta.optimistic === true) !== wantOptimistic) fault(`OPTIMISTIC_WRONG_FOR_${kind.toUpperCase()}`);
    } else if (meta.optimistic !== undefined) {
      fault('OPTIMISTIC_WITHOUT_OUTBOX_ID');
    }
    if (kind === 'alarm_response') {
      if (outboxId === undefined) fault('ALARM_WITHOUT_OUTBOX_ID');
      if (requestId !== payload.action_id) fault('ALARM_KEY_NOT_ACTION_ID');
    }

    const key = typeof requestId === 'string' ? requestId : `(none:${req.id})`;
    let rec = this.byRequest.get(key);
    if (!rec) {
      rec = { deliveries: 0, applied: 0, command, identity, answer: null };
      this.byRequest.set(key, rec);
    } else if (rec.identity !== identity) {
      fault('KEY_REUSED_FOR_OTHER_COMMAND');
    }
    rec.deliveries += 1;

    let cmd = this.byCommand.get(identity);
    if (!cmd) {
      cmd = { command, payload, keys: new Set(), deliveries: 0 };
      this.byCommand.set(identity, cmd);
    }
    cmd.deliveries += 1;
    cmd.keys.add(key);
    if (cmd.keys.size === 2 && !cmd.flagged) { cmd.flagged = true; fault('COMMAND_DELIVERED_UNDER_TWO_KEYS'); }

    if (typeof outboxId === 'string') {
      const o = this.byOutbox.get(outboxId);
      if (!o) this.byOutbox.set(outboxId, { deliveries: 1, request_id: key, identity });
      else {
        o.deliveries += 1;
        if (o.request_id !== key || o.identity !== identity) fault('OUTBOX_ID_REUSED');
      }
    }

    const note = {
      command, kind, request_id: requestId ?? null, outbox_id: outboxId ?? null, optimistic: meta.optimistic ?? null,
      delivery: rec.deliveries, nth: this.nth, outcome: 'plain_script', applied: false, replayed: false, faults,
    };
    if (logEntry) logEntry.outbox = note;
    if (observeOnly) return null;

    const facts = { command, kind, request_id: requestId, outbox_id: outboxId, action_id: payload.action_id,
      delivery: rec.deliveries, nth: this.nth };
    let rule = this.next.shift();
    if (!rule) {
      rule = this.rules.find((r) => matches(r.match, facts) && (r.times === undefined || r.used < r.times));
      if (rule) rule.used += 1;
    }
    if (!rule && rec.answer) {
      note.outcome = rec.answer.outcome;
      note.replayed = true;
      const frames = rec.answer.frames.map((f) => (f.type === 'intent.response' ? { ...f, id: req.id, ts: Date.now() } : f));
      return { action: 'answer', frames };
    }
    rule = rule ?? {};
    const outcome = rule.outcome ?? 'ok';
    note.outcome = outcome;
    if (outcome === 'drop' || outcome === 'hang') return { action: outcome, delay_ms: rule.delay_ms };

    const frames = this.#frames(req, payload, kind, rule, outcome);
    if (outcome === 'ok' || outcome === 'drop_after' || outcome === 'rejected') {
      if (!rec.answer) rec.answer = { outcome, frames };
      if (outcome !== 'rejected' && rec.applied === 0) note.applied = true;
      if (outcome !== 'rejected') rec.applied += 1;
    }
    return { action: 'answer', frames, delay_ms: rule.delay_ms, cut_after: outcome === 'drop_after' };
  }

  #changes(rule, payload) {
    if (rule.changes === 'payload') return Array.isArray(payload.changes) ? payload.changes : [];
    if (rule.changes === 'state') return Object.entries(this.state).map(([key, value]) => ({ key, op: 'set', value }));
    return rule.changes;
  }

  #frames(req, payload, kind, rule, outcome) {
    const meta = req.meta ?? {};
    const version = rule.version ?? 'service-v1';
    const changes = this.#changes(rule, payload);
    let patch;
    if ('patch' in rule) patch = rule.patch;
    else if (outcome === 'malformed_patch') {
      const make = MALFORMED[rule.malformed ?? 'reserved_key'];
      if (!make) throw new Error(`unknown malformed kind ${rule.malformed}`);
      patch = make({ version, authoritative: true, changes: changes ?? [] });
    } else if (changes) patch = { version, authoritative: true, changes };
    else if (kind === 'alarm_response' && outcome !== 'rejected') patch = { version, authoritative: true, changes: [] };

    const ok = outcome !== 'rejected';
    let data = { accepted: ok, command: req.intent, request_id: meta.request_id ?? null };
    if (meta.outbox_id !== undefined) data.outbox_id = meta.outbox_id;
    if (kind === 'alarm_response') {
      data = { ...data, action_id: payload.action_id, section: payload.section, status: ok ? 'recorded' : 'refused' };
    }
    let intent = req.intent;
    switch (rule.alarm_ack) {
      case undefined: break;
      case 'wrong_outbox_id': data.outbox_id = 'outbox_1_00000000000000000000000000000000'; break;
      case 'wrong_request_id': data.request_id = `${meta.request_id}x`; break;
      case 'wrong_section': data.section = payload.section === 'si' ? 'ps' : 'si'; break;
      case 'wrong_action_id': data.action_id = `${payload.action_id}x`; break;
      case 'no_reconciliation': patch = undefined; break;
      case 'other_command': intent = 'put:alarm/other'; break;
      case 'data_not_object': data = 'recorded'; break;
      default: throw new Error(`unknown alarm_ack ${rule.alarm_ack}`);
    }
    if (rule.data !== undefined) data = rule.data;

    const frame = {
      type: 'intent.response', id: req.id, ts: Date.now(), ok, intent, command: intent,
      authoritative: outcome !== 'not_authoritative', data,
    };
    if (!ok) {
      const code = rule.error_code ?? 'PUT_REJECTED';
      frame.error = { code, message: rule.error_message ?? 'refused by the service' };
    }
    if (patch !== undefined) frame.reconciliation = patch;
    if (rule.upstream_status !== undefined) frame.upstream_status = rule.upstream_status;
    const pushed = (rule.pushed ?? []).map((p) => ({ ts: Date.now(), ...p, id: p.id ?? req.id }));
    return [...pushed, frame];
  }
}

// Writes a turn as the HTTPS answer (a JSON array of frames). `hangs` collects sockets
// that reset() must close.
export function sendTurn(turn, req, res, hangs) {
  const go = () => {
    if (turn.action === 'drop') { req.socket.destroy(); return; }
    if (turn.action === 'hang') { hangs.add(req.socket); return; }
    if (turn.cut_after) { req.socket.destroy(); return; }
    const bytes = Buffer.from(JSON.stringify(turn.frames), 'utf8');
    res.writeHead(200, { 'content-type': 'application/json', 'content-length': String(bytes.length) });
    res.end(bytes);
  };
  if (turn.delay_ms) setTimeout(go, turn.delay_ms); else go();
}
