#!/usr/bin/env node
// A seeded life driven through the guardian as the being worker drives it: world frames of
// 93 steps, touches, a song heard and played with, a flush after each act, and a wake after
// the first habit it keeps. Prints the log lines, the neuron count and the play phases.
//
//   node tools/guardian-sim.mjs --hours 6 --touch-every 20s --song tools/fixtures/song-3min.json --plays 3 --seed 7 [--standin]
//
// --standin lives with the small test step instead of the creature's own.
import { readFileSync } from 'node:fs';
import { BIRTH, MemoryStore, open_life, seeded_crypto } from './guardian-life.mjs';

const args = process.argv.slice(2);
const opt = (name, fallback) => (args.includes(name) ? args[args.indexOf(name) + 1] : fallback);
const seconds = (text) => { const m = /^([0-9.]+)(ms|s|m|h)?$/.exec(String(text)); if (!m) throw new Error('bad duration ' + text); return Number(m[1]) * { ms: 0.001, s: 1, m: 60, h: 3600 }[m[2] ?? 's']; };
const hours = Number(opt('--hours', '6'));
const touch_every = seconds(opt('--touch-every', '20s')) * 1000;
const seed = opt('--seed', '7');
const plays = Number(opt('--plays', '3'));
const song = JSON.parse(readFileSync(opt('--song', new URL('./fixtures/song-3min.json', import.meta.url)), 'utf8'));
const standin = args.includes('--standin');

const FRAME = 93 * 160;
const T0 = Date.UTC(2026, 2, 1, 8, 0, 0);
const ID = 'sim-' + seed;
const out = [];
const print = (line) => { out.push(line); process.stdout.write(line + '\n'); };
const clock = (t) => { const s = Math.floor((t - T0) / 1000); return `${String(Math.floor(s / 3600)).padStart(2, '0')}:${String(Math.floor(s / 60) % 60).padStart(2, '0')}:${String(s % 60).padStart(2, '0')}`; };

const store = new MemoryStore();
let life = await open_life({ store, crypto: seeded_crypto('sim-core-' + seed), standin });
let g = life.guardian;
const drain = (t) => { for (const line of g.log()) print(`${clock(t)} ${line}`); };
const bytes = Array.from(seeded_crypto('sim-birth-' + seed).getRandomValues(new Uint8Array(632)));
g.conceive(ID, T0, bytes, null, BIRTH);
await life.flush();
drain(T0);

let seq = 0;
let t = T0;
let next_touch = T0 + touch_every;
let neurons = 12;
let kept = false;
let woke = false;
let heard_plays = 0;
let play_started = null;
let position = 0;
let game_done = false;
let last_phase = 'idle';
const END = T0 + hours * 3600000;
const game_phase = (state, at) => { if (state.phase !== last_phase) { print(`${clock(at)} jogo ${last_phase} -> ${state.phase}`); last_phase = state.phase; } };

// Observations of the song from one position to the next, a quarter second each.
function listen(from, to, play_id, at) {
  const observations = [];
  for (let p = Math.floor(from * 4) / 4 + 0.25; p <= to + 1e-9; p += 0.25) {
    const actions = song.actions.filter((a) => a.time > p - 0.25 && a.time <= p);
    observations.push({ confidence: 0.98, song_id: song.song_id, play_id, position: p, duration: 0.25, actions });
  }
  return g.music({ observations, synced: true, at, projection: true });
}

async function wake(at) {
  const before = g.continuity();
  await life.flush();
  life = await open_life({ store, crypto: seeded_crypto('sim-wake-' + seed), standin });
  g = life.guardian;
  g.restore(ID);
  for (let i = 0; i < 300 && !g.expressed(); i++) { /* the hatch bean wakes within the restore */ }
  drain(at);
  print(`${clock(at)} despertar: continuidade ${g.continuity() === before ? 'igual' : 'diferente'}`);
}

while (t < END) {
  t += FRAME;
  seq += 1;
  g.simulation_confirm({ being_id: ID, simulation_hash: BIRTH.simulation_hash, sequence: seq, stage: 'being', care_ms: 0,
    active_ms: seq * FRAME, server_at: t, hatched_at: T0 });
  if (t >= next_touch) {
    g.feel({ x: 0.05, y: -0.02, fx: 0.1, fy: 0.05, at: t - FRAME + 100 });
    next_touch += touch_every;
  }
  // Three plays of the song, one an hour; after them one more play with the game.
  const hour = Math.floor((t - T0) / 3600000);
  if (heard_plays < plays + 1 && hour >= heard_plays && play_started === null) { play_started = t; position = 0; }
  if (play_started !== null) {
    const play_id = 'play-' + heard_plays;
    const to = Math.min(song.duration, (t - play_started) / 1000);
    if (heard_plays < plays) listen(position, to, play_id, t);
    // The world asks the game on every frame of the play; only a high spark invites.
    else if (!game_done && to + 10 < song.duration) game_done = play_game(play_id, t, to);
    position = to;
    if (to >= song.duration || (heard_plays >= plays && game_done)) { play_started = null; heard_plays += 1; }
  }
  // What a step of thought takes on a machine that keeps up; 160 or more would forbid growth.
  const r = g.step(t, null, null, 40);
  for (const b of r.born) print(`${clock(t)} neuronio ${b.id} nasceu de ${b.parents.join(' e ')}`);
  for (const d of r.dissolved) print(`${clock(t)} neuronio ${d} se dissolveu`);
  neurons += r.born.length - r.dissolved.length;
  g.simulation_applied({ sequence: seq });
  g.trial();
  await life.flush();
  const lines = g.log();
  for (const line of lines) print(`${clock(t)} ${line}`);
  if (lines.some((l) => l.includes(' ficou: '))) kept = true;
  if ((t - T0) % 3600000 < FRAME) print(`${clock(t)} neuronios ${neurons}`);
  if (kept && !woke) { woke = true; await wake(t); }
}
print(`${clock(t)} fim: neuronios ${neurons}, ${JSON.stringify(g.types()).length > 0 ? Object.keys(g.types()).filter((k) => k.startsWith('habit_')).length : 0} habitos escritos`);

// The play game inside one world frame: the song in sync, the four lanes, ticks every 100 ms.
function play_game(play_id, frame_end, position_now) {
  let at = frame_end - FRAME + 200;
  let pos = Math.max(0.25, Math.round(position_now * 4) / 4);
  const sync = () => listen(pos - 0.25, pos, play_id, at);
  sync();
  const invited = g.play({ kind: 'consider', at });
  game_phase(invited, at);
  if (invited.phase !== 'inviting') return false;
  game_phase(g.play({ kind: 'arm', modality: 'keyboard', at: at += 100 }), at);
  g.space({ reference: { t_id: 'tela' }, at });
  const input = (section, edge) => g.play({ kind: 'input', section, edge, at, modality: 'keyboard', reference: { t_id: 'tela' } });
  for (const s of ['si', 'ps', 'ga', 'om']) { at += 150; game_phase(input(s, 'down'), at); }
  let caught = 0;
  let missed = 0;
  const seen = new Set();
  for (let k = 0; k < 60; k++) {
    at += 100;
    pos += 0.1;
    if (Math.abs(pos * 4 - Math.round(pos * 4)) < 1e-6) sync();
    else g.music({ observations: [{ confidence: 0.98, song_id: song.song_id, play_id, position: pos, duration: 0.1 }], at, projection: true });
    const state = g.play({ kind: 'tick', at });
    game_phase(state, at);
    for (const s of state.pending) {
      if (seen.has(s.id)) continue;
      seen.add(s.id);
      // Every other spit is caught: the hand goes down on its lane and comes up after it.
      if (s.id % 2 === 0) { input(['si', 'ps', 'ga', 'om'][s.lane], 'down'); caught += 1; } else missed += 1;
    }
    if (k % 4 === 3) for (const sec of ['si', 'ps', 'ga', 'om']) input(sec, 'up');
  }
  print(`${clock(at)} jogo: ${caught} cuspes pegos, ${missed} perdidos`);
  game_phase(g.play({ kind: 'end', at: at += 100 }), at);
  for (let k = 0; k < 400; k++) {
    at += 250;
    const state = g.play({ kind: 'clean', at, help: k % 3 === 0 });
    game_phase(state, at);
    if (state.phase === 'idle') { print(`${clock(at)} jogo: ${state.cleaned} tintas comidas, ${state.ink.length} restantes`); break; }
  }
  return true;
}
