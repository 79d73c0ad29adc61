#!/usr/bin/env node
// The creature's life in its real window (run inside tools/xsession/window-session.sh
// with a private sound server): the real client, its carried page with the
// development world's edition and the creature's own units, the runtime's pipe
// host, the stream double and the world double. A fresh home is born, proved
// and lives confirmed steps, each applied once and each naming the DNA its
// prepare pinned; the client's own log and a screenshot of its window show it.
//
//   world_window.e2e.mjs CLIENT HOST_TOOL CA_DIR ADDRESS [SHOT.png]
import { resolve } from 'node:path';
import { checker, road_args, wait_for } from './world-road.mjs';
import { creature_box, drawn_pixels, open_window_road, shoot } from './world-window.mjs';

const STEPS = 30;
const { client, host_tool, ca, address } = road_args('world_window.e2e.mjs', '127.0.0.128');
const shot = process.argv[6] ? resolve(process.argv[6]) : null;
const { check, finish } = checker();
const win = await open_window_road({ client, host_tool, ca, address, identity: 'identity-window' });
const { road, world, refused } = win;

try {
  const outcome = await win.lived(STEPS);
  if (typeof outcome === 'string') throw new Error(outcome);
  const w = outcome;
  const life = w.lives.find((l) => l.owner_id === 'identity-window');
  check('window: a verified proof', w.proofs.length === 1 && w.proofs[0].verified === true, JSON.stringify(w.proofs));
  check('window: the life is the one proved', !!life && life.being_id === w.proofs[0]?.being_id && /^[0-9a-f]{128}$/.test(life.dna_sha512 ?? ''));
  const bad = refused(w);
  check('window: no step refused', !bad, JSON.stringify(bad));
  const sequences = w.steps.map((s) => s.sequence);
  check(`window: ${STEPS} steps, each applied once`,
    JSON.stringify(sequences.slice(0, STEPS)) === JSON.stringify(Array.from({ length: STEPS }, (_, i) => i + 1)), sequences.join(','));
  check('window: every step names the DNA its prepare pinned',
    w.steps.length >= STEPS && w.steps.every((s) => s.being_id === life?.being_id && s.dna_sha512 === life.dna_sha512),
    JSON.stringify(w.steps.map((s) => s.dna_sha512?.slice(0, 12))));
  check('window: the client says it is active', win.log().includes('[Brindlow] state=active code=BRINDLOW_OK'), win.log().slice(-3000));
  check('window: the client never paused for a proof', !/brindlow_simulation_proof|BRINDLOW_SIMULATION_PROOF/.test(win.log()), win.log().slice(-3000));

  // The body drawn in the real window over the desktop.
  const box = await wait_for('the creature window', () => creature_box(), 30000);
  const drawn = await wait_for('the body drawn', () => { const n = drawn_pixels(box); return n > 50 ? n : null; }, 30000).catch(() => 0);
  check(`window: the body is drawn (${drawn} pixels in ${box.w}x${box.h})`, drawn > 50);
  if (shot) {
    shoot(box, shot);
    console.log('screenshot: ' + shot);
  }
} catch (e) {
  check('scenario ran', false, e?.stack ?? String(e));
  console.log('client log:\n' + win.log().slice(-4000));
  const w = await world().catch(() => null);
  if (w) console.log('world verdicts:', JSON.stringify(w.verdicts.slice(-20)));
} finally {
  await win.close();
}
finish();
