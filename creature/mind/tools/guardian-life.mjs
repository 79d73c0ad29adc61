// A creature's core with its guardian in Node, over an in-memory store, as the being worker
// holds it: the units declared in their order, a flush after each act, reopening as a wake.
// Shared by the simulator, the desktop double and the benchmark.
import { createHash, webcrypto } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const root = fileURLToPath(new URL('..', import.meta.url));
const LIBRARIES = ['state', 'numeric-matrix', 'acts', 'organism', 'migrate'];
const PARTS = ['birth', 'memory', 'senses', 'step', 'growth', 'habit', 'perception', 'music', 'music-codec', 'space'];
const unit_text = (name) => readFileSync(join(root, 'units', name + '.qvl'), 'utf8');
const tag = (k) => Object.assign([k], { raw: [k] });

// The build tree's engine (QUORVEL_ENGINE_DIST) when it is newer than every input of the
// build, so each process need not build its own; otherwise one built into a folder of ours.
function current_dist() {
  const dist = process.env.QUORVEL_ENGINE_DIST;
  let built_at;
  try { built_at = statSync(join(dist, 'vendor/quorvel.js')).mtimeMs; } catch { return null; }
  const inputs = ['tools/build.mjs', 'tools/development-identity.json', 'package-lock.json',
    ...readdirSync(join(root, 'src'), { recursive: true }).map((f) => join('src', f))];
  return inputs.every((f) => statSync(join(root, f)).mtimeMs <= built_at) ? dist : null;
}

let built = null;
export async function engine_kit() {
  if (built) return built;
  const dist = current_dist();
  const work = dist ?? mkdtempSync(join(tmpdir(), 'quorvel-life-'));
  try {
    if (!dist) execFileSync(process.execPath, [join(root, 'tools/build.mjs'), '--out', work]);
    const kit = await import(pathToFileURL(join(work, 'vendor/unit.js')).href);
    const create = kit.module_of(readFileSync(join(work, 'vendor/quorvel.js'), 'utf8'));
    const lineage = JSON.parse(readFileSync(join(work, 'vendor/quorvel.lineage.json'), 'utf8')).lineage;
    const dev = JSON.parse(readFileSync(join(root, 'tools/development-identity.json'), 'utf8'));
    built = { kit, create, lineage, dev };
  } finally {
    // Everything is read in: the folder is not needed after this.
    if (!dist) rmSync(work, { recursive: true, force: true });
  }
  return built;
}

// Every random value comes from SHA-512 of a label and a counter, so a seed replays a life exactly.
export function seeded_crypto(label) {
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

export class MemoryStore {
  map = new Map();
  pick(key) { return this.map.get(key) ?? null; }
  has(key) { return this.map.has(key); }
  keys() { return Array.from(this.map.keys()); }
  *entries() { yield* this.map.entries(); }
  list() { return Array.from(this.map.entries()); }
  put(key, value) { this.map.set(key, value); }
  remove(key) { return this.map.delete(key); }
}

// Opens (or reopens) a core over the store and declares the creature and its guardian.
// `standin` replaces the step's part with a small deterministic step.
export async function open_life({ store, crypto, standin = false, probe = false }) {
  const { kit, create, lineage, dev } = await engine_kit();
  const engine = await new Promise((resolve) => create(dev.code, crypto, store, false,
    { seed: 'ab'.repeat(32), lineage, keys: { BRINDLOW_API_KEY: dev.key } })(resolve));
  const session = engine(tag(dev.key));
  for (const lib of LIBRARIES) session.unit(kit.bind_unit(unit_text(lib), dev.key));
  const step = standin ? readFileSync(join(root, 'test/units/standin-step.qvl'), 'utf8') : unit_text('step');
  const table = kit.creature_of(PARTS.map((p) => kit.module_of(p === 'step' ? step : unit_text(p))));
  kit.module_of(kit.bind_unit(unit_text('creature'), dev.key))(engine, table);
  session.unit(kit.bind_unit(unit_text('life'), dev.key));
  if (probe) session.unit(kit.bind_unit(readFileSync(join(root, 'test/units/guardian-probe.qvl'), 'utf8'), dev.key));
  const guardian = globalThis.__brindlow;
  return { guardian, probe: probe ? globalThis.__brindlow_probe : null, flush: () => session.__database.__flush() };
}

export const BIRTH = {
  genome: { schema: 'g1', dna: 'sim-dna', expressed: { saturation: 70, thickness: 1.1, bend: 0.9, speed: 1, shine: 1, density: 1.1, grain: 1, gaps: 2,
    curve: 'loop', tones: [[10, 200], [40, 230], [70, 260], [100, 290], [130, 320], [160, 350], [190, 20]] }, pena_dna: { dna: 'pd' } },
  simulation_hash: 'a'.repeat(16), care_hatch_ms: 60000,
};
