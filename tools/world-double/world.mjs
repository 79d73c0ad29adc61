// Test double of the creature's world, the remote service that keeps lives,
// residences and transfers. It verifies every command the page signs (ML-DSA-87
// over the canonical JSON of purpose, identity and members), every birth
// certificate and every snapshot digest, applies each command id once, and runs
// on an injectable clock. Nothing here is imported from the creature's code.
//
//   const world = create_world({ now?, identity?, development? })
//   world.handle(intent, payload, identity?) -> { ok, data } | { ok: false, error: { code } }
//       plus `drop` (send nothing) and `delay_ms` for the carrier.
//   world.control(value)  (the stream double's {"world": value} scripts)
//       { identity }                 the identity of "auth.me" and of carried requests
//       { advance: ms }              the clock moves forward
//       { rules: {...} }             the world's rules (its rules_hash follows); answers the edition
//       { rollover: name? }          a new world reserving a rollover egg for each life of the old one
//       { fault: { operation, times?, after?, error?, drop?, drop_after?, delay_ms?, code_hash?, same_generation? } }
//   world.summary()  (GET /world)
//   world.state(), world.journal(), world.restore({ state, steps, commands })
//       what a restart needs: the small state as JSON, and the growing step list
//       and command map by reference (the caller writes what is new)
import crypto from 'node:crypto';
import fs from 'node:fs';
import { ml_dsa87 } from '../doubles/node_modules/@noble/post-quantum/ml-dsa.js';
import { canonical } from './canonical.mjs';

export { canonical };
export const SIMULATION_PURPOSE = 'quorvel.brindlow.simulation.command.v1';
export const RESIDENCE_PURPOSE = 'quorvel.brindlow.residence.v1';
export const PART_CHARS = 163840;
export const MAX_PARTS = 512;
const DSA_PUBLIC_HEX = 5184;
const KEM_PUBLIC_HEX = 3136;
const DSA_SIGNATURE_HEX = 9254;
const STAGES_LIVING = new Set(['egg', 'being']);
const SIM_OPERATIONS = new Set(['founder', 'prepare', 'project', 'step', 'brood', 'invite', 'claim', 'deliver', 'inspect', 'receive']);
const RES_OPERATIONS = new Set(['register', 'project', 'inspect', 'call', 'upload', 'suspend', 'download', 'activate']);
const SIM_MEMBERS = new Set(['operation', 'simulation_hash', 'being_id', 'device_id', 'device_public', 'device_kem', 'sequence',
  'command_id', 'data', 'signature']);
const RES_MEMBERS = new Set(['operation', 'being_id', 'device_id', 'device_public', 'device_kem', 't_id', 'generation',
  'transfer_id', 'snapshot_id', 'part_index', 'part_count', 'part', 'signature']);

export const sha512_hex = (text) => crypto.createHash('sha512').update(text, 'utf8').digest('hex');
const is_hex = (v, n) => typeof v === 'string' && (n === undefined || v.length === n) && /^[0-9a-f]+$/.test(v);
const is_plain = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const is_count = (v, min = 0) => Number.isSafeInteger(v) && v >= min;
const printable = (s) => typeof s === 'string' && /^[\x20-\x7e]*$/.test(s);
const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));

export const DEVELOPMENT_WORLD_FILE = new URL('./development-world.json', import.meta.url);
export function read_development_world() {
  return JSON.parse(fs.readFileSync(DEVELOPMENT_WORLD_FILE, 'utf8'));
}

// The edition a build of this world carries.
export function edition_of(world) {
  return {
    schema: 'quorvel.brindlow.simulation-version.v1', simulation_hash: world.simulation_hash, version_hash: world.version_hash,
    code_hash: world.code_hash, rules_hash: world.rules_hash,
  };
}

export function make_world(name, rules, code = 'quorvel.brindlow.world-double.code.v1') {
  return {
    name, rules: clone(rules), simulation_hash: sha512_hex('quorvel.brindlow.world|' + name),
    version_hash: sha512_hex('quorvel.brindlow.world.version|' + name + '|' + canonical(rules)),
    code_hash: sha512_hex(code), rules_hash: sha512_hex(canonical(rules)),
  };
}

class Refusal extends Error {
  constructor(code) { super(code); this.code = code; }
}
const refuse = (word) => { throw new Refusal('BRINDLOW_SIMULATION_' + word); };
const refuse_residence = (word) => { throw new Refusal('BRINDLOW_RESIDENCE_' + word); };

export function brood_threshold(rules, ordinal) {
  const e = rules.brood_earliest_active_ms;
  if (rules.brood_schedule !== 'fibonacci') return e * ordinal;
  let a = e; let b = e; let sum = 0;
  for (let i = 0; i < ordinal; i++) {
    sum += a;
    [a, b] = [b, a + b];
    if (!Number.isSafeInteger(sum)) return Infinity;
  }
  return sum;
}
export function brood_jitter(rules, being_id, world_hash, ordinal) {
  const span = rules.brood_latest_active_ms - rules.brood_earliest_active_ms + 1;
  return parseInt(sha512_hex(being_id + '|' + world_hash + '|' + ordinal).slice(0, 8), 16) % span;
}

export function create_world(options = {}) {
  const dev = options.development ?? read_development_world();
  let offset = 0;
  const now = () => (options.now ? options.now() : Date.now()) + offset;
  let identity = options.identity ?? 'identity-double';
  let world = make_world(dev.name, dev.rules, dev.code);
  const worlds = [world];
  const lives = new Map();
  const residences = new Map();
  const transfers = new Map();
  const commands = new Map();
  const faults = [];
  const counts = {};
  const steps = [];
  const proofs = [];
  const verdicts = [];
  let seen_answers = 0;

  const count = (op, verdict) => {
    counts[op] ??= { accepted: 0, refused: 0 };
    counts[op][verdict] += 1;
  };

  const world_view = (w = world) => ({
    simulation_hash: w.simulation_hash, status: w === world ? 'active' : 'closed', code_hash: w.code_hash, rules_hash: w.rules_hash,
    rules: clone(w.rules),
  });
  const life_view = (life) => {
    if (!life) return null;
    const { invitation_sha512: _i, producer_id: _p, parts: _parts, prepared: _r, last_step_at: _l, ...shown } = life;
    return clone(shown);
  };
  const receipt = (life, extra = {}) => ({ simulation: world_view(), server_at: now(), life: life_view(life), ...extra });

  const rot = () => {
    const t = now();
    for (const life of lives.values()) {
      const expiry = worlds.find((w) => w.simulation_hash === life.simulation_hash)?.rules.care_expiry_ms;
      if (life.stage === 'egg' && Number.isSafeInteger(expiry) && t > life.last_care_at + expiry) life.stage = 'rotten';
    }
  };

  const reserve = (fields) => {
    const being_id = 'egg_' + crypto.randomBytes(32).toString('hex');
    const t = now();
    const life = {
      being_id, owner_id: null, stage: 'egg', simulation_hash: world.simulation_hash, sequence: 0, issued_at: t, care_ms: 0,
      active_ms: 0, broods: 0, brood_id: null, brood_slot: null, origin: 'founder', previous_being_id: null,
      previous_simulation_hash: null, parent_being_id: null, birth_sha512: null, birth_public: null, core_identifier: null,
      instance_public: null, producer_public: null, dna_sha512: null, delivery: null, last_care_at: t, hatched_at: null,
      producer_id: null, prepared: false, last_step_at: t, ...fields,
    };
    lives.set(being_id, life);
    return life;
  };

  // -- checks common to both kinds of command

  const verify_signed = (payload, purpose, who, members, no) => {
    if (!is_plain(payload)) no('COMMAND');
    for (const k of Object.keys(payload)) if (!members.has(k)) no('COMMAND');
    const { signature, ...body } = payload;
    if (!is_hex(payload.device_public, DSA_PUBLIC_HEX) || !is_hex(payload.device_kem, KEM_PUBLIC_HEX)) no('SIGNATURE');
    if (!is_hex(signature, DSA_SIGNATURE_HEX)) no('SIGNATURE');
    let ok = false;
    try {
      const message = new TextEncoder().encode(canonical({ purpose, identity_id: who, ...body }));
      ok = ml_dsa87.verify(Buffer.from(signature, 'hex'), message, Buffer.from(payload.device_public, 'hex'));
    } catch {
      ok = false;
    }
    if (!ok) no('SIGNATURE');
    if (typeof payload.device_id !== 'string' || !payload.device_id) no('COMMAND');
    return body;
  };

  const take_fault = (operation) => {
    for (let i = 0; i < faults.length; i++) {
      const f = faults[i];
      if (f.operation !== operation) continue;
      if ((f.after ?? 0) > 0) {
        f.after -= 1;
        return null;
      }
      f.times = (f.times ?? 1) - 1;
      if (f.times <= 0) faults.splice(i, 1);
      return f;
    }
    return null;
  };

  // -- simulation commands

  const owned = (life, who) => life && life.owner_id === who;
  const produced = (life, who) => life && life.producer_id === who;
  const residence_here = (life, payload) => {
    const r = residences.get(life.being_id);
    return r && r.status === 'active' && r.device_public === payload.device_public && r.device_kem === payload.device_kem;
  };
  const living = (life) => {
    if (!STAGES_LIVING.has(life.stage)) refuse(life.stage.toUpperCase());
  };
  const get_life = (payload) => {
    const life = lives.get(payload.being_id);
    if (!life || life.simulation_hash !== world.simulation_hash) refuse('NOT_FOUND');
    return life;
  };

  const simulation_ops = {
    founder(payload, who) {
      const data = payload.data;
      const previous = data.previous_being_id ?? null;
      if (Object.keys(data).some((k) => k !== 'previous_being_id')) refuse('COMMAND');
      const mine = [...lives.values()].filter((l) => l.simulation_hash === world.simulation_hash && l.owner_id === who
        && (l.origin === 'founder' || l.origin === 'rollover'));
      if (previous !== null) {
        const kept = mine.find((l) => l.origin === 'rollover' && l.previous_being_id === previous);
        if (kept) return receipt(kept);
        const old = lives.get(previous);
        if (!old || old.owner_id !== who || old.simulation_hash === world.simulation_hash) refuse('FOUNDER');
      }
      if (mine.length) refuse('FOUNDER');
      const apply = () => reserve(previous === null ? { owner_id: who, origin: 'founder', producer_id: who }
        : { owner_id: who, origin: 'rollover', producer_id: who, previous_being_id: previous,
          previous_simulation_hash: lives.get(previous).simulation_hash });
      return { apply, answer: (life) => receipt(life) };
    },
    prepare(payload, who) {
      const life = get_life(payload);
      const p = payload.data;
      // The same proof again (its answer was lost) gets the prepared life.
      if (life.prepared && (owned(life, who) || produced(life, who)) && is_plain(p) && p.birth_sha512 === life.birth_sha512) return receipt(life);
      if (!(owned(life, who) || produced(life, who)) || life.stage !== 'egg' || life.prepared) refuse('PROOF');
      const cert = p.birth_certificate;
      if (!is_plain(cert) || !is_hex(p.birth_sha512, 128) || p.birth_sha512 !== sha512_hex(canonical(cert))) refuse('PROOF');
      if (cert.being !== life.being_id || p.simulation_hash !== life.simulation_hash || cert.simulation_hash !== life.simulation_hash) refuse('PROOF');
      if (p.simulation_issued_at !== life.issued_at || cert.simulation_issued_at !== life.issued_at) refuse('PROOF');
      if (!is_hex(p.dna_sha512, 128) || cert.dna_sha512 !== p.dna_sha512) refuse('PROOF');
      if (!is_hex(cert.dsa_public, DSA_PUBLIC_HEX) || p.birth_public !== cert.dsa_public) refuse('PROOF');
      const parent = life.origin === 'offspring' ? lives.get(life.parent_being_id) : null;
      if (life.origin === 'offspring' && !parent) refuse('PROOF');
      const signer = parent ? parent.birth_public : payload.device_public;
      const instance = parent ? parent.instance_public : payload.device_public;
      if (p.instance_public !== instance) refuse('PROOF');
      const { signature, ...unsigned } = cert;
      let ok = false;
      try {
        ok = is_hex(signature, DSA_SIGNATURE_HEX) && ml_dsa87.verify(Buffer.from(signature, 'hex'),
          new TextEncoder().encode(canonical(unsigned)), Buffer.from(signer, 'hex'));
      } catch { ok = false; }
      if (!ok) refuse('PROOF');
      return {
        apply: () => {
          Object.assign(life, {
            birth_sha512: p.birth_sha512, birth_public: p.birth_public, dna_sha512: p.dna_sha512, instance_public: instance,
            core_identifier: cert.identifier ?? null, producer_public: payload.device_public, prepared: true, last_step_at: now(),
          });
          if (life.delivery && !life.delivery.source_public) life.delivery.source_public = payload.device_public;
          proofs.push({ being_id: life.being_id, birth_sha512: p.birth_sha512, verified: true });
          return life;
        },
        answer: (l) => receipt(l),
      };
    },
    project(payload, who) {
      const life = get_life(payload);
      if (!owned(life, who)) refuse('OWNER');
      if (!residence_here(life, payload)) refuse('DEVICE');
      return { apply: () => life, answer: (l) => receipt(l) };
    },
    step(payload, who) {
      const life = get_life(payload);
      if (!owned(life, who)) refuse('OWNER');
      if (!residence_here(life, payload)) refuse('DEVICE');
      living(life);
      const d = payload.data;
      if (!is_plain(d) || !is_count(d.care_ms) || Object.keys(d).some((k) => k !== 'care_ms' && k !== 'dna_sha512')) refuse('COMMAND');
      if (!life.prepared || d.dna_sha512 !== life.dna_sha512) refuse('PROOF');
      if (payload.sequence !== life.sequence + 1) refuse('SEQUENCE');
      return {
        apply: () => {
          const rules = world.rules;
          const t = now();
          const gap = Math.max(0, t - life.last_step_at);
          const active = Math.min(gap, rules.step_gap_max_ms);
          life.active_ms += active;
          const cared = rules.incubation === 'presence' ? active : Math.min(d.care_ms, gap);
          if (life.stage === 'egg') {
            life.care_ms = Math.min(rules.care_hatch_ms, life.care_ms + cared);
            if (cared > 0) life.last_care_at = t;
            if (life.care_ms >= rules.care_hatch_ms) {
              life.stage = 'being';
              life.hatched_at = t;
            }
          }
          life.sequence = payload.sequence;
          life.last_step_at = t;
          steps.push({ being_id: life.being_id, sequence: payload.sequence, command_id: payload.command_id,
            signature_sha512: sha512_hex(payload.signature), dna_sha512: d.dna_sha512, at: t });
          return life;
        },
        answer: (l) => receipt(l),
      };
    },
    brood(payload, who) {
      const life = get_life(payload);
      if (!owned(life, who)) refuse('OWNER');
      const d = payload.data;
      if (!is_plain(d) || !is_count(d.ordinal, 1)) refuse('COMMAND');
      if (life.stage !== 'being' || d.dna_sha512 !== life.dna_sha512) refuse('PROOF');
      const brood_id = life.being_id + ':' + d.ordinal;
      const existing = [...lives.values()].filter((l) => l.brood_id === brood_id).sort((a, b) => a.brood_slot - b.brood_slot);
      if (existing.length) return receipt(life, { eggs: existing.map(life_view) });
      const due = brood_threshold(world.rules, d.ordinal) + brood_jitter(world.rules, life.being_id, world.simulation_hash, d.ordinal);
      if (life.active_ms < due) refuse('EARLY');
      return {
        apply: () => {
          const eggs = [];
          for (let slot = 0; slot < world.rules.eggs_per_brood; slot++) {
            eggs.push(reserve({ origin: 'offspring', parent_being_id: life.being_id, brood_id, brood_slot: slot, producer_id: who }));
          }
          life.broods = Math.max(life.broods, d.ordinal);
          return { life, eggs };
        },
        answer: (r) => receipt(r.life, { eggs: r.eggs.map(life_view) }),
      };
    },
    invite(payload, who) {
      const life = get_life(payload);
      if (!produced(life, who) || life.owner_id !== null) refuse('OWNER');
      if (!is_hex(payload.data.claim_sha512, 128)) refuse('COMMAND');
      return { apply: () => { life.invitation_sha512 = payload.data.claim_sha512; return life; }, answer: (l) => receipt(l) };
    },
    claim(payload, who) {
      const life = lives.get(payload.being_id);
      if (!is_hex(payload.data.claim_secret, 64)) refuse('INVITATION');
      if (!life || life.simulation_hash !== world.simulation_hash) refuse('NOT_FOUND');
      if (!life.invitation_sha512 || sha512_hex(payload.data.claim_secret) !== life.invitation_sha512) refuse('INVITATION');
      if (life.stage === 'rotten') refuse('ROTTEN');
      if (life.owner_id === who && life.delivery?.recipient_public === payload.device_public) return receipt(life);
      // A rollover egg its owner claimed in the old world is claimed again for its delivery.
      const carried = life.owner_id === who && !life.delivery && life.origin === 'rollover';
      if (life.owner_id !== null && !carried) refuse('OWNER');
      if (life.producer_id === who) refuse('RECIPIENT');
      if (life.brood_id && [...lives.values()].some((l) => l !== life && l.brood_id === life.brood_id && l.owner_id === who
        && l.simulation_hash === life.simulation_hash)) refuse('RECIPIENT');
      return {
        apply: () => {
          life.owner_id = who;
          life.delivery = {
            status: 'pending', transfer_id: crypto.randomUUID(), recipient_device: payload.device_id, recipient_public: payload.device_public,
            recipient_kem: payload.device_kem, source_public: life.producer_public, snapshot_id: null, part_count: null,
          };
          return life;
        },
        answer: (l) => receipt(l),
      };
    },
    deliver(payload, who) {
      const life = get_life(payload);
      if (!produced(life, who) || life.producer_public !== payload.device_public) refuse('OWNER');
      if (life.delivery?.status !== 'pending') refuse('DELIVERY');
      const { snapshot_id, part_count, part_index, part } = payload.data;
      check_part(snapshot_id, part_count, part_index, part);
      const parts = life.parts?.snapshot_id === snapshot_id && life.parts.count === part_count ? life.parts : null;
      const list = parts ? [...parts.list] : new Array(part_count).fill(null);
      list[part_index] = part;
      if (list.every((p) => p !== null) && sha512_hex(list.join('')) !== snapshot_id) refuse('SNAPSHOT');
      return {
        apply: () => {
          life.parts = { snapshot_id, count: part_count, list };
          if (list.every((p) => p !== null)) Object.assign(life.delivery, { status: 'ready', snapshot_id, part_count });
          return life;
        },
        answer: (l) => receipt(l),
      };
    },
    inspect(payload, who) {
      const life = get_life(payload);
      if (!owned(life, who) && !produced(life, who)) refuse('OWNER');
      return { apply: () => life, answer: (l) => receipt(l) };
    },
    receive(payload, who) {
      const life = get_life(payload);
      if (!owned(life, who) || life.delivery?.recipient_public !== payload.device_public) refuse('DEVICE');
      const d = payload.data;
      if (life.delivery.status === 'received' && d.part_index === undefined) return receipt(life);
      if (life.delivery.status !== 'ready' || d.snapshot_id !== life.delivery.snapshot_id) refuse('DELIVERY');
      if (d.part_index !== undefined) {
        if (!is_count(d.part_index) || d.part_index >= life.delivery.part_count) refuse('PARTS');
        return receipt(life, { part: life.parts.list[d.part_index], part_count: life.delivery.part_count });
      }
      return { apply: () => { life.delivery.status = 'received'; return life; }, answer: (l) => receipt(l) };
    },
  };

  const check_part = (snapshot_id, part_count, part_index, part, no = refuse) => {
    if (!is_hex(snapshot_id, 128)) no('SNAPSHOT');
    if (!is_count(part_count, 1) || part_count > MAX_PARTS || !is_count(part_index) || part_index >= part_count) no('PARTS');
    if (!printable(part) || part.length === 0 || part.length > PART_CHARS) no('PARTS');
  };

  function simulation_command(payload, who, fault) {
    const body = verify_signed(payload, SIMULATION_PURPOSE, who, SIM_MEMBERS, refuse);
    if (!SIM_OPERATIONS.has(body.operation) || !is_plain(body.data)) refuse('COMMAND');
    if (typeof body.command_id !== 'string' || !/^[0-9a-f-]{36}$/.test(body.command_id)) refuse('COMMAND');
    if (!is_count(body.sequence) || (body.operation !== 'step' && body.sequence !== 0)) refuse('SEQUENCE');
    if (body.simulation_hash !== world.simulation_hash) refuse('EDITION');
    if ('being_id' in body && (typeof body.being_id !== 'string' || !body.being_id)) refuse('COMMAND');
    const same = sha512_hex(canonical({ identity_id: who, ...body }));
    const seen = commands.get(body.command_id);
    if (seen) {
      if (seen.canonical !== same) refuse('COMMAND');
      seen_answers += 1;
      return { replay: clone(seen.answer) };
    }
    rot();
    const planned = simulation_ops[body.operation]({ ...body, signature: payload.signature }, who);
    if (!planned.apply) return { answer: planned };
    if (fault?.error || fault?.drop) return { answer: null };
    const result = planned.apply();
    const answer = planned.answer(result);
    commands.set(body.command_id, { canonical: same, answer: clone(answer), operation: body.operation });
    return { answer, applied: true };
  }

  // -- residence commands

  const residence_view = (r) => (r ? clone({ device_public: r.device_public, device_kem: r.device_kem, device_id: r.device_id,
    generation: r.generation, status: r.status, t_id: r.t_id }) : null);
  const transfer_view = (t) => {
    if (!t) return undefined;
    const { parts: _p, ...shown } = t;
    return clone(shown);
  };
  const live_transfer = (being_id, transfer_id) => {
    if (transfer_id) {
      const t = transfers.get(transfer_id);
      return t && t.being_id === being_id ? t : null;
    }
    return [...transfers.values()].find((t) => t.being_id === being_id && t.status !== 'activated') ?? null;
  };

  const residence_ops = {
    register(c, who, life) {
      const r = residences.get(life.being_id);
      if (r && r.device_public !== c.device_public) refuse_residence('OWNER');
      return () => {
        const made = r ?? { generation: c.generation, status: 'active' };
        Object.assign(made, { device_public: c.device_public, device_kem: c.device_kem, device_id: c.device_id, t_id: c.t_id });
        residences.set(life.being_id, made);
        return { residence: residence_view(made) };
      };
    },
    project(c, who, life, r) {
      if (r.device_public !== c.device_public || r.status !== 'active') refuse_residence('OWNER');
      return () => { r.t_id = c.t_id; return { residence: residence_view(r) }; };
    },
    inspect(c, who, life, r) {
      const t = live_transfer(life.being_id, c.transfer_id);
      return () => ({ residence: residence_view(r), ...(t ? { transfer: transfer_view(t) } : {}) });
    },
    call(c, who, life, r) {
      if (typeof c.transfer_id !== 'string' || !c.transfer_id) refuse_residence('TRANSFER');
      const existing = transfers.get(c.transfer_id);
      if (existing) {
        if (existing.destination_public !== c.device_public) refuse_residence('TRANSFER');
        return () => ({ residence: residence_view(r), transfer: transfer_view(existing) });
      }
      if (r.device_public === c.device_public || live_transfer(life.being_id)) refuse_residence('TRANSFER');
      return () => {
        const t = {
          transfer_id: c.transfer_id, being_id: life.being_id, identity_id: who, generation: r.generation, status: 'pending',
          snapshot_id: null, source_public: r.device_public, source_device: r.device_id, destination_public: c.device_public,
          destination_kem: c.device_kem, destination_device: c.device_id, destination_t: c.t_id, parts: null,
        };
        transfers.set(t.transfer_id, t);
        return { residence: residence_view(r), transfer: transfer_view(t) };
      };
    },
    upload(c, who, life, r) {
      const t = transfers.get(c.transfer_id);
      if (!t || t.being_id !== life.being_id || t.source_public !== c.device_public || t.status !== 'pending') refuse_residence('TRANSFER');
      check_part(c.snapshot_id, c.part_count, c.part_index, c.part, refuse_residence);
      if (t.parts && (t.parts.snapshot_id !== c.snapshot_id || t.parts.count !== c.part_count)) refuse_residence('SNAPSHOT');
      return () => {
        t.parts ??= { snapshot_id: c.snapshot_id, count: c.part_count, list: new Array(c.part_count).fill(null) };
        t.parts.list[c.part_index] = c.part;
        return { residence: residence_view(r), transfer: transfer_view(t) };
      };
    },
    suspend(c, who, life, r) {
      const t = transfers.get(c.transfer_id);
      if (!t || t.being_id !== life.being_id || t.source_public !== c.device_public || t.status !== 'pending') refuse_residence('TRANSFER');
      if (!t.parts || t.parts.list.some((p) => p === null)) refuse_residence('PARTS');
      if (t.parts.snapshot_id !== c.snapshot_id || sha512_hex(t.parts.list.join('')) !== c.snapshot_id) refuse_residence('SNAPSHOT');
      return () => {
        t.status = 'suspended';
        t.snapshot_id = c.snapshot_id;
        r.status = 'suspended';
        return { residence: residence_view(r), transfer: transfer_view(t) };
      };
    },
    download(c, who, life, r) {
      const t = transfers.get(c.transfer_id);
      if (!t || t.being_id !== life.being_id || t.destination_public !== c.device_public || t.status !== 'suspended') refuse_residence('TRANSFER');
      if (c.generation !== t.generation) refuse_residence('FENCE');
      if (c.snapshot_id !== t.snapshot_id) refuse_residence('SNAPSHOT');
      if (!is_count(c.part_index) || c.part_index >= t.parts.count) refuse_residence('PARTS');
      return () => ({ part_count: t.parts.count, part: t.parts.list[c.part_index] });
    },
    activate(c, who, life, r, fault) {
      const t = transfers.get(c.transfer_id);
      if (!t || t.being_id !== life.being_id || t.destination_public !== c.device_public) refuse_residence('TRANSFER');
      if (c.generation !== t.generation) refuse_residence('FENCE');
      if (c.snapshot_id !== t.snapshot_id) refuse_residence('SNAPSHOT');
      // The destination asking again after a lost answer gets the activation it made.
      if (t.status === 'activated' && r.device_public === c.device_public) return { answer: { residence: residence_view(r), transfer: transfer_view(t) } };
      if (t.status !== 'suspended') refuse_residence('TRANSFER');
      if (fault?.same_generation) {
        return { answer: { residence: { ...residence_view(r), device_public: t.destination_public, device_kem: t.destination_kem,
          status: 'active', t_id: t.destination_t, generation: t.generation }, transfer: transfer_view(t) } };
      }
      return () => {
        Object.assign(r, { device_public: t.destination_public, device_kem: t.destination_kem, device_id: t.destination_device,
          t_id: t.destination_t, generation: t.generation + 1, status: 'active' });
        t.status = 'activated';
        return { residence: residence_view(r), transfer: transfer_view(t) };
      };
    },
  };

  function residence_command(payload, who, fault) {
    const c = verify_signed(payload, RESIDENCE_PURPOSE, who, RES_MEMBERS, refuse_residence);
    if (!RES_OPERATIONS.has(c.operation) || !is_count(c.generation) || typeof c.t_id !== 'string' || !c.t_id) refuse_residence('COMMAND');
    const life = lives.get(c.being_id);
    if (!life || life.owner_id !== who) refuse_residence('OWNER');
    const r = residences.get(life.being_id);
    if (c.operation !== 'register' && !r) refuse_residence('OWNER');
    // A move's own steps are fenced by the transfer's generation; reading is never fenced.
    if (r && !['inspect', 'download', 'activate'].includes(c.operation) && c.generation !== r.generation) refuse_residence('FENCE');
    const planned = residence_ops[c.operation](c, who, life, r, fault);
    if (typeof planned !== 'function') return planned;
    if (fault?.error || fault?.drop) return { answer: null };
    return { answer: planned(), applied: true };
  }

  const listing = (who) => ({
    ...receipt(null),
    eggs: [...lives.values()].filter((l) => l.owner_id === who || l.producer_id === who).map(life_view),
  });

  // One request of the carrier. The answer is { ok, data } or { ok: false, error: { code } },
  // with `drop` and `delay_ms` for faults.
  function handle(intent, payload, who = identity) {
    const operation = intent === 'post:brindlow/simulation' ? payload?.operation ?? 'simulation'
      : intent === 'post:brindlow/moradas' ? 'residence.' + (payload?.operation ?? '') : intent;
    const fault = take_fault(operation);
    const outcome = (() => {
      try {
        switch (intent) {
          case 'auth.me': return { answer: { identity_id: who, user_id: 'user-' + who } };
          case 'get:brindlow/simulation': rot(); return { answer: listing(who) };
          case 'get:brindlow/moradas':
            return { answer: [...residences.entries()].filter(([b]) => lives.get(b)?.owner_id === who)
              .map(([being_id, r]) => ({ being_id, generation: r.generation })) };
          case 'post:brindlow/simulation': return simulation_command(payload, who, fault);
          case 'post:brindlow/moradas': return residence_command(payload, who, fault);
          default: return { refusal: 'BRINDLOW_WORLD_UNKNOWN' };
        }
      } catch (e) {
        if (!(e instanceof Refusal)) process.stderr.write(`world ${intent}: ${e?.stack ?? e}\n`);
        return { refusal: e instanceof Refusal ? e.code : 'BRINDLOW_WORLD_FAILED' };
      }
    })();
    const refused = !!outcome.refusal || (fault && (fault.error || fault.drop));
    count(operation, refused ? 'refused' : 'accepted');
    verdicts.push({ operation, verdict: refused ? 'refused' : 'accepted', code: outcome.refusal ?? fault?.error ?? null, at: now() });
    if (verdicts.length > 2000) verdicts.shift();
    if (fault?.drop) return { drop: true };
    if (fault?.error) return { ok: false, error: { code: fault.error }, delay_ms: fault.delay_ms };
    if (outcome.refusal) return { ok: false, error: { code: outcome.refusal }, delay_ms: fault?.delay_ms };
    let data = outcome.replay ?? outcome.answer;
    if (fault?.code_hash && data?.simulation) data = { ...data, simulation: { ...data.simulation, code_hash: fault.code_hash } };
    if (fault?.drop_after) return { drop: true };
    return { ok: true, data: clone(data), delay_ms: fault?.delay_ms };
  }

  function control(value) {
    const list = Array.isArray(value) ? value : [value];
    const out = {};
    for (const v of list) {
      if (!is_plain(v)) continue;
      if (typeof v.identity === 'string') identity = v.identity;
      if (is_count(v.advance)) offset += v.advance;
      if (is_plain(v.rules)) {
        const next = make_world(world.name, { ...world.rules, ...v.rules }, dev.code);
        Object.assign(world, next);
      }
      if (v.rollover !== undefined) {
        const old = world;
        world = make_world(typeof v.rollover === 'string' ? v.rollover : old.name + '+', old.rules, dev.code);
        worlds.push(world);
        // Every living life goes on, unowned eggs too: its owner, producer, brood
        // and invitation stay, so the producer can bear it again and the same
        // claim secret holds in the new world.
        for (const life of [...lives.values()]) {
          if (life.simulation_hash !== old.simulation_hash || !STAGES_LIVING.has(life.stage)) continue;
          reserve({ owner_id: life.owner_id, producer_id: life.producer_id ?? life.owner_id, origin: 'rollover',
            previous_being_id: life.being_id, previous_simulation_hash: old.simulation_hash, brood_id: life.brood_id,
            brood_slot: life.brood_slot, parent_being_id: life.parent_being_id, invitation_sha512: life.invitation_sha512 ?? null });
        }
      }
      if (is_plain(v.fault) && typeof v.fault.operation === 'string') faults.push({ ...v.fault });
    }
    out.edition = edition_of(world);
    return out;
  }

  function summary() {
    return {
      identity, server_at: now(), world: { ...edition_of(world), rules: clone(world.rules) },
      worlds: worlds.map((w) => w.simulation_hash), counts: clone(counts), proofs: clone(proofs), steps: clone(steps),
      replayed: seen_answers, lives: [...lives.values()].map((l) => ({ ...life_view(l), producer_id: l.producer_id })),
      residences: Object.fromEntries([...residences.entries()].map(([b, r]) => [b, residence_view(r)])),
      transfers: [...transfers.values()].map(transfer_view), verdicts: verdicts.slice(-200), faults: clone(faults),
    };
  }

  function state() {
    return clone({
      offset, identity, worlds, current: worlds.indexOf(world), lives: [...lives.values()], residences: [...residences.entries()],
      transfers: [...transfers.values()], counts, proofs, seen_answers,
    });
  }
  const journal = () => ({ steps, commands });
  function restore(saved) {
    const v = clone(saved.state);
    offset = v.offset; identity = v.identity; seen_answers = v.seen_answers;
    worlds.splice(0, worlds.length, ...v.worlds);
    world = worlds[v.current];
    const refill = (map, entries) => { map.clear(); for (const [k, x] of entries) map.set(k, x); };
    refill(lives, v.lives.map((l) => [l.being_id, l]));
    refill(residences, v.residences);
    refill(transfers, v.transfers.map((t) => [t.transfer_id, t]));
    refill(commands, saved.commands ?? []);
    for (const k of Object.keys(counts)) delete counts[k];
    Object.assign(counts, v.counts);
    proofs.splice(0, proofs.length, ...v.proofs);
    steps.splice(0, steps.length, ...(saved.steps ?? []));
  }

  return { handle, control, summary, state, journal, restore, edition: () => edition_of(world), now };
}
