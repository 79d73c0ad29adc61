#!/usr/bin/env node
// Benchmark of the whole road in headless Chromium: the median round trip of
// a confirmed step (the page's signed step through POST /residence, the
// runtime's pipe and stream session, the stream double and the world double,
// back with the world's receipt) beside the median POST /residence "context"
// round trip on the same road in the same run, both timed at the same route.
// Goal: a step at most 10 times the context.
//
//   world-bench.mjs CLIENT HOST_TOOL CA_DIR [ADDRESS]   (QUORVEL_WORLD_BENCH_SAMPLES, default 30)
import { chromium } from 'playwright-core';
import { BROWSER_ARGS, open_page, open_road, road_args, wait_for } from '../test/world-road.mjs';

const { client, host_tool, ca, address } = road_args('world-bench.mjs', '127.0.0.126');
const N = Math.max(5, Number(process.env.QUORVEL_WORLD_BENCH_SAMPLES ?? 30));
const WARM = 3;
const GOAL = 10;
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

const road = await open_road({ host_tool, ca, address, identity: 'identity-bench' });
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: BROWSER_ARGS });
let status = 0;
try {
  const c = await road.start_client(client, 'bench');
  const steps = [];
  const contexts = [];
  let measuring = false;
  const timed = async (context) => {
    await context.route(/\/residence$/, async (r) => {
      let body = null;
      try { body = JSON.parse(r.request().postData() ?? ''); } catch { /* not a request of ours */ }
      const started = performance.now();
      const answer = await r.fetch().catch(() => null);
      if (!answer) return r.abort().catch(() => undefined);
      const text = await answer.text();
      const ms = performance.now() - started;
      if (answer.ok() && body?.operation === 'simulation-command' && body.command?.operation === 'step') steps.push(ms);
      if (answer.ok() && body?.operation === 'context' && measuring) contexts.push(ms);
      await r.fulfill({ response: answer, body: text }).catch(() => undefined);
    });
  };
  const p = await open_page(browser, c, await road.edition(), timed);
  await wait_for(N + WARM + ' confirmed steps', () => steps.length >= N + WARM, 600000);
  // The life stops, so the context requests have the road to themselves as the steps had.
  await p.page.evaluate(() => globalThis.brindlow_close?.());
  const key = c.url.slice(c.url.indexOf('#k=') + 3);
  measuring = true;
  await p.page.evaluate(async ({ n, key }) => {
    for (let i = 0; i < n; i++) {
      const r = await fetch('/residence', { method: 'POST', headers: { 'x-brindlow-key': key, 'content-type': 'application/json' },
        body: JSON.stringify({ operation: 'context' }) });
      await r.text();
    }
  }, { n: N + WARM, key });
  if (contexts.length < N + WARM) throw new Error('only ' + contexts.length + ' context answers');
  const s = median(steps.slice(WARM, WARM + N));
  const x = median(contexts.slice(WARM, WARM + N));
  const ratio = s / x;
  console.log(`ROW|world step round trip on the whole road vs POST /residence "context"|${s.toFixed(1)} ms|${x.toFixed(1)} ms|${ratio.toFixed(2)}x|<=${GOAL}x|${ratio <= GOAL ? 'yes' : 'NO'}`);
  console.log(JSON.stringify({ step_median_ms: +s.toFixed(2), context_median_ms: +x.toFixed(2), ratio: +ratio.toFixed(2), goal_ratio: GOAL, samples: N }));
  await p.context.close();
} catch (e) {
  console.error('world bench failed:', e?.stack ?? e);
  status = 1;
} finally {
  await browser.close().catch(() => undefined);
  await road.close();
}
process.exit(status);
