// The member window under Xvfb against nest-host on loopback: the window shows
// the code the nest shows (read back from a screenshot, which is kept), the
// owner's acceptance writes the pin, forgetting removes it and the window says
// so, and a stop signal closes the window.
//   node member_e2e.mjs CLIENT NEST_HOST   (inside tools/xsession/xvfb-free.sh, on a private session bus)
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync, copyFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import assert from 'node:assert/strict';

const [client, nestHost] = process.argv.slice(2);
const root = mkdtempSync(join(tmpdir(), 'member-e2e-'));
const deadline = Date.now() + 150000;
// Polls a condition until it holds; the test's one deadline bounds every wait.
async function until(what, fn) {
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > deadline) {
      for (const m of page) console.error(JSON.stringify(m).slice(0, 300));
      throw new Error(`timed out waiting for ${what}`);
    }
    await new Promise((r) => setTimeout(r, 200));
  }
}

// Slow nest timers: no core is borne here, and an unanswered bear must not
// drop the link while the test looks at the window.
const host = spawn(nestHost, [root, '--listen', '127.0.0.1:0', '--quiet'],
                   { stdio: ['pipe', 'pipe', 'inherit'], env: { ...process.env, QUORVEL_TEST_NEST_TIME_SCALE: '5' } });
const page = [];
createInterface({ input: host.stdout }).on('line', (l) => page.push(JSON.parse(l)));
const tell = (l) => host.stdin.write(l + '\n');
const { port, fingerprint } = await until('the nest', () => page.find((m) => m.op === 'nest_host'));

const env = { ...process.env, QUORVEL_LOCAL_STORAGE: join(root, 'store'), ASAN_OPTIONS: 'detect_leaks=0' };
delete env.CI;
delete env.HEADLESS;
const member = spawn(client, ['--member', '--nest', `127.0.0.1:${port}`], { env, stdio: ['ignore', 'ignore', 'inherit'] });
const exited = new Promise((r) => member.once('exit', (code) => r(code)));

const pending = await until('the pairing', () => page.find((m) => m.op === 'nest_state' && m.pending.length)?.pending[0]);
const shot = join(root, 'shot.png');
// The window sits centred on the 1280 x 800 screen: read its text.
const read = () => {
  execFileSync('import', ['-window', 'root', '-crop', '420x360+430+220', '-resize', '200%', shot]);
  return execFileSync('tesseract', [shot, '-'], { stdio: ['ignore', 'pipe', 'ignore'], env: { ...process.env, OMP_THREAD_LIMIT: '1' } }).toString();
};
const code = `${pending.sas.slice(0, 3)} ${pending.sas.slice(3)}`;
await until(`the code ${code} on screen`, () => read().includes(code));
copyFileSync(shot, 'member-window-code.png');
console.log(`ok the window shows ${code}`);

const pinOf = () => {
  const find = (dir) => readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? find(join(dir, e.name)) : e.name === 'member-nest.txt' ? [join(dir, e.name)] : []);
  const [file] = find(join(root, 'store'));
  if (!file) return '';
  // Forgetting may remove the pin between the listing and the read.
  try {
    return readFileSync(file, 'utf8').trim();
  } catch (e) {
    if (e.code === 'ENOENT') return '';
    throw e;
  }
};
tell(`decide ${pending.device_id} yes owner`);
assert.equal(await until('the pin', pinOf), fingerprint);
await until('the welcome on screen', () => read().includes('emprestando'));
console.log('ok welcomed and pinned');

tell(`forget ${pending.device_id}`);
await until('the pin removed', () => pinOf() === '');
await until('the forgotten state on screen', () => read().includes('esqueceu'));
console.log('ok forgotten');

member.kill('SIGTERM');
assert.equal(await exited, 0);
tell('stop');
rmSync(root, { recursive: true, force: true });
console.log('member window done');
