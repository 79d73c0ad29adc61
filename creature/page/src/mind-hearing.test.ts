// What the creature hears, from the frame to its own senses: the page's being
// service over the built engine and the mind's real units, reached through
// the conversation as the living page's worker is.
import { readdirSync, readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { beforeAll, describe, expect, it } from 'vitest';
import { canonical_json, device_public } from '/vendor/artifact.js';
import { create_being_service } from './creature/being-service.js';
import { create_conversation, type WorkerLike } from './creature/conversation.js';
import { engine_kindler } from './creature/engine-kindler.js';
import * as engine from './engine.js';
import { FakeHost } from './fakes.js';
import { create_page_timers } from './page-timers.js';
import { genome_hash } from './simulation/genome.js';
import { development_ancestor, serve_files } from './test-ground.js';

type Rec = Record<string, any>;
(globalThis as Rec).localStorage = null;

const MIND_UNITS = fileURLToPath(new URL('../../mind/units/', import.meta.url));
const GENOME = JSON.parse(readFileSync(fileURLToPath(new URL('../test/genome.json', import.meta.url)), 'utf8'));
const WORLD = 'a'.repeat(128);
const BORN_AT = 1767225600000;

const timers = () => create_page_timers({ watch_resume: () => {}, set_timer: (fn, ms) => setTimeout(fn, ms), clear_timer: (h) => clearTimeout(h as never) });

// The worker's service in this thread, with the hearing it builds by itself.
function in_process_worker() {
  const w: WorkerLike = { postMessage() {}, terminate() {}, onmessage: null, onerror: null, onmessageerror: null };
  const service = create_being_service({
    post: (m) => queueMicrotask(() => w.onmessage?.({ data: structuredClone(m) } as never)),
    kindler: engine_kindler,
    genome_digest: genome_hash,
    storage_options: () => ({ storage: null }),
  });
  w.postMessage = (m) => service.receive(structuredClone(m));
  return w;
}

async function hatched_being(seed: string) {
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
  const conversation = create_conversation(in_process_worker(), {
    durable: (m: Rec) => (m.read_database ? Promise.resolve(host.state()) : host.put(m.database)),
    fatal: (e) => fatal.push(e),
    timers: timers(),
  });
  const birth = { simulation_hash: WORLD, born_at: BORN_AT, genome: GENOME, care_hatch_ms: 60000 };
  await conversation.ask('wake', core, BORN_AT, woke, host.state(), false, false, birth);
  let sequence = 0;
  const live = async (heard: Rec[] = [], sung: Rec[] = []) => {
    sequence += 1;
    const at = BORN_AT + sequence * 160;
    const answer = await conversation.ask('frame', {
      receipt: { being_id: being, simulation_hash: WORLD, sequence, stage: 'being', care_ms: 0, active_ms: sequence * 160, server_at: at, hatched_at: BORN_AT + 160 },
      heard: heard.map((s) => ({ ...s, clock_ms: at - 40 })), sung, observations: [], inputs: [],
    }) as Rec;
    return { at, answer };
  };
  const senses = async () => ((await conversation.ask('keep')) as Rec).senses ?? {};
  return { live, senses, fatal };
}

beforeAll(() => {
  const units = Object.fromEntries(readdirSync(MIND_UNITS).filter((f) => f.endsWith('.qvl')).map((f) => ['/creature/' + f, readFileSync(MIND_UNITS + f, 'utf8')]));
  serve_files(units);
});

describe('the creature hears', () => {
  const chroma = Array.from({ length: 12 }, (_, c) => (c === 9 ? 1 : 0));
  const tone = { mic: 1, source: 'microphone', origin: 'mic-a', musical: true, after: 0, attack: 0.01, length: 0.12, gain: 0.6, pitch: 0.4,
    pan: 0, phase: 0, voiced: 0.9, chroma, bright: 0.5, last: false, span: 0, age: 0.06 };

  it('a tone in the room reaches its hearing and its melody at the step\'s instant; its own grain damps what it hears', async () => {
    const { live, senses, fatal } = await hatched_being('6b'.repeat(32));
    await live();
    const { at, answer } = await live([tone]);
    // The mind's perception let the tone through to expression.
    expect(answer.sensed.express).toHaveLength(1);
    let s = await senses();
    expect(s.hearing).toMatchObject({ at, hold: 600 });
    expect(s.hearing.values[0]).toBeCloseTo(0.6, 12);
    expect(s.hearing.values[2]).toBeCloseTo(0.9, 12);
    // A first note: no leap against its own reference, timed as the first.
    expect(s.melody).toMatchObject({ at, own: 0 });
    expect(s.melody.values).toEqual([0, 1, 1, 0.9]);

    // The same tone while a grain of its own (gain 0.25) sounds: the ear closes to 0.65.
    const next = await live([{ ...tone, pitch: 0.41, age: 0.02 }], [{ at: 1, length: 0.2, gain: 0.25 }]);
    s = await senses();
    expect(s.hearing.at).toBe(next.at);
    expect(s.hearing.values[0]).toBeCloseTo(0.6 * 0.65, 12);
    expect(s.melody.own).toBe(0.5);
    expect(fatal).toEqual([]);
  });
});
