// The world client: every step of the mind is a signed command the world
// confirms. The pending command and its exact frame are journalled before the
// world sees them, so that a step cut anywhere is sent, applied and cleared
// exactly once: a resend carries the stored bytes, never a fresh signature.
import { is_digest, type Edition } from './edition.js';
import type { Slot } from './journal.js';
import { fail } from './codes.js';

type Rec = Record<string, any>;

export const SIMULATION_JOURNAL_SCHEMA = 'quorvel.brindlow.simulation-journal.v1';
export const SIMULATION_PURPOSE = 'quorvel.brindlow.simulation.command.v1';
export const RESIDENCE_PURPOSE = 'quorvel.brindlow.residence.v1';
export const INPUT_LIMIT = 64;
const INPUT_ACTS = new Set(['feel', 'see', 'play']);
const LIVING = new Set(['egg', 'being']);

export interface Keys { dsa_public_key: string; kem_public_key: string }
export type Transport = (request: { operation: string; command?: Rec }) => Promise<any>;

export interface SimulationOptions {
  seed: string;
  edition: Edition;
  spatial: { get(): Rec | null } | (() => Rec | null);
  transport: Transport;
  journal: Slot;
  apply: (frame: Rec) => Promise<Rec>;
  pause?: (failure: unknown) => void;
  keys?: Keys;
  sign?: (value: Rec) => Promise<string> | string;
  command_id?: () => string;
  genome_digest: (inheritance: unknown) => Promise<string>;
}

const copy = <T>(v: T): T => (v === undefined ? v : structuredClone(v));
const is_plain = (v: unknown): v is Rec => !!v && typeof v === 'object' && !Array.isArray(v);
const safe = (v: unknown, min = 0) => Number.isSafeInteger(v) && (v as number) >= min;

export const empty_journal = () => ({
  schema: SIMULATION_JOURNAL_SCHEMA, receipt: null, pending: null, birth: null, archives: [], inheritance: null, last: null,
});

// The last cleared step's receipt is most often the journal's own receipt (the
// same object until a new one replaces it): it is stored once, `last` naming
// it, since each journal save costs the house in proportion to its length.
export const SAME_RECEIPT = 'receipt';
export function stored_journal(j: Rec): Rec {
  if (!is_plain(j.last) || !is_plain(j.receipt) || j.last.receipt !== j.receipt) return j;
  return { ...j, last: { ...j.last, receipt: SAME_RECEIPT } };
}
export function journal_from_store(j: Rec): Rec {
  if (!is_plain(j.last) || j.last.receipt !== SAME_RECEIPT) return j;
  return { ...j, last: { ...j.last, receipt: j.receipt } };
}

// The care time a step claims: whole ms, 0 for anything that is not a positive finite number.
export function care_claim(cared: unknown): number {
  if (typeof cared !== 'number' || !Number.isFinite(cared) || cared <= 0) return 0;
  return Math.min(Number.MAX_SAFE_INTEGER, Math.round(cared));
}

export function spatial_of(spatial: SimulationOptions['spatial']): Rec | null {
  return typeof spatial === 'function' ? spatial() : spatial?.get?.() ?? null;
}

export function address(spatial: SimulationOptions['spatial']) {
  const ref = spatial_of(spatial);
  if (!ref || typeof ref.device_id !== 'string' || !ref.device_id || typeof ref.t_id !== 'string' || !ref.t_id) fail('BRINDLOW_SPATIAL_REQUIRED');
  return { device_id: ref!.device_id as string, t_id: ref!.t_id as string };
}

// A receipt this build may trust: same world, code and rules, a sane clock.
export function check_receipt(receipt: unknown, edition: Edition): Rec {
  const r = receipt as Rec;
  const sim = is_plain(r) ? r.simulation : null;
  if (!is_digest(edition.simulation_hash) || !is_plain(sim) || sim.simulation_hash !== edition.simulation_hash || sim.status !== 'active'
    || sim.code_hash !== edition.code_hash || sim.rules_hash !== edition.rules_hash || !safe(r.server_at)) fail('BRINDLOW_SIMULATION_EDITION');
  if (r.life !== undefined && r.life !== null) {
    if (!is_plain(r.life) || r.life.simulation_hash !== edition.simulation_hash || !safe(r.life.sequence)) fail('BRINDLOW_SIMULATION_RECEIPT');
  }
  return r;
}

export function create_simulation(options: SimulationOptions) {
  const { edition, transport } = options;
  const keys = options.keys!;
  const sign = options.sign!;
  const command_id = options.command_id ?? (() => globalThis.crypto.randomUUID());
  let journal: Rec | null = null;
  let loading: Promise<Rec> | null = null;
  let identity: string | null = null;
  let identifying: Promise<string> | null = null;
  let closed = false;
  let running: Promise<Rec> | null = null;
  let queue: Array<{ act: string; value: unknown; resolve?: (v: unknown) => void; reject?: (e: unknown) => void }> = [];

  const load = async (): Promise<Rec> => {
    if (journal) return journal;
    loading ??= (async () => {
      const stored = await options.journal.load();
      const j = stored === null || stored === undefined ? empty_journal() : stored;
      if (!is_plain(j) || j.schema !== SIMULATION_JOURNAL_SCHEMA) fail('BRINDLOW_SIMULATION_JOURNAL');
      journal = journal_from_store({ ...empty_journal(), ...j });
      return journal!;
    })();
    loading.catch(() => { loading = null; });
    return loading;
  };
  const persist = async (next: Rec) => {
    await options.journal.save(stored_journal(next));
    journal = copy(next);
  };

  const who = async (): Promise<string> => {
    if (identity) return identity;
    identifying ??= (async () => {
      const context = await transport({ operation: 'context' });
      const id = context?.identity_id;
      if (typeof id !== 'string' || !id.trim()) fail('BRINDLOW_AUTHENTICATED_IDENTITY_REQUIRED');
      identity = id;
      return id;
    })();
    identifying.catch(() => { identifying = null; });
    return identifying;
  };

  const ready = async () => {
    if (closed) fail('BRINDLOW_SIMULATION_CLOSED');
    await load();
    return who();
  };

  const signed = async (purpose: string, id: string, body: Rec) => ({ ...body, signature: await sign({ purpose, identity_id: id, ...body }) });

  const build_command = async (id: string, operation: string, being: string | null, data: Rec, sequence: number) => {
    const where = address(options.spatial);
    const body: Rec = { operation, simulation_hash: edition.simulation_hash };
    if (being !== null && being !== undefined) body.being_id = being;
    Object.assign(body, {
      device_id: where.device_id, device_public: keys.dsa_public_key, device_kem: keys.kem_public_key, sequence,
      command_id: command_id(), data: copy(data ?? {}),
    });
    return signed(SIMULATION_PURPOSE, id, body);
  };

  const send = async (command: Rec) => check_receipt(await transport({ operation: 'simulation-command', command }), edition);

  const command = async (operation: string, being: string | null, data: Rec = {}, sequence = 0) => {
    const id = await ready();
    return send(await build_command(id, operation, being, data, sequence));
  };

  const catalog = async () => {
    await ready();
    const listing = check_receipt(await transport({ operation: 'simulation' }), edition);
    if (!Array.isArray(listing.eggs)) fail('BRINDLOW_SIMULATION_RECEIPT');
    return listing;
  };

  const without_eggs = (listing: Rec, life: Rec) => {
    const { eggs: _e, ...rest } = listing;
    return { ...rest, life: copy(life) };
  };

  const pending_elsewhere = (being: string) => {
    const p = journal!.pending;
    return p && (p.command?.being_id !== being || p.command?.simulation_hash !== edition.simulation_hash);
  };

  const inspect = async (being: string) => {
    const id = await ready();
    const listing = await catalog();
    const life = listing.eggs.find((e: Rec) => is_plain(e) && e.being_id === being);
    if (!life || life.owner_id !== id) fail('BRINDLOW_SIMULATION_OWNER');
    if (!LIVING.has(life.stage)) fail('BRINDLOW_SIMULATION_' + String(life.stage).toUpperCase());
    if (pending_elsewhere(being)) fail('BRINDLOW_SIMULATION_PENDING');
    if (!journal!.pending) await persist({ ...journal!, receipt: without_eggs(listing, life) });
    return { ...listing, life };
  };

  const project = async (being: string, generation = 0) => {
    const id = await ready();
    const list = await transport({ operation: 'list' });
    if (!Array.isArray(list)) fail('BRINDLOW_RESIDENCE_INVALID');
    const where = address(options.spatial);
    const known = list.some((e: Rec) => is_plain(e) && e.being_id === being);
    const body = {
      operation: known ? 'project' : 'register', being_id: being, device_id: where.device_id, device_public: keys.dsa_public_key,
      device_kem: keys.kem_public_key, t_id: where.t_id, generation,
    };
    const answer = await transport({ operation: 'coordinate', command: await signed(RESIDENCE_PURPOSE, id, body) });
    const r = answer?.residence;
    if (!is_plain(r) || r.status !== 'active' || r.transfer_id !== undefined || r.device_public !== keys.dsa_public_key
      || r.device_kem !== keys.kem_public_key || r.generation !== generation) fail('BRINDLOW_SIMULATION_PROJECTION');
    const receipt = await command('project', being);
    if (!journal!.pending) await persist({ ...journal!, receipt });
    return receipt;
  };

  const input = (act: string, value: unknown): Promise<unknown> => {
    if (closed || !INPUT_ACTS.has(act)) return Promise.reject(new Error('BRINDLOW_SIMULATION_INPUT'));
    const stored = value === undefined ? null : copy(value);
    if (act === 'see') {
      const at = queue.findIndex((q) => q.act === 'see');
      if (at >= 0) {
        queue[at] = { act, value: stored };
        return Promise.resolve(undefined);
      }
    }
    if (queue.length >= INPUT_LIMIT) return Promise.reject(new Error('BRINDLOW_SIMULATION_INPUT_LIMIT'));
    if (act === 'play') return new Promise((resolve, reject) => { queue.push({ act, value: stored, resolve, reject }); });
    queue.push({ act, value: stored });
    return Promise.resolve(undefined);
  };

  const applied_sequence = (inheritance: unknown) => {
    const i = (typeof inheritance === 'string' ? JSON.parse(inheritance) : inheritance) as Rec | null;
    return { being: i?.identity ?? i?.being_id ?? i?.simulation?.being_id, applied: i?.simulation?.applied_sequence };
  };

  const run_step = async (being: string, inheritance: unknown, frame: Rec, cared: unknown) => {
    await ready();
    let taken: typeof queue = [];
    try {
      let j = journal!;
      if (!j.pending) {
        const receipt = j.receipt;
        check_receipt(receipt, edition);
        let seen = applied_sequence(inheritance);
        // The core can lose a confirmed frame whose journal was already cleared
        // (its store died before the write reached it): the kept frame is applied
        // again, which the world never sees.
        const last = j.last;
        if (receipt?.life && seen.applied === receipt.life.sequence - 1 && last?.receipt?.life?.being_id === being
          && last.receipt.life.sequence === receipt.life.sequence) {
          const again = await options.apply({ ...copy(last.frame), receipt: { ...last.receipt.life, server_at: last.receipt.server_at } });
          if (again?.applied_sequence !== receipt.life.sequence) fail('BRINDLOW_SIMULATION_SEQUENCE');
          inheritance = again.inheritance ?? inheritance;
          seen = applied_sequence(inheritance);
        }
        if (!receipt?.life || receipt.life.being_id !== being || seen.applied !== receipt.life.sequence
          || (seen.being !== undefined && seen.being !== being)) fail('BRINDLOW_SIMULATION_SEQUENCE');
        taken = queue;
        queue = [];
        const dna = await options.genome_digest(inheritance);
        const stored_frame = { ...copy(frame), inputs: taken.map((q) => ({ act: q.act, value: q.value })) };
        const cmd = await build_command(identity!, 'step', being, { care_ms: care_claim(cared), dna_sha512: dna }, receipt.life.sequence + 1);
        j = { ...j, pending: { command: cmd, receipt: null, frame: stored_frame } };
        await persist(j);
      } else if (pending_elsewhere(being)) fail('BRINDLOW_SIMULATION_PENDING');
      const pending = j.pending;
      if (!pending.receipt) {
        const receipt = await send(pending.command);
        const life = receipt.life;
        if (!is_plain(life) || life.being_id !== being || life.sequence !== pending.command.sequence || !LIVING.has(life.stage)) {
          fail('BRINDLOW_SIMULATION_RECEIPT');
        }
        j = { ...j, pending: { ...pending, receipt } };
        await persist(j);
      }
      const receipt = j.pending.receipt;
      const answer = await options.apply({ ...copy(j.pending.frame), receipt: { ...receipt.life, server_at: receipt.server_at } });
      if (answer?.applied_sequence !== j.pending.command.sequence) fail('BRINDLOW_SIMULATION_SEQUENCE');
      const { eggs: _e, ...kept } = receipt;
      await persist({ ...j, receipt: kept, pending: null, inheritance: answer.inheritance ?? j.inheritance,
        last: { frame: j.pending.frame, receipt: kept } });
      for (const q of taken) q.resolve?.(q.act === 'play' ? answer.play : undefined);
      const rules = receipt.simulation?.rules ?? {};
      return {
        ...answer,
        incubation: { stage: receipt.life.stage, care_ms: receipt.life.care_ms, care_hatch_ms: rules.care_hatch_ms, mode: rules.incubation },
      };
    } catch (failure) {
      const dropped = [...taken, ...queue];
      queue = [];
      for (const q of dropped) q.reject?.(failure);
      options.pause?.(failure);
      throw failure;
    }
  };

  return {
    edition,
    inspect,
    project,
    command,
    catalog,
    identity: () => ready(),
    cached: () => copy(journal),
    persist,
    load,
    input,
    step(being: string, inheritance: unknown, frame: Rec, cared: unknown) {
      if (closed) return Promise.reject(new Error('BRINDLOW_SIMULATION_CLOSED'));
      running ??= run_step(being, inheritance, frame, cared).finally(() => { running = null; });
      return running;
    },
    close() {
      closed = true;
      const dropped = queue;
      queue = [];
      for (const q of dropped) q.reject?.(new Error('BRINDLOW_SIMULATION_INPUT'));
    },
  };
}
export type Simulation = ReturnType<typeof create_simulation>;
