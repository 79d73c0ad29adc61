// Test helper: the page's engine module in Node over the engine's build,
// bearing a core with the door's identity and storing it with PUT /core.
import { createHash, randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { build } from 'esbuild';

const root = fileURLToPath(new URL('..', import.meta.url));
const units = join(root, 'test/units');
// A whole genome in the page's canonical member order, so that its digest is
// the one the being checks at birth.
export const GENOME = JSON.parse(readFileSync(join(root, 'test/genome.json'), 'utf8'));
export const BORN_AT = 1767225600000;
export const WORLD = 'a'.repeat(128);
const sha512 = (t) => createHash('sha512').update(t, 'utf8').digest('hex');

export async function node_engine(dist_arg, scratch) {
  const dist = resolve(dist_arg);
  const out = join(scratch, 'engine.mjs');
  await build({
    entryPoints: [join(root, 'src/engine.ts')], bundle: true, format: 'esm', platform: 'node', target: 'es2022', outfile: out, logLevel: 'error',
    plugins: [{ name: 'vendor', setup(b) { b.onResolve({ filter: /^\/vendor\// }, (a) => ({ path: join(dist, a.path) })); } }],
  });
  const engine = await import(pathToFileURL(out).href);
  engine.internals.fetch_text = async (path, missing_ok = false) => {
    try {
      if (path.startsWith('/vendor/')) return readFileSync(join(dist, path), 'utf8');
      if (path.startsWith('/creature/')) return readFileSync(join(units, path.slice(10)), 'utf8');
    } catch { /* missing */ }
    if (missing_ok) return null;
    throw new Error(path + ': 404');
  };
  return engine;
}

// door(path, init) reaches the client's door with its key.
export async function bear_stored_core(dist, scratch, door) {
  const engine = await node_engine(dist, scratch);
  globalThis.localStorage = null;
  const ancestor = await (await door('/engine')).json();
  const being = 'egg_' + randomBytes(32).toString('hex');
  const core = await engine.bear_core(ancestor, being, {
    simulation_hash: WORLD, simulation_issued_at: BORN_AT, dna_sha512: sha512(JSON.stringify(GENOME)), archive_sha512: 'b'.repeat(128),
    previous_being_id: null, previous_simulation_hash: null, parent_being_id: null,
  });
  // Bearing can keep Node busy past the door's 5 s idle close; fetch then
  // reuses the socket the door closed. The PUT stores the same core again.
  const put_core = () => door('/core', { method: 'PUT', body: JSON.stringify(core) });
  const put = await put_core().catch(put_core);
  return { core: put.status === 204 ? core : null, being };
}

// As a program: bears and stores a core through the door at URL (with #k=).
if (process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href) {
  const [url, dist, scratch] = process.argv.slice(2);
  const base = url.slice(0, url.indexOf('/#k='));
  const key = url.slice(url.indexOf('#k=') + 3);
  const door = (path, init = {}) => fetch(base + path, { ...init, headers: { 'x-brindlow-key': key } });
  const { core } = await bear_stored_core(dist, scratch, door);
  if (!core) process.exit(1);
  console.log(core.being);
}
