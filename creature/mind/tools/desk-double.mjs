#!/usr/bin/env node
// A scripted desktop around one creature: it feeds files, acknowledges every act marker,
// prepares and answers stains with each receipt reason, and lays an egg, checking what the
// guardian answers at each turn. Exits non-zero at the first answer the contract does not allow.
//
//   node tools/desk-double.mjs [--seed N] [--standin]
import assert from 'node:assert/strict';
import { MemoryStore, open_life, seeded_crypto } from './guardian-life.mjs';

const args = process.argv.slice(2);
const seed = args.includes('--seed') ? args[args.indexOf('--seed') + 1] : '3';
const standin = args.includes('--standin');
const HOST = 'c0'.repeat(32);
const ID = 'desk-' + seed;
const T0 = Date.UTC(2026, 2, 1, 10);
const store = new MemoryStore();
const life = await open_life({ store, crypto: seeded_crypto('desk-' + seed), standin });
const g = life.guardian;
const print = (line) => process.stdout.write(line + '\n');
g.conceive(ID, T0, Array.from(seeded_crypto('desk-birth-' + seed).getRandomValues(new Uint8Array(632))), null, null);
await life.flush();

let t = T0;
const acked = [];
let organism = null;
// One step of life; every marker the act leaves is acknowledged, as the desktop does once drawn.
async function step() {
  t += 160;
  g.step(t, null, null, 160);
  organism = g.stains({ kind: 'state', host: HOST, revision: 0, count: 0, area: 0 }).organism;
  for (const m of organism.gesture.markers) {
    organism = g.stains({ kind: 'marker_ack', marker_id: m.marker_id }).organism;
    acked.push(`${m.kind}:${m.phase}`);
  }
  await life.flush();
  return organism;
}
const mouth = () => organism.mouth.phase;

// Feeding: hover, begin, commit, the desk's receipt with deleted files, then the mouth chews and swallows.
g.stains({ kind: 'ready', host: HOST });
organism = g.feeding({ kind: 'hover', enabled: true }).organism;
assert.equal(mouth(), 'hover');
const begun = g.feeding({ kind: 'begin', session: 'meal-1', eligible: 40, rejected: 2, fx: 0.3, fy: -0.2 });
assert.equal(begun.allowed, true);
assert.equal(begun.organism.mouth.phase, 'awaiting');
g.feeding({ kind: 'commit', session: 'meal-1' });
organism = g.feeding({ kind: 'cancel', session: 'meal-1' }).organism;
assert.equal(mouth(), 'awaiting', 'a committed meal waits for its receipt');
organism = g.feeding({ kind: 'receipt', session: 'meal-1', deleted: 38, failed: 2, mass_hint: 0.9 }).organism;
assert.equal(mouth(), 'chewing');
const phases = [mouth()];
for (let i = 0; i < 20; i++) { await step(); if (phases.at(-1) !== mouth()) phases.push(mouth()); }
assert.deepEqual(phases, ['chewing', 'swallowed', 'idle']);
print('refeicao: ' + phases.join(' -> ') + `, ${organism.digestion.files} arquivos no intestino`);
for (const m of ['anticipation', 'effort', 'release', 'recovery', 'closed']) assert.ok(acked.includes('feeding:' + m), 'feeding ' + m);

// Evacuations: each stain may be drawn only after its release; then the desk answers it.
async function evacuation(limit = 40000) {
  for (let i = 0; i < limit; i++) {
    await step();
    const d = organism.digestion;
    if (d.pending_id) {
      const req = { id: d.pending_id, host: d.pending_host, sequence: d.pending_sequence };
      assert.equal(g.stains_prepare(req).allowed, d.pending_released);
      while (!organism.digestion.pending_released) await step();
      assert.equal(g.stains_prepare(req).allowed, true);
      return req;
    }
  }
  throw new Error('no evacuation within ' + limit + ' steps');
}
const receipt = (req, accepted, reason) => (organism = g.stains({ kind: 'receipt', ...req, accepted, reason }).organism).digestion;

let req = await evacuation();
let d = receipt(req, false, 'unsaved');
assert.equal(d.pending_id, req.id, 'an unsaved stain stays pending');
assert.equal(d.last_refusal, 'unsaved');
d = receipt(req, false, 'full');
assert.equal(d.pending_id, '');
const pause_until = d.retry_after_ms;
print(`mancha ${req.sequence}: unsaved (pendente), full (pausa ate ${pause_until} ms de vida)`);
req = await evacuation();
d = receipt(req, false, 'stale');
assert.equal(d.uncertain_count, 1);
assert.ok(d.reserved_files > 0);
print(`mancha ${req.sequence}: stale (em quarentena, ${d.reserved_files} arquivos reservados)`);
g.feeding({ kind: 'begin', session: 'meal-2', eligible: 20, rejected: 0, fx: 0, fy: 0 });
g.feeding({ kind: 'receipt', session: 'meal-2', deleted: 20, failed: 0, mass_hint: 0.5 });
req = await evacuation();
d = receipt(req, true, '');
assert.equal(d.pending_id, '');
assert.equal(d.last_refusal, '');
print(`mancha ${req.sequence}: aceita`);
for (const m of ['anticipation', 'effort', 'release', 'recovery', 'closed']) assert.ok(acked.includes('evacuation:' + m), 'evacuation ' + m);

// Laying: an ordinal begins the ritual at the next step.
while (organism.gesture.active) await step();
organism = g.laying({ ordinal: 1 }).organism;
assert.equal(organism.gesture.active, false);
await step();
assert.equal(organism.gesture.kind, 'laying');
print('postura: o ritual comeca no passo seguinte');
print(`marcadores reconhecidos: ${acked.length}`);
