// Inside tools/netns/veth-pair.sh (the nest in the peer namespace): nest-host announces in the nest's namespace, the member
// finds it by browsing, pairs as owner, gets its member core and a cord, parts
// pass both ways; the link is cut (veth down until the member hears nothing,
// then up) and the member comes back to a welcome naming its core and a fresh
// cord without a new bear; forgetting it ends it and removes its pin.
//   node two_netns.mjs NEST_HOST MEMBER_TOOL (PEER_NS: the nest namespace's pid)
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, existsSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { lines, until } from './wire.mjs';

const [nestHost, memberTool] = process.argv.slice(2);
const nestPid = process.env.PEER_NS;
const nestHome = mkdtempSync(join(tmpdir(), 'nest-home-'));
const memberHome = mkdtempSync(join(tmpdir(), 'member-home-'));
const pinFile = join(memberHome, 'member-nest.txt');
// Heartbeats, silence and absence short enough for a test, in both programs.
const env = { ...process.env, QUORVEL_TEST_NEST_TIME_SCALE: process.env.QUORVEL_TEST_NEST_TIME_SCALE || '0.2' };

const host = spawn('nsenter', ['-t', nestPid, '-n', nestHost, nestHome], { stdio: ['pipe', 'pipe', 'inherit'], env });
const page = lines(host.stdout);
const tellNest = (l) => host.stdin.write(l + '\n');
const { fingerprint: fp } = await until(page, 'nest_host');

const member = spawn(memberTool, ['', pinFile, 'Quarto'], { stdio: ['pipe', 'pipe', 'inherit'], env });
const seen = lines(member.stdout);
const tellMember = (l) => member.stdin.write(l + '\n');

await until(seen, 'state', 'searching');
const pairing = await until(seen, 'state', 'pairing');
let state;
do state = await until(page, 'nest_state'); while (!state.pending.length);
assert.equal(state.pending[0].sas, pairing.detail, 'both sides show one code');
assert.equal(state.pending[0].name, 'Quarto');
console.log(`code ${pairing.detail.slice(0, 3)} ${pairing.detail.slice(3)}`);
const id = state.pending[0].device_id;
tellNest(`decide ${id} yes owner`);
await until(seen, 'state', 'welcome');
assert.equal(readFileSync(pinFile, 'utf8'), fp);

const bear = await until(page, 'nest_bear');
const core = 'a'.repeat(128);
const pair = `{"fingerprint":"${core}","units_sha512":"${'b'.repeat(128)}","wu":{"source":"x"},"ji":{}}`;
tellNest(`{"op":"nest_wu","request":"${bear.request}","pair":${pair}}`);
assert.equal((await until(seen, 'wu')).pair, pair);
const cord = await until(page, 'nest_cord');
tellMember('part QUJD');
assert.equal((await until(page, 'nest_part')).data, 'QUJD');
tellNest(`{"op":"nest_part","cord":"${cord.cord}","data":"WFla"}`);
assert.equal((await until(seen, 'part')).data, 'WFla');

// Cut the wire: the member notices the silence, then the wire comes back.
execFileSync('ip', ['link', 'set', 'nestm', 'down']);
await until(seen, 'gone');
execFileSync('ip', ['link', 'set', 'nestm', 'up']);
await until(seen, 'state', 'welcome');
assert.equal((await until(seen, 'member')).fingerprint, core);
const ops = [];
for (;;) {
  const e = await page.next();
  ops.push(e.op);
  if (e.op === 'nest_cord') {
    assert.notEqual(e.cord, cord.cord, 'a fresh cord');
    assert.equal(e.member.fingerprint, core);
    break;
  }
}
assert.ok(!ops.includes('nest_bear') && !ops.includes('nest_revoke'), ops.join(','));

tellNest(`forget ${id}`);
await until(seen, 'state', 'forgotten');
await until(seen, 'ended');
assert.ok(!existsSync(pinFile));
tellMember('stop');
tellNest('stop');
await Promise.all([new Promise((r) => member.once('exit', r)), new Promise((r) => host.once('exit', r))]);
rmSync(nestHome, { recursive: true, force: true });
rmSync(memberHome, { recursive: true, force: true });
console.log('two processes paired across the namespaces');
