// The member guard of compiled bodies: left out only where an index can only be a number.
import { describe, expect, it } from 'vitest';
import { read_body_text, rewrite_body } from '../src/lang/body.js';

const names = { injected: new Set(['bad']), siblings: new Set<string>() };
const guards = (body: string) => (rewrite_body(read_body_text(body, 'test', ['o']), names, 'test').match(/\$k\(/g) ?? []).length;

describe('member guard', () => {
  it.each([
    ['a number literal', 'o => { const a = [1]; return a[0] }', 0],
    ['a for counter changed by ++', 'o => { const a = [1, 2]; let s = 0; for (let i = 0; i < 2; i++) s += a[i]; return s }', 0],
    ['a counter changed by += of a number', 'o => { const a = [1, 2]; let s = 0; for (let i = 0; i < 2; i += 1) s += a[i]; return s }', 0],
    ['a const of counters and Math', 'o => { const a = [1, 2]; const n = 2; for (let i = 0; i < n; i++) { const j = Math.floor(i / 2) * n + i - 1; a[j + 1] = 0 } return a }', 0],
    ['a counter assigned with =', "o => { const a = [1]; for (let i = 0; i < 1; i++) { a[i]; i = 'constructor' } return a }", 1],
    ['a counter changed by += of a text', "o => { const a = [1]; for (let i = 0; i < 1; i += '') a[i]; return a }", 1],
    ['a counter written by a closure', "o => { const a = [1]; for (let i = 0; i < 1; i++) { const f = () => { i = 'x' }; a[i] } return a }", 1],
    ['a counter started from a text', "o => { const a = [1]; for (let i = 'a'; i < 1; i++) a[i]; return a }", 1],
    ['a shadowing text', "o => { const a = [1]; for (let i = 0; i < 1; i++) { const i = 'constructor'; a[i] } return a }", 1],
    ['a let', 'o => { const a = [1]; let i = 0; return a[i] }', 1],
    ['a text const', "o => { const a = {}; const k = 'x'; return a[k] }", 1],
    ['+ with a text', "o => { const a = {}; const k = 1 + 'x'; return a[k] }", 1],
    ['a parameter', 'o => { const f = (i) => [1][i]; return f(0) }', 1],
    ['a shadowed Math', "o => { const Math = { floor: () => 'constructor' }; return [1][Math.floor(0)] }", 1],
    ['a counter named by the loop head of another loop', "o => { const a = [1]; for (let i = 0; i < 1; i++) for (i of ['x']) a[i]; return a }", 1],
  ])('%s', (_, body, count) => {
    expect(guards(body)).toBe(count);
  });
});

// A local named like the engine's own names would replace the guard itself.
describe('engine names', () => {
  it.each([
    ['a const', "o => { const $k = (k) => k; return o['constructor'] }"],
    ['a parameter', "o => { const f = ($k) => o['constructor']; return f(0) }"],
    ['a function', "o => { function $k(k) { return k } return o['constructor'] }"],
    ['a named function expression', "o => { const f = function $r() { return 1 }; return f() }"],
    ['a destructured name', "o => { const { a: $k } = { a: (k) => k }; return o['constructor'] }"],
    ['a catch parameter', "o => { try { return 1 } catch ($k) { return o['constructor'] } }"],
  ])('%s is refused', (_, body) => {
    expect(() => rewrite_body(read_body_text(body, 'test', ['o']), names, 'test')).toThrow(/kept for the engine/);
  });
  it('reading one is refused as unknown', () => {
    expect(() => rewrite_body(read_body_text('o => $k', 'test', ['o']), names, 'test')).toThrow(/not known/);
  });
});
