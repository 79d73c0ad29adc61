// The engine module on the real built engine with the fixture units.
import { execFileSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { canonical_json, device_keys, device_public } from '/vendor/artifact.js';
import { open_database } from './database.js';
import * as engine from './engine.js';
import { FakeHost } from './fakes.js';
import { development_ancestor, ENGINE_DIST, served_text, serve_files, UNITS_DIR } from './test-ground.js';

(globalThis as Record<string, unknown>).localStorage = null;
const sha512 = (t: string) => createHash('sha512').update(t, 'utf8').digest('hex');

export const GENOME = { schema: 'quorvel.brindlow.genome.v1', expressed: { curve: 'classic', gaps: 0 }, recessive: { curve: 'wave', gaps: 1 }, pena_dna: null };
export const WORLD = 'a'.repeat(128);
export const BORN_AT = 1767225600000;

export async function borne(seed = randomBytes(32).toString('hex'), being = 'egg_' + randomBytes(32).toString('hex')) {
  const ancestor = development_ancestor(seed);
  const binding = {
    simulation_hash: WORLD, simulation_issued_at: BORN_AT, dna_sha512: sha512(JSON.stringify(GENOME)), archive_sha512: 'b'.repeat(128),
    previous_being_id: null, previous_simulation_hash: null, parent_being_id: null,
  };
  const core = await engine.bear_core(ancestor, being, binding);
  const own = core.lineage.chain[core.lineage.chain.length - 1];
  const life = {
    being_id: being, simulation_hash: WORLD, birth_public: own.dsa_public, core_identifier: core.identifier,
    birth_sha512: sha512(canonical_json(own)), instance_public: device_public(seed), sequence: 0, stage: 'egg',
  };
  return { ancestor, core, life, woke: { ...ancestor, simulation_life: life }, birth: { simulation_hash: WORLD, born_at: BORN_AT, genome: GENOME, care_hatch_ms: 60000 } };
}

beforeEach(() => {
  serve_files();
  delete (globalThis as Record<string, unknown>).__brindlow;
});
afterEach(() => { vi.restoreAllMocks(); });

describe('bearing and kindling', () => {
  it('bears a core, kindles its life, and wakes it again from the host', async () => {
    const { core, woke, birth } = await borne();
    expect(core.source.startsWith('module.exports = ')).toBe(true);
    expect(await engine.core_fits(core, core.being)).toBe(true);
    expect((await engine.verify_being(core, woke)).current).toBe(true);
    expect(await engine.core_executes_here(core)).toEqual({ executes: true, reason: 'current' });
    expect(await engine.core_fits({ ...core, runtime: 'other' }, core.being)).toBe(true);
    expect((await engine.verify_being({ ...core, runtime: 'quorvel.scope.v3' }, woke)).current).toBe(false);

    const host = new FakeHost();
    const db = await open_database(host.state(), host.put, { storage: null });
    const life = await engine.kindle_being(core, woke, db.adapter);
    expect(await life.restore(core.being)).toBe(false);
    await life.conceive(core.being, BORN_AT, null, null, birth);
    await life.flush();
    await db.settled();
    await life.close();
    await db.close();

    delete (globalThis as Record<string, unknown>).__brindlow;
    const again = await open_database(host.state(), host.put, { storage: null });
    const second = await engine.kindle_being(core, woke, again.adapter);
    expect(await second.restore(core.being)).toBe(true);
    expect(JSON.parse(second.memory())).toMatchObject({ schema: 'quorvel.brindlow.memory.v6', identity: core.being, stage: 'egg' });
    await again.close();
  });

  it('refuses one changed source character, a foreign seed and a missing birth before any core starts', async () => {
    const { core, woke, ancestor } = await borne();
    const changed = { ...core, source: core.source.slice(0, -1) + (core.source.endsWith(';') ? ' ' : ';') };
    const spy = vi.spyOn(engine.internals, 'module_of');
    expect(await engine.core_fits(changed, core.being)).toBe(false);
    await expect(engine.verify_being(changed, woke)).rejects.toThrow(engine.LINEAGE_REFUSED);
    await expect(engine.kindle_being(changed, woke, null)).rejects.toThrow(engine.LINEAGE_REFUSED);
    await expect(engine.kindle_being(core, ancestor, null)).rejects.toThrow('BRINDLOW_SIMULATION_BIRTH_REQUIRED');
    const texts = spy.mock.calls.map(([t]) => t);
    expect(texts.some((t) => t.startsWith('module.exports = (function quorvel_core'))).toBe(false);
    // A copy of the core on another device: its seed does not open there.
    const elsewhere = { ...woke, seed: randomBytes(32).toString('hex') };
    await expect(engine.kindle_being(core, elsewhere, null)).rejects.toThrow();
  });

  it('runs the executable the installed engine re-creates, after starting that engine', async () => {
    const { core, woke } = await borne();
    const spy = vi.spyOn(engine.internals, 'module_of');
    const life = await engine.kindle_being(core, woke, null);
    expect(typeof life.restore).toBe('function');
    // The stored source is provenance: the program comes from the ancestral engine's reproduce.
    const installed = served_text('/vendor/quorvel.js')!.trimEnd();
    const child = readFileSync(ENGINE_DIST + '/vendor/quorvel.child.js', 'utf8');
    expect(sha512(child)).toBe(core.lineage.chain.at(-1).engine_sha512);
    const order = spy.mock.calls.map(([t]) => (t === installed ? 'engine' : t === child ? 'child' : 'unit'));
    expect(order.filter((x) => x !== 'unit')).toEqual(['engine', 'child']);
  });

  it('refuses a routine living in two parts and a library that is not a unit before any core starts', async () => {
    const { core, woke } = await borne();
    const fetched = serve_files({ '/creature/growth.qvl': 'module.exports = { form: o => "x" }' });
    await expect(engine.kindle_being(core, woke, null)).rejects.toThrow('the routine form lives in two parts of the creature');
    expect(fetched).not.toContain('/vendor/quorvel.js');
    serve_files({ '/creature/acts.qvl': 'module.exports = { a: 1 }' });
    await expect(engine.kindle_being(core, woke, null)).rejects.toThrow('a creature library is not a unit');
    serve_files({ '/creature/memory.qvl': 'module.exports = { dump: 5 }' });
    await expect(engine.kindle_being(core, woke, null)).rejects.toThrow('the routine dump is not a body');
  });

  it('refuses an engine text with one changed byte and an export that is not a function', async () => {
    const text = served_text('/vendor/quorvel.js')!;
    serve_files({ '/vendor/quorvel.js': text.replace('quorvel_core', 'quorvel_cora') });
    await expect(engine.verified_engine()).rejects.toThrow(engine.LINEAGE_REFUSED);
    serve_files({ '/vendor/quorvel.js': text + '\n\n  ' });
    await expect(engine.verified_engine()).resolves.toBe(text.trimEnd());
    expect(() => engine.module_of('module.exports = 5')).toThrow(engine.UNSUPPORTED_SIGNATURE);
    await expect(engine.bear_core(development_ancestor(''), 'egg_x', { simulation_hash: WORLD })).rejects.toThrow('device seed');
    await expect(engine.bear_core(development_ancestor('a'.repeat(64)), 'egg_x', {})).rejects.toThrow('BRINDLOW_SIMULATION_BINDING');
  });

  it('times a start out after 30 s and rejects a synchronous failure at once', async () => {
    vi.useFakeTimers();
    try {
      const never = engine.create_engine_from((() => () => undefined) as never, 'c', { keys: { BRINDLOW_API_KEY: 'k' } }, null);
      const seen = expect(never).rejects.toThrow('Quorvel core startup timed out');
      await vi.advanceTimersByTimeAsync(29999);
      await vi.advanceTimersByTimeAsync(1);
      await seen;
    } finally {
      vi.useRealTimers();
    }
    await expect(engine.create_engine_from((() => { throw new Error('QUORVEL_LINEAGE'); }) as never, 'c', {}, null)).rejects.toThrow('QUORVEL_LINEAGE');
  });
});

describe('a life moving to another device', () => {
  it('seals a transfer packet that the other device receives, reseals and kindles', async () => {
    const { core, woke, birth } = await borne();
    const host = new FakeHost();
    const db = await open_database(host.state(), host.put, { storage: null });
    const life = await engine.kindle_being(core, woke, db.adapter);
    await life.conceive(core.being, BORN_AT, null, null, birth);
    const other_seed = randomBytes(32).toString('hex');
    const recipient = device_keys(other_seed);
    const context = { transfer_id: 'tr_1', generation: 1 };
    const packet = await life.transfer(recipient, context);
    expect(packet).toMatchObject({ v: 'quorvel.brindlow.transfer.v1', context, life_public: woke.simulation_life.birth_public });
    await db.close();

    const there = { ...development_ancestor(other_seed), simulation_life: woke.simulation_life, transfer_source_public: device_public(woke.seed) };
    await expect(engine.receive_being({ ...packet, context: { ...context, generation: 2 } }, device_public(woke.seed), context, there))
      .rejects.toThrow('BRINDLOW_TRANSFER_PROOF');
    await expect(engine.receive_being(packet, device_public(other_seed), context, there)).rejects.toThrow('BRINDLOW_TRANSFER_PROOF');
    const { core: received, snapshot } = await engine.receive_being(packet, device_public(woke.seed), context, there);
    expect(received.identifier).toBe(core.identifier);
    expect(received.seed).not.toBe(core.seed);
    delete (globalThis as Record<string, unknown>).__brindlow;
    const target = await open_database({ revision: '', records: [] }, new FakeHost().put, { storage: null });
    const arrived = await engine.kindle_being(received, there, null);
    await arrived.restore_snapshot(target.adapter, snapshot);
    await target.settled();
    delete (globalThis as Record<string, unknown>).__brindlow;
    const woken = await engine.kindle_being(received, there, target.adapter);
    expect(await woken.restore(core.being)).toBe(true);
    // The copy sealed for this device does not wake on the first one.
    await expect(engine.kindle_being(received, woke, null)).rejects.toThrow('BRINDLOW_CORE_REFUSED');
  });
});

describe('banks of the ancestral engine', () => {
  it('keeps a house journal and an archive value across wakes over the host', async () => {
    const ancestor = development_ancestor(randomBytes(32).toString('hex'));
    for (const [kindle, name] of [[engine.kindle_house, '__brindlow'], [engine.kindle_archive, '__brindlow_archive']] as const) {
      const host = new FakeHost();
      const db = await open_database(host.state(), host.put, { storage: null });
      const bank = await kindle(ancestor, db.adapter);
      expect(bank.summon(null)).toBeNull();
      expect(bank.summon({ schema: 'quorvel.brindlow.house-journal.v2', n: 1 })).toEqual({ schema: 'quorvel.brindlow.house-journal.v2', n: 1 });
      await bank.flush();
      await db.close();
      delete (globalThis as Record<string, unknown>)[name];
      const again = await open_database(host.state(), host.put, { storage: null });
      const second = await kindle(ancestor, again.adapter);
      expect(second.summon(null)).toEqual({ schema: 'quorvel.brindlow.house-journal.v2', n: 1 });
      await again.close();
    }
  });
});

describe('execution grants', () => {
  const grant_of = async (issued_at: string) => {
    const child = readFileSync(ENGINE_DIST + '/vendor/quorvel.child.js', 'utf8');
    const file = JSON.parse(served_text('/vendor/quorvel.lineage.json')!);
    const dir = mkdtempSync(join(tmpdir(), 'grant-'));
    const grant = {
      schema: 'quorvel.execution-grant.v1', simulation_hash: WORLD, from_lang_sha512: [sha512(child)], to_lang_sha512: sha512(child),
      from_engine_sha512: [file.engine_sha512], to_engine_sha512: file.engine_sha512,
      migrator_sha512: sha512(served_text('/creature/migrate.qvl')!), migration_version: 2, units_sha512: await engine.units_sha512_of(),
      issued_at,
    };
    writeFileSync(join(dir, 'grant.json'), JSON.stringify(grant));
    writeFileSync(join(dir, 'child.js'), child);
    const tool = fileURLToPath(new URL('../../mind/tools/grant.mjs', import.meta.url));
    try {
      return execFileSync(process.execPath, [tool, join(dir, 'grant.json'), join(dir, 'child.js')], { cwd: fileURLToPath(new URL('../../mind', import.meta.url)), stdio: ['ignore', 'pipe', 'ignore'] }).toString();
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  };

  it('accepts a signed grant and ignores one issued 6 minutes ahead', async () => {
    const { core } = await borne();
    const good = await grant_of(new Date(Date.now() - 1000).toISOString());
    serve_files({ '/vendor/quorvel.execution.json': good });
    const bundle = await engine.load_execution();
    expect(await engine.execution_for(core, bundle)).toEqual(bundle);
    const candidate = engine.granted_candidate(core, bundle!);
    expect(candidate.storage_id).toMatch(/^db_[0-9a-f-]{36}$/);
    expect(engine.database_of(candidate)).toBe(candidate.storage_id);
    expect(candidate.migrated_under).toEqual({ engine_sha512: bundle!.grant.to_engine_sha512, units_sha512: bundle!.grant.units_sha512, migration_version: 2 });

    const ahead = await grant_of(new Date(Date.now() + 6 * 60000).toISOString());
    serve_files({ '/vendor/quorvel.execution.json': ahead });
    expect(await engine.execution_for(core, await engine.load_execution())).toBeNull();
    const tampered = JSON.parse(good);
    tampered.grant.migration_version = 3;
    expect(await engine.execution_for(core, tampered)).toBeNull();
    serve_files();
    expect(await engine.load_execution()).toBeNull();
  });
});

describe('independent checks', () => {
  it('python recomputes the units digest and opens a sealed core key', async () => {
    const digest = await engine.units_sha512_of();
    const py = `
import hashlib, json, sys, os
units = ${JSON.stringify(engine.sealed_units)}
pairs = sorted([[p, hashlib.sha512(open(os.path.join(sys.argv[1], p[len('/creature/'):]), 'rb').read()).hexdigest()] for p in units])
print(hashlib.sha512(json.dumps(pairs, separators=(',', ':')).encode()).hexdigest())`;
    expect(execFileSync('/usr/bin/python3', ['-c', py, UNITS_DIR]).toString().trim()).toBe(digest);

    const sealed = await engine.seal_core_key('secret ção', 'qvk_sealing-secret');
    const open = `
import base64, sys
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
raw = base64.b64decode(sys.argv[1])
key = HKDF(algorithm=hashes.SHA512(), length=32, salt=b'quorvel.brindlow.core.key', info=b'quorvel.brindlow.core.key.v1').derive(sys.argv[2].encode())
sys.stdout.write(AESGCM(key).decrypt(raw[:12], raw[12:], None).decode())`;
    expect(execFileSync('/usr/bin/python3', ['-c', open, sealed, 'qvk_sealing-secret']).toString()).toBe('secret ção');
    await expect(engine.open_core_key(sealed, 'qvk_other')).rejects.toThrow('BRINDLOW_CORE_REFUSED');
    expect(await engine.open_core_key(sealed, 'qvk_sealing-secret')).toBe('secret ção');
    const labels = JSON.parse(readFileSync(fileURLToPath(new URL('../../mind/generated/labels.json', import.meta.url)), 'utf8'));
    expect([labels.core_key_salt.length, labels.core_key_info.length]).toEqual([25, 28]);
  });
});
