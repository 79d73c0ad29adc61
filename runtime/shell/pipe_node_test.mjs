// The server's frame table from an independent client: Node's net module and
// Buffer.writeUInt32LE, against pipe_double_tool.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import assert from 'node:assert/strict';

const tool = process.argv[2];
const home = mkdtempSync(join(tmpdir(), 'qpn'));
// Also when the check dies before its own removal (a tool that does not start).
process.once('exit', () => rmSync(home, { recursive: true, force: true }));
const child = spawn(tool, [home], { stdio: ['pipe', 'pipe', 'inherit'] });
const socketPath = await new Promise((resolve, reject) => {
  let out = '';
  child.stdout.on('data', (d) => {
    out += d;
    const m = /READY (\S+)\n/.exec(out);
    if (m) resolve(m[1]);
  });
  child.on('exit', (c) => reject(new Error(`tool exited ${c}`)));
});

const le = (n) => { const b = Buffer.alloc(4); b.writeUInt32LE(n); return b; };
const frame = (text) => { const body = Buffer.from(text, 'utf8'); return Buffer.concat([le(body.length), body]); };

// Sends `wire`, optionally half-closes; acknowledges with `ack` once a whole
// answer arrived. Resolves with the answer text (or null) and all bytes seen.
function exchange(wire, { end = false, ack = 0x01 } = {}) {
  return new Promise((resolve, reject) => {
    const s = net.createConnection(socketPath);
    let got = Buffer.alloc(0);
    let answer = null;
    const timer = setTimeout(() => { s.destroy(); reject(new Error('no close from server')); }, 5000);
    s.on('connect', () => { s.write(wire); if (end) s.end(); });
    s.on('data', (d) => {
      got = Buffer.concat([got, d]);
      if (answer === null && got.length >= 4 && got.length >= 4 + got.readUInt32LE(0)) {
        answer = got.subarray(4, 4 + got.readUInt32LE(0)).toString('utf8');
        assert.equal(got.length, 4 + Buffer.byteLength(answer), 'nothing after the answer frame');
        if (ack !== null) s.write(Buffer.from([ack]));
      }
    });
    s.on('error', () => {});
    s.on('close', () => { clearTimeout(timer); resolve({ answer, bytes: got.length }); });
  });
}

const invalid = '{"ok":false,"error":"BRINDLOW_TRANSPORT_INVALID"}';
const list = '{"ok":true,"data":{"command":"get:brindlow/moradas","params":null}}';
const cases = [
  ['length 0', le(0), {}, null],
  ['length 262145', Buffer.concat([le(262145), Buffer.alloc(64, 32)]), {}, null],
  ['length 1', frame('x'), {}, invalid],
  ['length 262144', frame('{"operation":"list"}'.padEnd(262144, ' ')), {}, list],
  ['three length bytes', le(20).subarray(0, 3), { end: true }, null],
  ['truncated body', Buffer.concat([le(20), Buffer.from('{"op')]), { end: true }, null],
  ['context', frame('{"operation":"context"}'), {}, '{"ok":true,"data":{"identity_id":"id-node"}}'],
  ['context with command', frame('{"operation":"context","command":{}}'), {}, invalid],
  ['coordinate', frame('{"operation":"coordinate","command":{}}'), {},
    '{"ok":true,"data":{"command":"post:brindlow/moradas","params":{}}}'],
  ['coordinate without command', frame('{"operation":"coordinate"}'), {}, invalid],
  ['coordinate with array', frame('{"operation":"coordinate","command":[1]}'), {}, invalid],
  ['simulation', frame('{"operation":"simulation"}'), {},
    '{"ok":true,"data":{"command":"get:brindlow/simulation","params":null}}'],
  ['simulation-command', frame('{"operation":"simulation-command","command":{"v":1.0,"w":10}}'), {},
    '{"ok":true,"data":{"command":"post:brindlow/simulation","params":{"v":1.0,"w":10}}}'],
  ['extra member', frame('{"operation":"list","extra":1}'), {}, invalid],
  ['array', frame('["list"]'), {}, invalid],
  ['not json', frame('list'), {}, invalid],
  ['wrong ack', frame('{"operation":"list"}'), { ack: 0x02 }, list],
  ['no ack', frame('{"operation":"list"}'), { ack: null }, list],
];
let failed = 0;
try {
  for (const [name, wire, opts, want] of cases) {
    try {
      const r = await exchange(wire, opts);
      assert.equal(r.answer, want);
      if (want === null) assert.equal(r.bytes, 0, 'no byte at all');
      console.log(`ok   ${name}`);
    } catch (e) {
      failed++;
      console.log(`FAIL ${name}: ${e.message}`);
    }
  }
  // A fifth client is answered once one of four held ones goes.
  const held = await Promise.all([0, 1, 2, 3].map(() => new Promise((res) => {
    const s = net.createConnection(socketPath, () => res(s));
  })));
  const fifth = exchange(frame('{"operation":"list"}'));
  await new Promise((r) => setTimeout(r, 200));
  held.forEach((s) => s.destroy());
  assert.equal((await fifth).answer, list);
  console.log('ok   fifth connection');
} finally {
  child.stdin.end();
  await new Promise((r) => child.on('exit', r));
  rmSync(home, { recursive: true, force: true });
}
if (failed) process.exit(1);
