#!/usr/bin/env node
// What one world frame of 93 steps costs through the guardian, with a care session open (then
// its trial), and as the being's bare live of the same plan, at 12, 50 and 100 neurons, the three
// measured in turn frame by frame; and what
// waking costs with 1,000 neurons ever born and 10 kept habits against a newborn. Numbers only.
//
//   node tools/guardian-bench.mjs [--standin] [--frames N]
import { BIRTH, MemoryStore, open_life, seeded_crypto } from './guardian-life.mjs';

const args = process.argv.slice(2);
let standin = args.includes('--standin');
if (!standin) {
  // Until the creature's own step exists the figures would be empty: say so and time the test step.
  const probe = await open_life({ store: new MemoryStore(), crypto: seeded_crypto('bench-probe'), standin: false, probe: true });
  probe.guardian.conceive('probe', Date.UTC(2026, 2, 1), Array.from({ length: 632 }, (_, i) => i % 256), null, null);
  try { probe.probe.bare(JSON.stringify({ times: [] })); } catch (e) {
    if (String(e.__message ?? e.message).includes('BRINDLOW_UNIT_PENDING')) { console.log('the creature\'s own step is not built yet: timing the test step instead'); standin = true; } else throw e;
  }
}
const frames = Number(args.includes('--frames') ? args[args.indexOf('--frames') + 1] : '20');
const FRAME = 93 * 160;
const T0 = Date.UTC(2026, 2, 1, 8);
const ms = (t0) => Number(process.hrtime.bigint() - t0) / 1e6;
const bytes = Array.from({ length: 632 }, (_, i) => (i * 29) % 256);

async function world(n) {
  const store = new MemoryStore();
  const life = await open_life({ store, crypto: seeded_crypto('bench-' + n), standin, probe: true });
  const g = life.guardian;
  g.conceive('bench', T0, bytes, null, BIRTH);
  life.probe.grow_to(n);
  let seq = 0;
  let t = T0;
  const frame = (before) => {
    t += FRAME; seq += 1;
    g.simulation_confirm({ being_id: 'bench', simulation_hash: BIRTH.simulation_hash, sequence: seq, stage: 'being', care_ms: 0, active_ms: seq * FRAME, server_at: t, hatched_at: T0 });
    if (before) before(t);
    const t0 = process.hrtime.bigint();
    g.step(t, null, null, 160);
    const stepped = ms(t0);
    g.simulation_applied({ sequence: seq });
    const t1 = process.hrtime.bigint();
    g.trial();
    return { stepped, tried: ms(t1) };
  };
  // The bare plan carries a noise row per step as the guardian's does, so both live feeling steps.
  let k = 0;
  const noise = () => Array.from({ length: 93 }, () => Array.from({ length: n }, () => ((k = (k * 1103515245 + 12345) >>> 0) >>> 24) / 127.5 - 1));
  // Each bare frame lives the next 93 instants, as the guardian's frames do.
  const plan = () => {
    const times = Array.from({ length: 93 }, (_, i) => t + (i + 1) * 160);
    t += FRAME;
    return { times, noise: noise(), took: 160, voice: true, form: true, heard: {}, trying: true };
  };
  return { g, life, frame, plan };
}

const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
// Lines for the table of tools/bench/run.sh, printed at the end.
const rows = [];
console.log('neurons  step ms  step+trial ms  bare live ms  step/live  (step+trial)/live  (ms: medians; ratios: median of the rounds\' own)');
for (const n of [12, 50, 100]) {
  // The session frames live in a world of their own, so no session reaches the plain frames;
  // the three kinds of frame alternate, so the machine's load weighs on each alike.
  const w = await world(n);
  const ws = await world(n);
  // Warm up until the engine has optimised the step (it lives about a thousand steps first),
  // then let a habit enter trial so a session can open on a fresh touch.
  for (const x of [w, ws]) {
    x.frame((t) => x.g.feel({ x: 0, y: 0, fx: 0, fy: 0, at: t - FRAME + 100 }));
    for (let i = 0; i < 16; i++) x.frame();
  }
  // The being alone lives every step of the frame: a change it asks ends a call, the rest goes on.
  const bare_frame = () => {
    let p = w.plan();
    const t0 = process.hrtime.bigint();
    for (let calls = 0; p.times.length && calls < 1000; calls++) {
      const lived = Math.max(1, JSON.parse(w.life.probe.bare(JSON.stringify(p))).lived);
      p = { ...p, times: p.times.slice(lived), noise: p.noise.slice(lived) };
    }
    return ms(t0);
  };
  bare_frame();
  const plain = [];
  const session = [];
  const bare = [];
  for (let i = 0; i < frames; i++) {
    plain.push(w.frame().stepped);
    session.push(ws.frame((t) => ws.g.feel({ x: 0.1, y: 0, fx: 0.1, fy: 0, at: t - FRAME + 100 + i * 20000 })));
    bare.push(bare_frame());
  }
  const s = median(plain);
  const st = median(session.map((x) => x.stepped + x.tried));
  const b = median(bare);
  // Each round's own ratio, then their median: the frames of one round share the machine's load.
  const rs = median(plain.map((x, i) => x / bare[i]));
  const rst = median(session.map((x, i) => (x.stepped + x.tried) / bare[i]));
  console.log(`${String(n).padStart(7)}  ${s.toFixed(2).padStart(7)}  ${st.toFixed(2).padStart(13)}  ${b.toFixed(2).padStart(12)}  ${rs.toFixed(2).padStart(9)}  ${rst.toFixed(2).padStart(16)}`);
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
