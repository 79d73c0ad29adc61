#!/usr/bin/env node
// Signs an execution grant offline with the ancestral key, so lives born on an
// earlier child text keep running after an engine change.
//
//   node tools/grant.mjs GRANT.json OLD_CHILD_TEXT... > quorvel.execution.json
//
// The ancestral seed comes from QUORVEL_ANCESTRAL_SEED; without it the
// development seed is used and the grant only serves development builds.
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import * as esbuild from 'esbuild';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const [grant_file, ...lang_files] = process.argv.slice(2);
if (!grant_file || !lang_files.length) {
  console.error('usage: node tools/grant.mjs GRANT.json OLD_CHILD_TEXT...');
  process.exit(2);
}
const seed = process.env.QUORVEL_ANCESTRAL_SEED
  ?? JSON.parse(readFileSync(join(root, 'tools/development-identity.json'), 'utf8')).ancestral_seed;
if (!process.env.QUORVEL_ANCESTRAL_SEED) console.error('signing with the DEVELOPMENT ancestral seed');
const built = await esbuild.build({ entryPoints: [join(root, 'src/kit/keys.ts')], bundle: true, write: false, format: 'esm', platform: 'neutral',
  mainFields: ['module', 'main'], conditions: ['import'] });
const keys = await import('data:text/javascript;base64,' + Buffer.from(built.outputFiles[0].text).toString('base64'));
const grant = JSON.parse(readFileSync(grant_file, 'utf8'));
const langs = {};
for (const f of lang_files) {
  const text = readFileSync(f, 'utf8').trimEnd();
  langs[createHash('sha512').update(text).digest('hex')] = text;
}
for (const d of grant.from_lang_sha512 ?? []) if (!langs[d]) { console.error(`no text given for ${d}`); process.exit(1); }
const signature = keys.sign_with(keys.derive_keys(seed).dsa_secret, grant, null);
process.stdout.write(JSON.stringify({ grant, signature, langs }) + '\n');
