// Self-check of the double's "put:" side: outcomes, idempotent replay, the faults it
// reports, and the hook in server.mjs (plain scripts first, /outbox, reset).
//   node outbox_check.mjs [<test-ca-dir> <address>]   (the HTTPS part needs both)
import assert from 'node:assert/strict';
import { OutboxService, MALFORMED, outboxKind } from './outbox_service.mjs';
import { startDouble } from './check_support.mjs';

const oid = (n) => `outbox_${n}_${n.toString(16).padStart(32, '0')}`;
let seq = 0;
function request(intent, payload, meta = {}) {
  seq += 1;
  return { type: 'intent.request', id: `intent_${seq}`, ts: 1, intent, command: intent, payload, meta };
}
const alarmPayload = { action_id: 'a-1', request_id: 'a-1', section: 'si', source: 'action_alarm', ts: 0 };
// The answer rules a client applies to an "intent.response" before reading it.
const nonBlank = (v) => v === undefined || v === null || (typeof v === 'string' && v.trim() !== '');
function isAnswerFrame(f) {
  if (!f || typeof f !== 'object' || f.type !== 'intent.response') return false;
  if (!Number.isSafeInteger(f.ts) || f.ts < 0 || !/^[A-Za-z0-9._:-]{1,160}$/.test(f.id)) return false;
  if (typeof f.ok !== 'boolean' || !nonBlank(f.command) || !nonBlank(f.intent)) return false;
  if ('authoritative' in f && f.authoritative !== null && typeof f.authoritative !== 'boolean') return false;
  if ('reconciliation' in f && f.reconciliation !== null
    && (typeof f.reconciliation !== 'object' || Array.isArray(f.reconciliation))) return false;
  if (!('error' in f)) return f.ok;
  if (f.ok) return f.error === null;
  const e = f.error;
  return !!e && typeof e === 'object' && Object.keys(e).every((k) => ['code', 'message', 'details'].includes(k))
    && /^[A-Z][A-Z0-9_]{2,63}$/.test(e.code) && typeof e.message === 'string' && e.message === e.message.trim()
    && [...e.message].length >= 1 && [...e.message].length <= 512;
}
const answerOf = (turn) => {
  const f = turn.frames[turn.frames.length - 1];
  assert.ok(isAnswerFrame(f), JSON.stringify(f));
  return f;
};

// Kinds follow the command text exactly.
for (const [c, k] of [['put:metric/client', 'ostwick_telemetry'], ['put:alarm/response', 'alarm_response'],
  ['put:screenshot/event', 'screenshot_event'], ['put:device/event', 'runtime_event'],
  ['put:metric/clients', 'ui_command'], ['put:profile/name', 'ui_command']]) assert.equal(outboxKind(c), k, c);

{
  // Outcomes, one per delivery, through `next`.
  const s = new OutboxService();
  s.control({ outbox: { next: [
    { outcome: 'rejected', error_code: 'NAME_TAKEN', upstream_status: 409 },
    { outcome: 'not_authoritative', changes: [{ key: 'p.n', op: 'set', value: 1 }] },
    { changes: [{ key: 'p.n', op: 'set', value: 'x' }, { key: 'p.old', op: 'delete' }, { key: 'p.r', op: 'rollback' }] },
    { outcome: 'drop' }, { outcome: 'hang' }, { outcome: 'drop_after', delay_ms: 5 },
  ] } });
  const r = (i) => s.observe(JSON.stringify(request('put:profile/name', { i }, { request_id: `r-${i}` })), false, null);
  const rejected = answerOf(r(1));
  assert.equal(rejected.ok, false);
  assert.deepEqual(rejected.error, { code: 'NAME_TAKEN', message: 'refused by the service' });
  assert.equal(rejected.upstream_status, 409);
  assert.equal(rejected.authoritative, true);
  assert.ok(!('reconciliation' in rejected));
  const notAuth = answerOf(r(2));
  assert.equal(notAuth.authoritative, false);
  assert.equal(notAuth.reconciliation.changes.length, 1);
  const patched = answerOf(r(3));
  assert.deepEqual(patched.reconciliation, { version: 'service-v1', authoritative: true,
    changes: [{ key: 'p.n', op: 'set', value: 'x' }, { key: 'p.old', op: 'delete' }, { key: 'p.r', op: 'rollback' }] });
  assert.deepEqual(r(4), { action: 'drop', delay_ms: undefined });
  assert.equal(r(5).action, 'hang');
  const after = r(6);
  assert.equal(after.cut_after, true);
  assert.equal(after.delay_ms, 5);
  // Without a script: ok and authoritative, no patch for a plain command.
  const plain = answerOf(r(7));
  s.control({ outbox: { state: { 'p.a': 1, 'p.b': [2] }, next: [{ changes: 'state' }] } });
  assert.deepEqual(answerOf(r(8)).reconciliation.changes, [{ key: 'p.a', op: 'set', value: 1 }, { key: 'p.b', op: 'set', value: [2] }]);
  assert.equal(plain.ok, true);
  assert.ok(!('reconciliation' in plain));
  const sum = s.summary();
  assert.deepEqual(sum.applied, { 'r-1': 0, 'r-2': 0, 'r-3': 1, 'r-4': 0, 'r-5': 0, 'r-6': 1, 'r-7': 1, 'r-8': 1 });
  assert.deepEqual(sum.faults, []);
}

{
  // Idempotency: a key answered once is answered the same way again, applied once;
  // a rule for the 2nd delivery still wins over the replay.
  const s = new OutboxService();
  s.control({ outbox: { rules: [{ match: { request_id: 'k-2', delivery: 2 }, outcome: 'rejected' }],
    expect: ['k-1', 'k-2', 'k-3'] } });
  s.control({ outbox: { next: [{ outcome: 'drop_after', changes: [{ key: 'a.b', op: 'set', value: 7 }] }] } });
  const first = request('put:profile/name', { v: 1 }, { request_id: 'k-1' });
  const cut = s.observe(JSON.stringify(first), false, null);
  assert.equal(cut.cut_after, true);
  const again = request('put:profile/name', { v: 1 }, { request_id: 'k-1', outbox_id: oid(1), optimistic: true });
  const entry = {};
  const replay = answerOf(s.observe(JSON.stringify(again), false, entry));
  assert.equal(replay.id, again.id);
  assert.deepEqual(replay.reconciliation, answerOf(cut).reconciliation);
  assert.equal(entry.outbox.replayed, true);
  assert.equal(entry.outbox.delivery, 2);
  assert.equal(entry.outbox.applied, false);
  const k2 = (n) => request('put:profile/age', { v: n }, { request_id: 'k-2' });
  assert.equal(answerOf(s.observe(JSON.stringify(k2(2)), false, null)).ok, true);
  assert.equal(answerOf(s.observe(JSON.stringify(k2(2)), false, null)).ok, false);
  const sum = s.summary();
  assert.deepEqual(sum.applied, { 'k-1': 1, 'k-2': 1 });
  assert.deepEqual(sum.by_outbox_id, { [oid(1)]: 1 });
  assert.deepEqual(sum.missing, ['k-3']);
  assert.deepEqual(sum.faults, []);
}

{
  // Alarm acknowledgements: data names the row; each break changes exactly one thing.
  const s = new OutboxService();
  const meta = { request_id: 'a-1', outbox_id: oid(9), optimistic: true };
  const good = answerOf(s.observe(JSON.stringify(request('put:alarm/response', alarmPayload, meta)), false, null));
  assert.deepEqual(good.data, { accepted: true, command: 'put:alarm/response', request_id: 'a-1', outbox_id: oid(9),
    action_id: 'a-1', section: 'si', status: 'recorded' });
  assert.deepEqual(good.reconciliation, { version: 'service-v1', authoritative: true, changes: [] });
  const breaks = {
    wrong_outbox_id: (a) => a.data.outbox_id !== oid(9), wrong_request_id: (a) => a.data.request_id === 'a-1x',
    wrong_section: (a) => a.data.section === 'ps', wrong_action_id: (a) => a.data.action_id === 'a-1x',
    no_reconciliation: (a) => !('reconciliation' in a), other_command: (a) => a.intent === 'put:alarm/other',
    data_not_object: (a) => typeof a.data === 'string',
  };
  for (const [b, check] of Object.entries(breaks)) {
    s.control({ outbox: { next: [{ alarm_ack: b }] } });
    assert.ok(check(answerOf(s.observe(JSON.stringify(request('put:alarm/response', alarmPayload, meta)), false, null))), b);
  }
}

{
  // Malformed patches: every variant differs from a good patch, and the answer stays ok.
  const s = new OutboxService();
  for (const m of Object.keys(MALFORMED)) {
    s.control({ outbox: { next: [{ outcome: 'malformed_patch', malformed: m }] } });
    const a = answerOf(s.observe(JSON.stringify(request('put:profile/name', { m }, { request_id: `m-${m}` })), false, null));
    assert.equal(a.ok, true, m);
    assert.notDeepEqual(a.reconciliation, { version: 'service-v1', authoritative: true, changes: [] }, m);
  }
  assert.equal(s.summary().by_request_id['m-too_many_changes'], 1);
}

{
  // Faults a client must never cause, one table.
  const cases = [
    ['no request id', [request('put:p/q', { a: 1 })], 'REQUEST_ID_MISSING_OR_INVALID'],
    ['invalid request id', [request('put:p/q', { a: 1 }, { request_id: 'a b' })], 'REQUEST_ID_MISSING_OR_INVALID'],
    ['two keys for one command', [request('put:p/q', { a: 1 }, { request_id: 'x-1' }),
      request('put:p/q', { a: 1 }, { request_id: 'x-2', outbox_id: oid(2), optimistic: true })], 'COMMAND_DELIVERED_UNDER_TWO_KEYS'],
    ['one key for two commands', [request('put:p/q', { a: 1 }, { request_id: 'x-1' }),
      request('put:p/q', { a: 2 }, { request_id: 'x-1' })], 'KEY_REUSED_FOR_OTHER_COMMAND'],
    ['outbox id reused', [request('put:p/q', { a: 1 }, { request_id: 'x-1', outbox_id: oid(3), optimistic: true }),
      request('put:p/r', { a: 1 }, { request_id: 'x-2', outbox_id: oid(3), optimistic: true })], 'OUTBOX_ID_REUSED'],
    ['outbox id form', [request('put:p/q', { a: 1 }, { request_id: 'x-1', outbox_id: 'outbox_1_ABC', optimistic: true })], 'OUTBOX_ID_INVALID'],
    ['optimistic missing', [request('put:p/q', { a: 1 }, { request_id: 'x-1', outbox_id: oid(4) })], 'OPTIMISTIC_WRONG_FOR_UI_COMMAND'],
    ['optimistic on telemetry', [request('put:metric/client', { a: 1 }, { request_id: 'x-1', outbox_id: oid(4), optimistic: true })],
      'OPTIMISTIC_WRONG_FOR_OSTWICK_TELEMETRY'],
    ['optimistic false', [request('put:device/event', { a: 1 }, { request_id: 'x-1', outbox_id: oid(4), optimistic: false })],
      'OPTIMISTIC_FALSE_WRITTEN'],
    ['optimistic on a direct send', [request('put:p/q', { a: 1 }, { request_id: 'x-1', optimistic: true })], 'OPTIMISTIC_WITHOUT_OUTBOX_ID'],
    ['alarm sent directly', [request('put:alarm/response', alarmPayload, { request_id: 'a-1' })], 'ALARM_WITHOUT_OUTBOX_ID'],
    ['alarm key', [request('put:alarm/response', alarmPayload, { request_id: 'b-1', outbox_id: oid(5), optimistic: true })],
      'ALARM_KEY_NOT_ACTION_ID'],
    ['command differs', [{ ...request('put:p/q', { a: 1 }, { request_id: 'x-1' }), command: 'put:p/other' }], 'COMMAND_DIFFERS_FROM_INTENT'],
  ];
  for (const [name, frames, code] of cases) {
    const s = new OutboxService();
    for (const f of frames) s.observe(JSON.stringify(f), false, null);
    const faults = s.summary().faults;
    assert.equal(faults.length, 1, `${name}: ${faults}`);
    assert.ok(faults[0].endsWith(code), `${name}: ${faults}`);
  }
  // Not a "put:" request: left to the plain double.
  const s = new OutboxService();
  assert.equal(s.observe(JSON.stringify(request('get:p/q', {})), false, null), null);
  assert.equal(s.observe('not json', false, null), null);
  assert.equal(s.summary().deliveries, 0);
}

// Through server.mjs over HTTPS, when a test CA is given.
const [caDir, address] = process.argv.slice(2);
if (caDir) {
  const double = await startDouble(caDir, address);
  const { child, control } = double;
  // A cut connection is an answer here, not a failure of the check.
  const tls = (body) => double.tls('POST', '/', body).catch((e) => ({ error: e.code }));
  try {
    const put = (id) => JSON.stringify(request('put:profile/name', { id }, { request_id: id }));
    // The outbox element is taken by the service; the plain one is queued and answers first.
    const queued = await control('POST', '/script', JSON.stringify([{ outbox: { next: [{ outcome: 'drop' }] } }, { status: 503, body: 'x' }]));
    assert.equal(queued.queued, 1);
    assert.equal((await tls(put('h-1'))).status, 503);
    assert.ok((await tls(put('h-2'))).error);
    const ok = JSON.parse((await tls(put('h-3'))).text);
    assert.equal(ok[0].data.request_id, 'h-3');
    const log = await control('GET', '/log');
    assert.deepEqual(log.map((e) => e.outbox.outcome), ['plain_script', 'drop', 'ok']);
    assert.deepEqual((await control('GET', '/outbox')).by_request_id, { 'h-1': 1, 'h-2': 1, 'h-3': 1 });
    await control('POST', '/reset');
    assert.equal((await control('GET', '/outbox')).deliveries, 0);
  } finally {
    child.kill();
  }
}
console.log('outbox double ok');
