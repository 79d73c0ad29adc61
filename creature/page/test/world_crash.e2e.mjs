#!/usr/bin/env node
// Crashes on the whole road: the browser killed (SIGKILL) as a step's POST
// /residence is asked, after it went through but before its answer reached
// the page, right after the journal save holding the receipt, before the save
// that clears the step; and the client killed while the core's PUT /database
// is in flight. After each restart the world applied every sequence once, a
// resent step carried the same command id and signature, and nothing was
// refused as out of sequence.
//
//   world_crash.e2e.mjs CLIENT HOST_TOOL CA_DIR [ADDRESS]
//   QUORVEL_WORLD_CRASH_TRIALS (default 2) trials per point; QUORVEL_WORLD_CRASH_SEED orders the points;
//   QUORVEL_WORLD_CRASH_POINTS names some of them.
import { createHash } from 'node:crypto';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { BROWSER_ARGS, checker, road_args, open_page, open_road, wait_for } from './world-road.mjs';

const { client, host_tool, ca, address } = road_args('world_crash.e2e.mjs', '127.0.0.124');
const trials = Math.max(1, Number(process.env.QUORVEL_WORLD_CRASH_TRIALS ?? 2));
let seed = Number(process.env.QUORVEL_WORLD_CRASH_SEED ?? 1) >>> 0;
const random = () => {
  seed = (seed + 0x6d2b79f5) >>> 0;
  let t = seed;
  t = Math.imul(t ^ (t >>> 15), t | 1);
  t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
  return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
};
const POINTS = (process.env.QUORVEL_WORLD_CRASH_POINTS ?? 'request,answer,receipt_saved,before_clear,client_core_put').split(',');
const plan = [];
for (let i = 0; i < trials; i++) plan.push(...POINTS);
for (let i = plan.length - 1; i > 0; i--) {
  const j = Math.floor(random() * (i + 1));
  [plan[i], plan[j]] = [plan[j], plan[i]];
}
console.log('seed ' + (process.env.QUORVEL_WORLD_CRASH_SEED ?? 1) + ': ' + plan.join(' '));

const { check, finish } = checker();
const road = await open_road({ host_tool, ca, address, identity: 'identity-crash' });
const steps = async () => (await road.control('GET', '/world')).steps;
const sent = []; // every step command the pages asked for, in order
let c = await road.start_client(client, 'crash');
let server = null;
let last = null;

// A Chromium killed leaves its own temporary folders: they go into one of ours
// (a short name, for the socket Chromium makes inside).
const chromium_tmp = mkdtempSync(join(tmpdir(), 'cr-'));
const launch = async () => {
  server = await chromium.launchServer({ executablePath: '/usr/bin/chromium', args: BROWSER_ARGS,
    env: { ...process.env, TMPDIR: chromium_tmp } });
  return chromium.connect(server.wsEndpoint());
};

// Opens the page with a trap for one point; resolves `fired` once it sprang.
async function armed(point) {
  const browser = await launch();
  let house = null;
  let armed_at = Infinity;
  let after_answer = null;
  let fire;
  const fired = new Promise((r) => { fire = r; });
  const kill_browser = () => { server.process().kill('SIGKILL'); fire(); };
  const route = async (context) => {
    await context.route(/\/engine$/, async (r) => {
      const answer = await r.fetch();
      house = (await answer.json().catch(() => ({})))?.identifier ?? null;
      await r.fulfill({ response: answer });
    });
    await context.route(/\/residence$/, async (r) => {
      let body = null;
      try { body = JSON.parse(r.request().postData() ?? ''); } catch { /* not ours */ }
      const step = body?.operation === 'simulation-command' && body.command?.operation === 'step' ? body.command : null;
      if (step) sent.push(step);
      const ready = step && step.sequence >= armed_at;
      if (ready && point === 'request') return kill_browser();
      const answer = await r.fetch().catch(() => null);
      if (!answer) return;
      if (ready && point === 'answer') return kill_browser();
      if (ready) after_answer = 0;
      await r.fulfill({ response: answer }).catch(() => undefined);
    });
    await context.route(/\/database\//, async (r) => {
      const put = r.request().method() === 'PUT';
      const id = decodeURIComponent(new URL(r.request().url()).pathname.split('/').pop());
      if (process.env.QUORVEL_WORLD_CRASH_DEBUG && put) console.log('PUT', id.slice(0, 20), id.length, house?.slice(0, 20));
      const nursery = house ? createHash('sha512').update('quorvel.brindlow.nursery.v1|' + house).digest('hex') : null;
      if (put && point === 'client_core_put' && armed_at !== Infinity && id !== house && id !== nursery) {
        c.process.kill('SIGKILL');
        fire();
        return;
      }
      if (put && id === house && after_answer !== null) {
        after_answer += 1;
        if (point === 'before_clear' && after_answer === 2) return kill_browser();
        const answer = await r.fetch().catch(() => null);
        if (!answer) return;
        await r.fulfill({ response: answer }).catch(() => undefined);
        if (point === 'receipt_saved' && after_answer === 1) kill_browser();
        return;
      }
      await r.continue().catch(() => undefined);
    });
  };
  const p = await open_page(browser, c, await road.edition(), route);
  last = p;
  // Armed once the life is confirmed and has lived a few steps on this page.
  const base = (await steps()).length;
  await wait_for('steps before the crash', async () => (await steps()).length >= base + 3, 180000);
  armed_at = (await steps()).length + 1;
  await Promise.race([fired, wait_for('the trap', () => false, 120000)]);
  return { browser, p };
}

try {
  for (const [n, point] of plan.entries()) {
    const before = sent.length;
    await armed(point);
    if (point === 'client_core_put') {
      server.process().kill('SIGKILL');
      // The killed client holds its home until it is gone; a new one started
      // before would find the home held and end.
      await c.exited;
      c = await road.start_client(client, 'crash');
    }
    // A new browser on the same home: the life goes on.
    const browser = await launch();
    const at = (await steps()).length;
    const p = await open_page(browser, c, await road.edition());
    last = p;
    await wait_for('steps after the restart', async () => (await steps()).length >= at + 3, 180000);
    const w = await road.control('GET', '/world');
    const sequences = w.steps.map((s) => s.sequence);
    check(`${n + 1}. ${point}: every sequence applied once`, sequences.every((s, i) => s === i + 1), sequences.join(','));
    check(`${n + 1}. ${point}: no sequence refusal`, !w.verdicts.some((v) => v.code === 'BRINDLOW_SIMULATION_SEQUENCE'));
    const mine = sent.slice(before);
    const by_sequence = new Map();
    let same = true;
    for (const cmd of mine) {
      const seen = by_sequence.get(cmd.sequence);
      if (seen && (seen.command_id !== cmd.command_id || seen.signature !== cmd.signature)) same = false;
      by_sequence.set(cmd.sequence, cmd);
    }
    check(`${n + 1}. ${point}: a resent step is the stored command`, same);
    const applied = new Map(w.steps.map((s) => [s.sequence, s.command_id]));
    check(`${n + 1}. ${point}: the world applied the commands the page sent`,
      mine.every((cmd) => !applied.has(cmd.sequence) || applied.get(cmd.sequence) === cmd.command_id));
    const life = w.lives.find((l) => l.owner_id === 'identity-crash' && l.origin === 'founder');
    check(`${n + 1}. ${point}: the life's sequence is the last step`, life?.sequence === sequences.length, `${life?.sequence} ${sequences.length}`);
    await p.context.close();
    await browser.close().catch(() => undefined);
    server.process().kill('SIGKILL');
  }
} catch (e) {
  check('scenario ran', false, e?.stack ?? String(e));
  if (last) console.log('texts:', last.said.join(' | '), '\nconsole:', last.lines.slice(-40).join('\n'));
} finally {
  server?.process().kill('SIGKILL');
  await road.close();
  rmSync(chromium_tmp, { recursive: true, force: true });
}
finish();
