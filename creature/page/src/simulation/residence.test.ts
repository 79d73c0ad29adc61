import { describe, expect, it } from 'vitest';
import { create_residence, PART_BYTES } from '../residence.js';
import { genome_hash, genome_of, snapshot_text } from './genome.js';
import { BODY, create_world, device, founded, inheritance_of, memory_slot, seed_of, transport_of } from './world-fixture.js';

type Rec = Record<string, any>;
const IDENTITY = 'identity-r';
const sha512 = async (t: string) => Array.from(new Uint8Array(await crypto.subtle.digest('SHA-512', new TextEncoder().encode(t))),
  (b) => b.toString(16).padStart(2, '0')).join('');

function side(world: Rec, dev: Rec, journal: Rec, local: () => Rec | null, over: Rec = {}) {
  const seen: string[] = [];
  const log: Rec[] = [];
  const calls: Rec = { prepare: 0, select: 0, activate: 0, arrived: 0, suspend: 0, fence: 0 };
  const coordinator = create_residence({
    keys: dev.keys, sign: dev.sign, spatial: () => dev.spatial.current, transport: over.transport ?? transport_of(world, IDENTITY, log), journal,
    local: local as never,
    suspend: async (_r, context) => { calls.suspend += 1; return over.packet ?? { v: 'packet', context, note: 'ä😀' }; },
    fence: async () => { calls.fence += 1; },
    prepare: async (packet, source, context) => { calls.prepare += 1; calls.packet = packet; calls.source = source; return { core: 'moved', context }; },
    select: async () => { calls.select += 1; if (over.select) await over.select(); },
    activate: async (_core, context) => { calls.activate += 1; calls.context = context; },
    arrived: () => { calls.arrived += 1; },
    status: (s) => seen.push(s),
    timers: { set: () => 0, clear: () => undefined },
  });
  return { coordinator, seen, log, calls };
}

async function two_devices() {
  const world = create_world();
  const A = device(seed_of(3), 'device-a', 't_' + 'a'.repeat(64));
  const B = device(seed_of(4), 'device-b', 't_' + 'b'.repeat(64));
  const being = await founded(world, A, IDENTITY, await genome_hash(genome_of(inheritance_of('x', 0, BODY))));
  return { world, A, B, being };
}

const ops = (log: Rec[]) => log.filter((l) => l.operation === 'coordinate').map((l) => l.command.operation);

describe('the residence coordinator', () => {
  it('moves a creature: the source uploads, the destination checks, activates at the next generation and arrives', async () => {
    const { world, A, B, being } = await two_devices();
    let a_generation = 0;
    const a = side(world, A, memory_slot(), () => ({ being_id: being, active: true, generation: a_generation }));
    expect(await a.coordinator.tick()).toBeUndefined();
    expect(ops(a.log)).toEqual(['register', 'inspect']);
    const b_journal = memory_slot();
    const b = side(world, B, b_journal, () => null);
    // A device without a creature calls the only listed one by itself.
    expect(await b.coordinator.tick()).toBeUndefined();
    expect((await b_journal.load())).toMatchObject({ being_id: being, generation: 0, phase: 'pending' });
    expect(b.seen).toContain('pending');
    await a.coordinator.tick();
    expect(a.calls.suspend).toBe(1);
    expect(a.seen.at(-1)).toBe('away');
    await b.coordinator.tick();
    expect(b.calls).toMatchObject({ prepare: 1, select: 1, activate: 1, arrived: 1 });
    expect(b.calls.packet.note).toBe('ä😀');
    expect(b.calls.source).toBe(A.keys.dsa_public_key);
    expect(b.calls.context).toMatchObject({ being_id: being, generation: 1, destination_device: 'device-b' });
    expect(await b_journal.load()).toBeNull();
    expect(world.summary().residences[being]).toMatchObject({ device_public: B.keys.dsa_public_key, generation: 1, status: 'active' });
    // The old home sees the creature elsewhere and fences it.
    await a.coordinator.tick();
    expect(a.calls.fence).toBe(1);
    void a_generation;
  });

  it.each(['prepare', 'select'])('resumes the destination side from the journal after a restart at %s', async (phase) => {
    const { world, A, B, being } = await two_devices();
    const a = side(world, A, memory_slot(), () => ({ being_id: being, active: true, generation: 0 }));
    await a.coordinator.tick();
    const journal = memory_slot();
    const first = side(world, B, journal, () => null, {
      select: async () => { throw new Error('crash'); },
    });
    await first.coordinator.call(being);
    await a.coordinator.tick();
    if (phase === 'prepare') {
      // The restart comes before anything was downloaded.
      const fresh = side(world, B, journal, () => null);
      await fresh.coordinator.tick();
      expect(fresh.calls).toMatchObject({ prepare: 1, activate: 1, arrived: 1 });
      return;
    }
    expect(await first.coordinator.tick()).toMatchObject({ pending: true, error: 'crash' });
    expect(await journal.load()).toMatchObject({ phase: 'prepared' });
    const fresh = side(world, B, journal, () => null);
    await fresh.coordinator.tick();
    expect(ops(fresh.log)).not.toContain('download');
    expect(fresh.calls).toMatchObject({ prepare: 0, select: 1, activate: 1, arrived: 1 });
    expect(await journal.load()).toBeNull();
  });

  it('refuses an activation at the same generation and wakes nothing', async () => {
    const { world, A, B, being } = await two_devices();
    const a = side(world, A, memory_slot(), () => ({ being_id: being, active: true, generation: 0 }));
    await a.coordinator.tick();
    const b = side(world, B, memory_slot(), () => null);
    await b.coordinator.call(being);
    await a.coordinator.tick();
    world.control({ fault: { operation: 'residence.activate', same_generation: true } });
    expect(await b.coordinator.tick()).toMatchObject({ pending: true, error: 'BRINDLOW_TRANSFER_FENCE' });
    expect(b.calls.activate).toBe(0);
  });

  it('checks calls before any request', async () => {
    const world = create_world();
    const dev = device(seed_of(5));
    const log: Rec[] = [];
    const c = side(world, dev, memory_slot(), () => ({ being_id: 'egg_here', active: true, generation: 0 }), { transport: async (r: Rec) => { log.push(r); return null; } });
    await expect(c.coordinator.call('x'.repeat(257))).rejects.toThrow('BRINDLOW_ADDRESS');
    await expect(c.coordinator.call('  ')).rejects.toThrow('BRINDLOW_ADDRESS');
    expect(await c.coordinator.call('egg_here')).toEqual({ active: true });
    await expect(c.coordinator.call('egg_other')).rejects.toThrow('BRINDLOW_DESTINATION_OCCUPIED');
    expect(log).toHaveLength(0);
  });
});

// A scripted world for the answers the double never gives.
function scripted(answers: (cmd: Rec) => unknown) {
  const log: Rec[] = [];
  return {
    log,
    transport: async (r: Rec) => {
      log.push(r);
      if (r.operation === 'context') return { identity_id: IDENTITY };
      if (r.operation === 'list') return [{ being_id: 'egg_b', generation: 0 }];
      return answers(r.command);
    },
  };
}

describe('the residence coordinator with a scripted world', () => {
  const dev = device(seed_of(6), 'device-s', 't_' + 'c'.repeat(64));

  it.each([[PART_BYTES + 1, 2, null], [512 * PART_BYTES + 1, 0, 'BRINDLOW_TRANSFER_LIMIT']])(
    'uploads a snapshot of %s characters in %s parts', async (length, parts, error) => {
      const packet = { pad: 'x'.repeat(length - JSON.stringify({ pad: '' }).length) };
      expect(snapshot_text(packet)).toHaveLength(length);
      const transfer = { transfer_id: 't1', being_id: 'egg_b', generation: 0, status: 'pending', source_public: dev.keys.dsa_public_key,
        destination_public: 'd', destination_kem: 'k' };
      const w = scripted((cmd) => (cmd.operation === 'inspect'
        ? { residence: { device_public: dev.keys.dsa_public_key, device_kem: dev.keys.kem_public_key, generation: 0, status: 'active', t_id: dev.spatial.current.t_id }, transfer }
        : {}));
      const c = side(null as never, dev, memory_slot(), () => ({ being_id: 'egg_b', active: true, generation: 0 }), { transport: w.transport, packet });
      const result = await c.coordinator.tick();
      const uploads = w.log.filter((r) => r.command?.operation === 'upload');
      expect(uploads).toHaveLength(parts);
      if (error) expect(result).toMatchObject({ error });
      else {
        expect(uploads.map((u) => u.command.part.length)).toEqual([PART_BYTES, 1]);
        expect(w.log.at(-1).command).toMatchObject({ operation: 'suspend', snapshot_id: await sha512(snapshot_text(packet)) });
      }
    });

  const download_cases: Array<[string, (i: number) => Rec, string]> = [
    ['part_count 0', () => ({ part_count: 0, part: 'a' }), 'BRINDLOW_TRANSFER_PARTS'],
    ['part_count 513', () => ({ part_count: 513, part: 'a' }), 'BRINDLOW_TRANSFER_PARTS'],
    ['a part of 163,841 characters', () => ({ part_count: 1, part: 'a'.repeat(PART_BYTES + 1) }), 'BRINDLOW_TRANSFER_PARTS'],
    ['a changed part count', (i) => ({ part_count: i + 2, part: 'a' }), 'BRINDLOW_TRANSFER_PARTS'],
    ['a wrong joined digest', () => ({ part_count: 1, part: '{}' }), 'BRINDLOW_TRANSFER_SNAPSHOT'],
  ];
  it.each(download_cases)('refuses a download with %s', async (_name, part, error) => {
    const transfer = { transfer_id: 'T', being_id: 'egg_b', generation: 0, status: 'suspended', snapshot_id: 'f'.repeat(128),
      destination_public: dev.keys.dsa_public_key, destination_kem: dev.keys.kem_public_key, destination_device: 'device-s' };
    const w = scripted((cmd) => (cmd.operation === 'download' ? part(cmd.part_index) : { residence: { device_public: 'other' }, transfer }));
    const c = side(null as never, dev, memory_slot({ being_id: 'egg_b', generation: 0, transfer_id: 'T', phase: 'pending' }), () => null, { transport: w.transport });
    expect(await c.coordinator.tick()).toMatchObject({ pending: true, error });
    expect(c.calls.prepare).toBe(0);
  });

  it('escapes every character outside printable ASCII in a snapshot', () => {
    expect(snapshot_text({ a: 'ä\u007f😀\ud800' })).toBe('{"a":"\\u00e4\\u007f\\ud83d\\ude00\\ud800"}');
  });
});
