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
import { createHash } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { declare_creature, scripted_life, seeded_crypto } from './life_script.mjs';

const root = fileURLToPath(new URL('..', import.meta.url));
const arg = (name, d) => { const i = process.argv.indexOf(name); return i > 0 ? process.argv[i + 1] : d; };
const STEPS = Number(arg('--steps', '5000'));
const quiet = process.argv.includes('--quiet');

async function main() {
  const given = arg('--dist', null);
  const work = given ?? mkdtempSync(join(tmpdir(), 'quorvel-live-'));
  if (!given) execFileSync(process.execPath, [join(root, 'tools/build.mjs'), '--out', work]);
  const kit = await import(pathToFileURL(join(work, 'vendor/unit.js')).href);
  const dev = JSON.parse(readFileSync(join(root, 'tools/development-identity.json'), 'utf8'));
  const lineage = JSON.parse(readFileSync(join(work, 'vendor/quorvel.lineage.json'), 'utf8')).lineage;
  const text = (name) => readFileSync(name === 'harness' ? join(root, 'test/units/harness.qvl') : join(root, 'units', name + '.qvl'), 'utf8');
  const create = kit.module_of(readFileSync(join(work, 'vendor/quorvel.js'), 'utf8'));
  const lines = [];
  const emit = (l) => { lines.push(l); if (!quiet) console.log(l); };
  for (const [identity, world] of [['life_plain', false], ['life_world', true]]) {
    const engine = await new Promise((r) => create(dev.code, seeded_crypto(identity), null, false,
      { seed: 'ab'.repeat(32), lineage, keys: { BRINDLOW_API_KEY: dev.key } })(r));
    const door = declare_creature(kit, engine, dev.key, text);
    scripted_life(door, identity, world, STEPS, emit);
  }
  if (!given) rmSync(work, { recursive: true, force: true });
  console.log(createHash('sha256').update(lines.join('\n')).digest('hex'));
}

if (import.meta.url === pathToFileURL(process.argv[1]).href) await main();
