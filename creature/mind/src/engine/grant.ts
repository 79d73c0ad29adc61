// An execution grant lets a life born on an earlier engine run on this one:
// signed by the node that bore it, naming this text as the new language.
import { is_hex } from '../kit/bytes.js';
import { digest } from '../kit/digest.js';
import { device_verify } from '../kit/keys.js';
import { is_plain } from '../kit/lineage.js';

const MEMBERS = ['schema', 'simulation_hash', 'from_lang_sha512', 'to_lang_sha512', 'from_engine_sha512', 'to_engine_sha512',
  'migrator_sha512', 'migration_version', 'units_sha512', 'issued_at'].sort();
const is_digest = (v: unknown) => is_hex(v, 128);
const digest_list = (v: unknown) => Array.isArray(v) && v.length >= 1 && v.length <= 8 && v.every(is_digest);

// The node that issues grants for a life: the last node link without a birth claim before its own certificate.
export function grant_issuer(chain: Record<string, unknown>[]): Record<string, unknown> | null {
  for (let i = chain.length - 2; i >= 0; i--) if (chain[i].role === 'node' && !('being' in chain[i])) return chain[i];
  return null;
}

export function grant_allows(bundle: unknown, chain: Record<string, unknown>[], self_sha512: string): boolean {
  try {
    if (!is_plain(bundle) || !is_plain(bundle.grant) || !is_plain(bundle.langs)) return false;
    const g = bundle.grant;
    if (Object.keys(g).sort().join() !== MEMBERS.join() || g.schema !== 'quorvel.execution-grant.v1') return false;
    for (const k of ['simulation_hash', 'to_lang_sha512', 'to_engine_sha512', 'units_sha512', 'migrator_sha512']) if (!is_digest(g[k])) return false;
    if (!digest_list(g.from_lang_sha512) || !digest_list(g.from_engine_sha512)) return false;
    if (!Number.isSafeInteger(g.migration_version) || (g.migration_version as number) < 1) return false;
    if (typeof g.issued_at !== 'string' || !Number.isFinite(Date.parse(g.issued_at))) return false;
    const own = chain[chain.length - 1];
    const issuer = grant_issuer(chain);
    if (!issuer || !device_verify(g, bundle.signature, issuer.dsa_public)) return false;
    if (g.to_lang_sha512 !== self_sha512 || g.simulation_hash !== own.simulation_hash) return false;
    if (!(g.from_lang_sha512 as string[]).includes(own.engine_sha512 as string)) return false;
    if (!(g.from_engine_sha512 as string[]).includes(issuer.engine_sha512 as string)) return false;
    const langs = bundle.langs as Record<string, unknown>;
    return (g.from_lang_sha512 as string[]).every((d) => typeof langs[d] === 'string' && (langs[d] as string).length <= 524288 && digest(langs[d] as string) === d);
  } catch {
    return false;
  }
}
