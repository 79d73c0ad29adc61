// Bundles the body window's fixture page into OUT (body.html and page.js).
import { copyFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'esbuild';

const out = process.argv[2];
const here = fileURLToPath(new URL('.', import.meta.url));
await build({ entryPoints: [join(here, 'page.ts')], bundle: true, format: 'esm', target: 'es2022', outfile: join(out, 'page.js'), logLevel: 'error' });
copyFileSync(join(here, 'body.html'), join(out, 'body.html'));
