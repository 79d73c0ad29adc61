// Births: the world claims of an egg's core, bearing its core on this device
// and the proof the world pins, and an egg's delivery to the device that
// claimed it. Bearing, delivering and receiving run in a being worker.
import * as artifact from '/vendor/artifact.js';
import { bear_core, lineage_file, open_core_key, seal_core_key, verify_being, type Ancestor, type Core } from '../engine.js';
import { genome_hash, sha512_hex, validate_genome } from './genome.js';

type Rec = Record<string, any>;

export const DELIVERY_V = 'quorvel.brindlow.egg-delivery.v1';
const ID = /^[A-Za-z0-9_-]{1,256}$/;
const is_plain = (v: unknown): v is Rec => !!v && typeof v === 'object' && !Array.isArray(v);
const is_hex = (v: unknown, n: number) => typeof v === 'string' && v.length === n && /^[0-9a-f]+$/.test(v);
const own_of = (core: Rec) => core?.lineage?.chain?.[core.lineage.chain.length - 1] ?? null;

export async function birth_binding(reservation: Rec, genome: unknown, archive_sha512: unknown) {
  const dna = await genome_hash(genome);
  const r = reservation;
  if (!is_plain(r) || r.stage !== 'egg' || !['founder', 'rollover', 'offspring'].includes(r.origin) || typeof r.being_id !== 'string'
    || !/^egg_[0-9a-f]{64}$/.test(r.being_id) || !is_hex(r.simulation_hash, 128) || !Number.isSafeInteger(r.issued_at) || r.issued_at < 0
    || !is_hex(archive_sha512, 128)) throw new Error('BRINDLOW_SIMULATION_RESERVATION');
  const provenance = [r.previous_being_id ?? null, r.previous_simulation_hash ?? null, r.parent_being_id ?? null];
  if (!provenance.every((p) => p === null || (typeof p === 'string' && ID.test(p)))) throw new Error('BRINDLOW_SIMULATION_PROVENANCE');
  return {
    simulation_hash: r.simulation_hash as string, simulation_issued_at: r.issued_at as number, dna_sha512: dna, archive_sha512: archive_sha512 as string,
    previous_being_id: provenance[0], previous_simulation_hash: provenance[1], parent_being_id: provenance[2],
  };
}

export const certificate_hash = (certificate: unknown) => sha512_hex(artifact.canonical_json(certificate));

// Bears the egg's core. An offspring's certificate is issued again by its
// parent, whose lineage it continues; other births stand on this device.
export async function bear_simulation_egg(ancestor: Ancestor, reservation: Rec, genome: unknown, archive_sha512: string, parent: Core | null) {
  const binding = await birth_binding(reservation, genome, archive_sha512);
  const device_public = artifact.device_public(ancestor.seed);
  let core: Core;
  let instance_public = device_public;
  if (reservation.origin === 'offspring') {
    if (!parent || parent.being !== reservation.parent_being_id || typeof parent.seed !== 'string') throw new Error('BRINDLOW_PARENT_REQUIRED');
    const parent_life = (ancestor.simulation_life ?? null) as Rec | null;
    await verify_being(parent, ancestor);
    const parent_seed = await open_core_key(parent.seed, ancestor.seed);
    const born = await bear_core(ancestor, reservation.being_id, binding);
    const { signature: _s, ...unsigned } = own_of(born);
    const parent_public = artifact.device_public(parent_seed);
    const reissued = { ...unsigned, issuer: artifact.device_fingerprint(parent_public) };
    const certificate = { ...reissued, signature: artifact.device_sign(parent_seed, reissued) };
    core = { ...born, parent: parent.identifier, lineage: { ...parent.lineage, chain: [...parent.lineage.chain, certificate] } };
    instance_public = parent_life?.instance_public;
  } else {
    core = await bear_core(ancestor, reservation.being_id, binding);
  }
  const certificate = own_of(core);
  if (typeof core.seed !== 'string' || !certificate || certificate.dsa_public === device_public) throw new Error('BRINDLOW_INDEPENDENT_BIRTH_REQUIRED');
  return {
    core,
    genome: validate_genome(genome),
    proof: {
      ...binding, birth_certificate: certificate, birth_sha512: await certificate_hash(certificate), birth_public: certificate.dsa_public,
      instance_public,
    },
  };
}

export function delivery_context(life: Rec) {
  const d = life?.delivery ?? {};
  return {
    purpose: DELIVERY_V, simulation_hash: life.simulation_hash, being_id: life.being_id, owner_id: life.owner_id,
    transfer_id: d.transfer_id, recipient_device: d.recipient_device, recipient_public: d.recipient_public, recipient_kem: d.recipient_kem,
  };
}

// On the producing device: seals the egg's core and genome for the recipient.
export async function deliver_simulation_egg(born: Rec, ancestor: Ancestor, life: Rec) {
  const device_public = artifact.device_public(ancestor.seed);
  if (life?.delivery?.status !== 'pending' || life.producer_public !== device_public) throw new Error('BRINDLOW_SIMULATION_DELIVERY');
  const core = born.core as Core;
  try {
    await verify_being(core, { ...ancestor, simulation_life: life });
  } catch {
    throw new Error('BRINDLOW_SIMULATION_DELIVERY');
  }
  if ((await genome_hash(born.genome)) !== life.dna_sha512) throw new Error('BRINDLOW_SIMULATION_DNA');
  const seed = await open_core_key(core.seed!, ancestor.seed);
  const key = await open_core_key(core.key, ancestor.key);
  const context = delivery_context(life);
  const recipient = { dsa_public_key: life.delivery.recipient_public, kem_public_key: life.delivery.recipient_kem };
  const capsule = await artifact.seal_identity_transfer(seed, { core: { ...core, seed: null, key }, genome: born.genome }, recipient, context, core.lineage);
  const packet: Rec = { v: DELIVERY_V, context, life_public: life.birth_public, capsule };
  packet.signature = artifact.device_sign(ancestor.seed, packet);
  return packet;
}

// On the claiming device: opens the packet into a core kept under this device's keys.
export async function receive_simulation_egg(packet: Rec, ancestor: Ancestor, life: Rec) {
  const refused = () => new Error('BRINDLOW_SIMULATION_DELIVERY');
  if (life?.delivery?.status !== 'ready' || !is_plain(packet) || packet.v !== DELIVERY_V || packet.life_public !== life.birth_public) throw refused();
  const { signature, ...signed } = packet;
  if (!artifact.device_verify(signed, signature, life.delivery.source_public)) throw refused();
  if (artifact.canonical_json(packet.context) !== artifact.canonical_json(delivery_context(life))) throw refused();
  const file = await lineage_file();
  const opened = await artifact.open_identity_transfer(ancestor.seed, packet.capsule, life.birth_public, packet.context,
    file.lineage.anchor, life.instance_public);
  const payload = opened?.payload as { core: Core; genome: unknown } | undefined;
  if (!is_plain(payload) || !is_plain(payload.core) || typeof opened.seed !== 'string') throw refused();
  const core: Core = { ...payload.core, key: await seal_core_key(payload.core.key, ancestor.key), seed: await seal_core_key(opened.seed, ancestor.seed) };
  try {
    await verify_being(core, { ...ancestor, simulation_life: life });
  } catch {
    throw refused();
  }
  const genome = validate_genome(payload.genome);
  if ((await genome_hash(genome)) !== life.dna_sha512) throw new Error('BRINDLOW_SIMULATION_DNA');
  return { core, genome };
}
