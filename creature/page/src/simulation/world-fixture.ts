// Test support: the world double in-process behind the page's transport, and
// a life made ready for steps without bearing a core.
import { canonical_json, device_keys, device_sign } from '/vendor/artifact.js';
// @ts-expect-error the double is plain Node JavaScript
import { create_world, sha512_hex } from '../../../../tools/world-double/world.mjs';

type Rec = Record<string, any>;

export const INTENTS: Record<string, string> = {
  context: 'auth.me', list: 'get:brindlow/moradas', coordinate: 'post:brindlow/moradas',
  simulation: 'get:brindlow/simulation', 'simulation-command': 'post:brindlow/simulation',
};

// As the residence route hands failures on: the runtime's code in lower case.
export function transport_of(world: Rec, identity: string, log: Rec[] = []) {
  return async (request: { operation: string; command?: Rec }) => {
    const r = world.handle(INTENTS[request.operation], request.command ?? null, identity);
    log.push({ operation: request.operation, command: request.command, answer: r });
    if (r.drop) throw new Error('BRINDLOW_RUNTIME_UNAVAILABLE:pipe_broken');
    if (!r.ok) throw new Error('BRINDLOW_RUNTIME_UNAVAILABLE:' + r.error.code.toLowerCase());
    return structuredClone(r.data);
  };
}

export const seed_of = (n: number) => n.toString(16).padStart(2, '0').repeat(32);

export function device(seed: string, device_id = 'device-' + seed.slice(0, 6), t_id = 't_' + '0'.repeat(64)) {
  const keys = device_keys(seed);
  return {
    seed, keys, sign: (v: Rec) => device_sign(seed, v),
    spatial: { current: { device_id, t_id } as Rec, get() { return this.current; } },
  };
}

export const inheritance_of = (being: string, applied: number, body: Rec) => JSON.stringify({
  identity: being, stage: 'egg', body, genetics: null, simulation: { applied_sequence: applied },
});

export const BODY = {
  tones: [[1, 2], [3, 4], [5, 6], [7, 8], [9, 10], [11, 12], [13, 14]], saturation: 80, thickness: 1, bend: 1, speed: 1, shine: 0,
  density: 1, grain: 1, curve: 'classic', gaps: 0,
};

// One world command signed by this device.
export function signed(world: Rec, dev: ReturnType<typeof device>, identity: string, operation: string, being: string | null, data: Rec, sequence = 0) {
  const b: Rec = { operation, simulation_hash: world.edition().simulation_hash };
  if (being) b.being_id = being;
  Object.assign(b, { device_id: dev.spatial.current.device_id, device_public: dev.keys.dsa_public_key, device_kem: dev.keys.kem_public_key,
    sequence, command_id: crypto.randomUUID(), data });
  return { ...b, signature: dev.sign({ purpose: 'quorvel.brindlow.simulation.command.v1', identity_id: identity, ...b }) };
}

// A founder egg of this device, its birth proven with a certificate the device signed.
export async function founded(world: Rec, dev: ReturnType<typeof device>, identity: string, dna: string) {
  const send = transport_of(world, identity);
  const body = (operation: string, being: string | null, data: Rec) => signed(world, dev, identity, operation, being, data);
  const egg = (await send({ operation: 'simulation-command', command: body('founder', null, {}) })).life;
  const own = device_keys(seed_of(200)).dsa_public_key;
  const unsigned = { v: 'cert', being: egg.being_id, simulation_hash: egg.simulation_hash, simulation_issued_at: egg.issued_at, dna_sha512: dna,
    dsa_public: own, identifier: 'core-' + egg.being_id.slice(4, 12) };
  const cert = { ...unsigned, signature: dev.sign(unsigned) };
  const proof = { simulation_hash: egg.simulation_hash, simulation_issued_at: egg.issued_at, dna_sha512: dna, archive_sha512: 'a'.repeat(128),
    previous_being_id: null, previous_simulation_hash: null, parent_being_id: null, birth_certificate: cert,
    birth_sha512: sha512_hex(canonical_json(cert)), birth_public: own, instance_public: dev.keys.dsa_public_key };
  await send({ operation: 'simulation-command', command: body('prepare', egg.being_id, proof) });
  return egg.being_id as string;
}

// The being worker's frame act as far as the world client sees it: each
// sequence applied once, a repeat answered `replayed`.
export function fake_worker(being: string, start = 0) {
  const applied = new Set<number>();
  let last = start;
  const frames: Rec[] = [];
  return {
    frames, applied,
    get last() { return last; },
    // The core's store lost the last applied frame.
    forget() { applied.delete(last); last -= 1; },
    async apply(frame: Rec) {
      const s = frame.receipt.sequence;
      if (applied.has(s)) return { replayed: true, applied_sequence: s, inheritance: inheritance_of(being, last, BODY) };
      applied.add(s);
      frames.push(frame);
      last = s;
      return { applied_sequence: s, play: { played: s }, lived: { lived: s }, inheritance: inheritance_of(being, s, BODY) };
    },
  };
}

export function memory_slot(initial: unknown = null) {
  let value = structuredClone(initial);
  return { saves: 0, async load() { return structuredClone(value); }, async save(v: unknown) { this.saves += 1; value = structuredClone(v); } };
}
export { create_world };
