// Cores of creatures: checking them against the built-in lineage, bearing
// new ones on the ancestral engine, and kindling a creature in its own core.
// Every check runs before any core starts.
import * as artifact from '/vendor/artifact.js';
import * as kit from '/vendor/unit.js';

export const CORE_SCHEMA = 'quorvel.brindlow.core.v3';
export const CORE_RUNTIME = 'quorvel.scope.v4';
export const LINEAGE_REFUSED = 'the core lineage does not reach the ancestor anchor';
export const UNSUPPORTED_SIGNATURE = 'unsupported Quorvel core signature';
export const STARTUP_MS = 30000;
export const TRANSFER_V = 'quorvel.brindlow.transfer.v1';

export const CREATURE_LIBRARIES = Object.freeze(['state', 'numeric-matrix', 'acts', 'organism', 'migrate']);
export const MEMBER_LIBRARIES = Object.freeze(['state', 'numeric-matrix', 'acts', 'organism']);
export const CREATURE_PARTS = Object.freeze(['birth', 'memory', 'senses', 'step', 'growth', 'habit', 'perception', 'music', 'music-codec', 'space']);
export const sealed_units = Object.freeze(['creature', 'life', 'archive', ...CREATURE_PARTS, ...CREATURE_LIBRARIES].map((n) => '/creature/' + n + '.qvl'));

// Frozen: a core's sealed key and seed open only under these labels.
const KEY_SALT = 'quorvel.brindlow.core.key';
const KEY_INFO = 'quorvel.brindlow.core.key.v1';
const GRANT_MAX_CHARS = 4194304;
const LANG_MAX_CHARS = 524288;
const GRANT_MEMBERS = ['schema', 'simulation_hash', 'from_lang_sha512', 'to_lang_sha512', 'from_engine_sha512', 'to_engine_sha512',
  'migrator_sha512', 'migration_version', 'units_sha512', 'issued_at'].sort().join();

type Rec = Record<string, any>;
export interface Ancestor {
  identifier: string; code: string; key: string; seed: string;
  simulation_life?: Rec | null; transfer_source_public?: string;
}
export interface Core {
  schema: string; runtime: string; being: string; identifier: string; code: string; parent: string;
  lineage: { v: string; anchor: Rec; chain: Rec[] }; source: string; key: string; seed: string | null;
  storage_id?: string; migrated_under?: { engine_sha512: string; units_sha512: string; migration_version: number };
}
type CreateEngine = (code: string, crypto: Crypto, storage: unknown, logging: false, options: Rec) => (cb: (engine: unknown) => void) => void;

// What the module reaches outside itself; tests point the texts at files.
export const internals = {
  module_of: (text: string): unknown => kit.module_of(text),
  fetch_text: async (path: string, missing_ok = false): Promise<string | null> => {
    const r = await fetch(path, { cache: 'no-store' });
    if (missing_ok && r.status === 404) return null;
    if (!r.ok) throw new Error(path + ': ' + r.status);
    return r.text();
  },
  set_timer: (fn: () => void, ms: number): unknown => setTimeout(fn, ms),
  clear_timer: (h: unknown) => clearTimeout(h as ReturnType<typeof setTimeout>),
  wait: (ms: number) => new Promise<void>((r) => setTimeout(r, ms)),
  now: () => Date.now(),
};

const g = globalThis as Rec;
const crypto_of = (): Crypto => g.crypto;
const utf8 = (s: string) => new TextEncoder().encode(s);
const hex = (b: ArrayBuffer | Uint8Array) => Array.from(b instanceof Uint8Array ? b : new Uint8Array(b), (x) => x.toString(16).padStart(2, '0')).join('');
const is_hex = (v: unknown, n: number) => typeof v === 'string' && v.length === n && /^[0-9a-f]*$/.test(v);
const is_plain = (v: unknown): v is Rec => !!v && typeof v === 'object' && !Array.isArray(v)
  && (Object.getPrototypeOf(v) === Object.prototype || Object.getPrototypeOf(v) === null);

export async function sha512_hex(text: string): Promise<string> {
  return hex(await crypto_of().subtle.digest('SHA-512', utf8(text)));
}

export function keyring(key: string) {
  return { BRINDLOW_API_KEY: key };
}

export function database_of(core: Pick<Core, 'identifier' | 'storage_id'>): string {
  return typeof core.storage_id === 'string' && core.storage_id ? core.storage_id : core.identifier;
}

const own_certificate = (core: { lineage?: { chain?: unknown } } | null | undefined): Rec | null => {
  const chain = core?.lineage?.chain;
  return Array.isArray(chain) && chain.length && is_plain(chain[chain.length - 1]) ? chain[chain.length - 1] : null;
};

// The node that bore a life: the last node link without a birth claim before its own certificate.
function parent_node(chain: Rec[]): Rec | null {
  for (let i = chain.length - 2; i >= 0; i--) if (chain[i]?.role === 'node' && !('being' in chain[i])) return chain[i];
  return null;
}

// -- the sealed secrets of a core

async function core_key_of(sealing_secret: string): Promise<CryptoKey> {
  const c = crypto_of();
  const base = await c.subtle.importKey('raw', utf8(sealing_secret), 'HKDF', false, ['deriveBits']);
  const bits = await c.subtle.deriveBits({ name: 'HKDF', hash: 'SHA-512', salt: utf8(KEY_SALT), info: utf8(KEY_INFO) }, base, 256);
  return c.subtle.importKey('raw', bits, 'AES-GCM', false, ['encrypt', 'decrypt']);
}

const to_b64 = (b: Uint8Array) => {
  let s = '';
  for (const x of b) s += String.fromCharCode(x);
  return btoa(s);
};
const from_b64 = (t: string): Uint8Array | null => {
  try {
    return Uint8Array.from(atob(t), (c) => c.charCodeAt(0));
  } catch {
    return null;
  }
};

export async function seal_core_key(secret: string, sealing_secret: string): Promise<string> {
  if (typeof secret !== 'string' || typeof sealing_secret !== 'string' || !sealing_secret) throw new Error('BRINDLOW_CORE_REFUSED');
  const nonce = crypto_of().getRandomValues(new Uint8Array(12));
  const ct = new Uint8Array(await crypto_of().subtle.encrypt({ name: "AES-GCM", iv: nonce }, await core_key_of(sealing_secret), utf8(secret) as BufferSource));
  const out = new Uint8Array(12 + ct.length);
  out.set(nonce);
  out.set(ct, 12);
  return to_b64(out);
}

// A secret sealed elsewhere (another device's seed) does not open here.
export async function open_core_key(sealed: string, sealing_secret: string): Promise<string> {
  const raw = typeof sealed === 'string' ? from_b64(sealed) : null;
  if (!raw || raw.length < 28 || typeof sealing_secret !== 'string' || !sealing_secret) throw new Error('BRINDLOW_CORE_REFUSED');
  try {
    const plain = await crypto_of().subtle.decrypt({ name: 'AES-GCM', iv: raw.subarray(0, 12) as BufferSource }, await core_key_of(sealing_secret), raw.subarray(12) as BufferSource);
    return new TextDecoder('utf-8', { fatal: true }).decode(plain);
  } catch {
    throw new Error('BRINDLOW_CORE_REFUSED');
  }
}

// -- the installed engine

interface LineageFile { identifier: string; engine_sha512: string; lineage: { v: string; anchor: Rec; chain: Rec[] } }
let lineage_cache: Promise<LineageFile> | null = null;

export function lineage_file(): Promise<LineageFile> {
  lineage_cache ??= internals.fetch_text('/vendor/quorvel.lineage.json').then((t) => JSON.parse(t!) as LineageFile);
  lineage_cache.catch(() => { lineage_cache = null; });
  return lineage_cache;
}

export function forget_cached_files() {
  lineage_cache = null;
}

const builtin_own = (file: LineageFile) => file.lineage.chain[file.lineage.chain.length - 1];

// The engine text, white space trimmed at its end, verified before it runs.
export async function verified_engine(file?: LineageFile): Promise<string> {
  const [text, lineage] = await Promise.all([internals.fetch_text('/vendor/quorvel.js'), file ?? lineage_file()]);
  const engine = text!.trimEnd();
  if (!artifact.verify_artifact(engine, lineage.lineage, lineage.lineage.anchor, null)) throw new Error(LINEAGE_REFUSED);
  return engine;
}

export function module_of(text: string): CreateEngine {
  const exported = internals.module_of(text);
  if (typeof exported !== 'function') throw new Error(UNSUPPORTED_SIGNATURE);
  return exported as CreateEngine;
}

export function create_engine_from(create_engine: CreateEngine, code: string, options: Rec, adapter: unknown): Promise<{ engine: any }> {
  return new Promise((resolve, reject) => {
    let done = false;
    const timer = internals.set_timer(() => {
      if (done) return;
      done = true;
      reject(new Error('Quorvel core startup timed out'));
    }, STARTUP_MS);
    try {
      create_engine(code, crypto_of(), adapter ?? null, false, options)((engine) => {
        if (done) return;
        done = true;
        internals.clear_timer(timer);
        try {
          resolve({ engine: kit.remember_key(engine, options.keys.BRINDLOW_API_KEY) });
        } catch (e) {
          reject(e);
        }
      });
    } catch (e) {
      done = true;
      internals.clear_timer(timer);
      reject(e);
    }
  });
}

async function start_ancestor(ancestor: Ancestor, adapter: unknown, file?: LineageFile) {
  const lineage = file ?? await lineage_file();
  const create = module_of(await verified_engine(lineage));
  const { engine } = await create_engine_from(create, ancestor.code,
    { seed: ancestor.seed || null, lineage: lineage.lineage, keys: keyring(ancestor.key) }, adapter);
  return { engine, session: kit.session(engine), lineage };
}

// -- units

async function fetch_units(names: readonly string[]): Promise<string[]> {
  return Promise.all(names.map((n) => internals.fetch_text('/creature/' + n + '.qvl') as Promise<string>));
}

export function creature_libraries_of(texts: string[]) {
  for (const t of texts) if (typeof internals.module_of(t) !== 'function') throw new Error('a creature library is not a unit');
  return {
    texts,
    into(engine: unknown, key: string) {
      const s = kit.session(engine);
      for (const t of texts) s.unit(artifact.bind_unit(t, key));
    },
  };
}

export function creature_of(creature_text: string, part_texts: string[]) {
  const routines: Record<string, unknown> = {};
  for (const t of part_texts) {
    const table = internals.module_of(t);
    if (!table || typeof table !== 'object') throw new Error('a creature part is not a routine table');
    for (const [name, body] of Object.entries(table as Rec)) {
      if (Object.prototype.hasOwnProperty.call(routines, name)) throw new Error('the routine ' + name + ' lives in two parts of the creature');
      if (typeof body !== 'function') throw new Error('the routine ' + name + ' is not a body');
      routines[name] = body;
    }
  }
  Object.freeze(routines);
  return {
    routines,
    into(engine: unknown, key: string) {
      const fn = internals.module_of(artifact.bind_unit(creature_text, key));
      if (typeof fn !== 'function') throw new Error('the creature is not a unit');
      (fn as (core: unknown, routines: unknown) => unknown)(engine, routines);
    },
  };
}

export async function units_sha512_of(): Promise<string> {
  const texts = await Promise.all(sealed_units.map((p) => internals.fetch_text(p) as Promise<string>));
  const pairs = await Promise.all(sealed_units.map(async (p, i) => [p, await sha512_hex(texts[i])]));
  pairs.sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0));
  return sha512_hex(JSON.stringify(pairs));
}

async function wait_global(name: string, failure: string): Promise<Rec> {
  for (let i = 0; i < 300; i++) {
    if (g[name]) return g[name];
    await internals.wait(100);
  }
  if (g[name]) return g[name];
  throw new Error(failure);
}

// -- checks

export async function core_fits(core: unknown, being: string): Promise<boolean> {
  try {
    if (!is_plain(core) || core.schema !== CORE_SCHEMA || core.being !== being) return false;
    const own = own_certificate(core as Core);
    if (!own || own.being !== being || own.identifier !== core.identifier) return false;
    if (typeof core.key !== 'string' || typeof core.source !== 'string') return false;
    return (await sha512_hex(core.source)) === own.engine_sha512;
  } catch {
    return false;
  }
}

// The world's instance key for this life, from the life record of the ancestor.
export async function instance_for(core: Core, ancestor: Ancestor): Promise<string> {
  const own = own_certificate(core);
  const life = ancestor.simulation_life;
  const ok = !!own && typeof own.simulation_hash === 'string' && is_plain(life)
    && life.being_id === core.being && life.simulation_hash === own.simulation_hash && life.birth_public === own.dsa_public
    && life.core_identifier === core.identifier && life.birth_sha512 === await sha512_hex(artifact.canonical_json(own))
    && is_hex(life.instance_public, 5184);
  if (!ok) throw new Error('BRINDLOW_SIMULATION_BIRTH_REQUIRED');
  return life!.instance_public as string;
}

export async function verify_being(core: Core, ancestor: Ancestor): Promise<{ current: boolean }> {
  if (!(await core_fits(core, core?.being))) throw new Error(LINEAGE_REFUSED);
  const file = await lineage_file();
  const instance = await instance_for(core, ancestor);
  if (!artifact.verify_artifact(core.source, core.lineage, file.lineage.anchor, instance)) throw new Error(LINEAGE_REFUSED);
  const parent = parent_node(core.lineage.chain);
  const own = builtin_own(file);
  return { current: core.runtime === CORE_RUNTIME && !!parent && parent.identifier === own.identifier && parent.engine_sha512 === own.engine_sha512 };
}

export async function load_execution(): Promise<Rec | null> {
  let text: string | null;
  try {
    text = await internals.fetch_text('/vendor/quorvel.execution.json', true);
  } catch {
    return null;
  }
  if (text === null || text.length > GRANT_MAX_CHARS) return null;
  try {
    const v = JSON.parse(text);
    return is_plain(v) ? v : null;
  } catch {
    return null;
  }
}

// The grant that lets this life run on the installed engine, or null.
export async function execution_for(core: Core, bundle: unknown): Promise<Rec | null> {
  try {
    const own = own_certificate(core);
    if (!own || typeof own.simulation_hash !== 'string' || !is_plain(bundle)) return null;
    const grant = bundle.grant;
    if (!is_plain(grant) || Object.keys(grant).sort().join() !== GRANT_MEMBERS || grant.schema !== 'quorvel.execution-grant.v1') return null;
    for (const k of ['simulation_hash', 'to_lang_sha512', 'to_engine_sha512', 'units_sha512', 'migrator_sha512']) if (!is_hex(grant[k], 128)) return null;
    const list = (v: unknown) => Array.isArray(v) && v.length >= 1 && v.length <= 8 && v.every((d) => is_hex(d, 128));
    if (!list(grant.from_lang_sha512) || !list(grant.from_engine_sha512)) return null;
    if (!Number.isSafeInteger(grant.migration_version) || grant.migration_version < 1) return null;
    const issued = typeof grant.issued_at === 'string' ? Date.parse(grant.issued_at) : NaN;
    if (!Number.isFinite(issued) || issued > internals.now() + 5 * 60000) return null;
    const langs = bundle.langs;
    if (!is_plain(langs)) return null;
    for (const d of grant.from_lang_sha512 as string[]) {
      const t = langs[d];
      if (typeof t !== 'string' || t.length > LANG_MAX_CHARS || (await sha512_hex(t)) !== d) return null;
    }
    if (grant.simulation_hash !== own.simulation_hash) return null;
    const file = await lineage_file();
    const engine = await verified_engine(file).catch(() => null);
    if (engine === null || (await sha512_hex(engine)) !== grant.to_engine_sha512) return null;
    const issuer = parent_node(core.lineage.chain);
    const built = builtin_own(file);
    if (!issuer || issuer.identifier !== built.identifier || issuer.dsa_public !== built.dsa_public) return null;
    if (!(grant.from_engine_sha512 as string[]).includes(issuer.engine_sha512)) return null;
    if (!artifact.device_verify(grant, bundle.signature, issuer.dsa_public)) return null;
    const migrator = await internals.fetch_text('/creature/migrate.qvl');
    if ((await sha512_hex(migrator!)) !== grant.migrator_sha512) return null;
    if ((await units_sha512_of()) !== grant.units_sha512) return null;
    return bundle;
  } catch {
    return null;
  }
}

export async function core_executes_here(core: Core): Promise<{ executes: boolean; reason: 'current' | 'granted' | 'foreign'; execution?: Rec; migrated?: boolean }> {
  const own = own_certificate(core);
  if (!own || typeof own.simulation_hash !== 'string') return { executes: false, reason: 'foreign' };
  const file = await lineage_file();
  const parent = parent_node(core.lineage.chain);
  const built = builtin_own(file);
  if (parent && parent.identifier === built.identifier && parent.engine_sha512 === built.engine_sha512) return { executes: true, reason: 'current' };
  const execution = await execution_for(core, await load_execution());
  if (!execution) return { executes: false, reason: 'foreign' };
  const g2 = execution.grant;
  const m = core.migrated_under;
  const migrated = !!m && m.engine_sha512 === g2.to_engine_sha512 && m.units_sha512 === g2.units_sha512 && m.migration_version === g2.migration_version;
  return { executes: true, reason: 'granted', execution, migrated };
}

export function granted_candidate(core: Core, execution: Rec): Core {
  const grant = execution.grant;
  return {
    ...structuredClone(core),
    storage_id: 'db_' + crypto_of().randomUUID(),
    migrated_under: { engine_sha512: grant.to_engine_sha512, units_sha512: grant.units_sha512, migration_version: grant.migration_version },
  };
}

// -- bearing

export async function bear_core(ancestor: Ancestor, being: string, binding: Rec): Promise<Core> {
  const file = await lineage_file();
  const create = module_of(await verified_engine(file));
  return bear_from(create, ancestor, being, file, binding);
}

export async function bear_from(create_engine: CreateEngine, ancestor: Ancestor, being: string, file: LineageFile, binding: Rec): Promise<Core> {
  if (!is_plain(binding) || typeof binding.simulation_hash !== 'string' || !binding.simulation_hash) throw new Error('BRINDLOW_SIMULATION_BINDING');
  // Nothing is borne or signed without this device's seed.
  if (!is_hex(ancestor.seed, 64)) throw new Error('the device seed is missing, so no core can be borne');
  const { engine } = await create_engine_from(create_engine, ancestor.code,
    { seed: ancestor.seed, lineage: file.lineage, keys: keyring(ancestor.key) }, null);
  const s = kit.session(engine);
  try {
    const passport = s.passport(being);
    const born = s.reproduce(passport.identifier, passport.code, false, null, { ...binding, being, born_at: new Date(internals.now()).toISOString() });
    if (typeof born?.source !== 'string' || !born.source.startsWith('module.exports = ')) throw new Error('the Quorvel core did not bear a core');
    if (!born.lineage) throw new Error('the Quorvel core bore a core without lineage');
    return {
      schema: CORE_SCHEMA, runtime: CORE_RUNTIME, being, identifier: passport.identifier, code: passport.code, parent: ancestor.identifier,
      lineage: born.lineage, source: born.source,
      key: await seal_core_key(born.key, ancestor.key),
      seed: await seal_core_key(born.seed, ancestor.seed),
    };
  } finally {
    await s.close?.();
  }
}

// -- kindling

export interface Guardian extends Rec {
  close(): Promise<void>;
  flush(): Promise<void>;
  restore_snapshot(adapter: unknown, snapshot: Rec): Promise<void>;
  transfer(recipient: unknown, context: unknown): Promise<Rec>;
  mesh: Readonly<Rec>;
}

async function load_creature() {
  const [libs, creature, life, file, parts] = await Promise.all([
    fetch_units(CREATURE_LIBRARIES), internals.fetch_text('/creature/creature.qvl'), internals.fetch_text('/creature/life.qvl'),
    lineage_file(), fetch_units(CREATURE_PARTS),
  ]);
  // Both refuse before any core starts.
  const libraries = creature_libraries_of(libs);
  const joined = creature_of(creature!, parts);
  return { libraries, joined, life: life!, file };
}

export async function kindle_being(core: Core, ancestor: Ancestor, adapter: unknown): Promise<Guardian> {
  const { libraries, joined, life, file } = await load_creature();
  if (!(await core_fits(core, core?.being))) throw new Error(LINEAGE_REFUSED);
  const instance = await instance_for(core, ancestor);
  if (!artifact.verify_artifact(core.source, core.lineage, file.lineage.anchor, instance)) throw new Error(LINEAGE_REFUSED);
  if (!is_hex(ancestor.seed, 64) || typeof core.seed !== 'string') throw new Error('BRINDLOW_CORE_REFUSED');
  const seed = await open_core_key(core.seed, ancestor.seed);
  const key = await open_core_key(core.key, ancestor.key);

  // The executable is re-created by the installed engine: the stored source never runs.
  const ancestral = await start_ancestor(ancestor, null, file);
  let source: string;
  try {
    const made = ancestral.session.reproduce(core.identifier, core.code, false, seed, null, key);
    source = made?.source;
  } finally {
    await ancestral.session.close?.();
  }
  if (typeof source! !== 'string' || !source.startsWith('module.exports = ')) throw new Error('BRINDLOW_SIMULATION_ENGINE');
  const create = module_of(source);

  const parent = parent_node(core.lineage.chain);
  const built = builtin_own(file);
  const execution = parent && parent.engine_sha512 !== built.engine_sha512 ? await execution_for(core, await load_execution()) : null;
  const options: Rec = { seed, lineage: core.lineage, keys: keyring(key) };
  if (execution) options.execution = execution;
  const { engine } = await create_engine_from(create, core.code, options, adapter);
  const session = kit.session(engine);
  libraries.into(engine, key);
  joined.into(engine, key);
  delete g.__brindlow;
  session.unit(artifact.bind_unit(life, key));
  const guardian = await wait_global('__brindlow', 'the Brindlow did not wake inside the Quorvel core');
  return with_added(guardian, session, { core, key, seed, ancestor, libraries });
}

function with_added(guardian: Rec, session: Rec, life: { core: Core; key: string; seed: string; ancestor: Ancestor; libraries: { texts: string[] } }): Guardian {
  const flush = () => session.__database.__flush();
  return {
    ...guardian,
    close: async () => { await session.close?.(); },
    flush,
    restore_snapshot: (adapter: unknown, snapshot: Rec) => session.__database.__restore(adapter, snapshot.__manifest, snapshot.__parts),
    transfer: async (recipient: unknown, context: unknown) => {
      const snapshot = session.__database.__snapshot();
      const payload = { core: { ...life.core, seed: null, key: life.key }, snapshot };
      const capsule = await session.identity.transfer(payload, recipient, context);
      const packet: Rec = { v: TRANSFER_V, context, life_public: artifact.device_public(life.seed), capsule };
      packet.signature = artifact.device_sign(life.ancestor.seed, packet);
      return packet;
    },
    mesh: Object.freeze({
      join: (cord: unknown, policy: unknown) => session.mesh.join(cord, { policy }),
      revoke: (fingerprint: string) => session.mesh.revoke(fingerprint),
      members: () => session.mesh.members(),
      bear: async () => {
        const passport = session.passport('member-' + crypto_of().randomUUID());
        const by_name = new Map(CREATURE_LIBRARIES.map((n, i) => [n, life.libraries.texts[i]]));
        const units = MEMBER_LIBRARIES.map((n) => by_name.get(n)!);
        const made = await session.wuji(passport.identifier, passport.code, units, false);
        return {
          fingerprint: session.identity.hash(made.wu.self.dsa_public),
          units_sha512: made.units_sha512,
          wu: { source: made.wu.source, code: passport.code, seed: made.wu.seed, key: made.wu.key, lineage: made.wu.lineage },
          ji: made.ji,
        };
      },
    }),
  } as Guardian;
}

export async function kindle_house(ancestor: Ancestor, adapter: unknown): Promise<Guardian> {
  const { libraries, joined, life, file } = await load_creature();
  const { engine, session } = await start_ancestor(ancestor, adapter, file);
  libraries.into(engine, ancestor.key);
  joined.into(engine, ancestor.key);
  delete g.__brindlow;
  session.unit(artifact.bind_unit(life, ancestor.key));
  const guardian = await wait_global('__brindlow', 'the Brindlow did not wake inside the Quorvel core');
  return { ...guardian, flush: () => session.__database.__flush(), close: async () => { await session.close?.(); } } as unknown as Guardian;
}

export async function kindle_archive(ancestor: Ancestor, adapter: unknown): Promise<Guardian> {
  const [file, archive] = await Promise.all([lineage_file(), internals.fetch_text('/creature/archive.qvl')]);
  const { session } = await start_ancestor(ancestor, adapter, file);
  delete g.__brindlow_archive;
  session.unit(artifact.bind_unit(archive!, ancestor.key));
  const reader = await wait_global('__brindlow_archive', 'BRINDLOW_ARCHIVE_SCOPE');
  return { ...reader, flush: () => session.__database.__flush(), close: async () => { await session.close?.(); } } as unknown as Guardian;
}

// -- receiving a life from another device

export async function receive_being(packet: Rec, source_public: string, context: unknown, ancestor: Ancestor): Promise<{ core: Core; snapshot: Rec }> {
  const proof = () => new Error('BRINDLOW_TRANSFER_PROOF');
  if (!is_plain(packet) || packet.v !== TRANSFER_V) throw proof();
  const { signature, ...body } = packet;
  if (!artifact.device_verify(body, signature, source_public)) throw proof();
  const life = ancestor.simulation_life;
  if (is_plain(life)) {
    const expected = ancestor.transfer_source_public ?? life.delivery?.source_public ?? life.producer_public;
    if (packet.life_public !== life.birth_public || source_public !== expected) throw proof();
  }
  const file = await lineage_file();
  const instance = is_plain(life) && typeof life.instance_public === 'string' ? life.instance_public : null;
  const opened = await artifact.open_identity_transfer(ancestor.seed, packet.capsule, packet.life_public, context, file.lineage.anchor, instance);
  const payload = opened.payload as { core: Core; snapshot: Rec };
  if (!is_plain(payload) || !is_plain(payload.core)) throw proof();
  const core: Core = {
    ...payload.core,
    key: await seal_core_key(payload.core.key, ancestor.key),
    seed: await seal_core_key(opened.seed, ancestor.seed),
  };
  await verify_being(core, ancestor);
  return { core, snapshot: payload.snapshot };
}
