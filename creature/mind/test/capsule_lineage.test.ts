// Opening a transfer capsule asks for the sender's lineage: its last link holds the
// sender's key and an uncertified lineage holds the instance key; a capsule without one is refused.
import { describe, expect, it } from 'vitest';
import { to_hex } from '../src/kit/bytes.js';
import { derive_keys } from '../src/kit/keys.js';
import { open_identity_transfer, seal_identity_transfer } from '../src/kit/transfer.js';
import { ancestral_session, code_of, DEVICE_SEED, node_crypto, SETTINGS, world } from './fixtures.js';

const RECIPIENT = '66'.repeat(32);
const keys = (seed: string) => ({ dsa_public_key: to_hex(derive_keys(seed).dsa_public), kem_public_key: to_hex(derive_keys(seed).kem_public) });

async function child() {
  const { session } = await ancestral_session();
  const p = session.passport('egg_capsule');
  return session.reproduce(p.identifier, p.code, false, null, { being: 'egg_capsule', born_at: '2026-01-01T00:00:00.000Z' });
}

type Sender = { seed: string; lineage: unknown };
const ancestral = async (): Promise<Sender> => ({ seed: SETTINGS.ancestral_seed, lineage: world().ancestral_lineage });
const born = async (): Promise<Sender> => { const c = await child(); return { seed: c.seed, lineage: c.lineage }; };
const device = to_hex(derive_keys(DEVICE_SEED).dsa_public);

describe('the lineage a transfer capsule carries', () => {
  const cases: Array<[string, () => Promise<Sender>, (s: Sender) => unknown, string | null, string]> = [
    ['the ancestral lineage of its sender', ancestral, (s) => s.lineage, null, 'opened'],
    ['no lineage from the ancestral node', ancestral, () => null, null, 'IDENTITY_TRANSFER_SIGNATURE'],
    ['no lineage from a child core', born, () => null, device, 'IDENTITY_TRANSFER_SIGNATURE'],
    ['a lineage whose last link is another key', born, () => world().ancestral_lineage, device, 'IDENTITY_TRANSFER_SIGNATURE'],
    ['a child lineage with its instance key', born, (s) => s.lineage, device, 'opened'],
    ['a child lineage with another instance key', born, (s) => s.lineage, to_hex(derive_keys('44'.repeat(32)).dsa_public), 'IDENTITY_TRANSFER_SIGNATURE'],
    ['a child lineage with no instance key given', born, (s) => s.lineage, null, 'IDENTITY_TRANSFER_SIGNATURE'],
  ];
  it.each(cases)('%s', async (_name, make, lineage_of, instance, want) => {
    const sender = await make();
    const capsule = await seal_identity_transfer(node_crypto, sender.seed, { p: 1 }, keys(RECIPIENT), { to: 'x' }, lineage_of(sender));
    let got = 'opened';
    try {
      const opened = await open_identity_transfer(node_crypto, RECIPIENT, capsule, keys(sender.seed).dsa_public_key, { to: 'x' }, world().anchor, instance);
      expect(opened.payload).toEqual({ p: 1 });
    } catch (e) {
      got = code_of(e);
    }
    expect(got).toBe(want);
  });
});
