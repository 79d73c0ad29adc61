import { createHash } from 'node:crypto';
import { describe, expect, it } from 'vitest';
import { to_hex } from '../src/kit/bytes.js';
import { fingerprint } from '../src/kit/digest.js';
import { derive_keys, sign_with } from '../src/kit/keys.js';
import { check_lineage, unsigned, verify_artifact } from '../src/kit/lineage.js';
import { open_identity_transfer, seal_identity_transfer } from '../src/kit/transfer.js';
import { ancestral_session, ANCESTRAL_SOURCE, CHILD_SOURCE, code_of, DEVICE_SEED, node_crypto, SETTINGS, world } from './fixtures.js';

const sha = (s: string) => createHash('sha512').update(s).digest('hex');
const clone = <T>(v: T): T => JSON.parse(JSON.stringify(v));
const resign = (cert: Record<string, unknown>, seed: string) => ({ ...unsigned(cert), signature: sign_with(derive_keys(seed).dsa_secret, unsigned(cert), null) });

async function born() {
  const { session } = await ancestral_session();
  const p = session.passport('egg_lineage');
  return { ...session.reproduce(p.identifier, p.code, false, null, { being: 'egg_lineage', born_at: '2026-01-01T00:00:00.000Z' }), passport: p };
}
const device_public = () => to_hex(derive_keys(DEVICE_SEED).dsa_public);

describe('lineage verification', () => {
  it('accepts the built-in lineage for the engine text and a child with its instance key', async () => {
    const w = world();
    expect(verify_artifact(ANCESTRAL_SOURCE, w.ancestral_lineage, w.anchor, null)).toBe(true);
    const child = await born();
    expect(child.source).toBe(CHILD_SOURCE);
    expect(check_lineage(child.lineage, w.anchor)).toMatchObject({ valid: true, certified: false });
    expect(verify_artifact(child.source, child.lineage, w.anchor, device_public())).toBe(true);
    expect(verify_artifact(child.source, child.lineage, w.anchor, null)).toBe(false);
    expect(verify_artifact(child.source, child.lineage, w.anchor, to_hex(derive_keys('33'.repeat(32)).dsa_public))).toBe(false);
    const changed = child.source.slice(0, -3) + 'X' + child.source.slice(-2);
    expect(verify_artifact(changed, child.lineage, w.anchor, device_public())).toBe(false);
    expect(verify_artifact(ANCESTRAL_SOURCE + ' ', w.ancestral_lineage, w.anchor, null)).toBe(false);
  });

  const S = () => world();
  const cases: Array<[string, (l: any) => unknown, unknown?]> = [
    ['another version', (l) => { l.v = 'quorvel.lineage.v0'; }],
    ['an empty chain', (l) => { l.chain = []; }],
    ['129 links', (l) => { l.chain = Array.from({ length: 129 }, () => l.chain[0]); }],
    ['another anchor key', (l) => { l.anchor.kem_public = l.anchor.kem_public.replace(/^../, '00'); }],
    ['an anchor naming another identifier', (l) => { l.anchor.identifier = '0'.repeat(64); }],
    ['an anchor with a bad revoked list', (l) => { l.anchor.revoked = ['xyz']; }],
    ['a retired first node', (l) => { l.anchor.revoked = [fingerprint(l.chain[0].dsa_public)]; }],
    ['a retired first node in the trusted anchor', () => undefined, { revoked: true }],
    ['a first link that is an instance', (l) => { l.chain[0].role = 'instance'; }],
    ['a changed claim', (l) => { l.chain[1].issued_at = '2027-01-01T00:00:00.000Z'; }],
    ['a short signature', (l) => { l.chain[1].signature = l.chain[1].signature.slice(2); }],
    ['a wrong issuer', (l) => { l.chain[1].issuer = '0'.repeat(64); }],
    ['a node without engine digest', (l) => { delete l.chain[1].engine_sha512; }],
    ['a node with a short key digest', (l) => { l.chain[1].key = 'ab'; }],
    ['a link after a member', (l) => { l.chain[0].role = 'member'; l.chain[0] = resign(l.chain[0], SETTINGS.anchor_seed); }],
    ['an unknown role', (l) => { l.chain[1].role = 'root'; }],
    ['a self-issued node', (l) => { l.chain[1].issuer = fingerprint(l.chain[1].dsa_public); }],
  ];
  it.each(cases)('refuses %s', (_n, change, opts) => {
    const w = S();
    const lineage = clone(w.ancestral_lineage);
    const trusted = clone(w.anchor);
    change(lineage);
    if ((opts as { revoked?: boolean })?.revoked) trusted.revoked = [fingerprint(lineage.chain[0].dsa_public)];
    expect(check_lineage(lineage, trusted).valid).toBe(false);
    expect(verify_artifact(ANCESTRAL_SOURCE, lineage, trusted, null)).toBe(false);
  });

  it('refuses an instance link that does not name the link before it or is not self-signed', async () => {
    const w = world();
    const child = await born();
    const wrong_of = clone(child.lineage);
    wrong_of.chain[2].of = '0'.repeat(64);
    wrong_of.chain[2] = resign(wrong_of.chain[2], DEVICE_SEED);
    const other_signer = clone(child.lineage);
    other_signer.chain[2] = resign(other_signer.chain[2], '44'.repeat(32));
    for (const l of [wrong_of, other_signer]) expect(check_lineage(l, w.anchor).valid).toBe(false);
  });
});

describe('identity transfer capsules', () => {
  // The ancestral node seals: the built-in lineage ends in its key.
  const sender = SETTINGS.ancestral_seed;
  const lineage = () => world().ancestral_lineage;
  const recipient = '66'.repeat(32);
  const keys = (seed: string) => ({ dsa_public_key: to_hex(derive_keys(seed).dsa_public), kem_public_key: to_hex(derive_keys(seed).kem_public) });
  const sender_public = () => keys(sender).dsa_public_key;

  it('opens what it sealed and answers the seed and payload', async () => {
    const capsule = await seal_identity_transfer(node_crypto, sender, { core: 1, snapshot: 'ß' }, keys(recipient), { to: 'x' }, lineage());
    const opened = await open_identity_transfer(node_crypto, recipient, capsule, sender_public(), { to: 'x' }, world().anchor, null);
    expect(opened).toEqual({ v: 'quorvel.identity.transfer.v1', seed: sender, payload: { core: 1, snapshot: 'ß' } });
  });

  it('checks the sender lineage with its instance key', async () => {
    const { session } = await ancestral_session();
    const capsule = await session.identity.transfer({ a: 1 }, keys(recipient), 'ctx');
    const dev = to_hex(derive_keys(DEVICE_SEED).dsa_public);
    // The ancestral lineage ends in the ancestral node, not the device key: the sender key must be the last link's.
    await expect(open_identity_transfer(node_crypto, recipient, capsule, dev, 'ctx', world().anchor, null)).rejects.toThrow('IDENTITY_TRANSFER_SIGNATURE');
  });

  it('refuses a recipient without both keys', async () => {
    await expect(seal_identity_transfer(node_crypto, sender, 1, { dsa_public_key: 'ab' } as never, null, null)).rejects.toThrow('IDENTITY_TRANSFER_RECIPIENT');
  });

  const table: Array<[string, (c: any) => unknown, string, Partial<{ seed: string; context: unknown; from: string }>?]> = [
    ['a seventh member', (c) => { c.extra = 1; }, 'CAPSULE'],
    ['a missing member', (c) => { delete c.context; }, 'CAPSULE'],
    ['another version', (c) => { c.v = 'x'; }, 'CAPSULE'],
    ['a changed context in the capsule', (c) => { c.context = 'other'; }, 'SIGNATURE'],
    ['a changed signature', (c) => { c.signature = '00' + c.signature.slice(2); }, 'SIGNATURE'],
    ['another sender key', () => undefined, 'SIGNATURE', { from: '77'.repeat(32) }],
    ['another recipient', () => undefined, 'ADDRESS', { seed: '88'.repeat(32) }],
    ['another expected context', () => undefined, 'ADDRESS', { context: { to: 'y' } }],
    ['a lineage that fails', (c) => { c.lineage = { v: 'quorvel.lineage.v1', anchor: {}, chain: [] }; }, 'SIGNATURE'],
  ];
  it.each(table)('refuses %s', async (_n, change, suffix, opts = {}) => {
    const capsule = await seal_identity_transfer(node_crypto, sender, { p: 1 }, keys(recipient), { to: 'x' }, lineage());
    const bad = clone(capsule);
    change(bad);
    const from = opts.from ? keys(opts.from).dsa_public_key : sender_public();
    let code = 'opened';
    try {
      await open_identity_transfer(node_crypto, opts.seed ?? recipient, bad, from, opts.context ?? { to: 'x' }, world().anchor, null);
    } catch (e) {
      code = code_of(e);
    }
    expect(code).toBe('IDENTITY_TRANSFER_' + suffix);
  });

  it('refuses a sealed seed that is not the sender\'s', async () => {
    // A capsule signed by the sender but carrying another seed inside.
    const other = '99'.repeat(32);
    const capsule = await seal_identity_transfer(node_crypto, other, { p: 1 }, keys(recipient), 'c', lineage());
    const body = unsigned(capsule as Record<string, unknown>);
    const forged = { ...body, signature: sign_with(derive_keys(sender).dsa_secret, body, null) };
    await expect(open_identity_transfer(node_crypto, recipient, forged, sender_public(), 'c', world().anchor, null)).rejects.toThrow('IDENTITY_TRANSFER_IDENTITY');
  });
});

export { sha };
