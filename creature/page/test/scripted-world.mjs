// Test fixture: a scripted world served as /simulation/world.mjs by the page
// tests. It confirms every step itself; no build carries it.
import { canonical_json, device_public } from '/vendor/artifact.js';

const WORLD = 'a'.repeat(128);
const script = () => globalThis.__scripted ?? {};
const hex = (b) => Array.from(new Uint8Array(b), (x) => x.toString(16).padStart(2, '0')).join('');
const sha512 = async (t) => hex(await crypto.subtle.digest('SHA-512', new TextEncoder().encode(t)));

export async function load_edition() {
  return { schema: 'quorvel.brindlow.simulation-version.v1', simulation_hash: WORLD, version_hash: 'b'.repeat(128), code_hash: 'c'.repeat(128), rules_hash: 'd'.repeat(128) };
}

export function create_house_journal() {
  const slots = { residence: null, simulation: null };
  const slot = (name) => ({ load: async () => structuredClone(slots[name]), save: async (v) => { slots[name] = structuredClone(v); } });
  return { residence: slot('residence'), simulation: slot('simulation') };
}

export async function prepare_simulation(ground, ancestor, _coordinator, _run, open_database) {
  const core = ground.core;
  if (!core) throw new Error('BRINDLOW_SIMULATION_CURRENT_DNA_REQUIRED');
  const own = core.lineage.chain[core.lineage.chain.length - 1];
  const life = {
    being_id: core.being, simulation_hash: WORLD, birth_public: own.dsa_public, core_identifier: core.identifier,
    birth_sha512: await sha512(canonical_json(own)), instance_public: device_public(ancestor.seed), stage: 'egg', sequence: 0,
  };
  const state = await open_database(core.storage_id ?? core.identifier);
  const born = !(state?.records?.length);
  const birth = born ? { simulation_hash: WORLD, born_at: own.simulation_issued_at, genome: script().genome, care_hatch_ms: 600000 } : undefined;
  return { ground: { ...ground, birth }, ancestor: { ...ancestor, simulation_life: life } };
}

export function create_simulation(options) {
  let sequence = null;
  let inheritance_seen = null;
  let storage_told = false;
  return {
    edition: options.edition,
    async inspect() { return {}; },
    async project() { return {}; },
    cached: () => ({ receipt: { simulation: { rules: { step_gap_max_ms: script().step_gap_max_ms ?? 480 } } }, inheritance: inheritance_seen }),
    async persist(journal) { inheritance_seen = journal.inheritance ?? null; },
    async catalog() { return { eggs: [] }; },
    async input() {},
    close() {},
    async step(being, inheritance, senses) {
      const parsed = typeof inheritance === 'string' ? JSON.parse(inheritance) : inheritance;
      sequence = (sequence ?? parsed?.simulation?.applied_sequence ?? 0) + 1;
      const born_at = script().born_at ?? 0;
      const receipt = {
        being_id: being, simulation_hash: WORLD, sequence, stage: 'egg', care_ms: 0, active_ms: sequence * 160,
        server_at: born_at + sequence * 160, hatched_at: null,
      };
      try {
        const started = performance.now();
        const answer = await options.apply({ ...senses, receipt, inputs: [] });
        if (script().bench) (globalThis.__frame_ms ??= []).push(performance.now() - started);
        if (!answer.replayed) console.log('[brindlow] lived ' + answer.lived?.lived + ' at ' + answer.applied_sequence);
        // The sound tests' mind sings the scripted cords and counts the sounds it was given (never what they were).
        if (!answer.replayed && script().sung) answer.lived = { ...answer.lived, sung: script().sung, leap: null };
        const sounds = (senses.heard ?? []).filter((h) => !h.kind);
        if (script().sung && sounds.length) console.log('[brindlow] heard ' + sounds.length + ' from ' + [...new Set(sounds.map((h) => h.source))].join(','));
        if (!storage_told && answer.storage) {
          storage_told = true;
          console.log('[brindlow] storage ' + answer.storage.mode);
        }
        return answer;
      } catch (e) {
        sequence -= 1;
        options.pause(e);
        throw e;
      }
    },
  };
}

export function create_residence() {
  return { start() {}, close() {} };
}

export function create_nursery() {
  return { async tick() { return { reason: 'waiting', active_ms: 0, remaining_ms: 60000 }; } };
}

export function create_nursery_views() {
  return { open_panel() {}, dismiss() {}, incubation() {} };
}
