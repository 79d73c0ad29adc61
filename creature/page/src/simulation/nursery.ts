// The nursery: broods of a grown creature, the eggs this device bore and
// invites others to claim, their delivery, and an egg claimed here. Every
// finished step is kept in the nursery's journal, so a failed tick resumes
// where it stopped; operations run one after another.
import { canonical_json } from '/vendor/artifact.js';
import { text_of, world_code } from './codes.js';
import type { Simulation } from './coordinator.js';
import {
  brood_due_ms, egg_invitation, genome_hash, genome_of, offspring_genome, OFFSPRING_BYTES, parse_egg_invitation, sha512_hex, snapshot_text,
} from './genome.js';

type Rec = Record<string, any>;
type Run = (act: string, ...args: unknown[]) => Promise<any>;

export const NURSERY_SCHEMA = 'quorvel.brindlow.nursery.v1';
export const PART_CHARS = 163840;
export const MAX_PARTS = 512;
const DEFINITIVE = new Set(['RECIPIENT', 'INVITATION', 'ROTTEN', 'NOT_FOUND', 'OWNER', 'DEVICE'].map((w) => 'BRINDLOW_SIMULATION_' + w));
const LIVING = new Set(['egg', 'being']);
// What a packet the world holds for good answers when it can never be opened here.
const UNOPENABLE = /\b(BRINDLOW_SIMULATION_DELIVERY|BRINDLOW_SIMULATION_DNA|BRINDLOW_GENOME_[A-Z]+|IDENTITY_TRANSFER_[A-Z]+)\b/;
export { brood_due_ms as brood_threshold_due, egg_invitation, parse_egg_invitation };
export { brood_threshold_ms } from './genome.js';

export interface Local { core: Rec; life: Rec; inheritance: unknown }
export interface NurseryOptions {
  simulation: Simulation;
  journal: { load(): Promise<any>; save(value: unknown): Promise<unknown> };
  run: Run;
  ancestor: Rec;
  local: () => Local | null;
  activation: (core: Rec, birth: Rec) => Promise<unknown>;
  laying?: (brood: Rec) => Promise<unknown> | void;
  changed?: (listing: Rec) => void;
  random_bytes?: (n: number) => Uint8Array;
  log?: (...line: unknown[]) => void;
}

const is_plain = (v: unknown): v is Rec => !!v && typeof v === 'object' && !Array.isArray(v);
const is_hex = (v: unknown, n: number) => typeof v === 'string' && v.length === n && /^[0-9a-f]+$/.test(v);
const hex = (b: Uint8Array) => Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
const empty = () => ({ schema: NURSERY_SCHEMA, broods: {}, eggs: {}, incoming: null });
const printable = (s: unknown) => typeof s === 'string' && /^[\x20-\x7e]*$/.test(s);

export function create_nursery(o: NurseryOptions) {
  const sim = o.simulation;
  const random = o.random_bytes ?? ((n: number) => globalThis.crypto.getRandomValues(new Uint8Array(n)));
  let chain: Promise<unknown> = Promise.resolve();
  let journal: Rec | null = null;
  let readiness: Rec = { reason: 'starting', active_ms: 0, remaining_ms: 0 };
  const serial = <T>(fn: () => Promise<T>): Promise<T> => {
    const run = chain.catch(() => undefined).then(fn);
    chain = run;
    return run;
  };

  const log = o.log ?? ((...line: unknown[]) => console.warn(...line));
  // The bank answers "load" with what it held when it opened: after the first
  // load this nursery's own copy is the journal.
  const load = async (): Promise<Rec> => {
    if (journal) return journal;
    const stored = await o.journal.load();
    const j = stored === null || stored === undefined ? empty() : stored;
    if (!is_plain(j) || j.schema !== NURSERY_SCHEMA || !is_plain(j.broods) || !is_plain(j.eggs)) throw new Error('BRINDLOW_SIMULATION_NURSERY');
    journal = j;
    return j;
  };
  const keep = async (j: Rec) => {
    await o.journal.save(j);
    journal = j;
  };
  const world = () => sim.edition.simulation_hash;
  const rules_of = (listing: Rec) => listing.simulation?.rules ?? {};

  const keep_egg = async (id: string, stored: Rec) => {
    await keep({ ...journal!, eggs: { ...journal!.eggs, [id]: stored } });
    return stored;
  };

  // A borne egg is proven to the world once, then invited once while no one owns it.
  const prove_and_invite = async (id: string, stored: Rec) => {
    if (!stored.prepared) {
      const receipt = await sim.command('prepare', id, stored.born.proof);
      if (receipt.life?.birth_sha512 !== stored.born.proof.birth_sha512) throw new Error('BRINDLOW_SIMULATION_BIRTH_PROOF');
      stored = await keep_egg(id, { ...stored, prepared: true, life: receipt.life });
    }
    if (!stored.invited && !stored.life?.owner_id) {
      const receipt = await sim.command('invite', id, { claim_sha512: await sha512_hex(stored.secret) });
      stored = await keep_egg(id, { ...stored, invited: true, life: receipt.life ?? stored.life });
    }
    return stored;
  };

  // -- broods

  const finish_brood = async (key: string) => {
    const brood = journal!.broods[key];
    for (const egg of brood.receipt.eggs as Rec[]) {
      if (egg.stage === 'rotten' || egg.stage === 'archived') continue;
      let stored = journal!.eggs[egg.being_id] ?? { life: egg, secret: null, prepared: false, invited: false, packet: null, landed: false, picked: false };
      if (!stored.born) {
        const genome = offspring_genome(brood.genome, random(OFFSPRING_BYTES));
        const born = await o.run('bear_egg', { ...o.ancestor, simulation_life: brood.parent_life }, egg, genome, brood.archive_sha512, brood.parent_core);
        stored = await keep_egg(egg.being_id, { ...stored, born, secret: hex(random(32)) });
      }
      await prove_and_invite(egg.being_id, stored);
    }
    let j = journal!;
    const { parent_core: _p, ...done } = brood;
    j = { ...j, broods: { ...j.broods, [key]: { ...done, complete: true, notify_laying: true } } };
    await keep(j);
    if (!j.broods[key].laying_announced) {
      await o.laying?.(j.broods[key]);
      await keep({ ...journal!, broods: { ...journal!.broods, [key]: { ...journal!.broods[key], laying_announced: true } } });
    }
  };

  // -- rollover eggs: an egg this device bore and proved in an earlier world is
  // borne again on its rollover egg with the same genome and secret, so its
  // invitation (and a claim already made on it) holds in the new world.
  const carry_over = async (listing: Rec) => {
    for (const next of listing.eggs as Rec[]) {
      if (next?.origin !== 'rollover' || next.simulation_hash !== world()) continue;
      const before = journal!.eggs[next.previous_being_id];
      // A received egg lives on its owner's device, which carries it over itself.
      if (!before?.born?.core || !before.prepared || !before.secret) continue;
      let stored = journal!.eggs[next.being_id];
      if (!stored) {
        if (next.stage !== 'egg') continue;
        const genome = before.born.genome;
        const digest = await sha512_hex(canonical_json({ core: before.born.core, genome }));
        const born = await o.run('bear_egg', o.ancestor, next, genome, digest, null);
        stored = await keep_egg(next.being_id, {
          life: next, born, secret: before.secret, prepared: false, invited: false, packet: null, landed: !!before.landed, picked: !!before.picked,
        });
      }
      await prove_and_invite(next.being_id, stored);
    }
  };

  const brood_step = async (listing: Rec, local: Local) => {
    const rules = rules_of(listing);
    const life = listing.eggs.find((e: Rec) => e?.being_id === local.life?.being_id) ?? local.life;
    for (const [key, brood] of Object.entries(journal!.broods as Rec)) {
      if (brood.complete || brood.parent_life?.simulation_hash !== world()) continue;
      if (!brood.receipt) {
        const receipt = await sim.command('brood', brood.parent_life.being_id, { ordinal: brood.ordinal, dna_sha512: await genome_hash(brood.genome) });
        if (!Array.isArray(receipt.eggs) || receipt.eggs.length !== rules.eggs_per_brood) throw new Error('BRINDLOW_SIMULATION_BROOD');
        await keep({ ...journal!, broods: { ...journal!.broods, [key]: { ...brood, receipt } } });
      }
      await finish_brood(key);
    }
    const note = (reason: string, remaining_ms = 0) => { readiness = { reason, active_ms: life?.active_ms ?? 0, remaining_ms }; };
    if (!life) return note('parent_missing');
    if (life.being_id !== local.core?.being || life.simulation_hash !== world()) return note('parent_mismatch');
    if (!local.inheritance) return note('inheritance_waiting');
    if (life.stage !== 'being') return note('incubating');
    const ordinal = (life.broods ?? 0) + 1;
    const due = await brood_due_ms(rules, life.being_id, world(), ordinal);
    if (!(life.active_ms >= due)) return note('waiting', Number.isFinite(due) ? due - life.active_ms : Number.MAX_SAFE_INTEGER);
    note('birthing');
    const key = life.being_id + ':' + ordinal;
    if (journal!.broods[key]) return;
    const genome = genome_of(local.inheritance);
    const brood = {
      parent_core: local.core, parent_life: life, genome, archive_sha512: await sha512_hex(canonical_json({ core: local.core, genome })), ordinal,
      receipt: null, complete: false, notify_laying: false, laying_announced: false,
    };
    await keep({ ...journal!, broods: { ...journal!.broods, [key]: brood } });
    const receipt = await sim.command('brood', life.being_id, { ordinal, dna_sha512: await genome_hash(genome) });
    if (!Array.isArray(receipt.eggs) || receipt.eggs.length !== rules.eggs_per_brood) throw new Error('BRINDLOW_SIMULATION_BROOD');
    await keep({ ...journal!, broods: { ...journal!.broods, [key]: { ...brood, receipt } } });
    await finish_brood(key);
  };

  // -- deliveries of eggs this device bore

  const deliver = async (id: string, life: Rec) => {
    let stored = journal!.eggs[id];
    const status = life.delivery?.status;
    if (status === 'received' || life.stage === 'rotten') {
      if (stored.packet || stored.born?.core) {
        stored = { ...stored, packet: null, born: stored.born ? { ...stored.born, core: null } : stored.born };
        await keep({ ...journal!, eggs: { ...journal!.eggs, [id]: stored } });
      }
      return;
    }
    if (status !== 'pending' || !stored.born?.core) return;
    if (stored.packet && stored.packet.transfer_id !== life.delivery.transfer_id) throw new Error('BRINDLOW_SIMULATION_DELIVERY_CONFLICT');
    if (!stored.packet) {
      const packet = await o.run('deliver_egg', stored.born, o.ancestor, life);
      const snapshot = snapshot_text(packet);
      if (Math.ceil(snapshot.length / PART_CHARS) > MAX_PARTS) throw new Error('BRINDLOW_SIMULATION_DELIVERY_LIMIT');
      stored = { ...stored, packet: { snapshot, snapshot_id: await sha512_hex(snapshot), transfer_id: life.delivery.transfer_id } };
      await keep({ ...journal!, eggs: { ...journal!.eggs, [id]: stored } });
    }
    const { snapshot, snapshot_id } = stored.packet;
    const part_count = Math.ceil(snapshot.length / PART_CHARS);
    if (part_count > MAX_PARTS) throw new Error('BRINDLOW_SIMULATION_DELIVERY_LIMIT');
    for (let i = 0; i < part_count; i++) {
      await sim.command('deliver', id, { snapshot_id, part_count, part_index: i, part: snapshot.slice(i * PART_CHARS, (i + 1) * PART_CHARS) });
    }
  };

  // -- an egg claimed here

  const drop_claim = async () => keep({ ...journal!, incoming: null });

  const send_claim = async (incoming: Rec) => {
    try {
      await sim.command('claim', incoming.being_id, { claim_secret: incoming.claim_secret });
    } catch (e) {
      const code = world_code(e);
      if (code && (DEFINITIVE.has(code) || code === 'BRINDLOW_SIMULATION_EDITION')) await drop_claim();
      throw e;
    }
  };

  const receive_claimed = async (listing: Rec) => {
    const incoming = journal!.incoming;
    if (!incoming || incoming.simulation_hash !== world()) return;
    const rules = rules_of(listing);
    if (!incoming.core) {
      const mine = listing.eggs.find((e: Rec) => e?.being_id === incoming.being_id);
      if (!mine?.delivery) await send_claim(incoming);
      const life = (await sim.command('inspect', incoming.being_id)).life;
      if (!LIVING.has(life?.stage)) {
        const code = 'BRINDLOW_SIMULATION_' + String(life?.stage).toUpperCase();
        // A rotten or archived egg stays so: kept, the claim would stop every later tick here.
        if (life?.stage === 'rotten' || life?.stage === 'archived') await drop_claim();
        throw new Error(code);
      }
      const d = life.delivery;
      if (!d || d.status === 'pending') return;
      if (d.status !== 'ready' || !is_hex(d.snapshot_id, 128) || !Number.isInteger(d.part_count) || d.part_count < 1 || d.part_count > MAX_PARTS) {
        throw new Error('BRINDLOW_SIMULATION_DELIVERY');
      }
      const parts: string[] = [];
      for (let i = 0; i < d.part_count; i++) {
        const got = await sim.command('receive', incoming.being_id, { snapshot_id: d.snapshot_id, part_index: i });
        if (typeof got.part !== 'string' || !got.part || got.part.length > PART_CHARS || !printable(got.part) || got.part_count !== d.part_count) {
          throw new Error('BRINDLOW_SIMULATION_PART');
        }
        parts.push(got.part);
      }
      const joined = parts.join('');
      if ((await sha512_hex(joined)) !== d.snapshot_id) throw new Error('BRINDLOW_SIMULATION_DELIVERY_HASH');
      let received: Rec;
      try {
        received = await o.run('receive_egg', JSON.parse(joined), o.ancestor, life);
      } catch (e) {
        const code = e instanceof SyntaxError ? 'BRINDLOW_SIMULATION_DELIVERY' : UNOPENABLE.exec(text_of(e))?.[1];
        if (!code) throw e;
        // The world keeps this snapshot as it is: kept, the claim would stop every later tick here.
        log('[Brindlow] egg claim refused:', incoming.being_id, code);
        await drop_claim();
        return;
      }
      await keep({ ...journal!, incoming: { ...incoming, core: received.core, genome: received.genome, life, snapshot_id: d.snapshot_id } });
    }
    const held = journal!.incoming;
    await o.activation(held.core, {
      simulation_hash: held.life.simulation_hash, born_at: held.life.issued_at, genome: held.genome, care_hatch_ms: rules.care_hatch_ms,
      life: held.life,
    });
    await sim.command('receive', held.being_id, { snapshot_id: held.snapshot_id });
    await drop_claim();
  };

  const tick = () => serial(async () => {
    await load();
    let listing = await sim.catalog();
    const incoming = journal!.incoming;
    if (incoming && incoming.simulation_hash !== world()) {
      const next = listing.eggs.find((e: Rec) => e?.previous_being_id === incoming.being_id && e.origin === 'rollover');
      // The world reserves rollover eggs as it rolls over: one missing now never
      // comes, and a claim kept for it would stop every later tick here.
      if (!next) {
        await drop_claim();
        throw new Error('BRINDLOW_SIMULATION_EDITION');
      }
      await keep({ ...journal!, incoming: { ...incoming, simulation_hash: world(), being_id: next.being_id } });
    }
    await carry_over(listing);
    listing = await sim.catalog();
    await receive_claimed(listing);
    const local = o.local();
    if (local) await brood_step(listing, local);
    else readiness = { reason: 'no_core', active_ms: 0, remaining_ms: 0 };
    listing = await sim.catalog();
    for (const life of listing.eggs as Rec[]) {
      const stored = journal!.eggs[life?.being_id];
      if (!stored) continue;
      if (canonical_json(stored.life) !== canonical_json(life)) await keep({ ...journal!, eggs: { ...journal!.eggs, [life.being_id]: { ...stored, life } } });
      // An egg of an earlier world is delivered, if claimed, by its rollover egg.
      if (life.simulation_hash === world()) await deliver(life.being_id, life);
    }
    o.changed?.(listing);
    return { ...listing, ...readiness };
  });

  const stored_invited = (id: string) => {
    const e = journal?.eggs?.[id];
    if (!e?.invited || e.life?.owner_id || e.life?.stage !== 'egg' || !e.secret || e.life?.simulation_hash !== world()) {
      throw new Error('BRINDLOW_SIMULATION_INVITATION');
    }
    return e;
  };

  return {
    tick,
    readiness: () => ({ ...readiness }),
    pending: () => !!journal?.incoming,
    waiting: () => !!journal?.incoming && !journal.incoming.core,
    claim: (text: unknown) => serial(async () => {
      await load();
      if (o.local() || journal!.incoming) throw new Error('BRINDLOW_DESTINATION_OCCUPIED');
      const parsed = parse_egg_invitation(text);
      if (parsed.simulation_hash !== world()) throw new Error('BRINDLOW_SIMULATION_EDITION');
      await keep({ ...journal!, incoming: parsed });
      await send_claim(parsed);
    }).then(() => tick()),
    invitation: (id: string) => serial(async () => {
      await load();
      return egg_invitation(world(), id, stored_invited(id).secret);
    }),
    pick: (id: string) => serial(async () => {
      await load();
      const e = stored_invited(id);
      await keep({ ...journal!, eggs: { ...journal!.eggs, [id]: { ...e, picked: true } } });
      return egg_invitation(world(), id, e.secret);
    }),
    on_screen: () => serial(async () => {
      await load();
      return Object.entries(journal!.eggs as Rec).filter(([, e]) => e.invited && e.born?.genome && !e.picked && e.life?.brood_id
        && e.life?.stage === 'egg' && !e.life?.owner_id && e.life?.simulation_hash === world())
        .map(([id, e]) => ({ being_id: id, life: e.life, landed: !!e.landed, tones: e.born.genome.expressed.tones }));
    }),
    land: (ids: string[]) => serial(async () => {
      await load();
      const eggs = { ...journal!.eggs };
      for (const id of ids) if (eggs[id]) eggs[id] = { ...eggs[id], landed: true };
      await keep({ ...journal!, eggs });
    }),
  };
}
export type Nursery = ReturnType<typeof create_nursery>;
