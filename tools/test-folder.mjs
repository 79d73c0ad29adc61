// A test's or tool's own folder under the temporary directory, removed when its process ends
// (returning, process.exit or an uncaught error). A failed run keeps it when
// QUORVEL_KEEP_TEST_FILES=1, so its pictures and renders can be read.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export function test_folder(prefix) {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  process.on('exit', (code) => {
    if (code !== 0 && process.env.QUORVEL_KEEP_TEST_FILES === '1') console.error(`kept ${dir}`);
    // A process of the test still ending may write into it: never fail the run over that.
    else try { rmSync(dir, { recursive: true, force: true, maxRetries: 3 }); } catch {}
  });
  return dir;
}
