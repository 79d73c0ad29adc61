// Checks of the world double on its own: its canonical writer against RFC 8785
// vectors and npm canonicalize, one whole flow signed here with noble, and a
// table of tampered commands each refused with its code, the world unchanged.
//   node tools/world-double/world_check.mjs
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { ml_dsa87 } from '../doubles/node_modules/@noble/post-quantum/ml-dsa.js';
import { ml_kem1024 } from '../doubles/node_modules/@noble/post-quantum/ml-kem.js';
import canonicalize from '../doubles/node_modules/canonicalize/lib/canonicalize.js';
import { canonical, create_world, sha512_hex, SIMULATION_PURPOSE, RESIDENCE_PURPOSE } from './world.mjs';

// -- canonical JSON

const rfc = [
  ['{"numbers":[333333333.33333329,1E30,4.50,2e-3,0.000000000000000000000000001],"string":"\\u20ac$\\u000F\\u000aA\'\\u0042\\u0022\\u005c\\\\\\"\\/","literals":[null,true,false]}',
    '{"literals":[null,true,false],"numbers":[333333333.3333333,1e+30,4.5,0.002,1e-27],"string":"€$\\u000f\\nA\'B\\"\\\\\\\\\\"/"}'],
  ['{"\\u20ac":"Euro Sign","\\r":"Carriage Return","\\ufb33":"Hebrew Letter Dalet With Dagesh","1":"One","\\ud83d\\ude00":"Emoji: Grinning Face","\\u0080":"Control","\\u00f6":"Latin Small Letter O With Diaeresis"}',
    '{"\\r":"Carriage Return","1":"One","\u0080":"Control","\u00f6":"Latin Small Letter O With Diaeresis","\u20ac":"Euro Sign","\ud83d\ude00":"Emoji: Grinning Face","\ufb33":"Hebrew Letter Dalet With Dagesh"}'],
];
for (const [input, expected] of rfc) assert.equal(canonical(JSON.parse(input)), expected);
const numbers = [
  ['0000000000000000', '0'], ['8000000000000000', '0'], ['0000000000000001', '5e-324'], ['8000000000000001', '-5e-324'],
  ['7fefffffffffffff', '1.7976931348623157e+308'], ['4340000000000000', '9007199254740992'], ['c340000000000000', '-9007199254740992'],
  ['4430000000000000', '295147905179352830000'], ['44b52d02c7e14af5', '9.999999999999997e+22'], ['44b52d02c7e14af6', '1e+23'],
  ['3eb0c6f7a0b5ed8d', '0.000001'], ['3eb0c6f7a0b5ed8c', '9.999999999999997e-7'], ['41b3de4355555556', '333333333.3333334'],
  ['444b1ae4d6e2ef50', '1e+21'], ['444b1ae4d6e2ef4f', '999999999999999900000'],
];
for (const [bits, text] of numbers) assert.equal(canonical(Buffer.from(bits, 'hex').readDoubleBE(0)), text, bits);
for (const bad of [NaN, Infinity, -Infinity]) assert.throws(() => canonical({ x: bad }));
// Random valid values agree with npm canonicalize.
const rand = (depth) => {
  const r = Math.random();
  if (depth > 3 || r < 0.3) return [null, true, false, Math.random() * 1e6 - 5e5, Math.floor(Math.random() * 1e9), 'ä\u0001\u2028😀"\\'][Math.floor(Math.random() * 6)];
  if (r < 0.6) return Array.from({ length: Math.floor(Math.random() * 4) }, () => rand(depth + 1));
  return Object.fromEntries(Array.from({ length: Math.floor(Math.random() * 5) }, (_, i) => [String.fromCharCode(0x20 + Math.floor(Math.random() * 0x3000)) + i, rand(depth + 1)]));
};
for (let i = 0; i < 500; i++) {
  const v = rand(0);
  assert.equal(canonical(v), canonicalize(v));
}

// -- a device signing apart from the page

function device(n) {
  const seed = crypto.createHash('sha256').update('device ' + n).digest();
  const dsa = ml_dsa87.keygen(seed);
  const kem = ml_kem1024.keygen(crypto.createHash('sha512').update('kem ' + n).digest());
  return { id: 'device-' + n, public: Buffer.from(dsa.publicKey).toString('hex'), kem: Buffer.from(kem.publicKey).toString('hex'), secret: dsa.secretKey };
}
const sign = (dev, value) => Buffer.from(ml_dsa87.sign(new TextEncoder().encode(canonical(value)), dev.secret)).toString('hex');
const IDENTITY = 'identity-check';

let now = 1_700_000_000_000;
const world = create_world({ now: () => now, identity: IDENTITY });
const A = device('a');
const B = device('b');
const W = world.edition().simulation_hash;

function sim(dev, operation, being, data = {}, sequence = 0, extra = {}) {
  const body = { operation, simulation_hash: W, ...(being ? { being_id: being } : {}), device_id: dev.id, device_public: dev.public,
    device_kem: dev.kem, sequence, command_id: crypto.randomUUID(), data, ...extra };
  return { ...body, signature: sign(dev, { purpose: SIMULATION_PURPOSE, identity_id: IDENTITY, ...body }) };
}
function res(dev, operation, being, generation, members = {}, t_id = 't_' + dev.id) {
  const body = { operation, being_id: being, device_id: dev.id, device_public: dev.public, device_kem: dev.kem, t_id, generation, ...members };
  return { ...body, signature: sign(dev, { purpose: RESIDENCE_PURPOSE, identity_id: IDENTITY, ...body }) };
}
const ok = (intent, payload) => {
  const r = world.handle(intent, payload);
  assert.equal(r.ok, true, JSON.stringify(r.error));
  return r.data;
};
const S = 'post:brindlow/simulation';
const R = 'post:brindlow/moradas';

// The flow: founder, proof, residence, steps.
const egg = ok(S, sim(A, 'founder', null)).life;
assert.match(egg.being_id, /^egg_[0-9a-f]{64}$/);
const own = device('core');
const dna = sha512_hex('genome');
const unsigned_cert = { being: egg.being_id, simulation_hash: W, simulation_issued_at: egg.issued_at, dna_sha512: dna, dsa_public: own.public, identifier: 'core-1' };
const cert = { ...unsigned_cert, signature: sign(A, unsigned_cert) };
const proof = { simulation_hash: W, simulation_issued_at: egg.issued_at, dna_sha512: dna, archive_sha512: 'a'.repeat(128), previous_being_id: null,
  previous_simulation_hash: null, parent_being_id: null, birth_certificate: cert, birth_sha512: sha512_hex(canonical(cert)), birth_public: own.public,
  instance_public: A.public };
ok(R, res(A, 'register', egg.being_id, 0)).residence;
ok(S, sim(A, 'prepare', egg.being_id, { ...proof }));
ok(S, sim(A, 'project', egg.being_id));
for (let s = 1; s <= 3; s++) {
  now += 160;
  const life = ok(S, sim(A, 'step', egg.being_id, { care_ms: 100, dna_sha512: dna }, s)).life;
  assert.equal(life.sequence, s);
}
const repeat = sim(A, 'step', egg.being_id, { care_ms: 100, dna_sha512: dna }, 4);
now += 160;
const first = ok(S, repeat);
assert.deepEqual(ok(S, repeat), first, 'a resent command gets its first answer');
assert.equal(world.summary().steps.length, 4, 'and is applied once');

// A move from A to B, part by part.
const transfer_id = crypto.randomUUID();
const called = ok(R, res(B, 'call', egg.being_id, 0, { transfer_id }));
assert.equal(called.transfer.status, 'pending');
const snapshot = 'x'.repeat(163841);
const snapshot_id = sha512_hex(snapshot);
for (let i = 0; i < 2; i++) ok(R, res(A, 'upload', egg.being_id, 0, { transfer_id, snapshot_id, part_index: i, part_count: 2, part: snapshot.slice(i * 163840, (i + 1) * 163840) }));

// -- the tampering table: each refused with its code, nothing changed

const state = () => {
  const { server_at: _s, verdicts: _v, counts: _c, ...rest } = world.summary();
  return JSON.stringify(rest);
};
const flip = (hex, at) => hex.slice(0, at) + (hex[at] === '0' ? '1' : '0') + hex.slice(at + 1);
const used = sim(A, 'inspect', egg.being_id);
ok(S, used);
const table = [
  ['a flipped signature byte', S, () => { const c = sim(A, 'step', egg.being_id, { care_ms: 0, dna_sha512: dna }, 5); return { ...c, signature: flip(c.signature, 10) }; }, 'BRINDLOW_SIMULATION_SIGNATURE'],
  ['a member changed after signing', S, () => ({ ...sim(A, 'step', egg.being_id, { care_ms: 0, dna_sha512: dna }, 5), sequence: 6 }), 'BRINDLOW_SIMULATION_SIGNATURE'],
  ['2591-byte keys', S, () => { const c = sim(A, 'inspect', egg.being_id); return { ...c, device_public: c.device_public.slice(2) }; }, 'BRINDLOW_SIMULATION_SIGNATURE'],
  ['a reused command id with another command', S, () => sim(A, 'project', egg.being_id, {}, 0, { command_id: used.command_id }), 'BRINDLOW_SIMULATION_COMMAND'],
  ['a skipped sequence', S, () => sim(A, 'step', egg.being_id, { care_ms: 0, dna_sha512: dna }, 6), 'BRINDLOW_SIMULATION_SEQUENCE'],
  ['another world', S, () => { const c = sim(A, 'inspect', egg.being_id); const { signature: _s, ...b } = c; const body = { ...b, simulation_hash: 'f'.repeat(128) }; return { ...body, signature: sign(A, { purpose: SIMULATION_PURPOSE, identity_id: IDENTITY, ...body }) }; }, 'BRINDLOW_SIMULATION_EDITION'],
  ['a body that is not JSON', S, () => '{"operation":', 'BRINDLOW_SIMULATION_COMMAND'],
  ['a wrong snapshot digest', R, () => res(A, 'suspend', egg.being_id, 0, { transfer_id, snapshot_id: sha512_hex('other') }), 'BRINDLOW_RESIDENCE_SNAPSHOT'],
  ['a stale generation', R, () => res(A, 'project', egg.being_id, 1), 'BRINDLOW_RESIDENCE_FENCE'],
  ['a residence signed for another identity', R, () => { const c = res(A, 'project', egg.being_id, 0); const { signature: _s, ...b } = c; return { ...b, signature: sign(A, { purpose: RESIDENCE_PURPOSE, identity_id: 'someone', ...b }) }; }, 'BRINDLOW_RESIDENCE_SIGNATURE'],
];

// Births: a second egg whose proofs are forged.
assert.equal(world.handle(S, sim(A, 'founder', null)).error.code, 'BRINDLOW_SIMULATION_FOUNDER');
world.control({ identity: 'identity-2' });
const egg2 = world.handle(S, (() => { const body = { operation: 'founder', simulation_hash: W, device_id: B.id, device_public: B.public, device_kem: B.kem, sequence: 0, command_id: crypto.randomUUID(), data: {} }; return { ...body, signature: sign(B, { purpose: SIMULATION_PURPOSE, identity_id: 'identity-2', ...body }) }; })()).data.life;
world.control({ identity: IDENTITY });
const sim2 = (data) => {
  const body = { operation: 'prepare', simulation_hash: W, being_id: egg2.being_id, device_id: B.id, device_public: B.public, device_kem: B.kem, sequence: 0, command_id: crypto.randomUUID(), data };
  return () => ({ identity: 'identity-2', payload: { ...body, signature: sign(B, { purpose: SIMULATION_PURPOSE, identity_id: 'identity-2', ...body }) } });
};
const cert2 = { ...unsigned_cert, being: egg2.being_id, simulation_issued_at: egg2.issued_at };
const forged = { ...cert2, signature: sign(own, cert2) };
const honest = { ...cert2, signature: sign(B, cert2) };
const proof2 = (c, digest = sha512_hex(canonical(c))) => ({ ...proof, simulation_issued_at: egg2.issued_at, birth_certificate: c, birth_sha512: digest, instance_public: B.public });
const off_by_one = (() => { const d = sha512_hex(canonical(honest)); return flip(d, 127); })();
table.push(['a forged certificate', S, sim2(proof2(forged)), 'BRINDLOW_SIMULATION_PROOF']);
table.push(['a birth digest off by one digit', S, sim2(proof2(honest, off_by_one)), 'BRINDLOW_SIMULATION_PROOF']);

for (const [name, intent, make, code] of table) {
  const before = state();
  const made = make();
  const { identity, payload } = made && made.payload !== undefined ? made : { identity: IDENTITY, payload: made };
  const body = typeof payload === 'string' ? (() => { try { return JSON.parse(payload); } catch { return payload; } })() : payload;
  const r = world.handle(intent, body, identity);
  assert.equal(r.ok, false, name + ' was accepted');
  assert.equal(r.error.code, code, name);
  assert.equal(state(), before, name + ' changed the world');
}
// The honest proof of the second egg still passes, so the table's refusals came from the tampering.
assert.equal(world.handle(S, sim2(proof2(honest))().payload, 'identity-2').ok, true);

// The move completes, and an activation cannot be claimed twice.
ok(R, res(A, 'suspend', egg.being_id, 0, { transfer_id, snapshot_id }));
const part = ok(R, res(B, 'download', egg.being_id, 0, { transfer_id, snapshot_id, part_index: 1 }));
assert.equal(part.part_count, 2);
const activated = ok(R, res(B, 'activate', egg.being_id, 0, { transfer_id, snapshot_id }));
assert.equal(activated.residence.generation, 1);
assert.equal(activated.residence.device_public, B.public);
assert.deepEqual(ok(R, res(B, 'activate', egg.being_id, 0, { transfer_id, snapshot_id })).residence, activated.residence, 'a lost activation is asked again');
const again = world.handle(R, res(B, 'activate', egg.being_id, 1, { transfer_id, snapshot_id }));
assert.equal(again.error.code, 'BRINDLOW_RESIDENCE_FENCE', 'an activation at the generation it made');
const stale = world.handle(R, res(A, 'project', egg.being_id, 0));
assert.equal(stale.error.code, 'BRINDLOW_RESIDENCE_FENCE');
process.stdout.write('world double checks passed: ' + table.length + ' tampered commands refused\n');
