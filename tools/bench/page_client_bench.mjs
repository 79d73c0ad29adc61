// One WebKitGTK run of the runtime (optimised test build): the page side of
// `resolve` against a bare bridge round trip of the same command, and
// measuring a 64 KiB params object against one JSON.stringify of it.
// Usage: node tools/bench/page_client_bench.mjs [path/to/quorvel-runtime]
// (default: build/bench/runtime/shell/quorvel-runtime)
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const exe = process.argv[2] ?? resolve(here, '../../build/bench/runtime/shell/quorvel-runtime');
if (!existsSync(exe)) {
  console.error(`no ${exe}: build quorvel-runtime in a Release test build first`);
  process.exit(2);
}
execFileSync('bash', [resolve(here, '../xsession/xvfb-free.sh'), '-s', '-screen 0 1920x1080x24', '/usr/bin/python3',
  resolve(here, '../../runtime/page/test/client_bench.py'), exe], { stdio: 'inherit' });
