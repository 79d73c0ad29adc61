#!/usr/bin/env node
// A scripted life: two creatures (one conceived from fixed bytes without feather
// or world, one born as a world egg with scripted confirmations) live in plans of
// 1 to 93 steps with seeded noise, touches, sights, meals, heard notes and voice.
// `took` is scripted, never measured; a change is recorded and the plan goes on
// with `took` 160 (or `trying` for a habit). Prints one line per live call, the
// final dumps and, last, the SHA-256 of everything printed before it.
//
//   node tools/live.mjs [--steps 5000] [--quiet] [--dist folder]
import { execFileSync } from 'node:child_process';
import { createHash, webcrypto } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { organism_standin } from './organism_standin.mjs';

const root = fileURLToPath(new URL('..', import.meta.url));
const arg = (name, d) => { const i = process.argv.indexOf(name); return i > 0 ? process.argv[i + 1] : d; };
const STEPS = Number(arg('--steps', '5000'));
const quiet = process.argv.includes('--quiet');
const tag = (k) => Object.assign([k], { raw: [k] });

export const LIBRARIES = ['state', 'numeric-matrix', 'acts', 'organism', 'migrate'];
export const PARTS = ['birth', 'memory', 'senses', 'step', 'growth', 'habit', 'perception', 'music', 'music-codec', 'space'];

// Deterministic random values: SHA-512 of a label and a counter.
function seeded_crypto(label) {
  let counter = 0;
  let pool = Buffer.alloc(0);
  return {
    subtle: webcrypto.subtle,
    getRandomValues(array) {
      const view = new Uint8Array(array.buffer, array.byteOffset, array.byteLength);
      while (pool.length < view.length) pool = Buffer.concat([pool, createHash('sha512').update(`${label}|${counter++}`).digest()]);
      view.set(pool.subarray(0, view.length));
      pool = pool.subarray(view.length);
      return array;
    },
  };
}

function mulberry(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) | 0;
    let t = Math.imul(a ^ (a >>> 15), 1 | a);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// The life itself, independent of where the engine runs: door is the test harness's door.
export function scripted_life(door, identity, world, steps, emit) {
  const T0 = Date.UTC(2026, 0, 5, 9);
  const rng = mulberry(world ? 2 : 1);
  const bytes = Array.from({ length: 632 }, (_, i) => (i * 13 + 7) % 256);
  door.make(identity);
  const birth = world ? {
    genome: { schema: 'quorvel.brindlow.genome.v1', expressed: { saturation: 80, thickness: 1, bend: 1, speed: 1, shine: 2, density: 1, grain: 1, gaps: 1,
      curve: 'wave', tones: [[30, 210], [120, 300], [200, 20], [80, 260], [330, 150], [160, 340], [10, 190]] }, pena_dna: null },
    simulation_hash: 'a'.repeat(64), care_hatch_ms: 150000,
  } : null;
  door.call('conceive', JSON.stringify({ identity, now: T0, bytes, pena: null, birth }));
  let now = T0;
  let lived = 0;
  let frame = 0;
  let sequence = 0;
  let care = 0;
  let active = 0;
  let stage = world ? 'egg' : 'being';
  while (lived < steps) {
    frame += 1;
    const count = Math.min(steps - lived, 1 + Math.floor(rng() * 93));
    const n = JSON.parse(door.call('look')).field.length;
    if (rng() < 0.3) door.call('feel', JSON.stringify({ x: rng() - 0.5, y: rng() - 0.5, fx: (rng() - 0.5) * 0.2, fy: (rng() - 0.5) * 0.2, at: now + 5 }));
    if (rng() < 0.15) {
      door.call('see', JSON.stringify({ light: rng(), hue_x: rng() * 2 - 1, hue_y: rng() * 2 - 1, motion: rng(), reading: rng() < 0.5 ? 0 : rng(),
        reading_x: rng() - 0.5, reading_y: rng() - 0.5, prey: rng() < 0.5 ? rng() : 0, prey_x: rng() - 0.5, prey_y: rng() - 0.5, at: now,
        colors: [{ hue: rng() * 360, saturation: rng(), lightness: rng(), weight: rng() }, { hue: rng() * 360, saturation: rng(), lightness: rng(), weight: rng() }] }));
    }
    if (rng() < 0.06) door.call('eat', JSON.stringify({ count: 1 + Math.floor(rng() * 4), mass: rng(), x: rng() - 0.5, y: rng() - 0.5 }));
    const gap = rng() < 0.03 ? 600000 : 160;
    const times = Array.from({ length: count }, (_, i) => now + gap + 160 * i);
    const noise = times.map(() => Array.from({ length: n }, () => rng() * 2 - 1));
    const heard = {};
    for (let s = 0; s < count; s++) {
      const r = rng();
      if (r < 0.12) heard[s] = { loud: rng(), pitch: rng(), voiced: rng(), bright: rng(), tonal_x: rng() * 2 - 1, tonal_y: rng() * 2 - 1, beat: rng(), at: times[s] - 20,
        note: rng() < 0.6 ? [rng() * 1.2 - 0.6, rng(), rng(), rng()] : undefined, note_own: rng() < 0.3 ? rng() : 0 };
      else if (r < 0.14) heard[s] = null;
    }
    if (world) {
      care += 1500 + Math.floor(rng() * 1000);
      active += count * 160;
      if (stage === 'egg' && care >= 150000) stage = 'being';
      if (stage === 'egg') care = Math.min(care, 150000);
      sequence += 1;
      door.call('simulation_confirm', JSON.stringify({ being_id: identity, simulation_hash: 'a'.repeat(64), sequence, stage, care_ms: care,
        active_ms: active, server_at: times[0], hatched_at: times[0] }));
    }
    let plan = { times, noise, heard, voice: true, took: 40 + (frame % 5), form: frame % 10 === 0 };
    for (;;) {
      const out = JSON.parse(door.call('live', JSON.stringify(plan)));
      emit(JSON.stringify({ identity, frame, out }));
      const rest = out.lived;
      if (out.change === '' || rest >= plan.times.length) break;
      const shifted = {};
      for (const k of Object.keys(plan.heard)) if (Number(k) >= rest) shifted[Number(k) - rest] = plan.heard[k];
      plan = { ...plan, times: plan.times.slice(rest), noise: plan.noise.slice(rest), heard: shifted, ...(out.change === 'try' ? { trying: true } : { took: 160 }) };
    }
    if (world) door.call('simulation_applied', JSON.stringify({ sequence }));
    lived += count;
    now = times[times.length - 1];
  }
  emit(door.call('dump'));
}

// Declares the creature's units and the test harness into an engine; answers the harness's door.
export function declare_creature(kit, engine, key) {
  const unit = (name) => readFileSync(join(root, 'units', name + '.qvl'), 'utf8');
  const session = engine(tag(key));
  for (const lib of LIBRARIES) session.unit(kit.bind_unit(lib === 'organism' ? organism_standin(unit(lib)) : unit(lib), key));
  const table = kit.creature_of(PARTS.map((p) => kit.module_of(unit(p))));
  kit.module_of(kit.bind_unit(unit('creature'), key))(engine, table);
  session.unit(kit.bind_unit(readFileSync(join(root, 'test/units/harness.qvl'), 'utf8'), key));
  return globalThis.__brindlow_test;
}

async function main() {
  const given = arg('--dist', null);
  const work = given ?? mkdtempSync(join(tmpdir(), 'quorvel-live-'));
  if (!given) execFileSync(process.execPath, [join(root, 'tools/build.mjs'), '--out', work]);
  const kit = await import(pathToFileURL(join(work, 'vendor/unit.js')).href);
  const dev = JSON.parse(readFileSync(join(root, 'tools/development-identity.json'), 'utf8'));
  const lineage = JSON.parse(readFileSync(join(work, 'vendor/quorvel.lineage.json'), 'utf8')).lineage;
  const create = kit.module_of(readFileSync(join(work, 'vendor/quorvel.js'), 'utf8'));
  const lines = [];
  const emit = (l) => { lines.push(l); if (!quiet) console.log(l); };
  for (const [identity, world] of [['life_plain', false], ['life_world', true]]) {
    const engine = await new Promise((r) => create(dev.code, seeded_crypto(identity), null, false,
      { seed: 'ab'.repeat(32), lineage, keys: { BRINDLOW_API_KEY: dev.key } })(r));
    const door = declare_creature(kit, engine, dev.key);
    scripted_life(door, identity, world, STEPS, emit);
  }
  if (!given) rmSync(work, { recursive: true, force: true });
  console.log(createHash('sha256').update(lines.join('\n')).digest('hex'));
}

if (import.meta.url === pathToFileURL(process.argv[1]).href) await main();
