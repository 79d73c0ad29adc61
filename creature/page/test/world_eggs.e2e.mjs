#!/usr/bin/env node
// A brood on the whole road in headless Chromium: the real client's door, the
// runtime's pipe host, the stream double and the world double with test rules
// that hatch by presence and lay soon. The page's nursery lays the brood and
// its eggs reach the shell's place as "egg:laying" and "egg:show:" texts with
// PNG frames; a click answers the invitation; a second page on the same home
// shows the two eggs left as already landed (a later brood may fly beside them).
//
//   world_eggs.e2e.mjs CLIENT HOST_TOOL CA_DIR [ADDRESS]
import { chromium } from 'playwright-core';
import { BROWSER_ARGS, checker, road_args, open_page, open_road, wait_for } from './world-road.mjs';

const { client, host_tool, ca, address } = road_args('world_eggs.e2e.mjs', '127.0.0.129');
const { check, finish } = checker();
const road = await open_road({ host_tool, ca, address, identity: 'identity-eggs' });
const { control } = road;
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: BROWSER_ARGS });
const shows = (said) => said.filter((t) => t.startsWith('egg:show:')).map((t) => JSON.parse(t.slice('egg:show:'.length)));
// Width and height from a PNG's header.
const png_size = (b64) => {
  const b = Buffer.from(b64, 'base64');
  return b.subarray(1, 4).toString() === 'PNG' ? [b.readUInt32BE(16), b.readUInt32BE(20)] : null;
};
let last = null;
try {
  await control('POST', '/script', { world: { rules: {
    incubation: 'presence', care_hatch_ms: 3000, brood_schedule: 'linear', brood_earliest_active_ms: 4000, brood_latest_active_ms: 4000,
  } } });
  const edition = await road.edition();
  const c = await road.start_client(client, 'eggs');
  let picked = null;
  let looks = null;
  {
    const p = await open_page(browser, c, edition);
    last = p;
    await wait_for('"egg:laying"', () => p.said.includes('egg:laying'), 240000);
    await wait_for('three eggs shown', () => shows(p.said).length >= 3, 30000);
    const eggs = shows(p.said);
    check('laying: one laying before the eggs', p.said.indexOf('egg:laying') < p.said.findIndex((t) => t.startsWith('egg:show:')));
    check('laying: three eggs e1..e3, flying', JSON.stringify(eggs.map((e) => [e.key, e.fly])) === '[["e1",true],["e2",true],["e3",true]]',
      JSON.stringify(eggs.map((e) => [e.key, e.fly])));
    check('laying: 24 frames of 180 ms, side 96', eggs.every((e) => e.side === 96 && e.every_ms === 180 && e.frames.length === 24));
    check('laying: each frame a 96 x 96 PNG without its data-URL prefix',
      eggs.every((e) => e.frames.every((f) => !f.startsWith('data:') && JSON.stringify(png_size(f)) === '[96,96]')));
    check('laying: the eggs\' looks differ', new Set(eggs.map((e) => e.frames[0])).size === 3);
    looks = eggs.map((e) => e.frames[0]);
    const w = await control('GET', '/world');
    const offspring = w.lives.filter((l) => l.origin === 'offspring');
    check('laying: the world holds three invited offspring eggs', offspring.length === 3 && offspring.every((l) => l.stage === 'egg'),
      JSON.stringify(offspring.map((l) => [l.origin, l.stage])));
    await p.page.evaluate(() => globalThis.brindlow_egg('e2'));
    picked = await wait_for('"egg:picked:e2:"', () => p.said.find((t) => t.startsWith('egg:picked:e2:')), 30000);
    check('click: the invitation of the egg answered', /^egg:picked:e2:quorvel:brindlow:egg:v1:[0-9a-f]{128}:egg_[0-9a-f]{64}:[0-9a-f]{64}$/.test(picked), picked);
    await p.page.evaluate(() => globalThis.brindlow_egg('e9'));
    await wait_for('"egg:kept:e9"', () => p.said.includes('egg:kept:e9'), 10000);
    check('click: an egg the page does not know is kept', true);
    await p.page.evaluate(() => globalThis.brindlow_close());
    await p.context.close();
  }
  {
    // The nursery kept what landed and what was picked.
    const p = await open_page(browser, c, edition);
    last = p;
    await wait_for('the eggs shown again', () => shows(p.said).filter((e) => !e.fly).length >= 2, 120000);
    const landed = shows(p.said).filter((e) => !e.fly).map((e) => e.frames[0]);
    check('again: the two eggs left show as landed, the picked one not at all',
      landed.length === 2 && landed.includes(looks[0]) && landed.includes(looks[2]) && !landed.includes(looks[1]),
      JSON.stringify(shows(p.said).map((e) => [e.key, e.fly])));
    await p.context.close();
  }
} catch (e) {
  check('scenario ran', false, e?.stack ?? String(e));
  if (last) console.log('texts:', last.said.map((t) => t.slice(0, 120)).join(' | '), '\nconsole:', last.lines.slice(-40).join('\n'));
} finally {
  await browser.close().catch(() => undefined);
  await road.close();
}
finish();
