#!/usr/bin/env node
// The creature's mind: compiled calls, flushes, stored frames and the step of life
// against plain JavaScript, in Node and in headless Chromium.
import { execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';

execFileSync(process.execPath, [fileURLToPath(new URL('../../creature/mind/tools/bench.mjs', import.meta.url))], { stdio: 'inherit' });
