// A page with the living page's being worker (the engine and the creature's
// own units in a module worker), its conversation, and the living organs on
// a real canvas; the shell's desk is scripted here and eats what it is asked.
// The test drives it through `globalThis.feeding_mind`.
import { canonical_json, device_public } from '/vendor/artifact.js';
import { create_conversation, type WorkerLike } from '../../src/creature/conversation.js';
import * as engine from '../../src/engine.js';
import { F } from '../../src/field/placement.js';
import type { LivingBody } from '../../src/living-body.js';
import { living_organs } from '../../src/living-organs.js';
import { create_page_timers } from '../../src/page-timers.js';
import { cap, scripted_desk } from './desk.js';

type Rec = Record<string, any>;
const WORLD = 'a'.repeat(128);
const timers = create_page_timers({ watch_resume: () => {}, set_timer: (fn, ms) => setTimeout(fn, ms), clear_timer: (h) => clearTimeout(h as number) });

// The client's database routes, in memory.
function memory_host() {
  let records: Array<[string, string]> = [];
  let revision = 0;
  return {
    state: () => ({ revision: String(revision), records: records.map(([k, v]) => [k, v]), write_mode: 'changes' }),
    put(body: Rec) {
      if (body.revision !== String(revision)) return Promise.reject(new Error('database generation changed'));
      if (body.records) records = body.records.map(([k, v]: [string, string]) => [k, v]);
      else {
        const written = new Map<string, string>(body.changes ?? []);
        const removed = new Set<string>(body.removed ?? []);
        records = records.filter(([k]) => !removed.has(k) && !written.has(k));
        for (const [k, v] of written) records.push([k, v]);
      }
      revision += 1;
      return Promise.resolve({ revision: String(revision) });
    },
  };
}

const shown: Rec[] = [];
const failures: string[] = [];
let conversation: ReturnType<typeof create_conversation> | null = null;
let sequence = 0;
let being = '';

const desk = scripted_desk([{ capability: cap(1), state: 'eligible' }], 0.5);
const posted = desk.posted;

const canvas = document.getElementById('creature') as HTMLCanvasElement;
const organs = living_organs({
  canvas,
  feeding_channel: desk.channel,
  timers,
  shell: () => {},
  conductor: () => (conversation ? {
    life: { awake: true, asleep: false, simulation_confirmed: true },
    workers: { has_life: true, ask: (act: string, ...a: unknown[]) => conversation!.ask(act, ...a) },
  } : null),
});
// The body field on the canvas, and what the mind answered.
const body = organs.field as LivingBody;
const show = organs.field.organism!;
organs.field.organism = (o) => { shown.push(o as Rec); show(o); };

const sha512 = (t: string) => engine.sha512_hex(t);

(globalThis as Rec).feeding_mind = {
  // Wakes the core borne by the test on the worker, with its birth.
  async wake(core: Rec, ancestor: Rec, genome: unknown, born_at: number) {
    const host = memory_host();
    const worker = new Worker('/creature/being.mjs', { type: 'module' }) as unknown as WorkerLike;
    conversation = create_conversation(worker, {
      durable: (m: Rec) => (m.read_database ? Promise.resolve(host.state()) : host.put(m.database)),
      fatal: (e) => failures.push(e.message),
      timers,
    });
    being = core.being;
    const own = core.lineage.chain[core.lineage.chain.length - 1];
    const woke = {
      ...ancestor,
      simulation_life: {
        being_id: being, simulation_hash: WORLD, birth_public: own.dsa_public, core_identifier: core.identifier,
        birth_sha512: await sha512(canonical_json(own)), instance_public: device_public(ancestor.seed), sequence: 0, stage: 'egg',
      },
    };
    const birth = { simulation_hash: WORLD, born_at, genome, care_hatch_ms: 60000 };
    const answer = await conversation.ask('wake', core, born_at, woke, host.state(), false, false, birth) as Rec;
    // As the conductor does: the woken form shows and the field renders.
    body.show(answer?.form ?? null);
    body.reset();
    body.paused(false);
    return true;
  },
  // One world step confirmed with the given stage.
  async live(stage: string, born_at: number) {
    sequence += 1;
    const at = born_at + sequence * 160;
    const answer = await conversation!.ask('frame', {
      receipt: { being_id: being, simulation_hash: WORLD, sequence, stage, care_ms: 0, active_ms: sequence * 160, server_at: at, hatched_at: stage === 'being' ? at : null },
      inputs: [],
    }) as Rec;
    // As the conductor does: the lived form goes to the field.
    if (answer?.lived?.form) organs.field.show(answer.lived.form);
    return answer?.lived?.form?.organism?.mouth?.phase ?? null;
  },
  ready: () => organs.feeding.ready(),
  // The drag over the body at a body point, then the drop with the shell's announcement.
  hover(x: number, y: number) {
    const on = organs.feeding.hover(true);
    organs.field.food?.({ x, y });
    return on;
  },
  drop(x: number, y: number, token: string) {
    organs.field.food?.(null);
    organs.feeding.drop(null, { x, y });
    desk.announce(token, 1);
  },
  // The canvas the field paints on: the page's own, or the one laid over it when a painter gave way.
  state: () => {
    const painted = [...document.querySelectorAll('canvas')].at(-1) ?? canvas;
    return { posted, shown, failures, width: painted.width, height: painted.height };
  },
  // Hides the page's canvas as the conductor does while the life lies elsewhere; answers which canvases show.
  hide_canvas(on: boolean) {
    canvas.hidden = on;
    return new Promise((r) => setTimeout(() => r([...document.querySelectorAll('canvas')].map((c) => !c.hidden)), 0));
  },
  // Holds the body still (one still picture, nothing more drawn) or lets it live again.
  hold: (on: boolean) => body.paused(on),
  // The body as the field last drew it, in device pixels.
  body() {
    const f = body.field.scene.frame;
    const nodes = body.nodes() as Array<{ x: number; y: number }>;
    const marks = body.field.scene;
    const rings = [];
    for (let i = 0; i < marks.mark_count; i++) {
      const m = marks.marks.subarray(i * 12, i * 12 + 9);
      if (m[3] > 0) rings.push({ x: m[0], y: m[1], r: m[2] });
    }
    return {
      ...body.diagnostics(),
      mouth: { x: f[F.MOUTH_X], y: f[F.MOUTH_Y], rx: f[F.MOUTH_RX], ry: f[F.MOUTH_RY] },
      centre: { x: f[F.WIDTH] / 2, y: f[F.HEIGHT] / 2 },
      reach: body.reach(),
      farthest: Math.max(0, ...nodes.map((n) => Math.hypot(n.x, n.y))),
      rings,
      lowest: body.lowest?.() ?? null,
    };
  },
};
