#!/usr/bin/env node
// Builds the creature page into the folder the client carries (its "front"):
// the document, the conductor and the worker under fixed names, the opening,
// the world module, the sounds, the voice bank, the ear's worklet and worker,
// the fonts, the hand landmarker (its vision bundle, wasm and task file), and
// the creature units when the mind's units folder exists. The engine's vendor
// files are added by the client's own embedding step.
//
//   node tools/build.mjs --out DIR
import { copyFileSync, existsSync, mkdirSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';
import { build_ear } from './build-ear.mjs';
import { hand_landmarker_task } from './hand-landmarker.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const repo = resolve(root, '../..');
const args = process.argv.slice(2);
const out = resolve(args.includes('--out') ? args[args.indexOf('--out') + 1] : join(root, 'dist'));
const opening = join(repo, 'common/page/opening');
const fonts = process.env.QUORVEL_FONT_DIR ?? '/usr/share/fonts/truetype/dejavu';

// The world this build speaks is a build setting (CMake names the development
// world's edition for builds that are not releases); a release must carry one.
const edition = process.env.QUORVEL_SIMULATION_EDITION;
if (!edition && process.env.QUORVEL_RELEASE) {
  console.error('QUORVEL_SIMULATION_EDITION names no edition file, and a release needs one');
  process.exit(1);
}

rmSync(out, { recursive: true, force: true });
mkdirSync(out, { recursive: true });

await build({
  configFile: false,
  logLevel: 'warn',
  root,
  publicDir: false,
  build: {
    outDir: out,
    emptyOutDir: false,
    target: 'es2022',
    minify: false,
    sourcemap: false,
    modulePreload: false,
    assetsInlineLimit: 0,
    rollupOptions: {
      input: {
        app: join(root, 'src/app.ts'), 'creature/being': join(root, 'src/creature/being-worker.ts'),
        'simulation/world': join(root, 'src/simulation/world.ts'),
        'simulation/signer': join(root, 'src/simulation/signer-worker.ts'),
      },
      // The kit is the engine's own copy; the world is its own file.
      external: (id) => id.startsWith('/vendor/') || id === '/simulation/world.mjs',
      preserveEntrySignatures: 'strict',
      output: { format: 'es', entryFileNames: '[name].mjs', chunkFileNames: 'chunks/[name].mjs' },
    },
  },
});

const copy = (from, to) => {
  mkdirSync(dirname(join(out, to)), { recursive: true });
  copyFileSync(from, join(out, to));
};
copy(join(root, 'index.html'), 'index.html');
copy(join(opening, 'opening.css'), 'opening/opening.css');
if (edition) copy(resolve(edition), 'simulation/edition.json');
for (const n of ['ready', 'storm', 'clearing']) copy(join(opening, 'sound', n + '.mp3'), 'sound/' + n + '.mp3');
copy(join(fonts, 'DejaVuSans.ttf'), 'fonts/geosans-normal.ttf');
copy(join(fonts, 'DejaVuSans-Oblique.ttf'), 'fonts/geosans-oblique.ttf');
for (const n of ['balaio.json', 'balaio.ogg', 'balaio.tuning.json']) copy(join(root, 'voice', n), 'voice/' + n);
// The ear's worklet and analysis worker, each one file without imports.
await build_ear(out);
// The gesture modality's hand landmarker, built from the pinned packages.
const vision = join(root, 'node_modules/@mediapipe/tasks-vision');
copy(join(vision, 'vision_bundle.mjs'), 'vendor/mediapipe/vision-bundle.mjs');
for (const n of ['vision_wasm_internal.js', 'vision_wasm_internal.wasm']) copy(join(vision, 'wasm', n), 'vendor/mediapipe/' + n);
writeFileSync(join(out, 'vendor/mediapipe/hand-landmarker.task'), hand_landmarker_task(join(root, 'node_modules/@mediapipe/hands')));
// The member window's page, as it is written.
for (const n of ['index.html', 'member.css', 'member.mjs', 'worker.mjs']) copy(join(root, 'member', n), 'member/' + n);
const units = join(repo, 'creature/mind/units');
if (existsSync(units)) for (const f of readdirSync(units)) if (f.endsWith('.qvl')) copy(join(units, f), 'creature/' + f);
console.log('creature page built in ' + out);
