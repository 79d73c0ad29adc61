#!/usr/bin/env node
// The creature's whole road in headless Chromium: the real client's door,
// POST /residence, the runtime's pipe server (the host tool), the runtime's
// stream session, the stream double over HTTPS and the world double. A fresh
// home, only the fixture units routed; a second run with a test edition that
// hatches by presence; a third with the client's own units.
//
//   world_road.e2e.mjs CLIENT HOST_TOOL CA_DIR [ADDRESS]
import { chromium } from 'playwright-core';
import { BROWSER_ARGS, checker, road_args, open_page, open_road, wait_for } from './world-road.mjs';

const { client, host_tool, ca, address } = road_args('world_road.e2e.mjs', '127.0.0.123');
const { check, finish } = checker();
const road = await open_road({ host_tool, ca, address, identity: 'identity-road' });
const { control } = road;
const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: BROWSER_ARGS,
});
let last = null;
try {

  // 1. A fresh home on the development world: founder, proof, residence, then confirmed steps.
  const a = await road.start_client(client, 'a');
  {
    const p = await open_page(browser, a, await road.edition());
    last = p;
    await wait_for('20 confirmed steps', async () => ((await control('GET', '/world')).steps.length >= 20), 240000);
    const order = ['state:starting:BRINDLOW_OK', 'state:checking:BRINDLOW_OK', 'state:restoring:BRINDLOW_OK', 'residence:active',
      'state:paused:BRINDLOW_SIMULATION_UNCONFIRMED', 'state:active:BRINDLOW_OK'];
    const seen = p.said.filter((t) => order.includes(t));
    check('road: the phases in order', JSON.stringify(seen.slice(0, order.length)) === JSON.stringify(order), p.said.join(' '));
    await wait_for('"opened"', () => p.said.includes('opened'), 30000);
    check('road: "opened"', true);
    const w = await control('GET', '/world');
    const verdicts = w.verdicts.filter((v) => v.verdict === 'accepted').map((v) => v.operation);
    const first_step = verdicts.indexOf('step');
    for (const op of ['founder', 'prepare', 'residence.register', 'project']) {
      const at = verdicts.indexOf(op);
      check(`road: ${op} before the first step`, at >= 0 && at < first_step, verdicts.slice(0, 12).join(' '));
    }
    check('road: a verified proof', w.proofs.length === 1 && w.proofs[0].verified === true);
    const sequences = w.steps.slice(0, 20).map((s) => s.sequence);
    check('road: 20 steps, each applied once', JSON.stringify(sequences) === JSON.stringify(Array.from({ length: 20 }, (_, i) => i + 1)), sequences.join(','));
    check('road: no sequence refusal', !w.verdicts.some((v) => v.code === 'BRINDLOW_SIMULATION_SEQUENCE'));
    await p.page.evaluate(() => globalThis.brindlow_close());
    await p.context.close();
  }

  // 2. A test edition that hatches by presence after 5 s of life.
  await control('POST', '/script', { world: { rollover: 'road-hatch', rules: { incubation: 'presence', care_hatch_ms: 5000 } } });
  const b = await road.start_client(client, 'b');
  {
    await control('POST', '/script', { world: { identity: 'identity-hatch' } });
    const p = await open_page(browser, b, await road.edition());
    last = p;
    const hatched = await wait_for('the hatch', async () => (await control('GET', '/world')).lives
      .find((l) => l.owner_id === 'identity-hatch' && l.stage === 'being'), 240000);
    check('hatch: the egg hatched by presence', !!hatched?.hatched_at);
    check('hatch: care capped at the hatch', hatched.care_ms === 5000, String(hatched.care_ms));
    await p.context.close();
  }

  // 3. The page with the creature's own units as the client serves them: the guardian's lines reach the being worker's console.
  const c = await road.start_client(client, 'c');
  {
    await control('POST', '/script', { world: { identity: 'identity-units' } });
    const p = await open_page(browser, c, await road.edition(), null, undefined, false);
    last = p;
    await wait_for('the life active on its own units', () => p.said.includes('state:active:BRINDLOW_OK'), 240000);
    await wait_for('the guardian\'s first line', () => p.lines.includes('[brindlow] vida pronta'), 60000);
    check('units: the guardian\'s "vida pronta" on the being worker\'s console', true);
    await p.context.close();
  }
} catch (e) {
  check('scenario ran', false, e?.stack ?? String(e));
  if (last) console.log('texts:', last.said.join(' | '), '\nconsole:', last.lines.slice(-40).join('\n'));
} finally {
  await browser.close().catch(() => undefined);
  await road.close();
}
finish();
