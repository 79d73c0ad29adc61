#!/usr/bin/env node
// What one world frame of 93 steps costs through the guardian, with a care session open (then
// its trial), and as the being's bare live of the same plan, at 12, 50 and 100 neurons, the three
// measured in turn frame by frame on three beings that live alike; and what waking costs with
// 1,000 neurons ever born and 10 kept habits against a newborn. Numbers only.
//
//   node tools/guardian-bench.mjs [--standin] [--frames N]
import { createHash, webcrypto } from 'node:crypto';
import { BIRTH, MemoryStore, open_life, seeded_crypto } from './guardian-life.mjs';

const args = process.argv.slice(2);
const standin = args.includes('--standin');
const frames = Number(args.includes('--frames') ? args[args.indexOf('--frames') + 1] : '20');
const FRAME = 93 * 160;
const T0 = Date.UTC(2026, 2, 1, 8);
const ms = (t0) => Number(process.hrtime.bigint() - t0) / 1e6;
const bytes = Array.from({ length: 632 }, (_, i) => (i * 29) % 256);

// Three worlds of one creature, born, grown and warmed alike: one lives the guardian's step, one
// the same step with a care session open (then its trial), one the being's bare live. Each round
// gives all three the same touch at the same instant and the same noise (the step's own draws,
// given to the other two), so the three beings live the same plan from the same state: only the
// session world's touches come through `feel` (which opens sessions); the others' come through
// `contact`, which the being feels alone.
const EVERY = 2; // a touch every other frame: each arrives in a silence, so a closed session reopens at the next
// The core's chance, recording what it draws while `drawn.on`: the system's generator for the
// guardian's own step (the worker's cost, not the seeded test generator's hashing), else seeded.
function recording(label, system) {
  const inner = system ? webcrypto : seeded_crypto(label);
  const drawn = { on: false, draws: [] };
  const crypto = { subtle: inner.subtle, getRandomValues(a) { inner.getRandomValues(a); if (drawn.on) drawn.draws.push(Array.from(a)); return a; } };
  return { crypto, drawn };
}
async function world(n, system = false) {
  const store = new MemoryStore();
  const { crypto, drawn } = recording('bench-' + n, system);
  const life = await open_life({ store, crypto, standin, probe: true });
  const g = life.guardian;
  g.conceive('bench', T0, bytes, null, BIRTH);
  life.probe.grow_to(n);
  // The probe grows the being behind the guardian's back: a wake recounts its neurons, so the
  // noise rows given to the step (one number per neuron) are taken.
  g.restore('bench');
  let seq = 0;
  let contacts = 0;
  let t = T0;
  const touch = (session) => {
    const at = t - FRAME + 100;
    if (session) { g.feel({ x: 0.1, y: 0, fx: 0.1, fy: 0, at }); return; }
    contacts += 1;
    g.contact({ kind: 'begin', sequence: contacts, at, x: 0.1, y: 0, fx: 0.1, fy: 0 });
    g.contact({ kind: 'end', sequence: contacts });
  };
  // A world frame through the guardian: confirmation, touch, the step (timed), the trial the step
  // left pending (timed on its own: any later operation would settle it first), the application.
  const confirm = () => {
    t += FRAME; seq += 1;
    g.simulation_confirm({ being_id: 'bench', simulation_hash: BIRTH.simulation_hash, sequence: seq, stage: 'being', care_ms: 0, active_ms: seq * FRAME, server_at: t, hatched_at: T0 });
  };
  const frame = (rows, touched, session) => {
    confirm();
    if (touched) touch(session);
    drawn.draws = [];
    drawn.on = true;
    const t0 = process.hrtime.bigint();
    g.step(t, null, rows, 160);
    const stepped = ms(t0);
    drawn.on = false;
    const t1 = process.hrtime.bigint();
    g.trial();
    const tried = ms(t1);
    g.simulation_applied({ sequence: seq });
    // Without given rows the step drew its own noise first: a byte per neuron for each step.
    const bytes = rows ? null : drawn.draws.flat();
    const noise = rows ? rows : Array.from({ length: 93 }, (_, s) => bytes.slice(s * n, s * n + n).map((b) => b / 127.5 - 1));
    return { stepped, tried, noise };
  };
  // The being alone lives the plan the guardian would give it for this frame: the same instants,
  // noise, took, voice and form, trying while a habit is on trial; a change it asks ends a call
  // and the rest goes on, as the guardian's loop does (without doing what was asked).
  // The world's confirmation and application frame it as they frame the guardian's step.
  const bare = (rows, touched) => {
    confirm();
    if (touched) touch(false);
    const trying = g.habit().candidate !== null;
    let p = { times: Array.from({ length: 93 }, (_, i) => t - FRAME + (i + 1) * 160), noise: rows, took: 160, heard: {}, voice: true, form: true };
    if (trying) p.trying = true;
    const t0 = process.hrtime.bigint();
    for (let calls = 0; p.times.length && calls < 1000; calls++) {
      const lived = Math.max(1, JSON.parse(life.probe.bare(JSON.stringify(p))).lived);
      p = { ...p, times: p.times.slice(lived), noise: p.noise.slice(lived) };
    }
    const took = ms(t0);
    g.simulation_applied({ sequence: seq });
    return took;
  };
  // The whole stored memory of the being, to show the three live alike.
  const fingerprint = () => createHash('sha256').update(g.memory()).digest('hex');
  return { g, frame, bare, fingerprint };
}

const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
// Lines for the table of tools/bench/run.sh, printed at the end.
const rows = [];
console.log('neurons  step ms  step+trial ms  bare live ms  step/live  (step+trial)/live  sessions  (ms: medians; ratios: median of the rounds\' own)');
for (const n of [12, 50, 100]) {
  const plain = await world(n, true);
  const care = await world(n);
  const alone = await world(n);
  // Warm up alike, touched every other frame, until a habit is on trial with its copy ready, then
  // until the engine has optimised the step (it lives about a thousand steps first).
  let warm = 0;
  for (let ready = 0; warm < 600 && ready < 16; warm++) {
    const touched = warm % EVERY === 1; // contact needs a frame applied first
    const rows = plain.frame(null, touched, false).noise;
    care.frame(rows, touched, true);
    alone.frame(rows, touched, false);
    const c = plain.g.habit().candidate;
    if (c && c.ready) ready += 1;
  }
  const same = plain.fingerprint();
  if (care.fingerprint() !== same || alone.fingerprint() !== same) console.log(`  (the three beings at ${n} neurons differ after warming)`);
  const step = [];
  const session = [];
  const bare = [];
  const open_rounds = [];
  for (let i = 0; i < frames; i++) {
    const touched = i % EVERY === 0;
    const p = plain.frame(null, touched, false);
    const rows = p.noise;
    step.push(p.stepped);
    const before = care.g.habit().candidate;
    const s = care.frame(rows, touched, true);
    const after = care.g.habit().candidate;
    session.push(s.stepped + s.tried);
    bare.push(alone.bare(rows, touched));
    // A round counts for the session only when its copy lived the step (a request the being
    // makes, as pruning every 500 steps past 12 neurons, closes the session instead).
    const had = before && before.open && after && before.name === after.name ? before.count : 0;
    if (after && after.open && after.count > had) open_rounds.push(i);
  }
  // The being of the session world lives what the other two live: the copy never touches it.
  const now = plain.fingerprint();
  const drift = alone.fingerprint() !== now || care.fingerprint() !== now ? ' (the beings drifted apart)' : '';
  const s = median(step);
  const b = median(bare);
  const st = open_rounds.length ? median(open_rounds.map((i) => session[i])) : NaN;
  // Each round's own ratio, then their median: the frames of one round share the machine's load.
  const rs = median(step.map((x, i) => x / bare[i]));
  const rst = open_rounds.length ? median(open_rounds.map((i) => session[i] / bare[i])) : NaN;
  console.log(`${String(n).padStart(7)}  ${s.toFixed(2).padStart(7)}  ${st.toFixed(2).padStart(13)}  ${b.toFixed(2).padStart(12)}  ${rs.toFixed(2).padStart(9)}  ${rst.toFixed(2).padStart(16)}  ${String(open_rounds.length).padStart(8)}/${frames}${drift}`);
  rows.push(`ROW|guardian step of a 93-step frame at ${n} neurons vs bare live (median of alternated rounds)|${s.toFixed(1)} ms|${b.toFixed(1)} ms|${rs.toFixed(2)}x|<=1.15x|${rs <= 1.15 ? 'yes' : 'NO'}`);
  rows.push(`ROW|guardian step and trial with a care session at ${n} neurons vs bare live (median of alternated rounds)|${st.toFixed(1)} ms|${b.toFixed(1)} ms|${rst.toFixed(2)}x|<=2.3x|${rst <= 2.3 ? 'yes' : 'NO'}`);
}

// Waking: a newborn against a creature with 1,000 neurons ever born and 10 kept habits.
async function wake_time(prepare) {
  const store = new MemoryStore();
  const life = await open_life({ store, crypto: seeded_crypto('bench-wake'), standin, probe: true });
  prepare(life);
  await life.flush();
  const t0 = process.hrtime.bigint();
  const again = await open_life({ store, crypto: seeded_crypto('bench-wake-2'), standin });
  again.guardian.restore('wake');
  return ms(t0);
}
const seed = { identity: 'wake', now: T0, bytes, pena: null, birth: null };
const newborn = await wake_time((l) => l.probe.store('wake', seed, 1, null));
const habits = Array.from({ length: 10 }, (_, i) => {
  const name = `habit_abcdef_${i + 1}`;
  const ops = [{ op: 'tune', a: 0.01 + i * 0.001 }];
  return { name, parent: i ? `habit_abcdef_${i}` : 'creature', end: 'end', action: 'add', ops, program: { name, begin: [], end: ops }, source: '', kept_at: '2026-03-01T08:00:00.000Z', sessions: [] };
});
const elder = await wake_time((l) => { l.probe.store('wake', seed, 1, habits); l.probe.ever_born(1000); });
console.log(`wake: newborn ${newborn.toFixed(1)} ms, 1000 neurons ever born and 10 kept habits ${elder.toFixed(1)} ms (${(elder / newborn).toFixed(2)}x)`);
rows.push(`ROW|wake with 1,000 neurons ever born and 10 kept habits vs a newborn's|${elder.toFixed(1)} ms|${newborn.toFixed(1)} ms|${(elder / newborn).toFixed(2)}x|-|-`);
for (const r of rows) console.log(r);
