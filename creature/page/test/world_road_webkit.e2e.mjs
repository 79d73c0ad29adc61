#!/usr/bin/env node
// The whole road in WebKitGTK under Xvfb: the life harness (webkit_life.py)
// on the real world client, through the real client's door, the runtime's
// pipe host, the stream session, the stream double and the world double.
// A fresh home reaches the active phase with 5 confirmed steps.
//
//   world_road_webkit.e2e.mjs CLIENT HOST_TOOL CA_DIR [ADDRESS]
import { spawn } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { checker, road_args, open_road, root, wait_for } from './world-road.mjs';

const { client, host_tool, ca, address } = road_args('world_road_webkit.e2e.mjs', '127.0.0.127');
const { check, finish } = checker();
const road = await open_road({ host_tool, ca, address, identity: 'identity-webkit' });
const world = () => road.control('GET', '/world');
let harness = null;
const said = [];
const out = [];
try {
  const c = await road.start_client(client, 'webkit');
  const edition_file = join(road.scratch, 'edition.json');
  writeFileSync(edition_file, JSON.stringify(await road.edition()));
  const { HEADLESS: _h, ...env } = process.env;
  harness = spawn('bash', [join(root, '../../tools/xsession/xvfb-free.sh'), '/usr/bin/python3', join(root, 'test/webkit_life.py'), c.url, '--road', edition_file],
    { env, stdio: ['pipe', 'pipe', 'pipe'] });
  const ended = new Promise((r) => harness.on('exit', (code) => r(code)));
  createInterface({ input: harness.stdout }).on('line', (l) => {
    if (l.startsWith('said ')) said.push(l.slice(5));
    else out.push(l);
  });
  let err = '';
  harness.stderr.on('data', (d) => { err += d; });

  await wait_for('5 confirmed steps', async () => (await world()).steps.length >= 5, 300000);
  const order = ['state:starting:BRINDLOW_OK', 'state:checking:BRINDLOW_OK', 'state:restoring:BRINDLOW_OK', 'residence:active',
    'state:paused:BRINDLOW_SIMULATION_UNCONFIRMED', 'state:active:BRINDLOW_OK'];
  await wait_for('the active phase', () => said.includes('state:active:BRINDLOW_OK'), 60000);
  // In order, though a first opening the busy road timed out may be retried between them.
  let at = 0;
  for (const t of said) if (t === order[at]) at += 1;
  check('webkit road: the phases in order', at === order.length, said.join(' '));
  const w = await world();
  check('webkit road: a verified proof', w.proofs.length === 1 && w.proofs[0].verified === true);
  const sequences = w.steps.slice(0, 5).map((s) => s.sequence);
  check('webkit road: 5 steps, each applied once', JSON.stringify(sequences) === '[1,2,3,4,5]', sequences.join(','));
  check('webkit road: no sequence refusal', !w.verdicts.some((v) => v.code === 'BRINDLOW_SIMULATION_SEQUENCE'));
  harness.stdin.end();
  const code = await ended;
  harness = null;
  for (const l of out.filter((l) => /^(ok|FAIL) /.test(l))) console.log('harness: ' + l);
  check('webkit road: the harness checks passed', code === 0, 'exit ' + code + ' ' + err.slice(-1000));
} catch (e) {
  check('scenario ran', false, e?.stack ?? String(e));
  console.log('texts:', said.join(' | '), '\nharness:', out.slice(-40).join('\n'));
} finally {
  if (harness) harness.kill('SIGTERM');
  await road.close();
}
finish();
