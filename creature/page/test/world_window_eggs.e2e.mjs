#!/usr/bin/env node
// A brood in the real creature window (run inside tools/xsession/window-session.sh
// --compositor with a private sound server): the real client and its carried
// page with the creature's own units, a test edition whose world hatches by
// presence and lays soon, the runtime's pipe host, the stream double and the
// world double. The creature hatches, its nursery lays a brood, the eggs'
// windows come to rest on the bottom of the work area, and a click on one puts
// that egg's invitation on the clipboard; the eggs' strip stays as a picture.
//
//   world_window_eggs.e2e.mjs CLIENT HOST_TOOL CA_DIR ADDRESS [SHOT.png]
import { resolve } from 'node:path';
import { checker, road_args, wait_for, window_boxes, x } from './world-road.mjs';
import { open_window_road } from './world-window.mjs';

const { client, host_tool, ca, address } = road_args('world_window_eggs.e2e.mjs', '127.0.0.130');
const shot = process.argv[6] ? resolve(process.argv[6]) : null;
const { check, finish } = checker();
const win = await open_window_road({ client, host_tool, ca, address, identity: 'identity-window-eggs', rules: {
  incubation: 'presence', care_hatch_ms: 3000, brood_schedule: 'linear', brood_earliest_active_ms: 4000, brood_latest_active_ms: 4000,
} });
const { road, world, ended } = win;
const egg_windows = () => window_boxes('--classname', 'BrindlowEgg');
const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);

try {
  const hatched = await Promise.race([ended, wait_for('the hatch', async () => (await world()).lives
    .find((l) => l.owner_id === 'identity-window-eggs' && l.stage === 'being'), 300000)]);
  if (typeof hatched === 'string') throw new Error(hatched);
  check('window eggs: the creature hatched by presence', !!hatched.hatched_at);
  // Three egg windows at rest: the same boxes on two reads.
  const rest = await Promise.race([ended, wait_for('three egg windows at rest', async () => {
    const a = egg_windows();
    if (a.length !== 3) return null;
    await new Promise((r) => setTimeout(r, 300));
    return same(a, egg_windows()) ? a : null;
  }, 240000)]);
  if (typeof rest === 'string') throw new Error(rest);
  const w = await world();
  const offspring = w.lives.filter((l) => l.origin === 'offspring' && l.parent_being_id === hatched.being_id);
  check('window eggs: the world holds the brood of three', offspring.length === 3, JSON.stringify(offspring.map((l) => l.stage)));
  check('window eggs: three egg windows of 96 px rest on the bottom of the work area',
    rest.every((e) => e.w === 96 && e.h === 96 && e.y + e.h <= 1040 && e.y >= 1040 - 96 - 8), JSON.stringify(rest));
  if (shot) {
    const left = Math.max(0, Math.min(...rest.map((e) => e.x)) - 40);
    const right = Math.max(...rest.map((e) => e.x + e.w)) + 40;
    x('import', '-window', 'root', '-crop', `${right - left}x140+${left}+${1040 - 140}`, shot);
    console.log('screenshot: ' + shot);
  }
  // The egg in flight or bouncing takes no click; at rest it asks the page.
  const egg = rest[0];
  x('xdotool', 'mousemove', String(egg.x + egg.w / 2), String(egg.y + egg.h / 2), 'click', '1');
  const text = await wait_for('the invitation on the clipboard', () => {
    const t = x('xclip', '-o', '-selection', 'clipboard');
    return t.startsWith('quorvel:brindlow:egg:v1:') ? t : null;
  }, 20000);
  const [, , , , hash, being] = text.split(':');
  check('window eggs: the clipboard holds an invitation of this world to one of the brood',
    hash === w.lives.find((l) => l.being_id === hatched.being_id)?.simulation_hash && offspring.some((l) => l.being_id === being), text);
  await wait_for('the picked egg leaves', () => egg_windows().length === 2, 10000);
  check('window eggs: the picked egg leaves', true);
} catch (e) {
  check('scenario ran', false, e?.stack ?? String(e));
  console.log('client log:\n' + win.log().slice(-4000));
  const w = await world().catch(() => null);
  if (w) console.log('world verdicts:', JSON.stringify(w.verdicts.slice(-20)));
} finally {
  await win.close();
}
finish();
