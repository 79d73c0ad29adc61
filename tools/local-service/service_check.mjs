// Checks of the local service as a process: two accounts signed up with the
// e-mail codes it printed, each answered by the world as itself; its state
// surviving a kill; the folders and addresses it refuses, nothing in them changed.
//   node service_check.mjs ADDRESS
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import os from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { ml_dsa87 } from '../doubles/node_modules/@noble/post-quantum/ml-dsa.js';
import { ml_kem1024 } from '../doubles/node_modules/@noble/post-quantum/ml-kem.js';
import { acceptanceKey, device, handshake, keyExchange, register } from '../stream-double/ceremony_client.mjs';
import { canonical, sha512_hex, SIMULATION_PURPOSE, RESIDENCE_PURPOSE } from '../world-double/world.mjs';

const SERVICE = fileURLToPath(new URL('./service.mjs', import.meta.url));
const ADDRESS = process.argv[2] ?? '127.0.0.206';
const CONTROL = 18086;
const scratch = fs.mkdtempSync(join(os.tmpdir(), 'local-service-check-'));
const children = new Set();

// The service as a process: its ready line, every line it printed, its exit.
function start(dir, extra = []) {
  const child = spawn(process.execPath, [SERVICE, '--dir', dir, '--address', ADDRESS, '--control-port', String(CONTROL), ...extra],
    { stdio: ['ignore', 'pipe', 'pipe'] });
  children.add(child);
  const lines = [];
  let err = '';
  child.stderr.on('data', (d) => { err += d; });
  const waiters = [];
  createInterface({ input: child.stdout }).on('line', (l) => {
    lines.push(l);
    for (const w of [...waiters]) if (w.test(l)) { waiters.splice(waiters.indexOf(w), 1); w.done(l); }
  });
  const exited = new Promise((done) => child.on('exit', (code) => { children.delete(child); done({ code, err }); }));
  const line = (re) => new Promise((done, fail) => {
    const seen = lines.find((l) => re.test(l));
    if (seen) return done(seen);
    waiters.push({ test: (l) => re.test(l), done });
    exited.then(({ code }) => fail(new Error(`the service ended (${code}) before ${re}: ${err}`)));
  });
  return { child, lines, line, exited };
}

function request(options, body) {
  return new Promise((done, fail) => {
    const req = (options.ca ? https : http).request({ agent: false, ...options }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => done({ status: res.statusCode, text: Buffer.concat(chunks).toString() }));
    });
    req.on('error', fail);
    req.end(body);
  });
}
const control = async (method, path) => request({ host: ADDRESS, port: CONTROL, method, path });
const worldSummary = async () => JSON.parse((await control('GET', '/world')).text);

function client(dir) {
  const ca = fs.readFileSync(join(dir, 'ca', 'ca.pem'));
  return async (intent, payload, meta = {}) => {
    const frame = { type: 'intent.request', id: `intent_${crypto.randomUUID()}`, ts: Date.now(), intent, command: intent, payload, meta };
    const r = await request({ host: ADDRESS, port: 443, servername: 'stream.quorvel.test', ca, method: 'POST', path: '/',
      headers: { host: 'stream.quorvel.test', 'content-type': 'application/json' } }, JSON.stringify(frame));
    return JSON.parse(r.text).find((f) => f.type === 'intent.response');
  };
}

// A sign-up with the code the service printed (and kept in codes.txt).
async function signUp(call, service, dir, email) {
  const dev = device();
  const sent = await call('auth.request_code', { email });
  assert.equal(sent.ok, true, JSON.stringify(sent));
  const printed = await service.line(new RegExp(`^e-mail code for ${email.replace('.', '\\.')}: \\d{6}$`));
  const code = printed.split(': ')[1];
  assert.match(fs.readFileSync(join(dir, 'codes.txt'), 'utf8'), new RegExp(` ${email.replace('.', '\\.')} ${code}\\n`));
  const h = await call('auth.handshake', handshake(dev));
  const k = await call('auth.key_exchange', keyExchange(dev, h.data.session_id, acceptanceKey(h.data.ga_pub)));
  assert.equal(k.ok, true, JSON.stringify(k));
  const r = await call('auth.register', register(dev, h.data.session_id, email, code));
  assert.equal(r.ok, true, JSON.stringify(r));
  return { meta: { session_id: r.data.session_id, device_id: r.data.device_id }, identity: r.data.identity_id };
}

// A device of the creature signing world commands as an identity.
function creatureDevice(n) {
  const dsa = ml_dsa87.keygen(crypto.createHash('sha256').update('service check ' + n).digest());
  const kem = ml_kem1024.keygen(crypto.createHash('sha512').update('service check kem ' + n).digest());
  return { id: 'device-' + n, public: Buffer.from(dsa.publicKey).toString('hex'), kem: Buffer.from(kem.publicKey).toString('hex'), secret: dsa.secretKey };
}
const dsaSign = (dev, value) => Buffer.from(ml_dsa87.sign(new TextEncoder().encode(canonical(value)), dev.secret)).toString('hex');
function sim(dev, identity, world, operation, being, data = {}, sequence = 0) {
  const body = { operation, simulation_hash: world, ...(being ? { being_id: being } : {}), device_id: dev.id, device_public: dev.public,
    device_kem: dev.kem, sequence, command_id: crypto.randomUUID(), data };
  return { ...body, signature: dsaSign(dev, { purpose: SIMULATION_PURPOSE, identity_id: identity, ...body }) };
}
function residence(dev, identity, operation, being) {
  const body = { operation, being_id: being, device_id: dev.id, device_public: dev.public, device_kem: dev.kem, t_id: 't_' + dev.id, generation: 0 };
  return { ...body, signature: dsaSign(dev, { purpose: RESIDENCE_PURPOSE, identity_id: identity, ...body }) };
}
const S = 'post:brindlow/simulation';

// Every file of a folder with its bytes' digest, owner and mode.
function tree(dir) {
  const out = {};
  const walk = (d) => {
    for (const name of fs.readdirSync(d)) {
      const p = join(d, name);
      const st = fs.lstatSync(p);
      out[p] = `${st.uid} ${st.mode}` + (st.isDirectory() ? '' : ' ' + crypto.createHash('sha256').update(fs.readFileSync(p)).digest('hex'));
      if (st.isDirectory()) walk(p);
    }
  };
  if (fs.statSync(dir).isDirectory()) walk(dir);
  else out[dir] = crypto.createHash('sha256').update(fs.readFileSync(dir)).digest('hex');
  return out;
}

async function refused(name, dir, args, reason) {
  const before = fs.existsSync(dir) ? tree(dir) : null;
  const { code, err } = await start(dir, args).exited;
  assert.equal(code, 2, `${name}: exit ${code}: ${err}`);
  const lines = err.trim().split('\n');
  assert.equal(lines.length, 1, `${name}: one line: ${err}`);
  assert.match(lines[0], reason, name);
  if (before) {
    assert.ok(lines[0].includes(dir), `${name}: the line names the folder: ${lines[0]}`);
    assert.deepEqual(tree(dir), before, `${name}: nothing in the folder changed`);
  }
  console.log(`ok   refused: ${name}`);
}

try {
  const dir = join(scratch, 'service');
  let service = start(dir);
  const ready = await service.line(/^ready /);
  assert.equal(ready, `ready ${ADDRESS}:443 control=${CONTROL} folder=${dir}`);
  const env = fs.readFileSync(join(dir, 'programs.env'), 'utf8');
  assert.match(env, new RegExp(`^QUORVEL_TEST_RESOLVE=stream\\.quorvel\\.test:443:${ADDRESS.replaceAll('.', '\\.')}$`, 'm'));
  assert.match(env, new RegExp(`^SSL_CERT_FILE=${join(dir, 'ca', 'ca.pem')}$`, 'm'));
  assert.equal((fs.statSync(dir).mode & 0o777), 0o700);
  console.log('ok   one ready line with the address; the programs\' environment in programs.env');

  await refused('a second service on a folder in use', dir, [], /is in use by process \d+/);
  const call = client(dir);
  const ana = await signUp(call, service, dir, 'ana@example.test');
  const bia = await signUp(call, service, dir, 'bia@example.test');
  for (const [who, person] of [['ana', ana], ['bia', bia]]) {
    const me = await call('auth.me', {}, person.meta);
    assert.equal(me.data.identity_id, person.identity, who);
  }
  console.log('ok   two sign-ups with the printed codes; "auth.me" answers each account');

  // The world answers as the session's account: each founds a creature of its own.
  const W = (await worldSummary()).world.simulation_hash;
  const A = creatureDevice('a');
  const B = creatureDevice('b');
  const founderA = sim(A, ana.identity, W, 'founder', null);
  const eggA = (await call(S, founderA, ana.meta)).data.data.life;
  const eggB = (await call(S, sim(B, bia.identity, W, 'founder', null), bia.meta)).data.data.life;
  assert.equal(eggA.owner_id, ana.identity);
  assert.equal(eggB.owner_id, bia.identity);
  const crossed = await call(S, sim(A, ana.identity, W, 'founder', null), bia.meta);
  assert.equal(crossed.error?.code, 'BRINDLOW_SIMULATION_SIGNATURE', 'ana\'s command under bia\'s session');
  const anonymous = await call(S, sim(A, ana.identity, W, 'inspect', eggA.being_id), {});
  assert.equal(anonymous.error?.code, 'UNAUTHORIZED', 'no session');
  const listed = (await call('get:brindlow/simulation', {}, ana.meta)).data.data.eggs.map((e) => e.being_id);
  assert.deepEqual(listed, [eggA.being_id]);
  console.log('ok   the world answers as the session\'s account: two creatures, each its owner\'s');

  // Proof, residence and three steps of ana's creature.
  const dna = sha512_hex('service check genome');
  const core = creatureDevice('core');
  const unsigned = { being: eggA.being_id, simulation_hash: W, simulation_issued_at: eggA.issued_at, dna_sha512: dna, dsa_public: core.public,
    identifier: 'core-1' };
  const cert = { ...unsigned, signature: dsaSign(A, unsigned) };
  const proof = { simulation_hash: W, simulation_issued_at: eggA.issued_at, dna_sha512: dna, archive_sha512: 'a'.repeat(128),
    previous_being_id: null, previous_simulation_hash: null, parent_being_id: null, birth_certificate: cert,
    birth_sha512: sha512_hex(canonical(cert)), birth_public: core.public, instance_public: A.public };
  assert.equal((await call('post:brindlow/moradas', residence(A, ana.identity, 'register', eggA.being_id), ana.meta)).ok, true);
  assert.equal((await call(S, sim(A, ana.identity, W, 'prepare', eggA.being_id, proof), ana.meta)).ok, true);
  assert.equal((await call(S, sim(A, ana.identity, W, 'project', eggA.being_id), ana.meta)).ok, true);
  const step = (n) => sim(A, ana.identity, W, 'step', eggA.being_id, { care_ms: 100, dna_sha512: dna }, n);
  for (let n = 1; n <= 3; n++) assert.equal((await call(S, step(n), ana.meta)).data.data.life.sequence, n);
  const third = step(4);
  const answered = await call(S, third, ana.meta);
  assert.equal(answered.ok, true);

  // Killed without warning and started again: the same accounts, sessions, lives and steps.
  service.child.kill('SIGKILL');
  await service.exited;
  service = start(dir);
  await service.line(/^ready /);
  const again = await call('auth.me', {}, ana.meta);
  assert.equal(again.data?.identity_id, ana.identity, JSON.stringify(again));
  const replay = await call(S, third, ana.meta);
  assert.deepEqual(replay.data.data.life, answered.data.data.life, 'a resent step gets its first answer');
  const five = step(5);
  const fifth = await call(S, five, ana.meta);
  assert.equal(fifth.data?.data?.life?.sequence, 5, JSON.stringify(fifth));
  const w = await worldSummary();
  assert.deepEqual(w.steps.map((s) => s.sequence), [1, 2, 3, 4, 5], 'each step applied once');
  assert.deepEqual(w.lives.map((l) => l.being_id).sort(), [eggA.being_id, eggB.being_id].sort());
  assert.equal(w.proofs.length, 1);
  const bia2 = await call('auth.me', {}, bia.meta);
  assert.equal(bia2.data?.identity_id, bia.identity);
  const ca = fs.readFileSync(join(dir, 'ca', 'ca.pem'), 'utf8');
  console.log('ok   after a kill: sessions, lives, the proof and the steps came back; a resent step is not applied twice');

  // The control side only reads.
  assert.equal((await control('POST', '/reset')).status, 405);
  assert.equal((await worldSummary()).steps.length, 5);
  service.child.kill('SIGTERM');
  assert.equal((await service.exited).code, 0);
  assert.equal(fs.readFileSync(join(dir, 'ca', 'ca.pem'), 'utf8'), ca, 'its CA is made once');
  console.log('ok   the control side refuses changes; SIGTERM ends it cleanly');

  // A start that keeps the last two steps: the life goes on, the kept commands are still answered as before.
  service = start(dir, ['--keep-steps', '2']);
  await service.line(/^ready /);
  assert.deepEqual((await worldSummary()).steps.map((s) => s.sequence), [4, 5]);
  assert.deepEqual((await call(S, five, ana.meta)).data.data.life, fifth.data.data.life, 'a kept step command is answered again');
  assert.equal((await call(S, step(6), ana.meta)).data?.data?.life?.sequence, 6);
  assert.ok(fs.existsSync(join(dir, 'steps.1.jsonl')) && !fs.existsSync(join(dir, 'steps.jsonl')), 'the journals of the next generation');
  service.child.kill('SIGKILL');
  await service.exited;
  service = start(dir);
  await service.line(/^ready /);
  assert.deepEqual((await worldSummary()).steps.map((s) => s.sequence), [4, 5, 6]);
  service.child.kill('SIGTERM');
  await service.exited;
  console.log('ok   a start keeping fewer steps compacts the journals; the life continues across it');

  // -- refusals
  for (const address of ['0.0.0.0', '192.168.1.10', '::', 'localhost', '127.0.0.256']) {
    await refused(`the address ${address}`, join(scratch, 'unused'), ['--address', address], /listens only on loopback/);
  }
  assert.ok(!fs.existsSync(join(scratch, 'unused')));
  const copy = (name, change) => {
    const d = join(scratch, name);
    fs.cpSync(dir, d, { recursive: true });
    change(d);
    return d;
  };
  const edit = (path, fn) => fs.writeFileSync(path, fn(fs.readFileSync(path, 'utf8')));
  const cases = [
    ['another version', copy('version', (d) => edit(join(d, 'local-service.json'), (t) => t.replace('local-service.v1', 'local-service.v0'))),
      /made by another version/],
    ['a damaged state', copy('damaged', (d) => edit(join(d, 'state.json'), (t) => t.slice(0, t.length / 2))), /state\.json cannot be read/],
    ['a journal shorter than its state', copy('short', (d) => fs.truncateSync(join(d, fs.readdirSync(d).find((n) => /^steps\.\d+\.jsonl$/.test(n))), 10)),
      /steps\.1\.jsonl is shorter/],
    ['a missing certificate', copy('no-ca', (d) => fs.rmSync(join(d, 'ca', 'leaf.key'))), /leaf\.key is missing/],
    ['a folder of something else', (() => { const d = join(scratch, 'other'); fs.mkdirSync(d, { mode: 0o700 }); fs.writeFileSync(join(d, 'notes'), 'x'); return d; })(),
      /not a local service folder/],
    ['a file', (() => { const p = join(scratch, 'a-file'); fs.writeFileSync(p, 'x'); return p; })(), /not a folder/],
    ['a folder others may write in', copy('open', (d) => fs.chmodSync(d, 0o777)), /others may write/],
  ];
  if (process.getuid() === 0) cases.push(['another user\'s folder', copy('theirs', (d) => fs.chownSync(d, 65534, 65534)), /belongs to user 65534/]);
  for (const [name, d, reason] of cases) await refused(name, d, [], reason);
  console.log('local service checks passed');
} catch (e) {
  console.error(e?.stack ?? e);
  process.exitCode = 1;
} finally {
  for (const c of children) c.kill('SIGKILL');
  fs.rmSync(scratch, { recursive: true, force: true });
}
