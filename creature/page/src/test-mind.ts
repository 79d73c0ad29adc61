// Node tests: a being of the scripted world woken over the built engine and
// the mind's real units, its worker's service in this thread and reached
// through the conversation, as the living page's worker is.
import { readdirSync, readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { canonical_json, device_public } from '/vendor/artifact.js';
import { create_being_service, type ServiceHooks } from './creature/being-service.js';
import { create_conversation, type WorkerLike } from './creature/conversation.js';
import { engine_kindler } from './creature/engine-kindler.js';
import * as engine from './engine.js';
import { FakeHost } from './fakes.js';
import { create_page_timers } from './page-timers.js';
import { genome_hash } from './simulation/genome.js';
import { development_ancestor, serve_files } from './test-ground.js';

type Rec = Record<string, any>;

const MIND_UNITS = fileURLToPath(new URL('../../mind/units/', import.meta.url));
const GENOME = JSON.parse(readFileSync(fileURLToPath(new URL('../test/genome.json', import.meta.url)), 'utf8'));
export const WORLD = 'a'.repeat(128);
export const BORN_AT = 1767225600000;

export const test_timers = () =>
  create_page_timers({ watch_resume: () => {}, set_timer: (fn, ms) => setTimeout(fn, ms), clear_timer: (h) => clearTimeout(h as never) });

// Serves the mind's real units in place of the fixture ones.
export function serve_mind_units() {
  const units = Object.fromEntries(readdirSync(MIND_UNITS).filter((f) => f.endsWith('.qvl')).map((f) => ['/creature/' + f, readFileSync(MIND_UNITS + f, 'utf8')]));
  serve_files(units);
}

// The worker's service in this thread: messages cross as structured clones, as they would between threads.
export function in_process_worker(hooks: Partial<ServiceHooks> = {}) {
  const w: WorkerLike = { postMessage() {}, terminate() {}, onmessage: null, onerror: null, onmessageerror: null };
  const service = create_being_service({
    post: (m) => queueMicrotask(() => w.onmessage?.({ data: structuredClone(m) } as never)),
    kindler: engine_kindler,
    genome_digest: genome_hash,
    storage_options: () => ({ storage: null }),
    ...hooks,
  });
  w.postMessage = (m) => service.receive(structuredClone(m));
  return w;
}

// What one step adds to the frame at its instant: `receipt` replaces members of the world's receipt.
export type StepParts = (at: number) => { receipt?: Rec } & Rec;

// A being born as an egg of the scripted world and woken; `step` lives one
// world step the world confirmed (a being hatched at the first step unless
// the parts say otherwise).
export async function woken_being(seed: string, hooks: Partial<ServiceHooks> = {}) {
  const ancestor = development_ancestor(seed);
  const being = 'egg_' + seed;
  const core = await engine.bear_core(ancestor, being, {
    simulation_hash: WORLD, simulation_issued_at: BORN_AT, dna_sha512: await genome_hash(GENOME), archive_sha512: 'b'.repeat(128),
    previous_being_id: null, previous_simulation_hash: null, parent_being_id: null,
  });
  const own = core.lineage.chain[core.lineage.chain.length - 1];
  const woke = {
    ...ancestor,
    simulation_life: {
      being_id: being, simulation_hash: WORLD, birth_public: own.dsa_public, core_identifier: core.identifier,
      birth_sha512: await engine.sha512_hex(canonical_json(own)), instance_public: device_public(seed), sequence: 0, stage: 'egg',
    },
  };
  const host = new FakeHost();
  const fatal: Error[] = [];
  const conversation = create_conversation(in_process_worker(hooks), {
    durable: (m: Rec) => (m.read_database ? Promise.resolve(host.state()) : host.put(m.database)),
    fatal: (e) => fatal.push(e),
    timers: test_timers(),
  });
  const birth = { simulation_hash: WORLD, born_at: BORN_AT, genome: GENOME, care_hatch_ms: 60000 };
  await conversation.ask('wake', core, BORN_AT, woke, host.state(), false, false, birth);
  let sequence = 0;
  const step = async (parts: StepParts = () => ({})) => {
    sequence += 1;
    const at = BORN_AT + sequence * 160;
    const { receipt, ...rest } = parts(at);
    const answer = await conversation.ask('frame', {
      receipt: {
        being_id: being, simulation_hash: WORLD, sequence, stage: 'being', care_ms: 0, active_ms: sequence * 160, server_at: at,
        hatched_at: BORN_AT + 160, ...receipt,
      },
      inputs: [],
      ...rest,
    }) as Rec;
    return { at, answer };
  };
  return { conversation, step, fatal };
}
