// The core engine: create_engine, its sessions and their operations.
import { is_hex, to_base64url, to_hex } from '../kit/bytes.js';
import { canonical_json } from '../kit/canonical.js';
import { digest, fingerprint } from '../kit/digest.js';
import { Refusal, refuse } from '../kit/errors.js';
import { derive_keys, sign_with } from '../kit/keys.js';
import { CERT_V, LABELS, LINEAGE_V, STORAGE_V } from '../kit/labels.js';
import { check_lineage, is_plain } from '../kit/lineage.js';
import { seal_to } from '../kit/package.js';
import { pack } from '../kit/pack.js';
import { random_bytes, type CryptoLike } from '../kit/random.js';
import { seal_identity_transfer, type RecipientKeys } from '../kit/transfer.js';
import { checked_key, module_of } from '../kit/unit.js';
import { Core } from '../lang/core.js';
import { Scope, type Adapter } from '../storage/scope.js';
import { Mesh } from './mesh.js';
import { grant_allows } from './grant.js';
import { open_package } from '../kit/package.js';
import { unpack } from '../kit/pack.js';
import { device_verify } from '../kit/keys.js';
import { bind_unit } from '../kit/unit.js';

export interface BuildInfo {
  anchor: Record<string, unknown>;
  self_source: string;          // this engine's own text
  child_source: string;         // the text every reproduced core runs
  publish?: (name: string, ops: Record<string, (...a: unknown[]) => unknown>) => void;
}

const RESERVED_CLAIMS = new Set(['v', 'role', 'identifier', 'kem_public', 'dsa_public', 'issuer', 'issued_at', 'signature',
  'engine_sha512', 'code_checksum', 'key', 'of']);

function hex128(v: unknown, what: string): string {
  if (!is_hex(v, 128)) refuse('QUORVEL_ARGUMENT: ' + what);
  return v as string;
}

function fresh_key(crypto: CryptoLike): string {
  return LABELS.key_prefix + to_base64url(random_bytes(crypto, 32));
}

export function make_create_engine(build: BuildInfo) {
  const self_sha512 = digest(build.self_source);
  const child_sha512 = digest(build.child_source);

  return function create_engine(code: unknown, crypto: CryptoLike, storage: Adapter | null, logging: unknown, options: unknown) {
    // Every check runs before the starter exists, so a refused core never starts.
    if (!crypto || typeof crypto.getRandomValues !== 'function' || !crypto.subtle) refuse('CSPRNG_REQUIRED');
    const g = globalThis as { localStorage?: unknown };
    if (g.localStorage !== undefined && g.localStorage !== null) refuse('QUORVEL_LOCAL_STORAGE');
    hex128(code, 'code');
    if (logging !== false) refuse('QUORVEL_ARGUMENT: logging');
    if (!is_plain(options)) refuse('QUORVEL_ARGUMENT: options');
    const seed = options.seed ?? null;
    if (seed !== null && !is_hex(seed, 64)) refuse('QUORVEL_ARGUMENT: seed');
    const keys = options.keys as { BRINDLOW_API_KEY?: unknown } | undefined;
    const api_key = checked_key(keys?.BRINDLOW_API_KEY);
    const check = check_lineage(options.lineage, build.anchor);
    if (!check.valid) refuse('QUORVEL_LINEAGE');
    const own = check.chain[check.chain.length - 1];
    if (own.role === 'instance' || own.code_checksum !== digest(code as string) || own.key !== digest(api_key)) refuse('QUORVEL_LINEAGE');
    // A life born on another engine text runs here only under a grant that proves both texts.
    if (own.engine_sha512 !== self_sha512 && !grant_allows(options.execution, check.chain, self_sha512)) refuse('QUORVEL_LINEAGE');
    if (seed !== null && own.role !== 'node' && own.role !== 'member') refuse('QUORVEL_LINEAGE');
    // A reproduced core runs under its own seed; the ancestral engine under the device's.
    if (seed !== null && self_sha512 === child_sha512 && own.dsa_public !== to_hex(derive_keys(seed as string).dsa_public)) {
      refuse('QUORVEL_LINEAGE');
    }
    if (storage !== null && (!storage || typeof storage !== 'object')) throw new Error('Invalid storage adapter.');
    if (storage && seed === null) refuse('QUORVEL_SEED_REQUIRED');
    const identifier = own.identifier as string;
    const lineage = options.lineage as { v: string; anchor: unknown; chain: Record<string, unknown>[] };
    const ji = options.ji ?? null;
    if (ji !== null) {
      // A member core runs only the units its bearer signed for it, without storage.
      const j = ji as Record<string, unknown>;
      const bearer = check.chain[check.chain.length - 2];
      if (own.role !== 'member' || storage !== null || seed === null || !is_plain(j) || !bearer) refuse('QUORVEL_MEMBER_UNITS');
      const { signature, ...body } = j;
      if (j.units_sha512 !== own.units_sha512 || typeof j.sealed !== 'string' || !device_verify(body, signature, bearer.dsa_public)) refuse('QUORVEL_MEMBER_UNITS');
    } else if (own.role === 'member') refuse('QUORVEL_MEMBER_UNITS');

    return function start(callback: (engine: unknown) => void) {
      if (typeof callback !== 'function') refuse('QUORVEL_ARGUMENT: callback');
      const ready = (async () => {
        const scope = storage ? await Scope.open(storage, crypto, seed as string, identifier) : null;
        const engine = new Engine(build, crypto, seed as string | null, api_key, lineage, identifier, scope, child_sha512, ji !== null);
        if (ji !== null) await engine.run_member_units(ji as Record<string, unknown>, own.units_sha512 as string);
        return engine.tag;
      })();
      // A refused start stays an unhandled rejection: the worker reports it as a refusal.
      ready.then((instance) => callback(instance));
    };
  };
}

class Engine {
  readonly tag: (strings: TemplateStringsArray) => unknown;
  private core: Core;
  private session: Record<string, unknown>;
  private closed = false;
  private flushing: Promise<unknown> = Promise.resolve();
  private mesh: Mesh;

  constructor(private build: BuildInfo, private crypto: CryptoLike, private seed: string | null, private key: string,
    private lineage: { v: string; anchor: unknown; chain: Record<string, unknown>[] }, private identifier: string,
    private scope: Scope | null, private child_sha512: string, member: boolean) {
    // A member core publishes nothing on the page.
    const publish = member ? () => refuse('QUORVEL_PUBLISH') : build.publish;
    this.core = new Core({ crypto, publish });
    const chain = lineage.chain;
    const own = chain[chain.length - 1];
    this.mesh = new Mesh(crypto, seed ? derive_keys(seed) : null, own.role === 'member' ? own.units_sha512 as string : null,
      own.role === 'member' && chain.length > 1 ? digest(chain[chain.length - 2].dsa_public as string) : null);
    if (scope) {
      const values = new Map<string, string>();
      for (const k of scope.keys()) values.set(k, scope.get(k)!);
      this.core.load_stored(values);
    }
    const tag = (strings: TemplateStringsArray) => {
      if (!strings || strings.length !== 1 || strings[0] !== this.key) refuse('FORBIDDEN');
      if (this.closed) refuse('QUORVEL_CLOSED');
      return this.session;
    };
    this.tag = tag;
    const live = <T extends unknown[], R>(fn: (...a: T) => R) => (...a: T): R => {
      if (this.closed) refuse('QUORVEL_CLOSED');
      return fn(...a);
    };
    this.session = Object.freeze({
      lib: live((s: TemplateStringsArray) => this.core.open_unit('lib', text_of(s)).fn),
      mod: live((s: TemplateStringsArray) => this.core.open_unit('mod', text_of(s)).fn),
      unit: live((source: unknown) => this.unit(source)),
      passport: live((being: unknown) => this.passport(being)),
      reproduce: live((identifier: unknown, code: unknown, _logging: unknown, seed: unknown, claims: unknown, key?: unknown) =>
        this.reproduce(identifier, code, seed, claims, key)),
      wuji: live((identifier: unknown, code: unknown, units: unknown) => this.wuji(identifier, code, units)),
      identity: Object.freeze({
        transfer: live((payload: unknown, recipient: RecipientKeys, context: unknown) => {
          if (!this.seed) refuse('QUORVEL_SEED_REQUIRED');
          return seal_identity_transfer(this.crypto, this.seed, payload, recipient, context, this.lineage);
        }),
        hash: live((public_hex: unknown) => {
          if (!is_hex(public_hex) || (public_hex as string).length === 0) refuse('QUORVEL_ARGUMENT: key');
          return digest(public_hex as string);
        }),
      }),
      mesh: Object.freeze({
        join: live((cord: unknown, grant: unknown) => this.mesh.join(cord, grant)),
        revoke: live((fp: unknown) => { this.mesh.revoke(hex128(fp, 'fingerprint')); }),
        members: live(() => this.mesh.list()),
        serve: live((cord: unknown) => this.mesh.serve(cord)),
      }),
      __database: Object.freeze({
        __flush: live(() => this.flush()),
        __snapshot: live(() => this.snapshot()),
        __restore: live((adapter: Adapter, manifest: unknown, parts: unknown) => this.restore(adapter, manifest, parts)),
      }),
      close: () => this.close(),
    });
  }

  private unit(source: unknown): unknown {
    if (typeof source !== 'string') refuse('QUORVEL_UNIT: a unit is a text');
    const text = source.trim();
    let fn: unknown;
    try {
      fn = text.startsWith('module.exports') ? module_of(text) : new Function('"use strict";\nreturn (' + text + '\n);')();
    } catch (e) {
      if (e instanceof Refusal) throw e;
      refuse('QUORVEL_UNIT: ' + (e as Error).message);
    }
    if (typeof fn !== 'function') refuse('QUORVEL_UNIT: a unit exports a function');
    return (fn as (tag: unknown) => unknown)(this.tag);
  }

  private passport(being: unknown) {
    if (typeof being !== 'string' || being.length < 1 || being.length > 512) refuse('QUORVEL_ARGUMENT: being');
    const r = random_bytes(this.crypto, 64);
    return {
      identifier: digest('quorvel.passport|' + being + '|' + to_hex(r.subarray(0, 32))),
      code: digest(to_hex(r.subarray(32))),
    };
  }

  private device() {
    if (!this.seed) refuse('QUORVEL_SEED_REQUIRED');
    return derive_keys(this.seed);
  }

  // The instance link of this device after the core's own lineage.
  private instance_link(issued_at: string) {
    const dev = this.device();
    const own = this.lineage.chain[this.lineage.chain.length - 1];
    const dsa_public = to_hex(dev.dsa_public);
    const cert = {
      v: CERT_V, role: 'instance', identifier: digest(dsa_public), kem_public: to_hex(dev.kem_public), dsa_public,
      issuer: fingerprint(dsa_public), of: fingerprint(own.dsa_public as string), issued_at,
    };
    return { ...cert, signature: sign_with(dev.dsa_secret, cert, this.crypto) };
  }

  private child_link(role: 'node' | 'member', identifier: string, code: string, key: string, seed: string, claims: Record<string, unknown>, issued_at: string) {
    const dev = this.device();
    const child = derive_keys(seed);
    const cert = {
      ...claims,
      v: CERT_V, role, identifier, kem_public: to_hex(child.kem_public), dsa_public: to_hex(child.dsa_public),
      issuer: fingerprint(to_hex(dev.dsa_public)), issued_at,
      engine_sha512: this.child_sha512, code_checksum: digest(code), key: digest(key),
    };
    canonical_json(cert);
    return { ...cert, signature: sign_with(dev.dsa_secret, cert, this.crypto) };
  }

  private reproduce(identifier: unknown, code: unknown, seed: unknown, claims: unknown, key: unknown) {
    hex128(identifier, 'identifier');
    hex128(code, 'code');
    const source = this.build.child_source;
    if (!source.startsWith('module.exports = ')) refuse('QUORVEL_CHILD_SOURCE');
    if (claims === null) {
      // Re-creation: the same program for the same identity, nothing signed.
      if (!is_hex(seed, 64)) refuse('QUORVEL_ARGUMENT: seed');
      return { source, lineage: null, key: checked_key(key), seed };
    }
    if (seed !== null && seed !== undefined) refuse('QUORVEL_ARGUMENT: seed');
    if (!is_plain(claims)) refuse('QUORVEL_CLAIMS');
    for (const k of Object.keys(claims)) if (RESERVED_CLAIMS.has(k)) refuse('QUORVEL_CLAIMS');
    try {
      canonical_json(claims);
    } catch {
      refuse('QUORVEL_CLAIMS');
    }
    const child_seed = to_hex(random_bytes(this.crypto, 32));
    const child_key = fresh_key(this.crypto);
    const issued_at = new Date().toISOString();
    const chain = [...this.lineage.chain, this.instance_link(issued_at),
      this.child_link('node', identifier as string, code as string, child_key, child_seed, claims, issued_at)];
    if (chain.length > 128) refuse('QUORVEL_LINEAGE');
    return { source, lineage: { v: LINEAGE_V, anchor: this.lineage.anchor, chain }, key: child_key, seed: child_seed };
  }

  private async wuji(identifier: unknown, code: unknown, units: unknown) {
    hex128(identifier, 'identifier');
    hex128(code, 'code');
    if (!Array.isArray(units) || units.length === 0 || !units.every((u) => typeof u === 'string')) refuse('QUORVEL_ARGUMENT: units');
    const units_sha512 = digest(canonical_json(units));
    const seed = to_hex(random_bytes(this.crypto, 32));
    const key = fresh_key(this.crypto);
    const issued_at = new Date().toISOString();
    const chain = [...this.lineage.chain, this.instance_link(issued_at),
      this.child_link('member', identifier as string, code as string, key, seed, { units_sha512 }, issued_at)];
    const member = derive_keys(seed);
    const body = { v: 'quorvel.ji.v1', units_sha512, sealed: await seal_to(this.crypto, to_hex(member.kem_public), pack(canonical_json(units))) };
    const ji = { ...body, signature: sign_with(this.device().dsa_secret, body, this.crypto) };
    const dsa_public = to_hex(member.dsa_public);
    return {
      wu: { source: this.build.child_source, seed, key, lineage: { v: LINEAGE_V, anchor: this.lineage.anchor, chain },
        self: { dsa_public, kem_public: to_hex(member.kem_public), fingerprint: digest(dsa_public) } },
      ji,
      units_sha512,
    };
  }

  async run_member_units(ji: Record<string, unknown>, units_sha512: string) {
    const keys = derive_keys(this.seed!);
    let units: unknown;
    try {
      units = JSON.parse(unpack(await open_package(this.crypto, keys.kem_secret, ji.sealed as string)));
    } catch {
      refuse('QUORVEL_MEMBER_UNITS');
    }
    if (!Array.isArray(units) || !units.every((u) => typeof u === 'string') || digest(canonical_json(units)) !== units_sha512) refuse('QUORVEL_MEMBER_UNITS');
    for (const u of units as string[]) this.unit(bind_unit(u, this.key));
  }

  private flush(): Promise<void> {
    const run = this.flushing.then(async () => {
      if (!this.scope) return;
      await this.core.name_blocks(this.crypto);
      const batch = this.core.changes();
      if (!batch.length) return;
      await this.scope.commit(batch);
      this.core.committed(batch);
    });
    this.flushing = run.catch(() => undefined);
    return run;
  }

  private snapshot() {
    const parts: Record<string, string> = {};
    const batch = this.core.changes();
    const values = new Map<string, string>();
    if (this.scope) for (const k of this.scope.keys()) values.set(k, this.scope.get(k)!);
    for (const [k, v] of batch) if (v === null) values.delete(k); else values.set(k, v);
    for (const k of Array.from(values.keys()).sort()) parts[k] = values.get(k)!;
    return { __manifest: { v: STORAGE_V, keys: Object.keys(parts), hash: digest(canonical_json(parts)) }, __parts: parts };
  }

  private async restore(adapter: Adapter, manifest: unknown, parts: unknown) {
    if (!this.seed) refuse('QUORVEL_SEED_REQUIRED');
    const m = manifest as { v?: unknown; keys?: unknown; hash?: unknown };
    if (!is_plain(m) || m.v !== STORAGE_V || !Array.isArray(m.keys) || !is_plain(parts)) refuse('STORAGE_INTEGRITY');
    const names = Object.keys(parts).sort();
    if (canonical_json(names) !== canonical_json(m.keys) || !names.every((k) => typeof parts[k] === 'string')) refuse('STORAGE_INTEGRITY');
    if (digest(canonical_json(parts)) !== m.hash) refuse('STORAGE_INTEGRITY');
    const scope = await Scope.open(adapter, this.crypto, this.seed, this.identifier);
    if (scope.size) refuse('STORAGE_INTEGRITY');
    await scope.commit(names.map((k) => [k, parts[k] as string]));
  }

  private async close() {
    if (this.closed) return;
    try {
      await this.flush();
    } finally {
      this.closed = true;
    }
  }
}

function text_of(s: TemplateStringsArray): string {
  if (!s || !Array.isArray(s) || s.length !== 1) refuse('QUORVEL_UNIT: declarations take a plain text');
  return s[0];
}

