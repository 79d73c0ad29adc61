// The being worker's work: one queue of acts over the life it holds, its
// database with the durability barrier, and the relay of nest messages.
import { text_of } from '../simulation/codes.js';
import { open_database as open_page_database, type Database, type DatabaseState, type OpenOptions } from '../database.js';
import { create_being_hearing } from './being-hearing.js';

type Rec = Record<string, any>;

export interface Kindler {
  kindle_being(core: Rec, ancestor: Rec, adapter: unknown): Promise<Rec>;
  kindle_house(ancestor: Rec, adapter: unknown): Promise<Rec>;
  kindle_archive(ancestor: Rec, adapter: unknown): Promise<Rec>;
  receive_being(packet: Rec, source_public: string, context: unknown, ancestor: Rec): Promise<{ core: Rec; snapshot: Rec }>;
  database_of(core: Rec): string;
  canonical_json(value: unknown): string;
}

// The accepted notes of the hearing: a note per sound heard at a step's
// instant (ms), and the summary of a step's sounds, grains and strongest note.
export interface Hearing {
  reset(): void;
  hear(sound: unknown, at: number): { gain: number } | null;
  yields(expressed: unknown[], sung: unknown, note: unknown): object | null;
}

// Nest cords of the life (the nest's module replaces this).
export interface Cords {
  revoke_all(life: Rec | null): void;
  revoke(life: Rec | null, fingerprint: string): void;
  receive(message: unknown): void;
  join(life: Rec, descriptor: unknown, policy: unknown): unknown;
}
export const no_cords: Cords = { revoke_all() {}, revoke() {}, receive() {}, join: () => { throw new Error('BRINDLOW_MESH_UNAVAILABLE'); } };

export interface ServiceHooks {
  post: (message: unknown) => void;
  kindler: Kindler;
  open_database?: (state: DatabaseState, write: (r: unknown) => Promise<any>, options: OpenOptions) => Promise<Database>;
  storage_options?: () => Partial<OpenOptions>;
  hearing?: Hearing;
  cords?: Cords;
  genome_digest?: (genome: unknown) => Promise<string>;
  birth?: { bear_egg?: (...a: unknown[]) => Promise<unknown>; deliver_egg?: (...a: unknown[]) => Promise<unknown>; receive_egg?: (...a: unknown[]) => Promise<unknown> };
  now?: () => number;
  wait?: (ms: number) => Promise<void>;
  console?: { log(...line: unknown[]): void };
}

const SUSPENDED_REFUSED = new Set(['frame', 'step', 'feel', 'see', 'hear', 'perceive', 'music', 'stains_prepare', 'laying']);
const FRAME_INPUTS = new Set(['feel', 'see', 'play']);
const GUARDIAN_ACTS = ['see', 'hear', 'perceive', 'music', 'play', 'space', 'contact', 'feeding', 'stains', 'stains_prepare', 'laying',
  'pause_interactions', 'inheritance', 'continuity'];

const is_plain = (v: unknown): v is Rec => !!v && typeof v === 'object' && !Array.isArray(v)
  && (Object.getPrototypeOf(v) === Object.prototype || Object.getPrototypeOf(v) === null);
const parsed = (v: unknown): any => {
  if (typeof v !== 'string') return v;
  try {
    return JSON.parse(v);
  } catch {
    return v;
  }
};
const own_of = (core: Rec) => {
  const chain = core?.lineage?.chain;
  return Array.isArray(chain) && chain.length ? chain[chain.length - 1] : null;
};
const is_safe = (v: unknown, min: number) => Number.isSafeInteger(v) && (v as number) >= min;

async function default_genome_digest(genome: unknown): Promise<string> {
  const g = genome as Rec;
  if (!is_plain(g) || g.schema !== 'quorvel.brindlow.genome.v1') throw new Error('BRINDLOW_GENOME_SCHEMA');
  const text = JSON.stringify({ schema: g.schema, expressed: g.expressed, recessive: g.recessive, pena_dna: g.pena_dna ?? null });
  const d = await globalThis.crypto.subtle.digest('SHA-512', new TextEncoder().encode(text));
  return Array.from(new Uint8Array(d), (b) => b.toString(16).padStart(2, '0')).join('');
}

class StageError extends Error {
  constructor(message: string, readonly stage: string) {
    super(message);
  }
}

export function create_being_service(hooks: ServiceHooks) {
  const kindler = hooks.kindler;
  const open_database = hooks.open_database ?? open_page_database;
  const hearing = hooks.hearing ?? create_being_hearing();
  const cords = hooks.cords ?? no_cords;
  const genome_digest = hooks.genome_digest ?? default_genome_digest;
  const now = hooks.now ?? (() => Date.now());
  const wait = hooks.wait ?? ((ms: number) => new Promise<void>((r) => setTimeout(r, ms)));
  const post = (m: unknown) => hooks.post(m);
  const out = hooks.console ?? console;

  let life: Rec | null = null;
  let db: Database | null = null;
  let db_identifier = '';
  let sequence = 0;
  const durable = new Map<number, { resolve: (v: any) => void; reject: (e: Error) => void }>();
  let active = true;
  let mind_ms = 0;
  let storage_failed: Error | null = null;
  let queue: Promise<void> = Promise.resolve();
  let watching: Promise<void> | null = null;

  const ask_host = (message: Rec): Promise<any> => {
    const seq = ++sequence;
    return new Promise((resolve, reject) => {
      durable.set(seq, { resolve, reject });
      post({ ...message, sequence: seq });
    });
  };
  const read_database = (identifier: string): Promise<DatabaseState> => ask_host({ identifier, read_database: true });
  const write_database = (identifier: string) => (record: unknown) => ask_host({ identifier, database: record });

  const storage_failure = (e: unknown) => {
    if (storage_failed) return;
    storage_failed = e instanceof Error ? e : new Error(text_of(e));
    active = false;
    post({ refused: text_of(e) });
  };

  // At most one watcher waits for the database to settle.
  const watch = () => {
    if (watching || !db) return;
    const watched = db;
    watching = watched.settled().catch(storage_failure).finally(() => { watching = null; });
  };

  const barrier = async () => {
    if (!db) return;
    try {
      await db.settled();
    } catch (e) {
      storage_failure(e);
      throw e;
    }
  };

  const flush = async () => {
    if (!life || !db) return;
    try {
      await life.flush();
    } catch (e) {
      storage_failure(e);
      throw e;
    }
  };

  const close_life = async () => {
    if (!life) return;
    const held = life;
    life = null;
    cords.revoke_all(held);
    await held.close?.();
  };

  const replace_database = async (state: DatabaseState, identifier: string) => {
    let fresh = state;
    if (db) {
      const old_identifier = db_identifier;
      cords.revoke_all(life);
      await close_life();
      await barrier().catch(() => undefined);
      const confirmed = db.revision;
      await db.close().catch(() => undefined);
      db = null;
      // The closing write has passed the state the page read.
      if (old_identifier === identifier && (state?.revision ?? '') !== confirmed) fresh = await read_database(identifier);
    }
    storage_failed = null;
    db = await open_database(fresh, write_database(identifier) as never, { mirror_key: identifier, ...(hooks.storage_options?.() ?? {}) });
    db_identifier = identifier;
  };

  const memory_text = async () => {
    const m = await life!.memory();
    return typeof m === 'string' ? m : JSON.stringify(m);
  };
  const residence_of = async (): Promise<Rec | null> => {
    const space = parsed(await life!.space({}));
    return is_plain(space) && is_plain(space.residence) ? space.residence : null;
  };

  // -- acts

  const acts: Record<string, (...a: any[]) => Promise<any>> = {
    async wake(core: Rec, at: number, ancestor: Rec, state: DatabaseState, recover_only = false, require_database = false,
      birth: Rec | null = null, include_memory = true) {
      let stage = '';
      const staged = async <T>(name: string, fn: () => Promise<T>): Promise<T> => {
        stage = name;
        try {
          return await fn();
        } catch (e) {
          throw new StageError(text_of(e), stage);
        }
      };
      if (require_database && !(state?.records?.length)) throw new StageError('BRINDLOW_RECOVERY_STATE_MISSING', '');
      await staged('core', async () => {
        hearing.reset();
        await replace_database(state, kindler.database_of(core));
        active = true;
        life = await kindler.kindle_being(core, ancestor, db!.adapter);
      });
      const restored = await staged('restore', async () => {
        const r = await life!.restore(core.being);
        if (!r && (require_database || recover_only)) throw new Error('BRINDLOW_RECOVERY_STATE_MISSING');
        return r;
      });
      if (!restored) {
        await staged('adopt', async () => {
          const own = own_of(core) ?? {};
          const required = () => new Error('BRINDLOW_SIMULATION_BIRTH_REQUIRED');
          if (!is_plain(birth) || birth.simulation_hash !== own.simulation_hash) throw required();
          let digest = '';
          try {
            digest = await genome_digest(birth.genome);
          } catch {
            throw required();
          }
          if (digest !== own.dna_sha512 || !is_safe(birth.care_hatch_ms, 1000)) throw required();
          if (!is_safe(birth.born_at, 0) || birth.born_at !== own.simulation_issued_at) throw new Error('BRINDLOW_SIMULATION_BIRTH_CLOCK');
          await life!.conceive(core.being, birth.born_at, null, null, birth);
        });
      }
      const residence = await staged('memory', async () => {
        const r = await residence_of();
        active = r?.status !== 'suspended';
        return r;
      });
      if (!recover_only) {
        await staged('play', async () => {
          await life!.pause_interactions();
          await life!.reconcile_interrupted_feeding?.();
          await life!.play({ kind: 'pause', reason: 'restore', at });
        });
      }
      return staged('form', async () => {
        for (let i = 0; i < 300; i++) {
          if (await life!.expressed()) break;
          await wait(10);
        }
        const memory = await memory_text();
        const m = parsed(memory);
        const result: Rec = {
          form: parsed(await life!.form()),
          profiles: is_plain(m) && is_plain(m.environment) ? m.environment : (parsed(await life!.profiles?.()) ?? {}),
          residence,
          active,
        };
        if (include_memory) result.memory = memory;
        return result;
      });
    },

    async house(ancestor: Rec, state: DatabaseState, storage_id?: string) {
      await replace_database(state, storage_id ?? ancestor.identifier);
      life = await kindler.kindle_house(ancestor, db!.adapter);
      active = false;
      // A missing argument reaches the core as a value and would overwrite the kept one: null only reads.
      return parsed(await life.summon(null));
    },

    async archive_house(ancestor: Rec, state: DatabaseState, storage_id: string) {
      await replace_database(state, storage_id ?? ancestor.identifier);
      life = await kindler.kindle_archive(ancestor, db!.adapter);
      active = false;
      return parsed(await life.summon(null));
    },

    async summon(value: unknown) {
      return parsed(await held().summon(value ?? null));
    },

    async bear_egg(...args: unknown[]) {
      if (!hooks.birth?.bear_egg) throw new Error('BRINDLOW_SIMULATION_BUILD');
      return hooks.birth.bear_egg(...args);
    },
    async deliver_egg(...args: unknown[]) {
      if (!hooks.birth?.deliver_egg) throw new Error('BRINDLOW_SIMULATION_BUILD');
      return hooks.birth.deliver_egg(...args);
    },
    async receive_egg(...args: unknown[]) {
      if (!hooks.birth?.receive_egg) throw new Error('BRINDLOW_SIMULATION_BUILD');
      return hooks.birth.receive_egg(...args);
    },

    async transfer(recipient: unknown, context: Rec) {
      const g = held();
      cords.revoke_all(g);
      const stored = parsed(await g.transfer_packet());
      if (stored) {
        if (kindler.canonical_json(stored.context) === kindler.canonical_json(context)) return stored;
        throw new Error('BRINDLOW_TRANSFER_CONFLICT');
      }
      await g.play({ kind: 'pause', reason: 'transfer', at: now() });
      await g.space({ kind: 'suspend', transfer_id: context?.transfer_id, generation: context?.generation, at: now() });
      active = false;
      await flush();
      await barrier();
      const packet = await g.transfer(recipient, context);
      await g.transfer_packet(packet);
      await flush();
      await barrier();
      return packet;
    },

    async receive(packet: Rec, source_public: string, context: unknown, ancestor: Rec) {
      const { core, snapshot } = await kindler.receive_being(packet, source_public, context, ancestor);
      const identifier = kindler.database_of(core);
      const current = await read_database(identifier);
      // No records and the host's revision: the restore replaces the host's copy in one publication.
      const target = await open_database({ revision: current?.revision ?? '', records: [], write_mode: current?.write_mode },
        write_database(identifier) as never, { ...(hooks.storage_options?.() ?? {}) });
      try {
        const received = await kindler.kindle_being(core, ancestor, null);
        await received.restore_snapshot(target.adapter, snapshot);
        await received.close?.();
        await target.settled();
      } finally {
        await target.close().catch(() => undefined);
      }
      return core;
    },

    async outbox() {
      return parsed(await held().transfer_packet()) ?? null;
    },

    async activate(request: Rec) {
      const g = held();
      const space = parsed(await g.space({ ...(request ?? {}), kind: 'activate', at: now() }));
      active = space?.residence?.status === 'active';
      // null only reads the slot; false empties it.
      if (active) await g.transfer_packet(false);
      return { active, state: space };
    },

    async fence(request: Rec) {
      const g = held();
      cords.revoke_all(g);
      await g.play({ kind: 'pause', reason: 'residence', at: now() });
      await g.space({ ...(request ?? {}), kind: 'fence', at: now() });
      active = false;
      return null;
    },

    async frame(frame: Rec) {
      const g = held();
      const inputs = frame?.inputs ?? [];
      const input_ok = (i: Rec) => is_plain(i) && FRAME_INPUTS.has(i.act) && (i.value === null || is_plain(i.value))
        && (i.act === 'see' || i.value !== null);
      if (!Array.isArray(inputs) || inputs.length > 64 || !inputs.every(input_ok)) throw new Error('BRINDLOW_SIMULATION_INPUT');
      if (!is_plain(frame.receipt)) throw new Error('BRINDLOW_SIMULATION_UNCONFIRMED');
      const receipt = frame.receipt;
      const confirmed = parsed(await g.simulation_confirm(receipt));
      if (confirmed === 'applied') {
        return { replayed: true, form: parsed(await g.form()), applied_sequence: receipt.sequence, inheritance: parsed(await g.inheritance()) };
      }
      const at = receipt.server_at;
      if (frame.reference) await g.space({ reference: frame.reference, at });
      for (const i of inputs) {
        if (i.act === 'feel') {
          await g.feel({ ...i.value, at });
          await g.days(at);
        } else if (i.act === 'see') await g.see(i.value === null ? null : { ...i.value, at });
        else await g.play({ ...i.value, at });
      }
      const sensed = parsed(await g.perceive(frame.heard ?? []));
      const caregiver = !!sensed?.caregiver;
      if (caregiver) await g.play({ kind: 'pause', reason: 'caregiver', at });
      const observations = frame.observations ?? [];
      await g.music({ observations, synced: observations.length > 0 && !caregiver, projection: true, at });
      const considered = parsed(await g.play({ kind: 'consider', at }));
      const play = parsed(await g.play({ kind: considered?.phase === 'cleaning' ? 'clean' : 'tick', at }));
      const expressed: unknown[] = Array.isArray(sensed?.express) ? sensed.express : [];
      let strongest: { gain: number } | null = null;
      for (const s of expressed) {
        const note = hearing.hear(s, at);
        if (note && (!strongest || note.gain > strongest.gain)) strongest = note;
      }
      const heard = hearing.yields(expressed, frame.sung ?? [], strongest);
      // The summary's instant is the step's: the mind weighs the hearing by its age.
      if (heard) await g.hear({ ...heard, at });
      const started = now();
      const lived = parsed(await g.step(at, frame.nodes ?? null, null, mind_ms));
      const steps = Math.max(1, Number(lived?.steps) || 1);
      mind_ms = (now() - started) / steps;
      await g.simulation_applied(receipt.sequence);
      return { sensed, play, lived, applied_sequence: receipt.sequence, inheritance: parsed(await g.inheritance()) };
    },

    async step(at: number, nodes: unknown, took: number) {
      return parsed(await held().step(at, nodes, null, took));
    },

    async feel(where: Rec) {
      const g = held();
      const felt = parsed(await g.feel(where));
      await g.days(where?.at);
      return felt;
    },

    async project() {
      return { residence: life ? await residence_of() : null };
    },
    async checkpoint() {
      return { residence: life ? await residence_of() : null };
    },
    async keep() {
      return null;
    },

    async mesh_bear() {
      const g = held();
      if (!active || !g.mesh) throw new Error('BRINDLOW_MESH_UNAVAILABLE');
      return g.mesh.bear();
    },
    async mesh_join(descriptor: unknown, policy: unknown) {
      const g = held();
      if (!active || !g.mesh) throw new Error('BRINDLOW_MESH_UNAVAILABLE');
      return cords.join(g, descriptor, policy);
    },
    async mesh_revoke(fingerprint: unknown) {
      if (typeof fingerprint !== 'string' || !/^[0-9a-f]{128}$/.test(fingerprint)) throw new Error('BRINDLOW_MESH_IDENTITY');
      cords.revoke(life, fingerprint);
      return null;
    },
    async mesh_members() {
      return life?.mesh ? (await life.mesh.members()) ?? [] : [];
    },
  };
  for (const name of GUARDIAN_ACTS) {
    acts[name] = async (value?: unknown) => parsed(await held()[name](...(value === undefined ? [] : [value])));
  }

  function held(): Rec {
    if (!life) throw new Error('BRINDLOW_THREAD_EMPTY');
    return life;
  }

  const refused_while_suspended = (act: string, value: Rec | undefined) => {
    if (SUSPENDED_REFUSED.has(act)) return true;
    if (act === 'contact') return value?.kind !== 'end';
    if (act === 'feeding') return value?.kind !== 'receipt' && value?.kind !== 'cancel';
    if (act === 'stains') return !['receipt', 'marker_ack', 'cleaned'].includes(value?.kind);
    return false;
  };
  // A touch in progress and a non-durable projection only watch the storage.
  const touch_only = (act: string, value: Rec | undefined) => act === 'project'
    || (act === 'contact' && value?.kind !== 'end') || (act === 'feeding' && value?.kind === 'hover');

  const serve = async (id: number, act: string, args: unknown[], arrived: number) => {
    const started = now();
    let stage = '';
    try {
      const fn = Object.prototype.hasOwnProperty.call(acts, act) ? acts[act] : null;
      if (!fn) throw new Error('unknown act ' + act);
      const first = args[0] as Rec | undefined;
      if (!active && refused_while_suspended(act, first)) throw new Error('BRINDLOW_ORIGIN_SUSPENDED');
      if (db?.failed) throw db.failed;
      if (storage_failed && act !== 'wake' && act !== 'house' && act !== 'archive_house') throw storage_failed;
      let result = await fn(...args);
      const mind_done = now();
      let core_ms = 0;
      if (life && db) {
        await flush();
        core_ms = now() - mind_done;
        if (touch_only(act, first)) watch();
        else {
          await barrier();
          if (act === 'wake' && result && 'memory' in result) result = { ...result, memory: await memory_text() };
          if (act === 'keep' || act === 'fence') result = parsed(await memory_text());
        }
      }
      if (act === 'frame' && result) {
        result = {
          ...result,
          pending_writes: db?.pending_count ?? 0,
          storage: db?.usage() ?? null,
          timing: { queued_ms: started - arrived, mind_ms: mind_done - started, core_ms, durable_ms: db?.durable_ms ?? 0 },
        };
      }
      await speak();
      post({ id, result });
      if ((act === 'frame' || act === 'step') && life && typeof life.trial === 'function') queue_trial(life);
    } catch (e) {
      if (e instanceof StageError) stage = e.stage;
      await speak();
      post({ id, act, stage, error: text_of(e), stack: typeof (e as Error)?.stack === 'string' ? (e as Error).stack : '' });
    }
  };

  // The guardian keeps its log lines until they are taken; they go to this worker's console.
  const speak = async () => {
    if (!life || typeof life.log !== 'function') return;
    try {
      const lines = parsed(await life.log());
      if (Array.isArray(lines)) for (const line of lines) out.log(line);
    } catch {
      // A guardian that cannot answer has said nothing more.
    }
  };

  const queue_trial = (held_life: Rec) => {
    queue = queue.then(async () => {
      if (life !== held_life || !active) return;
      try {
        const settled = await held_life.trial();
        await speak();
        if (settled) {
          await flush();
          watch();
        }
      } catch (e) {
        await speak();
        post({ refused: text_of(e) });
      }
    });
  };

  const relay = (message: Rec) => {
    if (!is_plain(message)) return;
    if (message.kind === 'nest_reset' || message.op === 'nest_reset') cords.revoke_all(life);
    else if (message.kind === 'nest_revoke' || message.op === 'nest_revoke') {
      const fp = message.fingerprint;
      if (typeof fp === 'string' && /^[0-9a-f]{128}$/.test(fp)) cords.revoke(life, fp);
    } else if (message.kind === 'nest_gone' || message.op === 'nest_gone') cords.receive(message);
    else if ((message.kind === 'nest_part' || message.op === 'nest_part') && active) cords.receive(message);
  };

  return {
    receive(data: unknown) {
      if (!is_plain(data)) return;
      if ('durable' in data) {
        const waiting = durable.get(data.durable);
        if (!waiting) return;
        durable.delete(data.durable);
        if ('error' in data) waiting.reject(new Error(String(data.error)));
        else waiting.resolve(data.state);
        return;
      }
      if ('mesh' in data) {
        relay(data.mesh);
        return;
      }
      if (!Number.isSafeInteger(data.id) || data.id < 1 || typeof data.act !== 'string') return;
      const args = Array.isArray(data.args) ? data.args : [];
      const arrived = now();
      queue = queue.then(() => serve(data.id, data.act, args, arrived));
    },
    // For tests: the held life's state.
    get active() { return active; },
    get database() { return db; },
  };
}
