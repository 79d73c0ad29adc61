import { createHash } from 'node:crypto';
import { describe, expect, it } from 'vitest';
import { create_protected_archive } from './archive.js';

type Rec = Record<string, any>;
const sha256 = (t: string) => createHash('sha256').update(t).digest('hex');
const sha512 = (t: string | Uint8Array) => createHash('sha512').update(t).digest('hex');

// The host's banks and the archive reader's two acts, each worker a fresh one.
function host() {
  const banks = new Map<string, string>();
  const opened: string[] = [];
  const kept: string[] = [];
  const state = (id: string) => {
    const v = banks.get(id);
    return v === undefined ? { revision: '', records: [] } : { revision: sha256(id + v), records: [['data', v]] };
  };
  const open = (act: string, _ancestor: unknown, _state: unknown, database: string) => {
    expect(act).toBe('archive_house');
    opened.push(database);
    const held = () => (banks.has(database) ? JSON.parse(banks.get(database)!) : null);
    let ended = false;
    return {
      first: Promise.resolve(held()),
      conversation: {
        async ask(a: string, value: unknown) {
          if (ended || a !== 'summon') throw new Error('worker gone');
          banks.set(database, JSON.stringify(value));
          return held();
        },
        end() { ended = true; },
      },
    };
  };
  return { banks, opened, kept, open, read_database: async (id: string) => state(id), keep: async (t: string) => { kept.push(t); } };
}

const archive_of = (h: ReturnType<typeof host>, part_limit?: number) => create_protected_archive({ ...h, ancestor: { identifier: 'house' }, part_limit });
const BEING = 'egg_' + '1'.repeat(64);
const memory = (extra = '') => JSON.stringify({ identity: BEING, stage: 'being', note: 'ção😀' + extra });

describe('the protected archive', () => {
  it('stages a creature into banks read back whole, and the same archive twice finds the same banks', async () => {
    const h = host();
    const a = archive_of(h);
    const core = { being: BEING, identifier: 'core-1' };
    const db = { revision: 'r', records: [['k', 'v']] };
    const ref = await a.stage(memory(), core, db, { archive_sha512: 'f'.repeat(128) });
    const digest = sha512(JSON.stringify({ schema: 'quorvel.brindlow.archive-payload.v1', identity: BEING, core, memory: memory(), database: db,
      provenance: { archive_sha512: 'f'.repeat(128) } }));
    expect(ref.payload_sha512).toBe(digest);
    expect(ref.archive_database).toBe('archive_' + digest.slice(0, 64));
    expect(ref.parts.map((p) => p.database)).toEqual(['archive_' + sha512(digest + ':0').slice(0, 64)]);
    const payload = await a.read(ref);
    expect(payload).toMatchObject({ identity: BEING, core, database: db, memory: memory() });
    const again = await a.stage(memory(), core, db, { archive_sha512: 'f'.repeat(128) });
    expect(again).toEqual(ref);
    await a.commit(ref);
    expect(h.kept).toEqual([JSON.stringify(ref)]);
  });

  it('cuts the bytes on character boundaries with a shrunk part size', async () => {
    const h = host();
    const ref = await archive_of(h, 16).stage(memory('é€'.repeat(3)), null, null, {});
    expect(ref.parts.length).toBeGreaterThan(10);
    for (const p of ref.parts) {
      const part = JSON.parse(h.banks.get(p.database)!);
      const bytes = new TextEncoder().encode(part.data);
      expect(bytes.length).toBeLessThanOrEqual(16);
      expect(part.data).not.toMatch(/\uFFFD/);
    }
    expect((await archive_of(h, 16).read(ref)).memory).toBe(memory('é€'.repeat(3)));
    await expect(archive_of(host(), 4).stage(memory('x'.repeat(200)), null, null, {})).rejects.toThrow('BRINDLOW_ARCHIVE_CAPACITY');
  });

  it('refuses what it cannot prove', async () => {
    const cases: Array<[string, (h: ReturnType<typeof host>, ref: Rec) => Rec | void]> = [
      ['a part changed in its bank', (h, ref) => {
        const id = ref.parts[0].database;
        h.banks.set(id, JSON.stringify({ ...JSON.parse(h.banks.get(id)!), data: 'x' }));
      }],
      ['a revision the host no longer holds', (_h, ref) => ({ ...ref, archive_revision: '0'.repeat(64) })],
      ['a bank named twice', (_h, ref) => ({ ...ref, parts: [ref.parts[0], ref.parts[0]] })],
      ['another identity', (_h, ref) => ({ ...ref, identity: 'someone' })],
      ['a missing bank', (h, ref) => { h.banks.delete(ref.parts[0].database); }],
    ];
    for (const [name, tamper] of cases) {
      const h = host();
      const a = archive_of(h);
      const ref = await a.stage(memory(), null, null, {});
      const changed = tamper(h, ref) ?? ref;
      await expect(a.commit(changed as never), name).rejects.toThrow('BRINDLOW_ARCHIVE_PROOF');
      expect(h.kept, name).toEqual([]);
    }
    const h = host();
    await expect(archive_of(h).stage('{"stage":"egg"}', null, null, {})).rejects.toThrow('BRINDLOW_ARCHIVE_PROOF');
    await expect(archive_of(h).stage(memory(), { being: 'other' }, null, {})).rejects.toThrow('BRINDLOW_ARCHIVE_PROOF');
    const ref = await archive_of(h).stage(memory(), null, null, { one: 1 });
    h.banks.set(ref.archive_database, JSON.stringify({ other: true }));
    await expect(archive_of(h).stage(memory(), null, null, { one: 1 })).rejects.toThrow('BRINDLOW_ARCHIVE_CONFLICT');
  });
});
