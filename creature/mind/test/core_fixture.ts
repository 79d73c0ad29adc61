// A child core over a storage adapter, re-openable, for tests of stored units.
import { ancestral_session, key_tag, MemoryAdapter, node_crypto, start, world } from './fixtures.js';
import type { CryptoLike } from '../src/kit/random.js';

export async function stored_core(adapter: MemoryAdapter | null, crypto: CryptoLike = node_crypto) {
  const w = world();
  const { session } = await ancestral_session();
  const passport = session.passport('egg_units');
  const born = session.reproduce(passport.identifier, passport.code, false, null, { being: 'egg_units', born_at: '2026-01-01T00:00:00.000Z' });
  const open = async (a: MemoryAdapter | null, c: CryptoLike = crypto) => {
    const engine = await start(w.child, passport.code, c, a, { seed: born.seed, lineage: born.lineage, keys: { BRINDLOW_API_KEY: born.key } });
    return { engine, session: engine(key_tag(born.key)), key: born.key as string };
  };
  return { ...(await open(adapter)), reopen: open };
}
