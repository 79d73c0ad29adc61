#!/usr/bin/env node
// A creature moves between two homes of one person on one runtime, each page
// in its own headless Chromium: B calls the being living on A; A suspends and
// uploads its sealed snapshot; B downloads it, proves it, keeps the core,
// activates it one generation on and lives again after its reload; A stays
// suspended.
//
//   world_move.e2e.mjs CLIENT HOST_TOOL CA_DIR [ADDRESS]
import { chromium } from 'playwright-core';
import { BROWSER_ARGS, checker, road_args, open_page, open_road, spatial, wait_for } from './world-road.mjs';

const { client, host_tool, ca, address } = road_args('world_move.e2e.mjs', '127.0.0.125');
const IDENTITY = 'identity-move';
const { check, finish } = checker();
const road = await open_road({ host_tool, ca, address, identity: IDENTITY });
const world = () => road.control('GET', '/world');
const browsers = [];
const pages = [];
const launch = async () => {
  const b = await chromium.launch({ executablePath: '/usr/bin/chromium', args: BROWSER_ARGS });
  browsers.push(b);
  return b;
};
const spatial_b = { ...spatial, device_id: 'b'.repeat(64), screen_id: 'c'.repeat(64), t_id: 't_' + 'b'.repeat(64) };
const active_after = (said, from) => said.slice(from).includes('state:active:BRINDLOW_OK');

try {
  // A: a fresh home whose founder lives and steps.
  const a = await road.start_client(client, 'a');
  const pa = await open_page(await launch(), a, await road.edition());
  pages.push(pa);
  await wait_for('A confirmed steps', async () => (await world()).steps.length >= 3, 240000);
  const being = (await world()).lives.find((l) => l.owner_id === IDENTITY && l.origin === 'founder').being_id;
  const a_keys = (await world()).residences[being];
  check('A: the residence is A\'s at generation 0', a_keys?.status === 'active' && a_keys.generation === 0);

  // B: a second home of the same person, its own device keys and screen, no creature.
  const b = await road.start_client(client, 'b');
  const core_puts = [];
  const pb = await open_page(await launch(), b, await road.edition(), async (context) => {
    await context.route(/\/core$/, async (r) => {
      if (r.request().method() === 'PUT') core_puts.push(Date.now());
      await r.continue();
    });
  }, spatial_b);
  pages.push(pb);
  await wait_for('B ready to call', () => pb.said.includes('residence:ready'), 120000);
  const called = await pb.page.evaluate((id) => Promise.resolve(globalThis.brindlow_call?.(id))
    .then((r) => JSON.stringify(r ?? null), (e) => 'failed ' + (e?.message ?? e)), being);
  check('B: the call is taken', !String(called).startsWith('failed'), called);
  const before_reload = pb.said.length;

  const moved = await wait_for('the activation', async () => (await world()).transfers.find((t) => t.being_id === being && t.status === 'activated'),
    300000);
  const w = await world();
  const r = w.residences[being];
  check('move: the transfer ran from A to B', moved.source_public === a_keys.device_public && moved.destination_device === spatial_b.device_id
    && moved.destination_t === spatial_b.t_id, JSON.stringify({ ...moved, source_public: undefined, destination_public: undefined, destination_kem: undefined }));
  check('move: B lives there at generation + 1', r.status === 'active' && r.generation === 1 && r.device_public === moved.destination_public
    && r.device_public !== a_keys.device_public && r.t_id === spatial_b.t_id, JSON.stringify({ generation: r.generation, status: r.status }));
  const ops = (name) => w.counts['residence.' + name]?.accepted ?? 0;
  check('move: uploaded, suspended once, downloaded, activated once', ops('upload') >= 1 && ops('suspend') === 1 && ops('download') >= 1
    && ops('activate') === 1, JSON.stringify(w.counts));
  check('move: no fence or snapshot refusal', !w.verdicts.some((v) => /RESIDENCE_(FENCE|SNAPSHOT|PARTS)|TRANSFER_/.test(v.code ?? '')),
    JSON.stringify(w.verdicts.filter((v) => v.code).slice(-10)));
  check('B: the core kept before the activation', core_puts.length >= 1);
  await wait_for('A suspended', () => pa.said.includes('residence:suspended'), 60000);
  check('A: "residence:suspended"', true);

  // B reloads and lives: the world confirms further steps, only B can send them.
  const steps_then = w.steps.filter((s) => s.being_id === being).length;
  await wait_for('B active again', () => active_after(pb.said, before_reload), 240000);
  check('B: active after its reload', true);
  await wait_for('steps confirmed from B', async () => (await world()).steps.filter((s) => s.being_id === being).length >= steps_then + 2, 240000);
  const after = await world();
  const sequences = after.steps.filter((s) => s.being_id === being).map((s) => s.sequence);
  check('move: each sequence applied once across both homes', sequences.every((s, i) => s === i + 1), sequences.join(','));
  check('move: still B\'s residence', after.residences[being].device_public === moved.destination_public);
  check('A: never active again', !pa.said.slice(pa.said.indexOf('residence:suspended')).includes('residence:active'));
} catch (e) {
  check('scenario ran', false, e?.stack ?? String(e));
  for (const [name, p] of [['A', pages[0]], ['B', pages[1]]]) {
    if (p) console.log(name + ' texts:', p.said.join(' | '), '\n' + name + ' console:', p.lines.slice(-40).join('\n'));
  }
  const w = await world().catch(() => null);
  if (w) console.log('world verdicts:', JSON.stringify(w.verdicts.slice(-30)));
} finally {
  for (const b of browsers) await b.close().catch(() => undefined);
  await road.close();
}
finish();
