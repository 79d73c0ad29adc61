// Cross-check of what the outbox writes: the C++ tool queues commands and drains
// them against the stream double's "put:" service; this script then decrypts
// "runtime.sqlcipher" on its own (node:crypto + Python sqlite3), unseals every value
// and compares rows, local state and stored events with what the rules say they must
// be. Last, tampering: no single-byte change of a sealed row value opens, and a
// changed byte in any page the tables use is refused by the reader and the runtime.
//   node outbox_store_check.mjs <outbox_store_tool>
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../../..');
const { decryptDatabase, readTables, unseal } = await import(path.join(root, 'tools/doubles/xcheck/sqlcipher_reader.mjs'));
const { OutboxService, MALFORMED, ALARM_BREAKS } = await import(path.join(root, 'tools/stream-double/outbox_service.mjs'));

const T0 = 1_800_000_000_000;
const alarm = { action_id: 'alarm-1', request_id: 'alarm-1', section: 'si', source: 'action_alarm', ts: 5 };
const commands = [
  { command: 'put:profile/name', params: { request_id: ' req-1 ', name: 'Ana',
    changes: [{ key: 'profile.name', op: 'set', value: { first: 'Ana', n: [1, 2] } }, { key: 'profile.old', op: 'delete' }] } },
  { command: 'put:profile/color', params: { color: 'red' } },
  { command: 'put:profile/age', params: { age: 3 } },
  { command: 'put:profile/title', params: { title: 'x',
    changes: [{ key: 'profile.title', op: 'rollback', value: 'before' }, { key: 'profile.gone', op: 'rollback' }] } },
  { command: 'put:alarm/response', params: alarm },
  { command: 'put:metric/client', params: { n: 1 } },
  { command: 'put:device/event', params: { e: 1 } },
  { command: 'put:profile/bio', params: { bio: 'b' } },
];
const seed = { 'profile.old': 'old', 'profile.gone': 'g', 'profile.title': 't0', 'keep.me': { a: 1 } };

const service = new OutboxService();
service.control({ outbox: { rules: [
  { match: { request_id: 'req-1' }, changes: 'payload' },
  { match: { command: 'put:profile/color' }, outcome: 'rejected', error_code: 'COLOR_REFUSED' },
  { match: { command: 'put:profile/age' }, outcome: 'rejected', error_code: 'AGE_REFUSED',
    changes: [{ key: 'profile.age', op: 'set', value: 40, reason: 'too young! ' }] },
  { match: { command: 'put:profile/title' }, changes: 'payload' },
  { match: { command: 'put:device/event' }, outcome: 'drop' },
] } });

// Runs the tool on a fresh folder: the commands are queued, then drained against the
// double, each row as the request frame the stream would build.
async function runTool(scenario, service) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'outbox-xcheck-'));
  // Also when the check dies before its own removal (a tool that does not start).
  process.once('exit', () => fs.rmSync(folder, { recursive: true, force: true }));
  const tool = spawn(process.argv[2], [folder], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: tool.stdout })[Symbol.asyncIterator]();
  const next = async () => {
    const { value, done } = await lines.next();
    assert.ok(!done, 'the tool ended early');
    return JSON.parse(value);
  };
  const send = (v) => tool.stdin.write(`${JSON.stringify(v)}\n`);
  const close = async () => {
    tool.stdin.end();
    await new Promise((resolve) => (tool.exitCode !== null ? resolve() : tool.once('exit', resolve)));
    fs.rmSync(folder, { recursive: true, force: true });
  };
  try {
    send(scenario);
    const receipts = [];
    for (let i = 0; i < scenario.commands.length; i += 1) {
      const line = await next();
      assert.ok(line.receipt, JSON.stringify(line));
      receipts.push(line.receipt);
    }
    const drains = [];
    let sent = [];
    for (;;) {
      const line = await next();
      if (line.key) return { folder, next, send, close, receipts, drains, key: Buffer.from(line.key, 'hex') };
      if (line.drain) { drains.push({ ...line.drain, sent }); sent = []; continue; }
      const s = line.send;
      sent.push(s.command);
      const frame = { type: 'intent.request', id: `intent_${crypto.randomUUID()}`, ts: T0, intent: s.command,
        command: s.command, payload: s.params, meta: { outbox_id: s.outbox_id, request_id: s.request_id,
          ...(s.optimistic ? { optimistic: true } : {}), request_ts: T0 } };
      const turn = service.observe(JSON.stringify(frame), false, null);
      send(turn.action === 'answer' ? { frames: turn.frames } : { error: 'STREAM_FETCH_FAILED' });
    }
  } catch (e) {
    await close();
    throw e;
  }
}

const run = await runTool({ now: T0, advance_ms: 1, seed, commands }, service);
const { folder, next, send, receipts, key } = run;
try {
  const drain = run.drains[0];
  const sent = drain.sent;
  const tDrain = drain.now;
  assert.deepEqual(service.summary().faults, []);

  // Ids and receipts, by the rules of the outbox rows.
  const created = commands.map((_, i) => T0 + i);
  const ids = receipts.map((r) => r.outbox_id);
  ids.forEach((id, i) => assert.match(id, new RegExp(`^outbox_${created[i]}_[0-9a-f]{32}$`)));
  const requestIds = ['req-1', ids[1], ids[2], ids[3], 'alarm-1', ids[5], ids[6], ids[7]];
  const kinds = ['ui_command', 'ui_command', 'ui_command', 'ui_command', 'alarm_response', 'ostwick_telemetry',
    'runtime_event', 'ui_command'];
  const expiry = (i) => (kinds[i] === 'ostwick_telemetry' || kinds[i] === 'alarm_response' ? null : created[i] + 300000);
  const optimisticData = (i) => ({ command: commands[i].command, optimistic: true, local_state: commands[i].params, authoritative: false });
  receipts.forEach((r, i) => {
    if (kinds[i] === 'alarm_response') {
      assert.deepEqual(r, { queued: true, persisted: true, durability: 'local_outbox', status: 'queued', action_id: 'alarm-1',
        section: 'si', outbox_id: ids[i], request_id: 'alarm-1', expires_at: null, retry_count: 0, duplicate: false,
        optimistic: optimisticData(i) });
    } else {
      const want = { queued: true, outbox_id: ids[i], request_id: requestIds[i], expires_at: expiry(i), retry_count: 0 };
      if (kinds[i] === 'ui_command') want.optimistic = optimisticData(i);
      assert.deepEqual(r, want, commands[i].command);
    }
  });
  // Telemetry first, then the alarm answer, then the rest by age; the failed send stops the run.
  assert.deepEqual(sent, ['put:metric/client', 'put:alarm/response', 'put:profile/name', 'put:profile/color',
    'put:profile/age', 'put:profile/title', 'put:device/event']);
  assert.equal(drain.all_delivered, false);
  const notices = drain.frames.filter((f) => f.event === 'reconciliation.deferred');
  assert.deepEqual(notices, [{ type: 'system.event', ts: tDrain, event: 'reconciliation.deferred', source: 'runtime_reconciliation',
    data: { outbox_id: ids[6], request_id: ids[6], code: 'OUTBOX_TRANSPORT_FAILED', retry_count: 1,
      next_retry_at: tDrain + 250, quarantined: false } }]);

  // The file, read without the runtime.
  const file = fs.readFileSync(path.join(folder, 'runtime.sqlcipher'));
  const db = readTables(decryptDatabase(file, key), ['pending_intents', 'local_state', 'reconciliation_events']);
  assert.equal(db.integrity, 'ok');
  const open = (cell) => JSON.parse(unseal(key, Buffer.from(cell.hex, 'hex')).toString('utf8'));
  const openText = (cell) => unseal(key, Buffer.from(cell.hex, 'hex')).toString('utf8');
  // Members in ascending order of their names, as written.
  const ordered = (text, depthKeys) => {
    const check = (v) => {
      if (v && typeof v === 'object' && !Array.isArray(v)) {
        const k = Object.keys(v);
        assert.deepEqual(k, [...k].sort(), text);
      }
    };
    const v = JSON.parse(text);
    check(v);
    for (const d of depthKeys) check(d.split('.').reduce((o, m) => o?.[m], v));
  };

  // pending_intents: the failed row with its back-off, and the row never reached.
  const rows = Object.fromEntries(db.tables.pending_intents.map((r) => [r.id, r]));
  assert.deepEqual(Object.keys(rows).sort(), [ids[6], ids[7]].sort());
  for (const [i, retry] of [[6, { retry_count: 1, next_retry_at: tDrain + 250, quarantined: 0, last_error_code: 'OUTBOX_TRANSPORT_FAILED' }],
    [7, { retry_count: 0, next_retry_at: 0, quarantined: 0, last_error_code: null }]]) {
    const { encrypted_payload: sealed, ...plain } = rows[ids[i]];
    assert.deepEqual(plain, { id: ids[i], request_id: requestIds[i], intent: commands[i].command, command: commands[i].command,
      created_at: created[i], expires_at: expiry(i), priority: 'normal', kind: kinds[i], ...retry });
    assert.deepEqual(open(sealed), commands[i].params);
  }
  // The command-line form of the same reader, for other tests' stores.
  const dump = spawnSync(process.execPath, [path.join(root, 'tools/doubles/xcheck/sqlcipher_dump.mjs'),
    path.join(folder, 'runtime.sqlcipher'), key.toString('hex'), 'pending_intents']);
  assert.equal(dump.status, 0, String(dump.stderr));
  const dumped = Object.fromEntries(JSON.parse(dump.stdout).tables.pending_intents.map((r) => [r.id, r.encrypted_payload.json]));
  assert.deepEqual(dumped, { [ids[6]]: commands[6].params, [ids[7]]: commands[7].params });

  // local_state: authoritative values, the open command's optimistic entry, the alarm ledger.
  const state = Object.fromEntries(db.tables.local_state.map((r) => [r.key, r]));
  const value = (k) => open(state[k].encrypted_value);
  const ledgerKey = 'runtime.internal.alarm_response:alarm-1';
  const optimisticKey = `runtime.internal.optimistic:${ids[7]}`;
  assert.deepEqual(Object.keys(state).sort(), ['keep.me', 'profile.name', 'profile.title', 'profile.age', ledgerKey, optimisticKey].sort());
  assert.deepEqual(value('keep.me'), { a: 1 });
  for (const [k, v] of [['profile.name', { first: 'Ana', n: [1, 2] }], ['profile.title', 'before'], ['profile.age', 40]]) {
    assert.deepEqual(value(k), v, k);
    assert.equal(state[k].optimistic, 0, k);
    assert.equal(state[k].updated_at, tDrain, k);
  }
  assert.deepEqual(value(optimisticKey), { command: 'put:profile/bio', request_id: ids[7], outbox_id: ids[7], payload: { bio: 'b' } });
  assert.equal(state[optimisticKey].optimistic, 1);
  assert.equal(state[optimisticKey].updated_at, created[7]);
  const ledgerText = openText(state[ledgerKey].encrypted_value);
  assert.equal(ledgerText, JSON.stringify({ action_id: 'alarm-1', created_at: created[4], outbox_id: ids[4], request_id: 'alarm-1',
    retry_count: 0, section: 'si', status: 'confirmed', updated_at: tDrain }));
  assert.equal(state[ledgerKey].optimistic, 0);
  assert.equal(state[ledgerKey].updated_at, tDrain);

  // reconciliation_events: a queued-intent event per command, one settlement event per optimistic command.
  const events = db.tables.reconciliation_events.map((r) => ({ row: r, text: openText(r.encrypted_payload) }));
  const queued = events.filter((e) => e.row.id.startsWith('queued_'));
  assert.equal(queued.length, commands.length);
  commands.forEach((c, i) => {
    const e = queued.find((q) => q.row.id === `queued_${ids[i]}`);
    assert.ok(e, c.command);
    assert.equal(e.row.created_at, created[i]);
    assert.deepEqual(JSON.parse(e.text), { type: 'system.event', id: `queued_${ids[i]}`, ts: created[i], event: 'runtime.intent.queued',
      source: 'encrypted_outbox', data: { outbox_id: ids[i], request_id: requestIds[i], command: c.command, queued_at: created[i],
        expires_at: expiry(i), durability: 'local_outbox' } });
  });
  const settled = events.filter((e) => !e.row.id.startsWith('queued_'));
  const wantSettled = [
    [0, 'corrected', 'service-v1', [{ key: 'profile.name', op: 'set', value: { first: 'Ana', n: [1, 2] } }, { key: 'profile.old', op: 'delete' }]],
    [1, 'rolled_back', 'runtime-v1', [], 'COLOR_REFUSED'],
    [2, 'corrected', 'service-v1', [{ key: 'profile.age', op: 'set', value: 40, reason: 'tooyoung' }], 'AGE_REFUSED'],
    [3, 'rolled_back', 'service-v1', [{ key: 'profile.title', op: 'rollback', value: 'before' }, { key: 'profile.gone', op: 'rollback' }]],
    [4, 'confirmed', 'service-v1', []],
  ];
  assert.equal(settled.length, wantSettled.length);
  for (const [i, outcome, version, changes, reason] of wantSettled) {
    const e = settled.find((s) => JSON.parse(s.text).data.outbox_id === ids[i]);
    assert.ok(e, commands[i].command);
    const m = /^reconciliation_(\d+)_[0-9a-f]{24}$/.exec(e.row.id);
    assert.ok(m && Number(m[1]) === tDrain, e.row.id);
    assert.equal(e.row.created_at, tDrain);
    ordered(e.text, ['data', ...changes.map((_, n) => `data.changes.${n}`)]);
    const data = { event_id: e.row.id, version, authoritative: true, command: commands[i].command, request_id: requestIds[i],
      outcome, changes, outbox_id: ids[i] };
    if (reason) data.reason = reason;
    assert.deepEqual(JSON.parse(e.text), { type: 'system.event', id: e.row.id, ts: tDrain, event: `reconciliation.${outcome}`,
      source: 'runtime_reconciliation', data });
  }

  // Tampering. A sealed value: every other byte value at every position is refused.
  const sealed = Buffer.from(rows[ids[7]].encrypted_payload.hex, 'hex');
  send({ open: [sealed.toString('hex')] });
  assert.deepEqual((await next()).opened, [0]);
  const variants = [];
  for (let p = 0; p < sealed.length; p += 1) {
    for (let d = 1; d < 256; d += 1) {
      const v = Buffer.from(sealed);
      v[p] ^= d;
      variants.push(v.toString('hex'));
    }
  }
  send({ open: variants });
  assert.deepEqual((await next()).opened, []);
  // A page: one changed byte in page 1 (salt, body, IV, HMAC) and in every page of the three tables.
  const dbPath = path.join(folder, 'runtime.sqlcipher');
  const pages = new Set([1, ...['pending_intents', 'local_state', 'reconciliation_events'].flatMap((t) => db.pages[t])]);
  const spots = [0, 100, 4016, 4095, ...[...pages].filter((n) => n > 1).map((n) => (n - 1) * 4096 + 200)];
  for (const at of spots) {
    const bad = Buffer.from(file);
    bad[at] ^= 0x01;
    assert.throws(() => decryptDatabase(bad, key), /HMAC/, `reader at ${at}`);
    fs.writeFileSync(dbPath, bad);
    send({ read: true });
    const r = await next();
    assert.ok(r.read_error, `runtime read a store changed at byte ${at}`);
  }
  fs.writeFileSync(dbPath, file);
  send({ read: true });
  assert.deepEqual(await next(), { read: 'ok' });
  assert.ok(fs.readFileSync(dbPath).equals(file), 'reading changed the file');
} finally {
  await run.close();
}

// Answers that settle nothing, one row each, six drains apart: every row ends
// quarantined with its own code, except the one whose sends never arrive.
{
  const table = [
    ['put:b/na', { outcome: 'not_authoritative' }, 'OUTBOX_RESPONSE_NOT_AUTHORITATIVE'],
    ...Object.keys(MALFORMED).map((m) => [`put:b/m-${m}`, { outcome: 'malformed_patch', malformed: m },
      'OUTBOX_RECONCILIATION_PATCH_INVALID']),
    ['put:b/rejected', { outcome: 'rejected', patch: MALFORMED.reserved_key({ version: 'v1', authoritative: true, changes: [] }) },
      'OUTBOX_REJECTION_PATCH_INVALID'],
    // Events skip the authority test, but a patch still needs an authoritative answer.
    ['put:b/thing/event', { outcome: 'not_authoritative', changes: [{ key: 'b.x', op: 'delete' }] }, 'OUTBOX_RECONCILIATION_PATCH_INVALID'],
    ...ALARM_BREAKS.map((b, i) => [`alarm-b${i}`, { alarm_ack: b }, 'ALARM_RESPONSE_ACK_INVALID']),
    [`alarm-b${ALARM_BREAKS.length}`, { outcome: 'not_authoritative' }, 'OUTBOX_RESPONSE_NOT_AUTHORITATIVE'],
    ['put:b/zz-unreachable', { outcome: 'drop' }, 'OUTBOX_TRANSPORT_FAILED'],
  ];
  const isAlarm = (name) => name.startsWith('alarm-');
  const cmds = table.map(([name]) => (isAlarm(name)
    ? { command: 'put:alarm/response', params: { action_id: name, request_id: name, section: 'ps', source: 'action_alarm', ts: 1 } }
    : { command: name, params: { name } }));
  const svc = new OutboxService();
  svc.control({ outbox: { rules: table.map(([name, rule]) => ({ match: isAlarm(name) ? { action_id: name } : { command: name }, ...rule })) } });
  const b = await runTool({ now: T0, advance_ms: 1, seed: {}, commands: cmds, drains: 6, drain_gap_ms: 5000 }, svc);
  try {
    assert.equal(b.drains.length, 6);
    // Six deliveries per row, each with the row's one key and the flags of its kind.
    assert.deepEqual(svc.summary().faults, []);
    const ids = b.receipts.map((r) => r.outbox_id);
    const last = b.drains[5].now;
    const n = table.length;
    for (const [d, drain] of b.drains.entries()) {
      assert.equal(drain.all_delivered, false);
      assert.equal(drain.sent.length, n, `drain ${d + 1} sends every row`);
      assert.equal(drain.sent.at(-1), 'put:b/zz-unreachable');
      const notices = drain.frames.filter((f) => f.event === 'reconciliation.deferred');
      assert.equal(notices.length, n);
      table.forEach(([name, , code], i) => {
        const got = notices.find((f) => f.data.outbox_id === ids[i]);
        const count = code === 'OUTBOX_TRANSPORT_FAILED' ? Math.min(d + 1, 5) : d + 1;
        const quarantined = count === 6;
        const due = quarantined ? drain.now : drain.now + 250 * 2 ** (count - 1);
        assert.deepEqual(got.data, { outbox_id: ids[i], request_id: isAlarm(name) ? name : ids[i],
          code: quarantined ? 'OUTBOX_QUARANTINED' : code, retry_count: count, next_retry_at: due, quarantined }, `${name} drain ${d + 1}`);
      });
      // A mismatched alarm acknowledgement still reaches the page; the other answers do not.
      assert.equal(drain.frames.filter((f) => f.type === 'intent.response').length, ALARM_BREAKS.length);
    }
    const db = readTables(decryptDatabase(fs.readFileSync(path.join(b.folder, 'runtime.sqlcipher')), b.key),
      ['pending_intents', 'local_state', 'reconciliation_events']);
    const rows = Object.fromEntries(db.tables.pending_intents.map((r) => [r.id, r]));
    table.forEach(([name, , code], i) => {
      const r = rows[ids[i]];
      const reachable = code !== 'OUTBOX_TRANSPORT_FAILED';
      assert.deepEqual([r.retry_count, r.quarantined, r.next_retry_at, r.last_error_code],
        reachable ? [6, 1, last, code] : [5, 0, last + 4000, code], name);
    });
    // No settlement: the optimistic entries and pending ledgers stay, only queued events are stored.
    const state = Object.fromEntries(db.tables.local_state.map((r) => [r.key, r]));
    const wantKeys = [];
    table.forEach(([name], i) => {
      if (name.endsWith('/event')) return;
      wantKeys.push(`runtime.internal.optimistic:${ids[i]}`);
      if (isAlarm(name)) {
        wantKeys.push(`runtime.internal.alarm_response:${name}`);
        const ledger = JSON.parse(unseal(b.key, Buffer.from(state[`runtime.internal.alarm_response:${name}`].encrypted_value.hex, 'hex')));
        assert.equal(ledger.status, 'pending', name);
        assert.equal(ledger.outbox_id, ids[i], name);
      }
    });
    assert.deepEqual(Object.keys(state).sort(), wantKeys.sort());
    assert.deepEqual(db.tables.reconciliation_events.map((e) => e.id).sort(), ids.map((id) => `queued_${id}`).sort());
  } finally {
    await b.close();
  }
}
console.log('outbox store ok');
