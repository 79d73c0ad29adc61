// The language runtime of one core: declarations, instances, routines, scopes.
import { canonical_json } from '../kit/canonical.js';
import { digest, keep_digest } from '../kit/digest.js';
import { Refusal, refuse } from '../kit/errors.js';
import { ascii_text, base64_into, base64_length, from_base64, keep_base64, keep_utf8, to_base64, to_hex } from '../kit/bytes.js';
import { random_uuid, type CryptoLike } from '../kit/random.js';
import {
  BUILTIN_TYPES, check_name, parse_enumeration, parse_fields, parse_heading, parse_signature, unit_error,
  type FieldSpec, type ParamSpec, type SignatureSpec, type TypeRef,
} from './decl.js';
import { BLOCKED_MEMBERS, read_body, read_body_text, rewrite_body, type ParsedBody } from './body.js';
import { habit_record_ok } from './habit.js';
import { CODEC, chance_of, f64_bytes, f64_from_bytes } from './codec.js';

type Kind = 'gene' | 'type' | 'bean';
const BEAN_BASES = new Set(['unique', 'main', 'security']);
const HOOKS = new Set(['initialize', 'validate', 'begin']);

interface Field extends FieldSpec {
  owner: Decl;
  slot: number;
  ref: ResolvedType;
  buffer: boolean;
}

type ResolvedType =
  | { kind: 'builtin'; name: string }
  | { kind: 'list'; of: ResolvedType }
  | { kind: 'decl'; decl: Decl };

interface RoutineDef {
  sig: SignatureSpec;
  owner: Decl;
  how: 'can' | 'override';
  phase: 'before' | 'after' | null;
  body: ParsedBody | null;
  name: string;
}

interface Method {
  name: string;
  sig: SignatureSpec;
  params: Array<ParamSpec & { ref: ResolvedType }>;
  result: ResolvedType | null;
  defs: RoutineDef[];           // base first
  abstract: boolean;
}

export class Decl {
  fields: Field[] = [];
  own_fields: FieldSpec[] = [];
  defs: RoutineDef[] = [];
  scope: 'database' | 'system' | null = null;
  enumeration: { field: string; members: Array<[string, string]> } | null = null;
  members = new Map<string, Instance>();
  by_code = new Map<string, Instance>();
  line: Decl[] = [];
  slot_of = new Map<string, Field>();
  methods = new Map<string, Method>();
  compiled = new Map<RoutineDef, (...a: unknown[]) => (...p: unknown[]) => unknown>();
  bases = new Set<string>();
  facade: Record<string, unknown> = {};
  have: Record<string, true> = {};
  is_record = false;
  effective_scope: 'database' | 'system' = 'system';
  bean: Instance | null = null;
  declared_at_run_time = false;
  // A run-time type whose instances are written and read back as a static type of the same fields.
  stored_as: Decl | null = null;
  constructor(readonly kind: Kind, readonly name: string, readonly unit: Unit, readonly parents: string[]) {}
  get qname() { return this.unit.name + '.' + this.name; }
  get stored_qname(): string { return (this.stored_as ?? this).qname; }
}

export interface Unit {
  name: string;
  kind: 'lib' | 'mod';
  deps: string[];
  decls: Map<string, Decl>;
  closed: boolean;
}

interface QList { items: unknown[]; of: ResolvedType; epoch: number }

export class Instance {
  v: unknown[];
  marks: number[];
  handle: Record<string, unknown>;
  fns: Record<string, (...a: unknown[]) => unknown> | null = null;
  id: string | null = null;      // stored record id for record roots
  forked = false;
  constructor(readonly decl: Decl) {
    this.v = new Array(decl.fields.length);
    this.marks = new Array(decl.fields.length).fill(0);
    this.handle = Object.create(null);
  }
}

const handles = new WeakMap<object, Instance>();
export function instance_of(value: unknown): Instance | null {
  return value && typeof value === 'object' ? handles.get(value) ?? null : null;
}

const YES = Object.freeze({ yes: true, no: false });
const NO = Object.freeze({ yes: false, no: true });
const flag_of = (b: boolean) => (b ? YES : NO);

function type_name(t: ResolvedType): string {
  if (t.kind === 'builtin') return t.name;
  if (t.kind === 'list') return '<' + type_name(t.of) + '>';
  return t.decl.name;
}

export interface CoreOptions {
  crypto: CryptoLike;
  publish?: (name: string, ops: Record<string, (...a: unknown[]) => unknown>) => void;
}

// Stored form of a root: plain data, other roots and shared instances as ids.
interface StoredRoot { type: string; fields: Record<string, unknown>; types?: Array<[string, string[]]>; nodes: Array<[number, unknown[]]> }
const stored_field_lists = new WeakMap<Decl, Field[]>();

export class Core {
  units = new Map<string, Unit>();
  private record_base: Decl;
  depth = 0;
  epoch = 0;
  private journal: Array<[Instance, number, unknown] | [QList, unknown[]] | [Instance]> = [];
  private records = new Map<string, Instance>();     // loaded or created record roots by id
  private stored: Map<string, string> = new Map();   // key -> stored text as last read/written
  readonly builtin_facades: Record<string, unknown> = {};
  private chance: ReturnType<typeof chance_of>;

  constructor(private opts: CoreOptions) {
    this.chance = chance_of(opts.crypto);
    const sys: Unit = { name: 'quorvel', kind: 'lib', deps: [], decls: new Map(), closed: true };
    this.record_base = new Decl('gene', 'record', sys, []);
    this.record_base.line = [this.record_base];
    this.record_base.is_record = true;
    for (const b of BUILTIN_TYPES) this.builtin_facades[b] = Object.freeze({ name: b });
    this.builtin_facades.date = Object.freeze({
      name: 'date',
      up: (ms: unknown) => {
        if (typeof ms !== 'number' && typeof ms !== 'string') refuse('QUORVEL_DATE');
        const d = new Date(ms as number);
        if (!Number.isFinite(d.getTime())) refuse('QUORVEL_DATE');
        return d;
      },
    });
  }

  // ----- declaration -----

  open_unit(kind: 'lib' | 'mod', heading: string) {
    const { name, parents } = parse_heading(heading, kind);
    if (this.units.has(name)) {
      const old = this.units.get(name)!;
      // A module may be opened again by a later unit (the guardian joins the creature module).
      if (old.kind !== 'mod' || kind !== 'mod') unit_error(`unit ${name} is already declared`);
    }
    for (const d of parents) if (!this.units.get(d)?.closed) unit_error(`unit ${name} depends on undeclared ${d}`);
    return new Builder(this, this.units.get(name) ?? { name, kind, deps: parents, decls: new Map(), closed: false }, parents);
  }

  visible(unit: Unit, name: string): Decl | null {
    if (name === 'record') return this.record_base;
    const own = unit.decls.get(name);
    if (own) return own;
    for (const d of unit.deps) {
      const hit = this.units.get(d)?.decls.get(name);
      if (hit) return hit;
    }
    return null;
  }

  resolve_type(unit: Unit, t: TypeRef): ResolvedType {
    if (t.kind === 'builtin') return t;
    if (t.kind === 'list') return { kind: 'list', of: this.resolve_type(unit, t.of) };
    const d = this.visible(unit, t.name);
    if (!d) unit_error(`unknown type ${t.name}`);
    return { kind: 'decl', decl: d };
  }

  // C3 linearization; the declaration itself first.
  linearize(decl: Decl): Decl[] {
    const parents = decl.parents.filter((p) => !(decl.kind === 'bean' && BEAN_BASES.has(p))).map((p) => {
      const d = this.visible(decl.unit, p);
      if (!d || d === decl) unit_error(`${decl.name} inherits unknown ${p}`);
      if (d.kind === 'bean') unit_error(`${decl.name} cannot inherit the bean ${p}`);
      return d;
    });
    const seqs = parents.map((p) => [...p.line]).concat([[...parents]]);
    const out: Decl[] = [decl];
    while (seqs.some((s) => s.length)) {
      let pick: Decl | null = null;
      for (const s of seqs) {
        if (!s.length) continue;
        const cand = s[0];
        if (!seqs.some((t) => t.indexOf(cand) > 0)) { pick = cand; break; }
      }
      if (!pick) unit_error(`${decl.name} has no consistent inheritance order`);
      out.push(pick);
      for (const s of seqs) if (s[0] === pick) s.shift();
    }
    return out;
  }

  finish_decl(decl: Decl) {
    if (decl.kind === 'bean') {
      for (const p of decl.parents) if (BEAN_BASES.has(p)) decl.bases.add(p);
      if (!decl.bases.has('unique') && !decl.bases.has('main')) unit_error(`bean ${decl.name} needs the base unique or main`);
    }
    if (decl.kind === 'gene' && decl.own_fields.length === 0 && decl.defs.length === 0) unit_error(`gene ${decl.name} has no member`);
    decl.line = this.linearize(decl);
    decl.is_record = decl.line.includes(this.record_base);
    decl.effective_scope = decl.line.find((d) => d.scope)?.scope ?? 'system';
    // Fields, bases first, each declaration in its declared order.
    const seen = new Map<string, Field>();
    for (const d of [...decl.line].reverse()) {
      for (const f of d === decl ? decl.own_fields : d.fields.filter((x) => x.owner === d)) {
        const prior = seen.get(f.name);
        const ref = d === decl ? this.resolve_type(decl.unit, f.type) : (f as Field).ref;
        if (prior) {
          if (prior.owner === d) continue;
          if (type_name(prior.ref) !== type_name(ref)) unit_error(`field ${f.name} of ${decl.name} has two types`);
          continue;
        }
        if (f.enumerated && (ref.kind !== 'decl' || !ref.decl.enumeration)) unit_error(`field ${f.name} is not over an enumeration`);
        if (f.initial !== undefined && f.required) unit_error(`field ${f.name} has a default and is required`);
        const field: Field = { ...f, owner: d, slot: seen.size, ref, buffer: ref.kind === 'builtin' && ref.name === 'numeric_buffer' };
        seen.set(f.name, field);
      }
    }
    decl.fields = Array.from(seen.values());
    for (const f of decl.fields) { decl.slot_of.set(f.name, f); decl.have[f.name] = true; }
    Object.freeze(decl.have);
    this.build_methods(decl);
  }

  private build_methods(decl: Decl) {
    const by_name = new Map<string, RoutineDef[]>();
    for (const d of [...decl.line].reverse()) {
      for (const def of d.defs) {
        const list = by_name.get(def.name) ?? [];
        if (list.some((x) => x.owner === d && x.how === def.how && x.phase === def.phase)) unit_error(`routine ${def.name} of ${d.name} is declared twice`);
        list.push(def);
        by_name.set(def.name, list);
      }
    }
    for (const [name, defs] of by_name) {
      const base = defs.find((x) => x.how === 'can');
      if (!base && !HOOKS.has(name)) unit_error(`${decl.name} overrides ${name}, which it does not inherit`);
      if (base && HOOKS.has(name)) unit_error(`${name} is a life-cycle hook; override it`);
      if (base && defs.indexOf(base) !== 0) unit_error(`${name} of ${decl.name} is overridden before it is declared`);
      if (defs.filter((x) => x.how === 'can').length > 1) unit_error(`${decl.name} inherits two routines ${name}; override it`);
      const sig = base ? base.sig : { name, params: [], result: name === 'validate' ? { kind: 'builtin', name: 'flag' } as TypeRef : null, abstract: false };
      const method: Method = {
        name, sig, defs,
        params: sig.params.map((p) => ({ ...p, ref: this.resolve_type((base ?? defs[0]).owner.unit, p.type) })),
        result: sig.result ? this.resolve_type((base ?? defs[0]).owner.unit, sig.result) : null,
        abstract: false,
      };
      // The effective body: the last replacement, with later phases wrapped around it.
      let last_full = -1;
      for (let i = 0; i < defs.length; i++) if (defs[i].how === 'can' || defs[i].phase === null) last_full = i;
      method.abstract = last_full < 0 || defs[last_full].body === null;
      if (method.abstract && defs.slice(last_full + 1).some((x) => x.phase)) unit_error(`${name} of ${decl.name} wraps an abstract routine`);
      decl.methods.set(name, method);
    }
    if (decl.kind !== 'gene') {
      for (const m of decl.methods.values()) if (m.abstract) unit_error(`${decl.name} must override ${m.name}`);
    }
  }

  // Every body of the declaration compiles here, before any instance exists.
  compile_decl(decl: Decl) {
    for (const m of decl.methods.values()) {
      for (const def of m.defs) {
        if (!def.body) continue;
        if (decl.compiled.has(def)) continue;
        decl.compiled.set(def, this.compile(decl, def, m));
      }
    }
  }

  // The fields a body sees: its declaration's and its ancestors', private ones only at home.
  private fields_for(decl: Decl, def: RoutineDef): Field[] {
    const owner_line = new Set(def.owner.line);
    return decl.fields.filter((f) => owner_line.has(f.owner) && (!f.private || f.owner === def.owner));
  }

  private compile(decl: Decl, def: RoutineDef, method: Method) {
    const where = `${def.owner.name}.${def.name}`;
    const fields = this.fields_for(decl, def);
    const injected = new Set<string>();
    const order: string[] = [];
    const add = (n: string) => {
      if (injected.has(n)) unit_error(`the name ${n} means two things in ${where}`);
      injected.add(n);
      order.push(n);
    };
    for (const f of fields) add(f.name);
    for (const p of method.params) add(p.name);
    // Fields and parameters shadow the unit's types and the language's names.
    const weak = (n: string) => { if (!injected.has(n)) { injected.add(n); order.push(n); } };
    const units = [def.owner.unit, ...def.owner.unit.deps.map((d) => this.units.get(d)!)];
    for (const u of units) for (const n of u.decls.keys()) weak(n);
    for (const n of ['me', 'bad', 'list', 'assign', 'is', 'chance', 'codec', ...BUILTIN_TYPES]) weak(n);
    if (decl.bases.has('security')) weak('guardian');
    if (decl.bases.has('main')) { weak('publish'); weak('declare'); weak('habit_ok'); }
    const siblings = new Set<string>();
    for (const d of def.owner.line) for (const x of d.defs) if (!HOOKS.has(x.name)) siblings.add(x.name);
    for (const s of siblings) if (injected.has(s)) unit_error(`the name ${s} means two things in ${where}`);
    const params = method.params.map((p) => p.name);
    // A routine inherited by a type declared later shares its first compilation when the names its
    // text can mention mean the same: no second read of the body, and the optimised code carries
    // over. Only names among the text's words can change the rewrite; each factory resolves its
    // own parameter list by name for every instance.
    let done = compiled_bodies.get(def.body!);
    if (!done) { done = { words: new Set(def.body!.text.match(/[A-Za-z_$][\w$]*/g) ?? []), factories: new Map() }; compiled_bodies.set(def.body!, done); }
    const words = done.words;
    const mentioned = (list: Iterable<string>) => Array.from(list).filter((n) => words.has(n));
    const key = mentioned(order).join(' ') + '|' + params.join(' ') + '|' + mentioned(siblings).sort().join(' ');
    const shared = done.factories.get(key);
    if (shared) return shared;
    const text = rewrite_body(def.body!, { injected, siblings }, where);
    const outer = order.filter((n) => !params.includes(n));
    let factory: (...a: unknown[]) => (...p: unknown[]) => unknown;
    try {
      factory = new Function(...outer, '$r', '$k', '$h', `"use strict";\nreturn function (${params.join(', ')}) {\n${text}\n};`) as typeof factory;
    } catch (e) {
      unit_error(`${where} does not compile: ${(e as Error).message}`);
    }
    const held: unknown[] = [];
    Object.assign(factory!, { outer, hold: (i: number, f: unknown) => { held[i] = f; return f; } });
    done.factories.set(key, factory!);
    return factory!;
  }

  // ----- instances -----

  make(decl: Decl, args: unknown[]): Instance {
    if (decl.kind !== 'type') refuse('QUORVEL_NOT_INSTANTIABLE:' + decl.name);
    const inst = this.blank(decl);
    const required = decl.fields.filter((f) => f.required);
    if (args.length > required.length) refuse('QUORVEL_ARGUMENTS:' + decl.name);
    required.forEach((f, i) => {
      if (args[i] === undefined) refuse('QUORVEL_REQUIRED:' + f.name);
      this.set_field(inst, f, args[i]);
    });
    if (decl.is_record && decl.effective_scope === 'database') {
      inst.id = random_uuid(this.opts.crypto);
      this.records.set(inst.id, inst);
      if (this.depth > 0) this.journal.push([inst]);
    }
    this.hook(inst, 'initialize');
    return inst;
  }

  blank(decl: Decl): Instance {
    const inst = new Instance(decl);
    for (const f of decl.fields) {
      if (f.initial !== undefined) inst.v[f.slot] = f.initial;
      else if (f.ref.kind === 'list') inst.v[f.slot] = make_list(f.ref.of, []);
    }
    this.build_handle(inst);
    return inst;
  }

  private hook(inst: Instance, name: string): unknown {
    const m = inst.decl.methods.get(name);
    if (!m) return undefined;
    return this.bind(inst)[name]();
  }

  private build_handle(inst: Instance) {
    const h = inst.handle;
    const core = this;
    for (const m of inst.decl.methods.values()) {
      if (HOOKS.has(m.name)) continue;
      const name = m.name;
      h[name] = function (...a: unknown[]) {
        const fns = inst.fns ?? core.bind(inst);
        if (core.depth > 0) return fns[name](...a);
        return core.outer_call(fns[name], a);
      };
    }
    // A type that declares update or snapshot gives its own operation; the built-ins serve the rest.
    const own_update = inst.decl.methods.has('update') ? h.update : null;
    const own_snapshot = inst.decl.methods.has('snapshot') ? h.snapshot as () => unknown : null;
    // A declaration's own routine named hash (the proof bean's digest of a text) keeps its name.
    if (!inst.decl.methods.has('hash')) Object.defineProperty(h, 'hash', { get: () => digest(canonical_json(core.snapshot(inst, new Set()))) });
    Object.defineProperties(h, {
      snapshot: own_snapshot ? { get: () => own_snapshot() } : { get: () => core.snapshot(inst, new Set()) },
      update: { value: own_update ?? ((plain: unknown) => core.outer_fn(() => core.update(inst, plain))) },
      have: { value: inst.decl.have },
      fork: { get: () => core.fork(inst, new Map()).handle },
      valid: { get: () => core.outer_fn(() => core.is_valid(inst)) },
      invalid: { get: () => !core.outer_fn(() => core.is_valid(inst)) },
      print: { get: () => JSON.stringify(core.snapshot(inst, new Set())) },
      equal: { value: (other: unknown) => instance_of(other) === inst },
      type: { value: inst.decl.name },
    });
    Object.freeze(h);
    handles.set(h, inst);
  }

  private is_valid(inst: Instance): boolean {
    if (!inst.decl.methods.has('validate')) return true;
    return this.bind(inst).validate() !== false;
  }

  // The instance's inner routines, bound once per instance.
  bind(inst: Instance): Record<string, (...a: unknown[]) => unknown> {
    if (inst.fns) return inst.fns;
    const fns: Record<string, (...a: unknown[]) => unknown> = {};
    inst.fns = fns;
    const decl = inst.decl;
    const accessors = new Map<Field, unknown>();
    const accessor = (f: Field) => {
      let a = accessors.get(f);
      if (!a) { a = f.ref.kind === 'list' ? new ListField(this, inst, f) : new FieldAccess(this, inst, f); accessors.set(f, a); }
      return a;
    };
    const enum_fields = decl.fields.filter((f) => f.enumerated);
    const assign: Record<string, unknown> = {};
    const is: Record<string, unknown> = {};
    for (const f of enum_fields) {
      const target = (f.ref as { decl: Decl }).decl;
      const setters: Record<string, unknown> = {};
      const tests: Record<string, unknown> = {};
      for (const [name] of target.enumeration!.members) {
        const member = target.members.get(name)!;
        Object.defineProperty(setters, name, { get: () => { this.set_field(inst, f, member.handle); return member.handle; } });
        Object.defineProperty(tests, name, { get: () => flag_of(inst.v[f.slot] === member.handle) });
      }
      assign[f.name] = Object.freeze(setters);
      is[f.name] = Object.freeze(tests);
    }
    const common: Record<string, unknown> = {
      me: inst.handle,
      bad: (code: unknown) => { throw new Refusal(typeof code === 'string' && code ? code : 'QUORVEL_BAD'); },
      list: LIST,
      assign: Object.freeze(assign),
      is: Object.freeze(is),
      guardian: Object.freeze({ digest: (value: unknown) => digest(canonical_json(plain_of(value))) }),
      publish: (name: unknown, ops: unknown) => this.publish(inst, name, ops),
      declare: (spec: unknown) => this.declare_at_run_time(inst, spec),
      habit_ok: (record: unknown) => habit_record_ok(record),
      chance: this.chance,
      codec: PLAIN_CODEC,
      ...this.builtin_facades,
    };
    for (const m of decl.methods.values()) {
      let impl: ((...a: unknown[]) => unknown) | null = null;
      for (const def of m.defs) {
        if (!def.body) continue;
        const factory = decl.compiled.get(def)!;
        const { outer, hold } = factory as unknown as { outer: string[]; hold: (i: number, f: unknown) => unknown };
        const vals = outer.map((n) => {
          const f = decl.slot_of.get(n);
          if (f && (!f.private || f.owner === def.owner)) return accessor(f);
          if (n in common) return common[n];
          const t = this.visible(def.owner.unit, n);
          if (t) return t.kind === 'bean' ? this.bean_handle(t) : t.facade;
          return undefined;
        });
        const fn = factory(...vals, fns, member_key, hold);
        if (def.how === 'can' || def.phase === null) impl = fn;
        else if (def.phase === 'before') {
          const prev: (...a: unknown[]) => unknown = impl!;
          impl = (...a: unknown[]): unknown => { const r1: unknown = fn(...a); const r2: unknown = prev(...a); return r2 !== undefined ? r2 : r1; };
        } else {
          const prev: (...a: unknown[]) => unknown = impl!;
          impl = (...a: unknown[]): unknown => { const r1: unknown = prev(...a); const r2: unknown = fn(...a); return r2 !== undefined ? r2 : r1; };
        }
      }
      fns[m.name] = this.checked(m, impl ?? (() => undefined));
    }
    return fns;
  }

  private bean_handle(decl: Decl): unknown {
    if (!decl.bean) refuse('QUORVEL_BEAN_ASLEEP:' + decl.name);
    return decl.bean.handle;
  }

  private checked(m: Method, impl: (...a: unknown[]) => unknown): (...a: unknown[]) => unknown {
    const params = m.params;
    const result = m.result;
    const core = this;
    const check_args = (a: unknown[]) => {
      if (a.length > params.length) refuse('QUORVEL_ARGUMENTS:' + m.name);
      for (let i = 0; i < params.length; i++) {
        const v = a[i];
        if (v === undefined) { if (params[i].required) refuse('QUORVEL_REQUIRED:' + params[i].name); continue; }
        if (!core.fits(params[i].ref, v)) refuse('QUORVEL_ARGUMENT_TYPE:' + params[i].name);
      }
    };
    const check_result = (r: unknown) => {
      if (result && r !== undefined && r !== null && !core.fits(result, r)) refuse('QUORVEL_RESULT_TYPE:' + m.name);
      return r;
    };
    const name = m.name;
    switch (params.length) {
      case 0: return function (this: unknown) {
        if (arguments.length) refuse('QUORVEL_ARGUMENTS:' + name);
        const r = impl();
        return r === undefined || result === null ? r : check_result(r);
      };
      case 1: {
        const p = params[0];
        return function (this: unknown, p0?: unknown) {
          if (arguments.length > 1) refuse('QUORVEL_ARGUMENTS:' + name);
          if (p0 === undefined ? p.required : !core.fits(p.ref, p0)) check_args([p0]);
          const r = impl(p0);
          return r === undefined || result === null ? r : check_result(r);
        };
      }
      default: return function (...a: unknown[]) { check_args(a); return check_result(impl(...a)); };
    }
  }

  fits(t: ResolvedType, v: unknown): boolean {
    const c = (t as { check?: (v: unknown) => boolean }).check ?? this.make_check(t);
    return c(v);
  }

  // One checker per resolved type, kept on the type so a call costs one property read.
  private make_check(t: ResolvedType): (v: unknown) => boolean {
    let c: (v: unknown) => boolean;
    switch (t.kind) {
      case 'builtin':
        switch (t.name) {
          case 'text': c = (v) => typeof v === 'string'; break;
          case 'numeric': c = (v) => typeof v === 'number' && v - v === 0; break;
          case 'flag': c = (v) => typeof v === 'boolean'; break;
          case 'native': c = () => true; break;
          case 'object': c = (v) => instance_of(v) !== null; break;
          case 'numeric_buffer': c = (v) => v instanceof Float64Array || (Array.isArray(v) && finite_numbers(v)); break;
          case 'record': c = (v) => { const i = instance_of(v); return !!i && i.decl.is_record; }; break;
          case 'date': c = (v) => v instanceof Date; break;
          default: c = () => false;
        }
        break;
      case 'list': {
        const of = t.of;
        c = (v) => {
          if (Array.isArray(v)) return v.every((x) => this.fits(of, x));
          return !!v && typeof v === 'object' && list_values.has(v as object) && (v as QList).items.every((x) => this.fits(of, x));
        };
        break;
      }
      case 'decl': {
        const d = t.decl;
        c = (v) => { const i = instance_of(v); return !!i && (i.decl === d || i.decl.line.includes(d)); };
        break;
      }
    }
    Object.defineProperty(t, 'check', { value: c, enumerable: false });
    return c;
  }

  // One call from outside the instance's own routines: a refusal restores every field it changed.
  outer(inst: Instance, name: string, args: unknown[]): unknown {
    return this.outer_fn(() => this.bind(inst)[name](...args));
  }

  outer_call(fn: (...a: unknown[]) => unknown, args: unknown[]): unknown {
    this.depth = 1;
    this.epoch++;
    try {
      const r = fn(...args);
      this.journal.length = 0;
      return r;
    } catch (e) {
      this.rollback();
      throw e;
    } finally {
      this.depth = 0;
    }
  }

  outer_fn<T>(run: () => T): T {
    if (this.depth > 0) return run();
    this.depth = 1;
    this.epoch++;
    try {
      const r = run();
      this.journal.length = 0;
      return r;
    } catch (e) {
      this.rollback();
      throw e;
    } finally {
      this.depth = 0;
    }
  }

  private rollback() {
    const j = this.journal;
    for (let i = j.length - 1; i >= 0; i--) {
      const e = j[i];
      if (e.length === 3) (e[0] as Instance).v[e[1] as number] = e[2];
      else if (e.length === 2) (e[0] as QList).items = e[1] as unknown[];
      else { const inst = e[0] as Instance; if (inst.id) this.records.delete(inst.id); }
    }
    j.length = 0;
  }

  set_field(inst: Instance, f: Field, value: unknown) {
    let v = value;
    if (v === null || v === undefined) v = undefined;
    else if (f.enumerated) {
      const target = (f.ref as { decl: Decl }).decl;
      const member = typeof v === 'string' ? target.by_code.get(v) : instance_of(v);
      if (!member || member.decl !== target || !target.by_code.has(member.v[target.slot_of.get(target.enumeration!.field)!.slot] as string)) refuse('QUORVEL_FIELD_TYPE:' + f.name);
      v = member.handle;
    } else if (f.ref.kind === 'list') {
      if (!this.fits(f.ref, v)) refuse('QUORVEL_FIELD_TYPE:' + f.name);
      let items = Array.isArray(v) ? v.slice() : (v as QList).items.slice();
      if (f.ref.of.kind === 'builtin' && f.ref.of.name === 'numeric_buffer') items = items.map(intern_buffer);
      v = make_list(f.ref.of, items);
    } else {
      if (!this.fits(f.ref, v)) refuse('QUORVEL_FIELD_TYPE:' + f.name);
      if (f.buffer) v = intern_buffer(v);
    }
    if (this.depth > 0 && inst.marks[f.slot] !== this.epoch) {
      // The first change of a field in an outer call is enough to restore it.
      this.journal.push([inst, f.slot, inst.v[f.slot]]);
      inst.marks[f.slot] = this.epoch;
    }
    inst.v[f.slot] = v;
  }

  touch_list(inst: Instance, f: Field): QList {
    let l = inst.v[f.slot] as QList | undefined;
    if (!l) {
      l = make_list((f.ref as { of: ResolvedType }).of, []);
      if (this.depth > 0) this.journal.push([inst, f.slot, undefined]);
      inst.v[f.slot] = l;
    }
    if (this.depth > 0 && l.epoch !== this.epoch) {
      this.journal.push([l, l.items.slice()]);
      l.epoch = this.epoch;
    }
    return l;
  }

  private update(inst: Instance, plain: unknown) {
    if (!plain || typeof plain !== 'object' || Array.isArray(plain)) refuse('QUORVEL_UPDATE');
    for (const [k, v] of Object.entries(plain as Record<string, unknown>)) {
      const f = inst.decl.slot_of.get(k);
      if (!f || f.private) refuse('QUORVEL_UNKNOWN_FIELD:' + k);
      this.set_field(inst, f, v);
    }
  }

  snapshot(inst: Instance, path: Set<Instance>): Record<string, unknown> {
    if (path.has(inst)) refuse('QUORVEL_CYCLE');
    path.add(inst);
    const out: Record<string, unknown> = {};
    for (const f of inst.decl.fields) {
      if (f.ref.kind === 'builtin' && f.ref.name === 'native') continue;
      const v = inst.v[f.slot];
      if (v === undefined) continue;
      out[f.name] = this.plain_value(f, v, path);
    }
    path.delete(inst);
    return out;
  }

  private plain_value(f: Field | null, v: unknown, path: Set<Instance>): unknown {
    if (f?.enumerated) { const m = instance_of(v)!; return m.v[m.decl.slot_of.get(m.decl.enumeration!.field)!.slot]; }
    if (v instanceof Float64Array) return Array.from(v);
    if (v instanceof Date) return v.toISOString();
    if (v && typeof v === 'object' && list_values.has(v as object)) return (v as QList).items.map((x) => this.plain_value(null, x, path));
    const i = instance_of(v);
    if (i) return this.snapshot(i, path);
    return v;
  }

  fork(inst: Instance, seen: Map<Instance, Instance>): Instance {
    const hit = seen.get(inst);
    if (hit) return hit;
    if (inst.decl.enumeration) return inst;
    const copy = new Instance(inst.decl);
    copy.forked = true;
    seen.set(inst, copy);
    this.build_handle(copy);
    const dup = (v: unknown): unknown => {
      const i = instance_of(v);
      if (i) return this.fork(i, seen).handle;
      if (v instanceof Float64Array) return v.slice();
      if (v && typeof v === 'object' && list_values.has(v as object)) return make_list((v as QList).of, (v as QList).items.map(dup));
      return v;
    };
    inst.v.forEach((v, i) => { copy.v[i] = dup(v); });
    return copy;
  }

  private publish(inst: Instance, name: unknown, ops: unknown) {
    if (typeof name !== 'string' || !/^__brindlow(_[a-z]+)?$/.test(name)) refuse('QUORVEL_PUBLISH');
    if (!Array.isArray(ops) || !ops.every((o) => typeof o === 'string' && inst.decl.methods.has(o) && !HOOKS.has(o))) refuse('QUORVEL_PUBLISH');
    const table: Record<string, (...a: unknown[]) => unknown> = {};
    for (const op of ops as string[]) table[op] = (...a: unknown[]) => this.outer(inst, op, a);
    Object.freeze(table);
    if (this.opts.publish) this.opts.publish(name, table);
    else Object.defineProperty(globalThis, name, { value: table, configurable: true, writable: false });
  }

  // A declaration made by a running main bean, given as structured data so no
  // text is ever joined into code; only bodies are text, checked like any body.
  private declare_at_run_time(inst: Instance, spec: unknown): boolean {
    const bad_spec = (what: string): never => refuse('QUORVEL_DECLARE: ' + what);
    if (!spec || typeof spec !== 'object' || Array.isArray(spec)) bad_spec('not a declaration');
    const s = spec as { kind?: unknown; name?: unknown; parents?: unknown; scope?: unknown; fields?: unknown; overrides?: unknown; stored_as?: unknown };
    if (s.kind !== 'gene' && s.kind !== 'type' && s.kind !== 'bean') bad_spec('kind');
    if (typeof s.name !== 'string') bad_spec('name');
    const name = check_name(s.name as string, 'declaration');
    const parents = s.parents ?? [];
    if (!Array.isArray(parents) || !parents.every((p) => typeof p === 'string')) bad_spec('parents');
    for (const p of parents as string[]) check_name(p, 'parent');
    const unit = inst.decl.unit;
    if (this.visible(unit, name)) return false;
    const d = new Decl(s.kind as Kind, name, unit, parents as string[]);
    d.declared_at_run_time = true;
    let stored_as: Decl | null = null;
    if (s.stored_as !== undefined && s.stored_as !== null) {
      const target = typeof s.stored_as === 'string' ? unit.decls.get(s.stored_as) : undefined;
      if (s.kind !== 'type' || !target || target.kind !== 'type' || target.declared_at_run_time || target.enumeration) bad_spec('stored_as');
      stored_as = target!;
    }
    if (s.scope !== undefined && s.scope !== null) {
      if (s.scope !== 'database' && s.scope !== 'system') bad_spec('scope');
      d.scope = s.scope as 'database' | 'system';
    }
    const fields = s.fields ?? [];
    if (!Array.isArray(fields)) bad_spec('fields');
    for (const item of fields as unknown[]) {
      const f = item as [string, string];
      if (!Array.isArray(f) || f.length !== 2 || typeof f[0] !== 'string' || typeof f[1] !== 'string') bad_spec('field');
      check_name(f[0], 'field');
      if (!/^(<[a-z_][a-z0-9_]*>|[a-z_][a-z0-9_]*|-?(0|[1-9][0-9]*)(\.[0-9]+)?)[*!#]*$/.test(f[1])) bad_spec('field type');
      d.own_fields.push(...parse_fields(f[0] + ':' + f[1]));
    }
    const overrides = s.overrides ?? [];
    if (!Array.isArray(overrides)) bad_spec('overrides');
    for (const o of overrides as Array<{ name?: unknown; phase?: unknown; body?: unknown }>) {
      if (!o || typeof o.name !== 'string') bad_spec('override');
      const routine = check_name(o.name as string, 'routine');
      const phase = o.phase ?? null;
      if (phase !== null && phase !== 'before' && phase !== 'after') bad_spec('phase');
      const where = `${name}.${routine}`;
      const body = read_body_text(o.body, where, phase === null ? ['x'] : ['o', phase as string]);
      d.defs.push({ sig: { name: routine, params: [], result: null, abstract: false }, owner: d, how: 'override',
        phase: phase as 'before' | 'after' | null, body, name: routine });
    }
    unit.decls.set(name, d);
    try {
      this.close_unit(unit, [d]);
      if (stored_as) {
        const mine = this.stored_fields(d);
        const theirs = this.stored_fields(stored_as);
        const same = (a: Field, b: Field) => a.name === b.name && type_name(a.ref) === type_name(b.ref) && a.required === b.required
          && a.private === b.private && a.transient === b.transient && a.enumerated === b.enumerated && a.initial === b.initial;
        if (d.fields.length !== stored_as.fields.length || !d.fields.every((f, i) => same(f, stored_as.fields[i]))
          || mine.length !== theirs.length || d.effective_scope !== stored_as.effective_scope) bad_spec('stored_as');
        d.stored_as = stored_as;
      }
    } catch (e) {
      unit.decls.delete(name);
      throw e;
    }
    return true;
  }

  // ----- unit close -----

  close_unit(unit: Unit, fresh: Decl[]) {
    for (const d of fresh) this.finish_decl(d);
    for (const d of fresh) {
      if (d.enumeration) this.make_members(d);
      d.facade = this.facade_of(d);
    }
    for (const d of fresh) this.compile_decl(d);
    unit.closed = true;
    this.units.set(unit.name, unit);
    const beans = fresh.filter((d) => d.kind === 'bean');
    for (const d of beans) d.bean = this.blank(d);
    const restored = new Set<Decl>();
    for (const d of beans) {
      const text = d.effective_scope === 'database' ? this.stored.get('bean:' + d.qname) : undefined;
      if (text !== undefined) { this.decode_root(text, d, null, d.bean); restored.add(d); }
    }
    for (const d of beans) if (!restored.has(d)) this.outer_fn(() => this.hook(d.bean!, 'initialize'));
    for (const d of beans) if (d.bases.has('main')) this.outer_fn(() => this.hook(d.bean!, 'begin'));
  }

  private make_members(d: Decl) {
    const e = d.enumeration!;
    const f = d.slot_of.get(e.field);
    if (!f || f.ref.kind !== 'builtin' || f.ref.name !== 'text') unit_error(`enumeration field ${e.field} of ${d.name} is not a text field`);
    for (const [name, code] of e.members) {
      const inst = this.blank(d);
      inst.v[f.slot] = code;
      d.members.set(name, inst);
      d.by_code.set(code, inst);
    }
  }

  private facade_of(d: Decl): Record<string, unknown> {
    const facade: Record<string, unknown> = { name: d.name };
    if (d.kind === 'type' && !d.enumeration) facade.up = (...args: unknown[]) => this.outer_fn(() => this.make(d, args)).handle;
    for (const [name, inst] of d.members) facade[name] = inst.handle;
    return Object.freeze(facade);
  }

  // ----- storage -----

  load_stored(values: Map<string, string>) {
    this.stored = new Map(values);
  }

  private decl_by_qname(qname: string): Decl | null {
    const dot = qname.indexOf('.');
    return this.units.get(qname.slice(0, dot))?.decls.get(qname.slice(dot + 1)) ?? null;
  }

  private decode_root(text: string, expect: Decl | null, id: string | null = null, into: Instance | null = null): Instance {
    let root: StoredRoot;
    try {
      root = JSON.parse(text);
    } catch {
      return refuse('QUORVEL_STORED_VALUE');
    }
    if (!root || typeof root.type !== 'string' || !root.fields || typeof root.fields !== 'object' || !Array.isArray(root.nodes)) refuse('QUORVEL_STORED_VALUE');
    const decl = this.decl_by_qname(root.type);
    if (!decl || (expect && decl !== expect)) refuse('QUORVEL_STORED_TYPE:' + root.type);
    const types = root.types ?? [];
    if (!Array.isArray(types)) refuse('QUORVEL_STORED_VALUE');
    const type_decls = types.map((t) => {
      if (!Array.isArray(t) || typeof t[0] !== 'string' || !Array.isArray(t[1])) refuse('QUORVEL_STORED_VALUE');
      const nd = this.decl_by_qname(t[0]);
      if (!nd) refuse('QUORVEL_STORED_TYPE:' + t[0]);
      return nd;
    });
    const node_fields: Array<Record<string, unknown>> = [];
    const nodes: Instance[] = root.nodes.map((n) => {
      if (!Array.isArray(n) || typeof n[0] !== 'number' || !type_decls[n[0]] || !Array.isArray(n[1])) refuse('QUORVEL_STORED_VALUE');
      const names = types[n[0]][1];
      const fields: Record<string, unknown> = {};
      (n[1] as unknown[]).forEach((v, i) => { if (v !== null && typeof names[i] === 'string') fields[names[i]] = v; });
      node_fields.push(fields);
      return this.blank(type_decls[n[0]]);
    });
    const inst = into ?? this.blank(decl);
    if (id) { inst.id = id; this.records.set(id, inst); }
    const fill = (target: Instance, fields: Record<string, unknown>) => {
      for (const f of target.decl.fields) {
        if (f.transient || (f.ref.kind === 'builtin' && f.ref.name === 'native')) continue;
        if (!Object.prototype.hasOwnProperty.call(fields, f.name)) continue;
        this.set_field(target, f, this.decode_value(fields[f.name], nodes));
      }
    };
    fill(inst, root.fields as Record<string, unknown>);
    nodes.forEach((n, i) => fill(n, node_fields[i]));
    return inst;
  }

  private decode_value(v: unknown, nodes: Instance[]): unknown {
    if (Array.isArray(v)) return v.map((x) => this.decode_value(x, nodes));
    if (v && typeof v === 'object') {
      const o = v as Record<string, unknown>;
      if (typeof o.$node === 'number') { const n = nodes[o.$node]; if (!n) refuse('QUORVEL_STORED_VALUE'); return n.handle; }
      if (typeof o.$record === 'string') return this.record_handle(o.$record);
      if (typeof o.$bean === 'string') { const d = this.decl_by_qname(o.$bean); if (!d) refuse('QUORVEL_STORED_TYPE:' + o.$bean); return this.bean_handle(d); }
      if (Array.isArray(o.$member)) {
        const d = this.decl_by_qname(String(o.$member[0]));
        const m = d?.by_code.get(String(o.$member[1]));
        if (!m) refuse('QUORVEL_STORED_VALUE');
        return m.handle;
      }
      if (Array.isArray(o.$blocks) && typeof o.length === 'number') {
        const out = new Float64Array(o.length);
        let at = 0;
        for (const key of o.$blocks as unknown[]) {
          const text = typeof key === 'string' && key.startsWith('block:') ? this.stored.get(key) : undefined;
          const raw = text === undefined ? null : from_base64(text);
          if (!raw || raw.length % 8 || at + raw.length / 8 > out.length || digest(text!).slice(0, 64) !== (key as string).slice(6)) refuse('QUORVEL_STORED_VALUE');
          out.set(f64_from_bytes(raw), at);
          at += raw.length / 8;
        }
        if (at !== out.length) refuse('QUORVEL_STORED_VALUE');
        owned_buffers.add(out);
        buffer_forms.set(out, { form: { $blocks: (o.$blocks as string[]).slice(), length: out.length },
          blocks: (o.$blocks as string[]).map((k) => [k, this.stored.get(k)!] as [string, string]) });
        return out;
      }
      if (typeof o.$f64 === 'string') {
        const raw = from_base64(o.$f64);
        if (!raw || raw.length % 8) refuse('QUORVEL_STORED_VALUE');
        const out = f64_from_bytes(raw);
        owned_buffers.add(out);
        buffer_forms.set(out, { form: { $f64: o.$f64 }, blocks: [] });
        return out;
      }
      if (typeof o.$date === 'string') return new Date(o.$date);
      refuse('QUORVEL_STORED_VALUE');
    }
    return v;
  }

  private record_handle(id: string): unknown {
    const live = this.records.get(id);
    if (live) return live.handle;
    const text = this.stored.get('record:' + id);
    if (text === undefined) refuse('QUORVEL_STORED_RECORD');
    return this.decode_root(text, null, id).handle;
  }

  // Dense numbers travel in blocks of 4,096, each a record named by its digest,
  // so a flush rewrites only the blocks that changed.
  // A short buffer travels inline; each buffer's form is computed once.
  private blocks_of(v: Float64Array, blocks: Map<string, string>): unknown {
    let hit = buffer_forms.get(v);
    if (!hit) {
      if (v.length < INLINE_NUMBERS) hit = { form: { $f64: to_base64(f64_bytes(v)) }, blocks: [] };
      else {
        const texts = block_texts(v);
        hit = block_form(v, texts, texts.map((t) => { const d = digest(t); keep_digest(t, d); keep_base64(t); return d; }));
      }
      buffer_forms.set(v, hit);
    }
    for (const [k, t] of hit.blocks) blocks.set(k, t);
    return hit.form;
  }

  // Names the blocks of the buffers made since the last call with the host's own SHA-512, many
  // at once and off the script's thread, so the flush that follows finds them named. Without
  // it (or if it fails) the flush names them itself, to the same keys.
  async name_blocks(crypto: CryptoLike | null): Promise<void> {
    const made = unnamed.splice(0);
    const subtle = crypto?.subtle;
    if (!subtle || typeof subtle.digest !== 'function') return;
    const jobs: Array<Promise<void>> = [];
    for (const ref of made) {
      const v = ref.deref();
      if (!v || buffer_forms.has(v)) continue;
      const [texts, bytes] = block_parts(v);
      texts.forEach((t, i) => { keep_utf8(t, bytes[i]); keep_base64(t); });
      jobs.push(Promise.all(bytes.map((b) => subtle.digest('SHA-512', b as BufferSource))).then((named) => {
        const hex = named.map((d) => to_hex(new Uint8Array(d)));
        texts.forEach((t, i) => keep_digest(t, hex[i]));
        if (!buffer_forms.has(v)) buffer_forms.set(v, block_form(v, texts, hex));
      }));
    }
    try { await Promise.all(jobs); } catch { /* named in the flush instead */ }
  }

  // The fields a stored instance carries, in declared order.
  private stored_fields(decl: Decl): Field[] {
    let list = stored_field_lists.get(decl);
    if (!list) {
      list = decl.fields.filter((f) => !f.transient && !(f.ref.kind === 'builtin' && f.ref.name === 'native'));
      stored_field_lists.set(decl, list);
    }
    return list;
  }

  // A root: its own fields by name; the instances it holds as nodes, each a type
  // index and its field values in the order the types table names them once.
  private encode_root(root: Instance, reached: Set<Instance>, blocks: Map<string, string> = new Map()): string {
    const nodes: Array<[number, unknown[]]> = [];
    const types: Array<[string, string[]]> = [];
    const type_index = new Map<Decl, number>();
    const index = new Map<Instance, number>();
    const absent = (v: unknown) => v === undefined || (!!v && typeof v === 'object' && list_values.has(v as object) && (v as QList).items.length === 0);
    const enc_fields = (inst: Instance) => {
      const out: Record<string, unknown> = {};
      for (const f of this.stored_fields(inst.decl)) {
        const v = inst.v[f.slot];
        if (absent(v)) continue;
        const e = enc(v, f);
        if (e !== undefined) out[f.name] = e;
      }
      return out;
    };
    const enc_node = (inst: Instance): unknown[] => {
      const out: unknown[] = [];
      let last = 0;
      for (const f of this.stored_fields(inst.decl)) {
        const v = inst.v[f.slot];
        const e = absent(v) ? null : enc(v, f);
        out.push(e === undefined ? null : e);
        if (out[out.length - 1] !== null) last = out.length;
      }
      out.length = last;
      return out;
    };
    const enc = (v: unknown, f: Field | null): unknown => {
      if (v === null || typeof v !== 'object') return v;
      if (f?.enumerated) { const m = instance_of(v)!; return m.v[m.decl.slot_of.get(m.decl.enumeration!.field)!.slot]; }
      if (v instanceof Float64Array) return this.blocks_of(v, blocks);
      if (v instanceof Date) return { $date: v.toISOString() };
      if (v && typeof v === 'object' && list_values.has(v as object)) return (v as QList).items.map((x) => enc(x, null));
      const i = instance_of(v);
      if (!i) return v;
      if (i.forked) return null;
      if (i.decl.enumeration) return { $member: [i.decl.qname, i.v[i.decl.slot_of.get(i.decl.enumeration.field)!.slot]] };
      if (i.decl.kind === 'bean') return i.decl.effective_scope === 'database' ? { $bean: i.decl.qname } : null;
      if (i.id && i !== root) { reached.add(i); return { $record: i.id }; }
      if (i.decl.effective_scope === 'system' && i !== root) return null;
      let n = index.get(i);
      if (n === undefined) {
        n = nodes.length;
        index.set(i, n);
        let t = type_index.get(i.decl);
        if (t === undefined) {
          t = types.length;
          type_index.set(i.decl, t);
          types.push([i.decl.stored_qname, this.stored_fields(i.decl).map((f) => f.name)]);
        }
        const node: [number, unknown[]] = [t, []];
        nodes.push(node);
        node[1] = enc_node(i);
      }
      return { $node: n };
    };
    const fields = enc_fields(root);
    const type = root.decl.stored_qname;
    return JSON.stringify(nodes.length ? { type, fields, types, nodes } : { type, fields, nodes });
  }

  // The batch a flush writes: every database root reached from the beans, and their blocks.
  changes(): Array<[string, string | null]> {
    const out = new Map<string, string>();
    const blocks = new Map<string, string>();
    const reached = new Set<Instance>();
    const declared_beans = new Set<string>();
    for (const u of this.units.values()) for (const d of u.decls.values()) {
      if (d.kind === 'bean' && d.effective_scope === 'database' && d.bean) {
        declared_beans.add('bean:' + d.qname);
        out.set('bean:' + d.qname, this.encode_root(d.bean, reached, blocks));
      }
    }
    const done = new Set<Instance>();
    for (;;) {
      const next = Array.from(reached).filter((i) => !done.has(i));
      if (!next.length) break;
      for (const i of next) { done.add(i); out.set('record:' + i.id, this.encode_root(i, reached, blocks)); }
    }
    for (const [k, v] of blocks) out.set(k, v);
    const batch: Array<[string, string | null]> = [];
    for (const [k, v] of out) if (this.stored.get(k) !== v) batch.push([k, v]);
    // Records and blocks no root reaches go, unless a bean this core does not declare might reach them.
    const every_bean_here = Array.from(this.stored.keys()).every((k) => !k.startsWith('bean:') || declared_beans.has(k));
    for (const k of this.stored.keys()) {
      if (out.has(k)) continue;
      if ((k.startsWith('record:') || k.startsWith('block:')) && every_bean_here) batch.push([k, null]);
    }
    return batch;
  }

  committed(batch: Array<[string, string | null]>) {
    for (const [k, v] of batch) if (v === null) this.stored.delete(k); else this.stored.set(k, v);
  }
}

const list_values = new WeakSet<object>();
const compiled_bodies = new WeakMap<ParsedBody, { words: Set<string>; factories: Map<string, (...a: unknown[]) => (...p: unknown[]) => unknown> }>();

// Plain data only: a prototype of the plain object's or none, and never an instance's handle.
const PLAIN_PROTO = Object.getPrototypeOf({});
function is_plain_object(v: unknown): boolean {
  if (!v || typeof v !== 'object' || Array.isArray(v) || handles.has(v as object) || list_values.has(v as object)) return false;
  const p = Object.getPrototypeOf(v);
  return p === PLAIN_PROTO || p === null;
}
const PLAIN_CODEC = Object.freeze({ ...CODEC, plain: is_plain_object });

// Stored buffers are never changed in place: bodies read copies, and a copy set
// back unchanged is the stored buffer again, so its encoded blocks stay valid.
const buffer_origin = new WeakMap<Float64Array, Float64Array>();
function read_buffer(b: Float64Array): Float64Array {
  const c = b.slice();
  buffer_origin.set(c, b);
  return c;
}
function out_item(x: unknown): unknown {
  return x instanceof Float64Array ? read_buffer(x) : x;
}
function same_numbers(a: Float64Array, b: Float64Array): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (!Object.is(a[i], b[i])) return false;
  return true;
}
const owned_buffers = new WeakSet<Float64Array>();
function intern_buffer(v: unknown): Float64Array {
  if (v instanceof Float64Array) {
    if (owned_buffers.has(v)) return v;
    const o = buffer_origin.get(v);
    if (o && same_numbers(o, v)) return o;
  }
  const out = copy_numbers(v as Float64Array | number[]);
  owned_buffers.add(out);
  if (out.length >= INLINE_NUMBERS && HAS_WEAK_REF) {
    // Held weakly: a buffer replaced before the flush is not kept for it.
    if (unnamed.length >= UNNAMED_LIMIT) unnamed.splice(0, unnamed.length - UNNAMED_LIMIT + 1);
    unnamed.push(new WeakRef(out));
  }
  return out;
}
// Not `Float64Array.from`, which WebKitGTK runs through the iteration protocol: a buffer is
// copied whole, a list by index (its constructor is slow there on lists of integers or of mixed
// kinds). All three take the same numbers.
function copy_numbers(v: Float64Array | number[]): Float64Array {
  if (v instanceof Float64Array) return new Float64Array(v);
  const out = new Float64Array(v.length);
  for (let i = 0; i < v.length; i++) out[i] = v[i];
  return out;
}
// By index rather than `every`, which hands each number to a callback boxed; a hole is no number.
function finite_numbers(v: unknown[]): boolean {
  for (let i = 0; i < v.length; i++) { const x = v[i]; if (typeof x !== 'number' || !Number.isFinite(x)) return false; }
  return true;
}
const INLINE_NUMBERS = 1024;
const BLOCK_NUMBERS = 4096;
const HAS_WEAK_REF = typeof WeakRef === 'function';
const UNNAMED_LIMIT = 4096;
const unnamed: Array<WeakRef<Float64Array>> = [];
function block_texts(v: Float64Array): string[] {
  return block_parts(v)[0];
}
// Each block's base64 written once as ASCII bytes, its text decoded from them: the digest and the
// pack take the bytes, and a native base64 text would have to be encoded again to get them.
function block_parts(v: Float64Array): [string[], Uint8Array[]] {
  const texts: string[] = [];
  const bytes: Uint8Array[] = [];
  for (let i = 0; i < v.length; i += BLOCK_NUMBERS) {
    const raw = f64_bytes(v.subarray(i, Math.min(v.length, i + BLOCK_NUMBERS)));
    const out = new Uint8Array(base64_length(raw.length));
    base64_into(raw, out, 0);
    texts.push(ascii_text(out));
    bytes.push(out);
  }
  return [texts, bytes];
}
// Each block is a record named by the first half of its text's SHA-512.
function block_form(v: Float64Array, texts: string[], digests: string[]) {
  const keys = digests.map((d) => 'block:' + d.slice(0, 64));
  return { form: { $blocks: keys, length: v.length }, blocks: keys.map((k, i) => [k, texts[i]] as [string, string]) };
}
const buffer_forms = new WeakMap<Float64Array, { form: unknown; blocks: Array<[string, string]> }>();
function make_list(of: ResolvedType, items: unknown[]): QList {
  const l: QList = { items, of, epoch: -1 };
  list_values.add(l);
  return l;
}

function member_key(k: unknown): unknown {
  if (typeof k === 'number') return k;
  if (typeof k === 'string' && BLOCKED_MEMBERS.has(k)) refuse('QUORVEL_MEMBER');
  if (typeof k === 'symbol') refuse('QUORVEL_MEMBER');
  return k;
}

function plain_of(value: unknown): unknown {
  const i = instance_of(value);
  return i ? (i.handle.snapshot as unknown) : value;
}

// A list value made inside a body: list.typed(numeric).up()
const LIST = Object.freeze({
  typed: (t: unknown) => {
    const name = t && typeof t === 'object' ? (t as { name?: unknown }).name : undefined;
    if (typeof name !== 'string') refuse('QUORVEL_LIST_TYPE');
    return Object.freeze({ up: () => new ListValue(make_list({ kind: 'builtin', name: 'native' }, [])) });
  },
});

class ListOps {
  protected l(): QList { throw new Error('abstract'); }
  protected w(): QList { throw new Error('abstract'); }
  get size() { return this.l().items.length; }
  get first() { return out_item(this.l().items[0]); }
  get total() { let s = 0; for (const x of this.l().items) s += x as number; return s; }
  get clone() { return this.l().items.map(out_item); }
  get get() { return Object.freeze(this.l().items.map(out_item)); }
  item(i: number) { return out_item(this.l().items[i]); }
  each(fn: (v: unknown, i: number) => unknown) { const items = this.l().items.map(out_item); for (let i = 0; i < items.length; i++) fn(items[i], i); }
  contains(v: unknown) { return flag_of(this.l().items.includes(v)); }
  get remove() { const self = this; return { get first() { return out_item(self.w().items.shift()); } }; }
  protected put(v: unknown): unknown { return v; }
  get substitute() { return { index: (i: number, v: unknown) => { const l = this.w(); if (!Number.isInteger(i) || i < 0 || i >= l.items.length) refuse('QUORVEL_INDEX'); l.items[i] = this.put(v); } }; }
}

class ListValue extends ListOps {
  constructor(private list: QList) { super(); list_values.add(this); (this as unknown as QList).items = list.items; }
  protected l() { return this.list; }
  protected w() { return this.list; }
  add(v: unknown) { this.list.items.push(v); return this; }
}

class ListField extends ListOps {
  constructor(private core: Core, private inst: Instance, private f: Field) { super(); }
  protected l(): QList { return (this.inst.v[this.f.slot] as QList) ?? make_list({ kind: 'builtin', name: 'native' }, []); }
  protected w(): QList { return this.core.touch_list(this.inst, this.f); }
  protected put(v: unknown): unknown {
    const of = (this.f.ref as { of: ResolvedType }).of;
    if (!this.core.fits(of, v)) refuse('QUORVEL_FIELD_TYPE:' + this.f.name);
    return of.kind === 'builtin' && of.name === 'numeric_buffer' ? intern_buffer(v) : v;
  }
  add(v: unknown) {
    this.w().items.push(this.put(v));
  }
  set(v: unknown) { this.core.set_field(this.inst, this.f, v); }
  get ready() { return true; }
  reset() { this.core.set_field(this.inst, this.f, []); }
}

class FieldAccess {
  constructor(private core: Core, private inst: Instance, private f: Field) {}
  // A buffer is read as a copy, so a body cannot change stored numbers behind the journal.
  get get() { const v = this.inst.v[this.f.slot]; return v instanceof Float64Array ? read_buffer(v) : v ?? null; }
  set(v: unknown) { this.core.set_field(this.inst, this.f, v); }
  get ready() { return this.inst.v[this.f.slot] !== undefined; }
  reset() { this.core.set_field(this.inst, this.f, undefined); }
  get yes() { return this.inst.v[this.f.slot] === true; }
  get no() { return this.inst.v[this.f.slot] !== true; }
  get print() { const v = this.inst.v[this.f.slot]; return v === undefined ? '' : typeof v === 'string' ? v : JSON.stringify(v); }
  get size() { const v = this.inst.v[this.f.slot]; return typeof v === 'string' ? v.length : v instanceof Float64Array ? v.length : 0; }
  private other(v: unknown) { return v instanceof FieldAccess ? v.get : v; }
  equal(v: unknown) { return flag_of(this.get === this.other(v)); }
  contains(v: unknown) { const s = this.get; return flag_of(typeof s === 'string' && s.includes(String(this.other(v)))); }
  lt(v: unknown) { return flag_of((this.get as number) < (this.other(v) as number)); }
  le(v: unknown) { return flag_of((this.get as number) <= (this.other(v) as number)); }
  gt(v: unknown) { return flag_of((this.get as number) > (this.other(v) as number)); }
  ge(v: unknown) { return flag_of((this.get as number) >= (this.other(v) as number)); }
  eq(v: unknown) { return flag_of(this.get === this.other(v)); }
  ne(v: unknown) { return flag_of(this.get !== this.other(v)); }
  get is() { return { between: (a: unknown, b: unknown) => { const x = this.get as number; return flag_of(x >= (this.other(a) as number) && x <= (this.other(b) as number)); } }; }
  get isnt() { const x = this.get; return { integer: !Number.isInteger(x), finite: !(typeof x === 'number' && Number.isFinite(x)) }; }
}

// The chained declaration sentence of one unit.
class Builder {
  private fresh: Decl[] = [];
  private current: Decl | null = null;
  private pending: RoutineDef | null = null;
  private closed = false;
  readonly fn: ((...a: unknown[]) => unknown) & Record<string, unknown>;

  constructor(private core: Core, private unit: Unit, deps: string[]) {
    if (!unit.closed) unit.deps = deps;
    else for (const d of deps) if (!unit.deps.includes(d)) unit.deps.push(d);
    const self = this;
    const fn = function (...a: unknown[]) { return self.call(a); } as ((...a: unknown[]) => unknown) & Record<string, unknown>;
    const tag = (handler: (text: string) => void) => (strings: TemplateStringsArray, ...subs: unknown[]) => {
      self.live();
      if (!strings || !Array.isArray(strings) || subs.length) unit_error('declarations take a plain text');
      handler(strings[0]);
      return fn;
    };
    fn.gene = tag((t) => this.declare('gene', t));
    fn.type = tag((t) => this.declare('type', t));
    fn.bean = tag((t) => this.declare('bean', t));
    fn.scope = tag((t) => {
      const d = this.need();
      const s = t.trim();
      if (s !== 'database' && s !== 'system') unit_error(`unknown scope ${s}`);
      if (d.scope) unit_error(`${d.name} has two scopes`);
      d.scope = s;
    });
    fn.has = tag((t) => { const d = this.need(); d.own_fields.push(...parse_fields(t)); });
    fn.enumerate = tag((t) => {
      const d = this.need();
      if (d.kind !== 'type' || d.enumeration) unit_error(`${d.name} cannot enumerate`);
      d.enumeration = parse_enumeration(t);
    });
    fn.can = tag((t) => {
      const d = this.need();
      const sig = parse_signature(t);
      if (HOOKS.has(sig.name)) unit_error(`${sig.name} is a life-cycle hook; override it`);
      this.add_def({ sig, owner: d, how: 'can', phase: null, body: null, name: sig.name });
    });
    fn.override = tag((t) => {
      const d = this.need();
      const m = /^\s*([a-z_][a-z0-9_]*)(?:\s+(before|after))?\s*$/.exec(t);
      if (!m) unit_error(`bad override "${t}"`);
      this.add_def({ sig: { name: m[1], params: [], result: null, abstract: false }, owner: d, how: 'override', phase: (m[2] as 'before' | 'after') ?? null, body: null, name: m[1] });
    });
    this.fn = fn;
  }

  private live() {
    if (this.closed) unit_error('the unit is already closed');
    this.settle();
  }

  private settle() {
    const p = this.pending;
    if (p && !p.body && !(p.how === 'can' && p.sig.abstract)) unit_error(`routine ${p.name} has no body`);
    this.pending = null;
  }

  private need(): Decl {
    if (!this.current) unit_error('a declaration comes first');
    return this.current;
  }

  private declare(kind: Kind, text: string) {
    const { name, parents } = parse_heading(text, kind);
    check_name(name, kind);
    if (this.core.visible(this.unit, name) || (BUILTIN_TYPES as readonly string[]).includes(name)) unit_error(`${name} is already declared`);
    if (kind !== 'bean' && parents.some((p) => BEAN_BASES.has(p))) unit_error(`${name} is not a bean`);
    const d = new Decl(kind, name, this.unit, parents);
    this.unit.decls.set(name, d);
    this.fresh.push(d);
    this.current = d;
  }

  private add_def(def: RoutineDef) {
    this.pending = def;
    def.owner.defs.push(def);
  }

  private call(a: unknown[]) {
    if (this.closed) unit_error('the unit is already closed');
    if (a.length === 0) {
      this.settle();
      this.closed = true;
      try {
        this.core.close_unit(this.unit, this.fresh);
      } catch (e) {
        for (const d of this.fresh) this.unit.decls.delete(d.name);
        throw e;
      }
      return undefined;
    }
    const p = this.pending;
    if (!p || p.body || a.length !== 1) unit_error('a body must follow can or override');
    if (p.how === 'can' && p.sig.abstract) unit_error(`abstract routine ${p.name} has a body`);
    const where = `${p.owner.name}.${p.name}`;
    const body = read_body(a[0], where);
    const want = p.how === 'override' && p.phase === null ? 'x' : 'o';
    if (body.form !== want) unit_error(`${where} needs a ${want}=> body`);
    p.body = body;
    this.pending = null;
    return this.fn;
  }
}
