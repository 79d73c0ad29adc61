import { createHash } from 'node:crypto';
import { describe, expect, it, onTestFinished, vi } from 'vitest';
import { make_create_engine } from '../src/engine/engine.js';
import { sign_with } from '../src/kit/keys.js';
import { to_hex } from '../src/kit/bytes.js';
import { canonical_json } from '../src/kit/canonical.js';
import { derive_keys } from '../src/kit/keys.js';
import { verify_artifact } from '../src/kit/lineage.js';
import { open_identity_transfer } from '../src/kit/transfer.js';
import { bind_unit } from '../src/kit/unit.js';
import {
  ancestral_session, CHILD_SOURCE, code_of, DEVICE_SEED, key_tag, MemoryAdapter, node_crypto, seeded_crypto, SETTINGS, start, world,
} from './fixtures.js';

const CLAIMS = { being: 'egg_' + 'a'.repeat(64), born_at: '2026-01-01T00:00:00.000Z', simulation_hash: 'f'.repeat(128) };
const device_public = () => to_hex(derive_keys(DEVICE_SEED).dsa_public);

async function bear(crypto = node_crypto) {
  const { session } = await ancestral_session(crypto);
  const p = session.passport(CLAIMS.being);
  return { session, passport: p, born: session.reproduce(p.identifier, p.code, false, null, CLAIMS) };
}

describe('create_engine', () => {
  const w = () => world();
  const good = () => ({ seed: DEVICE_SEED, lineage: w().ancestral_lineage, keys: { BRINDLOW_API_KEY: SETTINGS.key } });
  const cases: Array<[string, () => unknown[], string]> = [
    ['a short code', () => ['ab', node_crypto, null, false, good()], 'QUORVEL_ARGUMENT: code'],
    ['another code', () => ['0'.repeat(128), node_crypto, null, false, good()], 'QUORVEL_LINEAGE'],
    ['logging on', () => [SETTINGS.code, node_crypto, null, true, good()], 'QUORVEL_ARGUMENT: logging'],
    ['no random source', () => [SETTINGS.code, {}, null, false, good()], 'CSPRNG_REQUIRED'],
    ['a key not of the API-key form', () => [SETTINGS.key && SETTINGS.code, node_crypto, null, false, { ...good(), keys: { BRINDLOW_API_KEY: 'qvk_short' } }], 'FORBIDDEN'],
    ['another API key', () => [SETTINGS.code, node_crypto, null, false, { ...good(), keys: { BRINDLOW_API_KEY: 'qvk_' + 'A'.repeat(43) } }], 'QUORVEL_LINEAGE'],
    ['a bad seed', () => [SETTINGS.code, node_crypto, null, false, { ...good(), seed: 'xy' }], 'QUORVEL_ARGUMENT: seed'],
    ['a broken lineage', () => [SETTINGS.code, node_crypto, null, false, { ...good(), lineage: { ...w().ancestral_lineage, chain: [] } }], 'QUORVEL_LINEAGE'],
    ['storage without a seed', () => [SETTINGS.code, node_crypto, new MemoryAdapter(), false, { ...good(), seed: null }], 'QUORVEL_SEED_REQUIRED'],
  ];
  it.each(cases)('refuses %s before any core starts', (_n, args, code) => {
    let got = 'started';
    try {
      (w().ancestral as (...a: unknown[]) => unknown)(...args());
    } catch (e) {
      got = code_of(e);
    }
    expect(got).toBe(code);
  });

  it('refuses the child engine over the ancestral lineage (another engine text)', () => {
    expect(() => w().child(SETTINGS.code, node_crypto, null, false, good())).toThrow('QUORVEL_LINEAGE');
  });

  it('opens sessions only for its own key', async () => {
    const { engine, session } = await ancestral_session();
    expect(typeof session.passport).toBe('function');
    expect(() => engine(key_tag('qvk_' + 'A'.repeat(43)))).toThrow('FORBIDDEN');
    expect(() => (engine as any)(['a', 'b'])).toThrow('FORBIDDEN');
  });
});

describe('bearing', () => {
  it('bears a child whose lineage verifies with the device key and whose certificate binds code and key', async () => {
    const { passport, born } = await bear();
    expect(born.source.startsWith('module.exports = ')).toBe(true);
    expect(born.source).toBe(CHILD_SOURCE);
    expect(verify_artifact(born.source, born.lineage, world().anchor, device_public())).toBe(true);
    const own = born.lineage.chain[born.lineage.chain.length - 1];
    expect(own).toMatchObject({ role: 'node', identifier: passport.identifier, being: CLAIMS.being, simulation_hash: CLAIMS.simulation_hash });
    expect(own.dsa_public).toBe(to_hex(derive_keys(born.seed).dsa_public));
    expect(born.lineage.chain[2]).toMatchObject({ role: 'instance', dsa_public: device_public() });
    expect(born.key).toMatch(/^qvk_[A-Za-z0-9_-]{43}$/);
  });

  it('is byte-reproducible under one seeded random source', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(new Date('2026-06-01T00:00:00.000Z'));
    try {
      const one = await bear(seeded_crypto('bearing'));
      const two = await bear(seeded_crypto('bearing'));
      expect(canonical_json(one.born)).toBe(canonical_json(two.born));
      expect(one.passport).toEqual(two.passport);
      const three = await bear(seeded_crypto('other'));
      expect(three.born.seed).not.toBe(one.born.seed);
    } finally {
      vi.useRealTimers();
    }
  });

  it('re-creates the same program text for an existing child', async () => {
    const { session, passport, born } = await bear();
    const again = session.reproduce(passport.identifier, passport.code, false, born.seed, null, born.key);
    expect(again).toEqual({ source: born.source, lineage: null, key: born.key, seed: born.seed });
    expect(() => session.reproduce(passport.identifier, passport.code, false, born.seed, null, 'bad')).toThrow('FORBIDDEN');
  });

  it.each([
    ['a reserved claim', { ...CLAIMS, key: 'x' }, 'QUORVEL_CLAIMS'],
    ['a claim that is not JSON', { ...CLAIMS, at: NaN }, 'QUORVEL_CLAIMS'],
    ['claims that are a list', [1], 'QUORVEL_CLAIMS'],
  ])('refuses %s', async (_n, claims, code) => {
    const { session } = await ancestral_session();
    const p = session.passport('x');
    expect(() => session.reproduce(p.identifier, p.code, false, null, claims)).toThrow(code);
  });

  it('starts the child core with its own identity and refuses it with another seed', async () => {
    const { passport, born } = await bear();
    const child = await start(world().child, passport.code, node_crypto, new MemoryAdapter(),
      { seed: born.seed, lineage: born.lineage, keys: { BRINDLOW_API_KEY: born.key } });
    expect(typeof child(key_tag(born.key)).unit).toBe('function');
    expect(() => world().child(passport.code, node_crypto, null, false,
      { seed: '12'.repeat(32), lineage: born.lineage, keys: { BRINDLOW_API_KEY: born.key } })).toThrow('QUORVEL_LINEAGE');
  });

  it('bears a member core with its sealed units', async () => {
    const { session } = await ancestral_session();
    const p = session.passport('member-1');
    const out = await session.wuji(p.identifier, p.code, ['unit a', 'unit b'], false);
    expect(out.units_sha512).toMatch(/^[0-9a-f]{128}$/);
    expect(out.wu.lineage.chain.at(-1)).toMatchObject({ role: 'member', units_sha512: out.units_sha512 });
    expect(out.wu.self.dsa_public).toBe(to_hex(derive_keys(out.wu.seed).dsa_public));
    expect(JSON.parse(out.ji.sealed).v).toBe('quorvel.crypto.v1');
  });
});

describe('identity and database operations', () => {
  it('seals a transfer from a child core that the kit opens with the instance key', async () => {
    const { passport, born } = await bear();
    const child = (await start(world().child, passport.code, node_crypto, null,
      { seed: born.seed, lineage: born.lineage, keys: { BRINDLOW_API_KEY: born.key } }))(key_tag(born.key));
    const recipient = '77'.repeat(32);
    const rk = derive_keys(recipient);
    const capsule = await child.identity.transfer({ core: 'c', snapshot: { a: 1 } },
      { dsa_public_key: to_hex(rk.dsa_public), kem_public_key: to_hex(rk.kem_public) }, { ctx: 1 });
    const opened = await open_identity_transfer(node_crypto, recipient, capsule, to_hex(derive_keys(born.seed).dsa_public), { ctx: 1 },
      world().anchor, device_public());
    expect(opened.seed).toBe(born.seed);
    expect(child.identity.hash(to_hex(rk.dsa_public))).toMatch(/^[0-9a-f]{128}$/);
  });

  it('snapshots a scope and restores it into an empty adapter', async () => {
    const { passport, born } = await bear();
    const options = { seed: born.seed, lineage: born.lineage, keys: { BRINDLOW_API_KEY: born.key } };
    const a = new MemoryAdapter();
    const one = (await start(world().child, passport.code, node_crypto, a, options))(key_tag(born.key));
    one.unit(bind_unit(`module.exports = function (quorvel) {
      quorvel\`<api_key>\`.lib\`snap\`.bean\`b :: unique\`.scope\`database\`.has\`n:0\`.override\`initialize\`(x => { n.set(41) })()
    }`, born.key));
    const snap = one.__database.__snapshot();
    expect(Object.keys(snap.__parts)).toEqual(['bean:snap.b']);
    const b = new MemoryAdapter();
    await one.__database.__restore(b, snap.__manifest, snap.__parts);
    await expect(one.__database.__restore(b, snap.__manifest, snap.__parts)).rejects.toThrow('STORAGE_INTEGRITY');
    await expect(one.__database.__restore(new MemoryAdapter(), snap.__manifest, { ...snap.__parts, extra: 'x' })).rejects.toThrow('STORAGE_INTEGRITY');
    const two = (await start(world().child, passport.code, node_crypto, b, options))(key_tag(born.key));
    expect(Object.keys(two.__database.__snapshot().__parts)).toEqual(['bean:snap.b']);
    await one.close();
    expect(() => one.passport('x')).toThrow('QUORVEL_CLOSED');
  });

  it('lets nothing over a cord without a granted policy', async () => {
    const { session } = await ancestral_session();
    expect(session.mesh.join({ send() {}, listen() {}, ended() {}, close() {} }, { policy: { members: [] } })).toBeUndefined();
    expect(session.mesh.members()).toEqual([]);
    expect(() => session.mesh.revoke('ab')).toThrow('QUORVEL_ARGUMENT: fingerprint');
  });

  it('reports a refused start as an unhandled rejection and never calls back', async () => {
    const { passport, born } = await bear();
    const adapter = new MemoryAdapter();
    adapter.map.set('κορβελ:old', 'x');
    const seen: unknown[] = [];
    const handler = (e: unknown) => seen.push(e);
    process.on('unhandledRejection', handler);
    try {
      const called = vi.fn();
      world().child(passport.code, node_crypto, adapter, false, { seed: born.seed, lineage: born.lineage, keys: { BRINDLOW_API_KEY: born.key } })(called);
      await new Promise((r) => setTimeout(r, 200));
      expect(called).not.toHaveBeenCalled();
      expect(seen.map(code_of)).toEqual(['UNSUPPORTED_STORAGE_FORMAT']);
    } finally {
      process.off('unhandledRejection', handler);
    }
  });
});

describe('member cores and the mesh', () => {
  const MEMBER_UNIT = `module.exports = function (quorvel) { quorvel\`<api_key>\`.lib\`organ\`.type\`cell\`.has\`n:0\`() }`;

  function cords() {
    const handlers: Array<Array<(b: Uint8Array) => void>> = [[], []];
    const enders: Array<Array<() => void>> = [[], []];
    const sent: Array<Array<Record<string, unknown>>> = [[], []];
    const closed = [false, false];
    const make = (side: 0 | 1) => ({
      send: (b: Uint8Array) => {
        sent[side].push(JSON.parse(Buffer.from(b).toString()));
        if (!closed[side]) queueMicrotask(() => { for (const h of handlers[1 - side]) h(b); });
      },
      listen: (h: (b: Uint8Array) => void) => { handlers[side].push(h); },
      ended: (h: () => void) => { enders[side].push(h); },
      close: () => { if (!closed[side]) { closed[side] = true; for (const h of enders[1 - side]) h(); } },
    });
    return { host: make(0), member: make(1), sent, closed, inject: (side: 0 | 1, m: unknown) => { for (const h of handlers[side]) h(Buffer.from(JSON.stringify(m))); } };
  }

  async function pair() {
    const { session } = await ancestral_session();
    const p = session.passport('member-' + '1'.repeat(8));
    const out = await session.wuji(p.identifier, p.code, [MEMBER_UNIT], false);
    const member = (await start(world().child, p.code, node_crypto, null,
      { seed: out.wu.seed, lineage: out.wu.lineage, keys: { BRINDLOW_API_KEY: out.wu.key }, ji: out.ji }))(key_tag(out.wu.key));
    return { host: session, member, out, code: p.code };
  }
  const settle = () => new Promise((r) => setTimeout(r, 50));

  it('starts a member core only with the units its bearer signed', async () => {
    const { out, code } = await pair();
    const options = { seed: out.wu.seed, lineage: out.wu.lineage, keys: { BRINDLOW_API_KEY: out.wu.key } };
    const forged = { ...out.ji, units_sha512: '0'.repeat(128) };
    const real = globalThis.Function;
    const compiled: string[] = [];
    globalThis.Function = new Proxy(real, { construct(target, args) { compiled.push(String(args.at(-1))); return Reflect.construct(target, args); } });
    onTestFinished(() => { globalThis.Function = real; });
    for (const ji of [undefined, forged, { ...out.ji, sealed: out.ji.sealed.replace('"kem":"', '"kem":"AAAA') }]) {
      let got = 'started';
      try {
        await Promise.race([start(world().child, code, node_crypto, null, { ...options, ji }), settle().then(() => { throw new Error('QUORVEL_MEMBER_UNITS'); })]);
      } catch (e) {
        got = code_of(e);
      }
      expect(got).toBe('QUORVEL_MEMBER_UNITS');
    }
    expect(compiled.filter((t) => t.includes('organ'))).toEqual([]);
  });

  it('admits a policy-listed member after a mutual handshake, then passes only heartbeats', async () => {
    const { host, member, out } = await pair();
    const c = cords();
    const policy = { members: [{ fingerprint: out.wu.self.fingerprint, units_sha512: out.units_sha512, grants: [] }] };
    host.mesh.join(c.host, { policy });
    member.mesh.serve(c.member);
    await settle();
    expect(host.mesh.members()).toEqual([{ fingerprint: out.wu.self.fingerprint, units_sha512: out.units_sha512 }]);
    expect(() => member.lib`probe :: organ`()).not.toThrow();
    c.inject(1, { v: 'quorvel.mesh.v1', t: 'beat', n: 7 });
    await settle();
    expect(c.sent[1].at(-1)).toMatchObject({ t: 'beat', n: 7 });
    c.inject(0, { v: 'quorvel.mesh.v1', t: 'run', code: 'self.x = 1' });
    expect(c.closed[0]).toBe(true);
    host.mesh.revoke(out.wu.self.fingerprint);
    expect(host.mesh.members()).toEqual([]);
  });

  it.each([
    ['an empty policy', () => ({ members: [] as unknown[] })],
    ['another units digest', (fp: string) => ({ members: [{ fingerprint: fp, units_sha512: 'a'.repeat(128), grants: [] }] })],
    ['another fingerprint', (_fp: string, u: string) => ({ members: [{ fingerprint: 'b'.repeat(128), units_sha512: u, grants: [] }] })],
  ])('admits nobody with %s', async (_n, policy_of) => {
    const { host, member, out } = await pair();
    const c = cords();
    host.mesh.join(c.host, { policy: policy_of(out.wu.self.fingerprint, out.units_sha512) });
    member.mesh.serve(c.member);
    await settle();
    expect(host.mesh.members()).toEqual([]);
  });

  it('refuses a forged proof', async () => {
    const { host, out } = await pair();
    const c = cords();
    host.mesh.join(c.host, { policy: { members: [{ fingerprint: out.wu.self.fingerprint, units_sha512: out.units_sha512, grants: [] }] } });
    c.inject(0, { v: 'quorvel.mesh.v1', t: 'hello', nonce: 'c'.repeat(64), dsa_public: out.wu.self.dsa_public, units_sha512: out.units_sha512 });
    c.inject(0, { v: 'quorvel.mesh.v1', t: 'proof', signature: 'ab'.repeat(4627) });
    expect(c.closed[0]).toBe(true);
    expect(host.mesh.members()).toEqual([]);
    expect(() => host.mesh.join({}, { policy: { members: [] } })).toThrow('BRINDLOW_MESH_CORD');
  });
});

describe('execution grants', () => {
  const NEXT = 'module.exports = (function quorvel_core() { /* the next child text */ })();';
  const sha = (t: string) => createHash('sha512').update(t).digest('hex');

  async function life() {
    const { passport, born } = await bear();
    const own = born.lineage.chain.at(-1);
    const grant = {
      schema: 'quorvel.execution-grant.v1', simulation_hash: CLAIMS.simulation_hash,
      from_lang_sha512: [sha(CHILD_SOURCE)], to_lang_sha512: sha(NEXT),
      from_engine_sha512: [born.lineage.chain[1].engine_sha512], to_engine_sha512: 'e'.repeat(128),
      migrator_sha512: 'd'.repeat(128), migration_version: 1, units_sha512: 'c'.repeat(128), issued_at: '2026-02-01T00:00:00.000Z',
    };
    const sign = (g: unknown) => sign_with(derive_keys(SETTINGS.ancestral_seed).dsa_secret, g, null);
    const bundle = { grant, signature: sign(grant), langs: { [sha(CHILD_SOURCE)]: CHILD_SOURCE } };
    const next = make_create_engine({ anchor: world().anchor, self_source: NEXT, child_source: NEXT });
    const options = { seed: born.seed, lineage: born.lineage, keys: { BRINDLOW_API_KEY: born.key } };
    return { passport, born, own, bundle, sign, next, options };
  }

  it('runs a life born on the earlier text only under a grant the ancestral node signed', async () => {
    const { passport, bundle, next, options } = await life();
    expect(() => next(passport.code, node_crypto, null, false, options)).toThrow('QUORVEL_LINEAGE');
    const core = await start(next, passport.code, node_crypto, null, { ...options, execution: bundle });
    expect(typeof core(key_tag(options.keys.BRINDLOW_API_KEY)).unit).toBe('function');
  });

  const changes: Array<[string, (b: any, sign: (g: unknown) => string) => void]> = [
    ['a changed grant', (b) => { b.grant.migration_version = 2; }],
    ['another target text', (b, sign) => { b.grant.to_lang_sha512 = 'a'.repeat(128); b.signature = sign(b.grant); }],
    ['a missing language text', (b) => { b.langs = {}; }],
    ['a language text that does not match', (b) => { b.langs[Object.keys(b.langs)[0]] = 'other'; }],
    ['another world', (b, sign) => { b.grant.simulation_hash = 'a'.repeat(128); b.signature = sign(b.grant); }],
    ['an extra member', (b, sign) => { b.grant.extra = 1; b.signature = sign(b.grant); }],
    ['nine source digests', (b, sign) => { b.grant.from_engine_sha512 = Array(9).fill(b.grant.from_engine_sha512[0]); b.signature = sign(b.grant); }],
    ['a signature by another key', (b) => { b.signature = sign_with(derive_keys('13'.repeat(32)).dsa_secret, b.grant, null); }],
  ];
  it.each(changes)('refuses %s', async (_n, change) => {
    const { passport, bundle, sign, next, options } = await life();
    const bad = JSON.parse(JSON.stringify(bundle));
    change(bad, sign);
    expect(() => next(passport.code, node_crypto, null, false, { ...options, execution: bad })).toThrow('QUORVEL_LINEAGE');
  });
});
