// The world this build speaks: a build setting served as /simulation/edition.json.
export const EDITION_SCHEMAS = ['quorvel.brindlow.simulation-version.v1', 'quorvel.brindlow.simulation.v1'];
export const EDITION_MS = 10000;
const HASHES = ['simulation_hash', 'code_hash', 'rules_hash'];

export interface Edition {
  schema: string; simulation_hash: string; version_hash?: string; code_hash: string; rules_hash: string;
}

export const is_digest = (v: unknown): v is string => typeof v === 'string' && v.length === 128 && /^[0-9a-f]+$/.test(v);

export function check_edition(value: unknown): Edition {
  const e = value as Record<string, unknown> | null;
  if (!e || typeof e !== 'object' || Array.isArray(e) || !EDITION_SCHEMAS.includes(e.schema as string)) throw new Error('BRINDLOW_SIMULATION_BUILD');
  const hashes = e.schema === EDITION_SCHEMAS[0] ? [...HASHES, 'version_hash'] : HASHES;
  if (!hashes.every((k) => is_digest(e[k]))) throw new Error('BRINDLOW_SIMULATION_BUILD');
  if ('version_hash' in e && !is_digest(e.version_hash)) throw new Error('BRINDLOW_SIMULATION_BUILD');
  return { ...(e as unknown as Edition) };
}

// null: a build without a world. Any other failure refuses the build.
export async function load_edition(fetcher: typeof fetch = globalThis.fetch.bind(globalThis)): Promise<Edition | null> {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), EDITION_MS);
  try {
    const r = await fetcher('/simulation/edition.json', { cache: 'no-store', signal: abort.signal });
    if (r.status === 404) return null;
    if (!r.ok) throw new Error('BRINDLOW_SIMULATION_BUILD');
    return check_edition(await r.json());
  } catch (e) {
    if ((e as Error)?.message === 'BRINDLOW_SIMULATION_BUILD') throw e;
    throw new Error('BRINDLOW_SIMULATION_BUILD');
  } finally {
    clearTimeout(timer);
  }
}
