// Readers of the declaration texts: names with parents, fields, signatures.
import { refuse } from '../kit/errors.js';

export const NAME = /^[a-z_][a-z0-9_]*$/;
export const BUILTIN_TYPES = ['text', 'numeric', 'flag', 'native', 'object', 'numeric_buffer', 'record', 'date'] as const;

export type TypeRef =
  | { kind: 'builtin'; name: string }
  | { kind: 'list'; of: TypeRef }
  | { kind: 'named'; name: string };

export interface FieldSpec {
  name: string;
  type: TypeRef;
  required: boolean;
  private: boolean;
  transient: boolean;
  enumerated: boolean;
  initial: number | boolean | undefined;
}

export interface ParamSpec { name: string; type: TypeRef; required: boolean }

export interface SignatureSpec {
  name: string;
  params: ParamSpec[];
  result: TypeRef | null;
  abstract: boolean;
}

export function unit_error(detail: string): never {
  refuse('QUORVEL_UNIT: ' + detail);
}

export function check_name(name: string, what: string): string {
  if (!NAME.test(name) || name.length > 64) unit_error(`${what} "${name}" is not a name`);
  return name;
}

// "name" or "name :: a|b".
export function parse_heading(text: string, what: string): { name: string; parents: string[] } {
  const m = /^\s*([^\s:]+)\s*(?:::\s*(.+?))?\s*$/s.exec(text);
  if (!m) unit_error(`bad ${what} heading "${text}"`);
  const parents = m[2] ? m[2].split('|').map((p) => check_name(p.trim(), 'parent')) : [];
  if (new Set(parents).size !== parents.length) unit_error(`${what} ${m[1]} repeats a parent`);
  return { name: check_name(m[1], what), parents };
}

export function parse_type(text: string): TypeRef {
  if (text.startsWith('<') && text.endsWith('>')) return { kind: 'list', of: parse_type(text.slice(1, -1)) };
  check_name(text, 'type');
  return (BUILTIN_TYPES as readonly string[]).includes(text) ? { kind: 'builtin', name: text } : { kind: 'named', name: text };
}

const NUMBER = /^-?(0|[1-9][0-9]*)(\.[0-9]+)?$/;

export function parse_fields(text: string): FieldSpec[] {
  const out: FieldSpec[] = [];
  for (const token of text.split(/\s+/).filter(Boolean)) {
    const m = /^(@?)([a-z0-9_|]+):(.+?)([*!#]*)$/.exec(token);
    if (!m) unit_error(`bad field "${token}"`);
    const marks = m[4];
    if (new Set(marks).size !== marks.length) unit_error(`bad field "${token}"`);
    let type: TypeRef;
    let initial: number | boolean | undefined;
    if (NUMBER.test(m[3])) { type = { kind: 'builtin', name: 'numeric' }; initial = Number(m[3]); }
    else if (m[3] === 'false' || m[3] === 'true') { type = { kind: 'builtin', name: 'flag' }; initial = m[3] === 'true'; }
    else type = parse_type(m[3]);
    if (m[1] && type.kind !== 'named') unit_error(`enumerated field "${token}" needs a type`);
    for (const name of m[2].split('|')) {
      out.push({
        name: check_name(name, 'field'), type, initial, enumerated: m[1] === '@',
        required: marks.includes('*'), private: marks.includes('!'), transient: marks.includes('#'),
      });
    }
  }
  return out;
}

// feel(where:text*)[text], dump[text], shape*[text]
export function parse_signature(text: string): SignatureSpec {
  const m = /^\s*([a-z_][a-z0-9_]*)(\*?)\s*(?:\(([^)]*)\))?\s*(?:\[([^\]]+)\])?\s*$/.exec(text);
  if (!m) unit_error(`bad signature "${text}"`);
  const params: ParamSpec[] = [];
  if (m[3] !== undefined) {
    for (const p of m[3].split(/[\s,]+/).filter(Boolean)) {
      const q = /^([a-z_][a-z0-9_]*):(.+?)(\*?)$/.exec(p);
      if (!q) unit_error(`bad parameter "${p}" of ${m[1]}`);
      if (params.some((x) => x.name === q[1])) unit_error(`parameter ${q[1]} of ${m[1]} repeats`);
      params.push({ name: q[1], type: parse_type(q[2]), required: q[3] === '*' });
    }
  }
  return { name: m[1], params, result: m[4] ? parse_type(m[4].trim()) : null, abstract: m[2] === '*' };
}

// "field" then lines "member code".
export function parse_enumeration(text: string): { field: string; members: Array<[string, string]> } {
  const lines = text.split('\n').map((l) => l.trim()).filter(Boolean);
  if (lines.length < 2) unit_error('an enumeration needs a field and members');
  const field = check_name(lines[0], 'enumeration field');
  const members: Array<[string, string]> = [];
  for (const line of lines.slice(1)) {
    const m = /^([a-z_][a-z0-9_]*)\s+(\S+)$/.exec(line);
    if (!m) unit_error(`bad enumeration member "${line}"`);
    if (members.some(([n, c]) => n === m[1] || c === m[2])) unit_error(`enumeration member ${m[1]} repeats`);
    members.push([m[1], m[2]]);
  }
  return { field, members };
}
