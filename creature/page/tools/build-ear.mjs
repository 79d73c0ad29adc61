#!/usr/bin/env node
// Builds the ear's two page files, each one self-contained ES file (no
// imports: an AudioWorkletGlobalScope need not load modules):
//   <out>/ear/worklet.mjs         the "brindlow-ear" audio worklet
//   <out>/ear/outside-thread.mjs  the analysis worker
// usage: build-ear.mjs [out-dir]   (default: dist)
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'esbuild';

const root = fileURLToPath(new URL('..', import.meta.url));

export async function build_ear(out) {
  const files = {};
  for (const [name, entry] of [['worklet.mjs', 'src/ear/worklet.entry.ts'], ['outside-thread.mjs', 'src/ear/outside-thread.entry.ts']]) {
    const r = await build({ entryPoints: [join(root, entry)], bundle: true, format: 'esm', write: false, target: 'es2022', minify: false, legalComments: 'none' });
    files[name] = r.outputFiles[0].text;
  }
  if (out) {
    mkdirSync(join(out, 'ear'), { recursive: true });
    for (const [name, text] of Object.entries(files)) writeFileSync(join(out, 'ear', name), text);
  }
  return files;
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  await build_ear(process.argv[2] ?? join(root, 'dist'));
}
