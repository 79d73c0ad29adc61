import * as acorn from 'acorn';
import { LABELS } from './labels.js';
import { refuse } from './errors.js';

const KEY_BODY = /^[A-Za-z0-9_-]{42}[AEIMQUYcgkosw048]$/;
export const PLACEHOLDER = '<api_key>';

export function is_api_key(key: unknown): key is string {
  return typeof key === 'string' && key.length === 47 && key.startsWith(LABELS.key_prefix) && KEY_BODY.test(key.slice(4));
}

export function checked_key(key: unknown): string {
  if (!is_api_key(key)) refuse('FORBIDDEN');
  return key;
}

type Node = acorn.Node & Record<string, unknown>;

function parse_unit(source: string): { tree: Node; shift: number } {
  const opts: acorn.Options = { ecmaVersion: 'latest', sourceType: 'module' };
  try {
    return { tree: acorn.parse(source, opts) as unknown as Node, shift: 0 };
  } catch (first) {
    try {
      return { tree: acorn.parse('(' + source + '\n)', opts) as unknown as Node, shift: 1 };
    } catch {
      throw first;
    }
  }
}

function unit_node(program: Node): Node | null {
  const body = program.body as Node[];
  if (!body.length) return null;
  for (const s of body) if (s.type === 'ExportDefaultDeclaration') return s.declaration as Node;
  const first = body[0];
  if (first.type === 'ExpressionStatement') {
    const e = first.expression as Node;
    if (e.type === 'AssignmentExpression') return e.right as Node;
    return e;
  }
  return first;
}

function each_node(node: unknown, visit: (n: Node) => void): void {
  if (!node || typeof node !== 'object') return;
  if (Array.isArray(node)) { for (const c of node) each_node(c, visit); return; }
  const n = node as Node;
  if (typeof n.type !== 'string') return;
  visit(n);
  for (const k of Object.keys(n)) if (k !== 'type' && k !== 'start' && k !== 'end') each_node(n[k], visit);
}

// Binds every key placeholder of the unit's core tag to the key.
export function bind_unit(source: string, key: string): string {
  checked_key(key);
  const { tree, shift } = parse_unit(source);
  const unit = unit_node(tree);
  const tags = new Set(['quorvel']);
  if (unit && /Function/.test(unit.type)) {
    const params = unit.params as Node[];
    if (params.length === 1 && params[0].type === 'Identifier') tags.add(params[0].name as string);
  }
  const spots: Array<[number, number]> = [];
  each_node(tree, (n) => {
    if (n.type !== 'TaggedTemplateExpression') return;
    const tag = n.tag as Node;
    const quasi = n.quasi as Node;
    if (tag.type !== 'Identifier' || !tags.has(tag.name as string)) return;
    if ((quasi.expressions as Node[]).length !== 0) return;
    const q = (quasi.quasis as Node[])[0];
    const raw = (q.value as { raw: string }).raw;
    if (raw !== PLACEHOLDER && !is_api_key(raw)) return;
    spots.push([quasi.start - shift, quasi.end - shift]);
  });
  spots.sort((a, b) => b[0] - a[0]);
  let out = source;
  for (const [s, e] of spots) out = out.slice(0, s) + '`' + key + '`' + out.slice(e);
  return out;
}

type Engine = ((strings: TemplateStringsArray) => unknown) & object;
const remembered = new WeakMap<object, string>();

function key_template(key: string): TemplateStringsArray {
  const strings = [key] as unknown as TemplateStringsArray & { raw: string[] };
  Object.defineProperty(strings, 'raw', { value: Object.freeze([key]) });
  return Object.freeze(strings) as TemplateStringsArray;
}

export function open_session(engine: Engine, key: string) {
  return engine(key_template(checked_key(key)));
}

export function remember_key(engine: Engine, key: string): Engine {
  remembered.set(engine, checked_key(key));
  return engine;
}

export function session(engine: Engine) {
  const key = remembered.get(engine);
  if (!key) refuse('FORBIDDEN');
  return open_session(engine, key);
}

export function run_unit(unit: { toString(): string } | string, engine: Engine) {
  const s = session(engine) as { unit: (text: string) => unknown };
  return s.unit(typeof unit === 'string' ? unit : unit.toString());
}

// The common module form: run the text as a function of module and exports.
export function module_of(text: string): unknown {
  const module = { exports: {} as unknown };
  new Function('module', 'exports', text)(module, module.exports);
  return module.exports;
}

// Joins the creature's part tables into one routine table for its module unit.
export function creature_of(parts: unknown[]): Readonly<Record<string, unknown>> {
  if (!Array.isArray(parts)) refuse('QUORVEL_UNIT: the creature takes a list of part tables');
  const table: Record<string, unknown> = Object.create(null);
  for (const part of parts) {
    if (!part || typeof part !== 'object' || Array.isArray(part)) refuse('QUORVEL_UNIT: a part is a table of routine bodies');
    for (const name of Object.keys(part)) {
      const body = (part as Record<string, unknown>)[name];
      if (Object.prototype.hasOwnProperty.call(table, name)) refuse(`the routine ${name} lives in two parts of the creature`);
      if (typeof body !== 'function') refuse(`the routine ${name} is not a body`);
      table[name] = body;
    }
  }
  return Object.freeze(table);
}
