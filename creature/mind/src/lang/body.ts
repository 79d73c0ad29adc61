// Routine bodies: read once with acorn, checked for free names, rewritten and
// compiled into a real function. Nothing here runs unit code.
import * as acorn from 'acorn';
import { unit_error } from './decl.js';

type Node = acorn.Node & Record<string, any>;

export const LANGUAGE_GLOBALS = new Set(['Math', 'JSON', 'Number', 'String', 'Boolean', 'Array', 'Object', 'isFinite', 'isNaN', 'Infinity', 'NaN']);
const MEMBER_ONLY: Record<string, Set<string>> = {
  Object: new Set(['keys', 'values', 'entries', 'assign', 'freeze', 'fromEntries', 'isFrozen']),
  JSON: new Set(['parse', 'stringify']),
};
export const BLOCKED_MEMBERS = new Set(['constructor', 'prototype', '__proto__', '__defineGetter__', '__defineSetter__',
  '__lookupGetter__', '__lookupSetter__', 'caller', 'callee']);

export interface ParsedBody {
  form: 'o' | 'x';
  text: string;          // the function's source text
  node: Node;            // the arrow function
}

export function read_body(fn: unknown, where: string): ParsedBody {
  if (typeof fn !== 'function') unit_error(`${where} is not a routine body`);
  const text = Function.prototype.toString.call(fn);
  let node: Node;
  try {
    node = acorn.parseExpressionAt(text, 0, { ecmaVersion: 'latest' }) as Node;
  } catch {
    return unit_error(`${where} is not a routine body`);
  }
  if (node.type !== 'ArrowFunctionExpression' || node.end !== text.trimEnd().length || node.async || node.params.length !== 1
    || node.params[0].type !== 'Identifier' || (node.params[0].name !== 'o' && node.params[0].name !== 'x')) {
    unit_error(`${where} is not a routine body`);
  }
  return { form: node.params[0].name, text, node };
}

// A body given as text (run-time declarations): the same rules as a function's text.
export function read_body_text(text: unknown, where: string, forms: string[]): ParsedBody & { param: string } {
  if (typeof text !== 'string' || text.length > 524288) unit_error(`${where} is not a routine body`);
  let node: Node;
  try {
    node = acorn.parseExpressionAt(text, 0, { ecmaVersion: 'latest' }) as Node;
  } catch {
    return unit_error(`${where} is not a routine body`);
  }
  if (node.type !== 'ArrowFunctionExpression' || node.end !== text.trimEnd().length || node.async || node.params.length !== 1
    || node.params[0].type !== 'Identifier' || !forms.includes(node.params[0].name)) {
    unit_error(`${where} is not a routine body`);
  }
  const param = node.params[0].name as string;
  return { form: param === 'x' ? 'x' : 'o', text, node, param };
}

class Scope {
  names = new Set<string>();
  numeric = new Set<string>();   // bindings that can only ever hold a number
  constructor(readonly parent: Scope | null) {}
  has(name: string): boolean {
    for (let s: Scope | null = this; s; s = s.parent) if (s.names.has(name)) return true;
    return false;
  }
  holds_number(name: string): boolean {
    for (let s: Scope | null = this; s; s = s.parent) if (s.names.has(name)) return s.numeric.has(name);
    return false;
  }
}

const NUMBER_OPERATORS = new Set(['+', '-', '*', '/', '%', '**', '|', '&', '^', '<<', '>>', '>>>']);

// Whether an expression can only yield a number: number literals, number-only
// bindings, arithmetic between them and calls of Math's own functions.
function number_only(e: Node, scope: Scope): boolean {
  switch (e.type) {
    case 'Literal': return typeof e.value === 'number';
    case 'Identifier': return scope.holds_number(e.name);
    case 'UnaryExpression': return (e.operator === '-' || e.operator === '+' || e.operator === '~') && number_only(e.argument, scope);
    case 'BinaryExpression': return NUMBER_OPERATORS.has(e.operator) && number_only(e.left, scope) && number_only(e.right, scope);
    case 'CallExpression': {
      const c = e.callee;
      return !e.optional && c.type === 'MemberExpression' && !c.computed && !c.optional && c.object.type === 'Identifier'
        && c.object.name === 'Math' && !scope.has('Math') && c.property.name !== 'random' && typeof (Math as any)[c.property.name] === 'function';
    }
    default: return false;
  }
}

// Whether every write to a loop counter inside the loop keeps it a number:
// only ++, --, and += or -= of number literals and the counter itself.
function counted_only(loop: Node, name: string): boolean {
  const steady = (e: Node): boolean => {
    if (e.type === 'Literal') return typeof e.value === 'number';
    if (e.type === 'Identifier') return e.name === name;
    if (e.type === 'UnaryExpression') return (e.operator === '-' || e.operator === '+' || e.operator === '~') && steady(e.argument);
    if (e.type === 'BinaryExpression') return NUMBER_OPERATORS.has(e.operator) && steady(e.left) && steady(e.right);
    return false;
  };
  let ok = true;
  const targets = (p: Node | null): string[] => { const out: string[] = []; try { pattern_names(p, out); } catch { out.push(name); } return out; };
  const walk = (node: unknown): void => {
    if (!ok || !node || typeof node !== 'object') return;
    if (Array.isArray(node)) { for (const c of node) walk(c); return; }
    const n = node as Node;
    if (typeof n.type !== 'string') return;
    if (n.type === 'UpdateExpression') {
      if (n.argument.type !== 'Identifier' && n.argument.type !== 'MemberExpression') ok = false;
    } else if (n.type === 'AssignmentExpression') {
      if (n.left.type === 'Identifier') {
        if (n.left.name === name && !((n.operator === '+=' || n.operator === '-=') && steady(n.right))) ok = false;
      } else if (n.left.type !== 'MemberExpression' && targets(n.left).includes(name)) ok = false;
    } else if ((n.type === 'ForInStatement' || n.type === 'ForOfStatement') && n.left.type !== 'VariableDeclaration') {
      if (targets(n.left).includes(name)) ok = false;
    }
    for (const k of Object.keys(n)) if (k !== 'type') walk(n[k]);
  };
  for (const k of ['init', 'test', 'update', 'body']) walk(loop[k]);
  return ok;
}

// The compiled body reaches the engine through names beginning with "$" (the
// member guard, the instance's routines): a local of that name would stand in
// for them, so no body may bind one.
function bound_name(name: string): string {
  if (name.startsWith('$')) unit_error(`the name ${name} is kept for the engine`);
  return name;
}

function pattern_names(p: Node | null, out: string[]): void {
  if (!p) return;
  switch (p.type) {
    case 'Identifier': out.push(bound_name(p.name)); break;
    case 'ObjectPattern': for (const q of p.properties) pattern_names(q.type === 'RestElement' ? q.argument : q.value, out); break;
    case 'ArrayPattern': for (const q of p.elements) pattern_names(q, out); break;
    case 'AssignmentPattern': pattern_names(p.left, out); break;
    case 'RestElement': pattern_names(p.argument, out); break;
    default: unit_error('unsupported binding form');
  }
}

// var declarations of a function body, not entering nested functions.
function hoisted_vars(node: unknown, out: string[]): void {
  if (!node || typeof node !== 'object') return;
  if (Array.isArray(node)) { for (const c of node) hoisted_vars(c, out); return; }
  const n = node as Node;
  if (typeof n.type !== 'string' || /Function/.test(n.type)) return;
  if (n.type === 'VariableDeclaration' && n.kind === 'var') for (const d of n.declarations) pattern_names(d.id, out);
  for (const k of Object.keys(n)) if (k !== 'type') hoisted_vars(n[k], out);
}

function block_names(statements: Node[], scope: Scope): void {
  for (const s of statements) {
    if (s.type === 'VariableDeclaration' && s.kind !== 'var') {
      const out: string[] = [];
      for (const d of s.declarations) pattern_names(d.id, out);
      for (const n of out) scope.names.add(n);
    } else if (s.type === 'FunctionDeclaration') scope.names.add(bound_name(s.id.name));
  }
}

// The name a function gets from where it stands: null for none, false where it cannot be given
// again (a method, a computed key).
function inferred_name(fn: Node, parent: Node | null): string | null | false {
  if (!parent || (fn.type === 'FunctionExpression' && fn.id)) return null;
  switch (parent.type) {
    case 'Property':
      if (parent.value !== fn) return null;
      if (parent.method || parent.computed) return false;
      return parent.key.type === 'Identifier' ? parent.key.name : String(parent.key.value);
    case 'VariableDeclarator': return parent.init === fn && parent.id.type === 'Identifier' ? parent.id.name : null;
    case 'AssignmentExpression':
      return parent.right === fn && parent.left.type === 'Identifier' && ['=', '&&=', '||=', '??='].includes(parent.operator) ? parent.left.name : null;
    case 'AssignmentPattern': return parent.right === fn && parent.left.type === 'Identifier' ? parent.left.name : null;
    default: return null;
  }
}

export interface BodyNames {
  injected: Set<string>;   // names bound by the engine
  siblings: Set<string>;   // the instance's routines
}

interface Edit { pos: number; order: number; end: number; text: string }

// Checks a body and returns the compiled function text (the body of the inner function).
export function rewrite_body(body: ParsedBody, names: BodyNames, where: string): string {
  const edits: Edit[] = [];
  let held = 0;
  const refuse_here = (what: string): never => unit_error(`${where}: ${what}`);

  const check_member_only = (n: Node, parent: Node | null) => {
    const name = n.name as string;
    if (name === 'Math' || name in MEMBER_ONLY) {
      if (!parent || parent.type !== 'MemberExpression' || parent.object !== n || parent.computed) return refuse_here(`${name} is used only through its members`);
      const prop = parent.property.name as string;
      if (name === 'Math' && prop === 'random') refuse_here('Math.random is not allowed');
      if (MEMBER_ONLY[name] && !MEMBER_ONLY[name].has(prop)) refuse_here(`${name}.${prop} is not allowed`);
    }
  };

  const reference = (n: Node, scope: Scope, parent: Node | null) => {
    const name = n.name as string;
    if (name === 'arguments' || name === 'eval' || name === 'Function') refuse_here(`${name} is not allowed`);
    if (scope.has(name)) return;
    if (names.siblings.has(name)) {
      if (parent && parent.type === 'CallExpression' && parent.callee === n) {
        edits.push({ pos: n.start, order: 2, end: n.end, text: '$r.' + name });
      } else if (parent && parent.type === 'MemberExpression' && parent.object === n && !parent.computed && parent.property.name === 'get') {
        edits.push({ pos: parent.start, order: 2, end: parent.end, text: '$r.' + name + '()' });
      } else {
        edits.push({ pos: n.start, order: 2, end: n.end, text: '$r.' + name + '()' });
      }
      return;
    }
    if (names.injected.has(name)) return;
    if (LANGUAGE_GLOBALS.has(name)) { check_member_only(n, parent); return; }
    refuse_here(`the name ${name} is not known`);
  };

  const visit_function = (fn: Node, scope: Scope) => {
    if (fn.async || fn.generator) refuse_here('async and generator functions are not allowed');
    const inner = new Scope(scope);
    if (fn.type === 'FunctionExpression' && fn.id) inner.names.add(bound_name(fn.id.name));
    const params: string[] = [];
    for (const p of fn.params) pattern_names(p, params);
    for (const p of params) inner.names.add(p);
    const vars: string[] = [];
    hoisted_vars(fn.body, vars);
    for (const v of vars) inner.names.add(v);
    for (const p of fn.params) visit_pattern_defaults(p, inner);
    if (fn.body.type === 'BlockStatement') {
      block_names(fn.body.body, inner);
      for (const s of fn.body.body) visit(s, inner, fn.body);
    } else visit(fn.body, inner, fn);
  };

  const visit_pattern_defaults = (p: Node | null, scope: Scope) => {
    if (!p) return;
    switch (p.type) {
      case 'AssignmentPattern': visit_pattern_defaults(p.left, scope); visit(p.right, scope, p); break;
      case 'ObjectPattern':
        for (const q of p.properties) {
          if (q.type === 'RestElement') visit_pattern_defaults(q.argument, scope);
          else { if (q.computed) visit(q.key, scope, q); visit_pattern_defaults(q.value, scope); }
        }
        break;
      case 'ArrayPattern': for (const q of p.elements) visit_pattern_defaults(q, scope); break;
      case 'RestElement': visit_pattern_defaults(p.argument, scope); break;
      default: break;
    }
  };

  const visit = (n: Node | null, scope: Scope, parent: Node | null): void => {
    if (!n) return;
    switch (n.type) {
      case 'Identifier': reference(n, scope, parent); return;
      case 'ThisExpression': case 'Super': refuse_here('this is not allowed'); return;
      case 'NewExpression': refuse_here('new is not allowed'); return;
      case 'ImportExpression': case 'MetaProperty': refuse_here('import is not allowed'); return;
      case 'WithStatement': refuse_here('with is not allowed'); return;
      case 'ClassDeclaration': case 'ClassExpression': refuse_here('classes are not allowed'); return;
      case 'YieldExpression': case 'AwaitExpression': refuse_here('await and yield are not allowed'); return;
      // Every function a call makes is handed to $h, which holds it until the next call makes its
      // successor: V8 holds optimised code only as long as some function runs it. A function named
      // by where it stands keeps that name through a property of the same name.
      case 'FunctionExpression': case 'ArrowFunctionExpression': {
        const named = inferred_name(n, parent);
        if (named === false) { visit_function(n, scope); return; }
        const i = held++;
        const key = named === null ? '' : JSON.stringify(named);
        edits.push({ pos: n.start, order: 1, end: n.start, text: '$h(' + i + ', ' + (key ? '{ ' + key + ': ' : '') });
        visit_function(n, scope);
        edits.push({ pos: n.end, order: 0, end: n.end, text: (key ? ' }[' + key + ']' : '') + ')' });
        return;
      }
      case 'FunctionDeclaration': {
        const i = held++;
        visit_function(n, scope);
        edits.push({ pos: n.end, order: 0, end: n.end, text: '\n$h(' + i + ', ' + n.id.name + ');' });
        return;
      }
      case 'MemberExpression':
        visit(n.object, scope, n);
        if (n.computed) {
          const p = n.property;
          if (p.type === 'Literal' && typeof p.value === 'number') return;
          if (p.type === 'Literal' && typeof p.value === 'string') {
            if (BLOCKED_MEMBERS.has(p.value)) refuse_here(`the member ${p.value} is not allowed`);
            return;
          }
          // An index that can only be a number never names a blocked member.
          if (number_only(p, scope)) { visit(p, scope, n); return; }
          edits.push({ pos: p.start, order: 1, end: p.start, text: '$k(' });
          visit(p, scope, n);
          edits.push({ pos: p.end, order: 0, end: p.end, text: ')' });
        } else if (BLOCKED_MEMBERS.has(n.property.name)) refuse_here(`the member ${n.property.name} is not allowed`);
        return;
      case 'Property':
        if (n.computed) visit(n.key, scope, n);
        else if (n.key.type === 'Identifier' && n.key.name === '__proto__') refuse_here('the member __proto__ is not allowed');
        if (n.kind !== 'init') refuse_here('accessors are not allowed');
        visit(n.value, scope, n);
        return;
      case 'BlockStatement': {
        const inner = new Scope(scope);
        block_names(n.body, inner);
        for (const s of n.body) visit(s, inner, n);
        return;
      }
      case 'ForStatement': case 'ForInStatement': case 'ForOfStatement': {
        const inner = new Scope(scope);
        const head = n.type === 'ForStatement' ? n.init : n.left;
        if (head && head.type === 'VariableDeclaration' && head.kind !== 'var') block_names([head], inner);
        if (n.type === 'ForStatement' && head && head.type === 'VariableDeclaration' && head.kind !== 'var') {
          visit(head, inner, n);
          for (const d of head.declarations) {
            if (d.id.type !== 'Identifier' || !d.init) continue;
            if (!number_only(d.init, inner)) continue;
            if (head.kind === 'const' || counted_only(n, d.id.name)) inner.numeric.add(d.id.name);
          }
          for (const k of ['test', 'update', 'body']) if (n[k]) visit(n[k], inner, n);
          return;
        }
        for (const k of ['init', 'test', 'update', 'left', 'right', 'body']) if (n[k]) visit(n[k], inner, n);
        return;
      }
      case 'CatchClause': {
        const inner = new Scope(scope);
        const out: string[] = [];
        if (n.param) pattern_names(n.param, out);
        for (const x of out) inner.names.add(x);
        if (n.param) visit_pattern_defaults(n.param, inner);
        visit(n.body, inner, n);
        return;
      }
      case 'VariableDeclaration':
        for (const d of n.declarations) {
          visit_pattern_defaults(d.id, scope);
          if (d.init) visit(d.init, scope, d);
          // A const of numbers stays a number; it is marked only once its value is known.
          if (n.kind === 'const' && d.id.type === 'Identifier' && d.init && scope.names.has(d.id.name) && number_only(d.init, scope)) scope.numeric.add(d.id.name);
        }
        return;
      case 'LabeledStatement': visit(n.body, scope, n); return;
      case 'BreakStatement': case 'ContinueStatement': case 'Literal': case 'EmptyStatement': case 'DebuggerStatement': return;
      case 'AssignmentExpression':
        if (n.left.type === 'Identifier') {
          if (!scope.has(n.left.name)) refuse_here(`only locals may be assigned (${n.left.name})`);
        } else if (n.left.type === 'MemberExpression') visit(n.left, scope, n);
        else { visit_pattern_defaults(n.left, scope); const out: string[] = []; pattern_names(n.left, out); for (const x of out) if (!scope.has(x)) refuse_here(`only locals may be assigned (${x})`); }
        visit(n.right, scope, n);
        return;
      case 'UpdateExpression':
        if (n.argument.type === 'Identifier' && !scope.has(n.argument.name)) refuse_here(`only locals may be assigned (${n.argument.name})`);
        visit(n.argument, scope, n);
        return;
      case 'TaggedTemplateExpression': refuse_here('tagged templates are not allowed'); return;
      default:
        for (const k of Object.keys(n)) {
          if (k === 'type' || k === 'start' || k === 'end' || k === 'loc' || k === 'range') continue;
          const c = n[k];
          if (Array.isArray(c)) { for (const x of c) if (x && typeof x.type === 'string') visit(x, scope, n); }
          else if (c && typeof c === 'object' && typeof c.type === 'string') visit(c, scope, n);
        }
    }
  };

  const fn = body.node;
  const top = new Scope(null);
  const vars: string[] = [];
  hoisted_vars(fn.body, vars);
  for (const v of vars) top.names.add(v);
  if (fn.body.type === 'BlockStatement') {
    block_names(fn.body.body, top);
    for (const s of fn.body.body) visit(s, top, fn.body);
  } else visit(fn.body, top, fn);

  edits.sort((a, b) => a.pos - b.pos || a.order - b.order);
  const src = body.text;
  const from = fn.body.type === 'BlockStatement' ? fn.body.start + 1 : fn.body.start;
  const to = fn.body.type === 'BlockStatement' ? fn.body.end - 1 : fn.body.end;
  let out = '';
  let cursor = from;
  for (const e of edits) {
    if (e.pos < cursor) refuse_here('overlapping rewrite');
    out += src.slice(cursor, e.pos) + e.text;
    cursor = e.end;
  }
  out += src.slice(cursor, to);
  return fn.body.type === 'BlockStatement' ? out : 'return (' + out + ');';
}
