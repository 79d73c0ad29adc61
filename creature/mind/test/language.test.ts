import { describe, expect, it } from 'vitest';
import { createHash } from 'node:crypto';
import { ancestral_session, code_of, key_tag, MemoryAdapter, node_crypto, published, start, world } from './fixtures.js';
import { bind_unit } from '../src/kit/unit.js';

const TOY = `module.exports = function (quorvel) {
  quorvel\`<api_key>\`
    .lib\`toy_store\`
    .gene\`named\`
      .has\`label:text*\`
      .can\`title[text]\`(o => 'toy ' + label.get)
    .type\`counter :: record|named\`
      .scope\`database\`
      .has\`count:0 secret:text! felt:text# steps:<numeric> buffer:numeric_buffer\`
      .can\`bump(by:numeric*)[numeric]\`(o => {
        if (by <= 0) bad('BRINDLOW_TOY_STEP')
        const next = count.get + by
        count.set(next)
        steps.add(by)
        felt.set('warm')
        if (by > 100) bad('BRINDLOW_TOY_BIG')
        return next
      })
      .can\`hide(s:text*)\`(o => { secret.set(s) })
      .can\`peek[text]\`(o => secret.get)
      .can\`warmth[text]\`(o => felt.print)
      .can\`fill(n:numeric*)\`(o => {
        const b = []
        for (let i = 0; i < n; i++) b.push(i / 2)
        buffer.set(b)
      })
      .can\`sum[numeric]\`(o => { let s = 0; const b = buffer.get; for (let i = 0; i < b.length; i++) s += b[i]; return s })
      .can\`state[native]\`(o => me.snapshot)
      .override\`validate\`(x => count.get >= 0)
    .bean\`keeper :: unique\`
      .scope\`database\`
      .has\`current:counter all:<counter> hits:0\`
      .can\`take(name:text*)[numeric]\`(o => {
        hits.set(hits.get + 1)
        if (current.ready) return current.get.bump(1)
        const c = counter.up(name)
        current.set(c)
        all.add(c)
        return 0
      })
      .can\`current_counter[counter]\`(o => current.ready ? current.get : bad('BRINDLOW_TOY_EMPTY'))
      .can\`bump_current(by:numeric*)[numeric]\`(o => current_counter.bump(by))
    .bean\`door :: main\`
      .has\`opened:false\`
      .override\`begin\`(x => { opened.set(true); publish('__brindlow_toy', ['take', 'bump', 'hide', 'peek', 'warmth', 'fill', 'sum', 'state', 'hits', 'title', 'all_count']) })
      .can\`take(name:text*)[numeric]\`(o => keeper.take(name))
      .can\`bump(by:numeric*)[numeric]\`(o => keeper.bump_current(by))
      .can\`hide(s:text*)\`(o => { keeper.current_counter().hide(s) })
      .can\`peek[text]\`(o => keeper.current_counter().peek())
      .can\`warmth[text]\`(o => keeper.current_counter().warmth())
      .can\`fill(n:numeric*)\`(o => { keeper.current_counter().fill(n) })
      .can\`sum[numeric]\`(o => keeper.current_counter().sum())
      .can\`title[text]\`(o => keeper.current_counter().title())
      .can\`state[native]\`(o => keeper.snapshot)
      .can\`hits[numeric]\`(o => keeper.snapshot.hits)
      .can\`all_count[numeric]\`(o => keeper.snapshot.all.length)
    ()
}`;

async function child_core(adapter: MemoryAdapter | null) {
  const w = world();
  const { session } = await ancestral_session();
  const passport = session.passport('egg_toy');
  const born = session.reproduce(passport.identifier, passport.code, false, null, { being: 'egg_toy', born_at: '2026-01-01T00:00:00.000Z' });
  const open = async (a: MemoryAdapter | null) => {
    const engine = await start(w.child, passport.code, node_crypto, a, { seed: born.seed, lineage: born.lineage, keys: { BRINDLOW_API_KEY: born.key } });
    return { engine, session: engine(key_tag(born.key)), key: born.key };
  };
  return { ...(await open(adapter)), reopen: open };
}

describe('a toy unit in a stored scope', () => {
  it('flushes and reopens with the same state', async () => {
    const adapter = new MemoryAdapter();
    const first = await child_core(adapter);
    first.session.unit(bind_unit(TOY, first.key));
    const toy = published.get('__brindlow_toy')!;
    expect(toy.take('a')).toBe(0);
    expect(toy.take('a')).toBe(1);
    expect(toy.hits()).toBe(2);
    await first.session.__database.__flush();
    const second = await first.reopen(adapter);
    second.session.unit(bind_unit(TOY, second.key));
    const again = published.get('__brindlow_toy')!;
    expect(again.hits()).toBe(2);
    expect(again.take('b')).toBe(2);
    expect(again.state().current).toMatchObject({ label: 'a', count: 2, steps: [1, 1] });
  });

  it('stores private fields, never transient ones, and keeps system beans out of the scope', async () => {
    const adapter = new MemoryAdapter();
    const first = await child_core(adapter);
    first.session.unit(bind_unit(TOY, first.key));
    const toy = published.get('__brindlow_toy')!;
    toy.take('a');
    toy.hide('psst');
    toy.bump(2);
    toy.fill(3);
    expect([toy.peek(), toy.warmth(), toy.sum()]).toEqual(['psst', 'warm', 1.5]);
    expect(() => toy.bump(500)).toThrow('BRINDLOW_TOY_BIG');
    expect(toy.state().current.count).toBe(2);
    await first.session.__database.__flush();
    const keys = Object.keys(first.session.__database.__snapshot().__parts);
    expect(keys.filter((k) => k.startsWith('bean:'))).toEqual(['bean:toy_store.keeper']);
    expect(keys.filter((k) => k.startsWith('record:')).length).toBe(1);
    const second = await first.reopen(adapter);
    second.session.unit(bind_unit(TOY, second.key));
    const again = published.get('__brindlow_toy')!;
    expect([again.peek(), again.warmth(), again.sum(), again.title()]).toEqual(['psst', '', 1.5, 'toy a']);
  });
});

async function fresh_core() {
  const { session } = await ancestral_session();
  return session;
}

// A unit of one library with a main bean publishing the given routines.
function unit_text(lib: string, decls: string, door: string, ops: string[]) {
  return `module.exports = function (quorvel) {
    quorvel\`<api_key>\`.lib\`${lib}\`
    ${decls}
    .bean\`door :: main\`
      .override\`begin\`(x => { publish('__brindlow_${lib}', ${JSON.stringify(ops)}) })
      ${door}
    ()
  }`;
}

async function run(lib: string, decls: string, door: string, ops: string[]) {
  const session = await fresh_core();
  const { SETTINGS } = await import('./fixtures.js');
  session.unit(bind_unit(unit_text(lib, decls, door, ops), SETTINGS.key));
  return published.get('__brindlow_' + lib)!;
}

async function refusal(lib: string, decls: string, door = '', ops: string[] = []) {
  try {
    await run(lib, decls, door, ops);
  } catch (e) {
    return code_of(e);
  }
  return 'accepted';
}

describe('body rules', () => {
  const cases: Array<[string, string, RegExp]> = [
    ['an unknown free name', "o => status", /the name status is not known/],
    ['a worker global', "o => { self.postMessage(1) }", /the name self is not known/],
    ['this', "o => this", /this is not allowed/],
    ['new', "o => new Date(0)", /new is not allowed/],
    ['eval', "o => eval('1')", /eval is not allowed/],
    ['Function', "o => Function('return 1')", /Function is not allowed/],
    ['arguments', "o => { return arguments }", /arguments is not allowed/],
    ['Math.random', "o => Math.random()", /Math.random/],
    ['Math aliased', "o => { const m = Math; return m.random() }", /Math is used only through its members/],
    ['constructor member', "o => count.constructor", /constructor is not allowed/],
    ['constructor by literal', "o => count['constructor']", /constructor is not allowed/],
    ['import()', "o => import('x')", /import is not allowed/],
    ['a class', "o => { class A {} }", /classes are not allowed/],
    ['assigning a global', "o => { name = 1 }", /only locals may be assigned/],
    ['a block local used outside', "o => { { let name = 1 } return name }", /the name name is not known/],
    ['Object.getPrototypeOf', "o => Object.getPrototypeOf(me)", /Object.getPrototypeOf is not allowed/],
    ['async body', "async o => 1", /not a routine body/],
    ['a plain function', "function (o) { return 1 }", /not a routine body/],
    ['a two-parameter arrow', "(o, p) => 1", /not a routine body/],
    ['a replacing body on can', "x => 1", /needs a o=> body/],
  ];
  it.each(cases)('refuses %s before anything runs', async (_n, body, want) => {
    const code = await refusal('rules', `.type\`thing\`.has\`count:0\`.can\`go[native]\`(${body})`);
    expect(code).toMatch(want);
    expect(code.startsWith('QUORVEL_UNIT')).toBe(true);
  });

  it('accepts locals, closures, destructuring and language globals', async () => {
    const toy = await run('fine', '', `.can\`go(n:numeric*)[numeric]\`(o => {
      const [a, b = 2] = [n]
      const { c } = { c: Math.floor(a / 2) }
      let t = 0
      for (let i = 0; i < b; i++) t += i
      const xs = [1, 2, 3].map((v) => v * c)
      try { JSON.parse('{') } catch (err) { t += 1 }
      return t + xs.reduce((p, q) => p + q, 0) + Number('1') + (isFinite(Infinity) ? 0 : 1)
    })`, ['go']);
    expect(toy.go(10)).toBe(0 + 1 + 1 + 30 + 1 + 1);
  });

  it('keeps the meaning of the functions a body makes, wherever they stand, from call to call', async () => {
    const cases: Array<[string, string, number, number]> = [
      ['hoisted', "o => { const r = twice(n); function twice(v) { return v * 2 } return r }", 3, 6],
      ['curried', "o => { const add = (a) => (b) => a + b; return add(n)(3) }", 2, 5],
      ['called at once', "o => (() => n + 7)()", 1, 8],
      ['in a computed member', "o => { const t = { k: n }; return t[(() => 'k')()] }", 4, 4],
      ['named and recursive', "o => { const f = function fact(k) { return k <= 1 ? 1 : k * fact(k - 1) }; return f(n) }", 5, 120],
      ['a default of a default', "o => { const g = (h = () => n) => h(); return g() }", 9, 9],
      ['in a loop', "o => { const fs = []; for (let i = 0; i < 3; i++) fs.push(() => i * n); return fs[0]() + fs[1]() + fs[2]() }", 2, 6],
      ['named by its binding', "o => { const twice = (v) => v * 2; let g; g = () => 0; return twice.name.length * 10 + g.name.length + twice(n) }", 1, 53],
      ['named by its key', "o => { const t = { 'add one': (v) => v + 1, m(v) { return v }, [String(n)]: () => 0 }; return t['add one'].name.length * 100 + t.m.name.length * 10 + t[String(n)].name.length + t['add one'](n) }", 3, 715],
      ['named as a default', "o => { const g = (h = () => n) => h.name.length * 10 + h(); return g() }", 4, 14],
    ];
    const door = cases.map(([, body], i) => `.can\`c${i}(n:numeric*)[numeric]\`(${body})`).join('\n');
    const toy = await run('made', '', door, cases.map((_, i) => 'c' + i));
    cases.forEach(([what, , n, want], i) => {
      expect(toy['c' + i](n), what).toBe(want);
      // A later call's functions see that call's values, not the last call's.
      expect(toy['c' + i](n + 1), what).not.toBe(want);
      expect(toy['c' + i](n), what).toBe(want);
    });
  });

  it('guards computed member names at run time', async () => {
    const toy = await run('guard', '', `.can\`go(k:text*)[native]\`(o => { const q = [1]; return q[k] })`, ['go']);
    expect(toy.go('length')).toBe(1);
    expect(() => toy.go('constructor')).toThrow('QUORVEL_MEMBER');
  });
});

describe('declarations', () => {
  it.each([
    ['a gene without members', '.gene`empty`', /gene empty has no member/],
    ['an unknown parent', '.type`a :: nowhere`', /inherits unknown nowhere/],
    ['two types for one field', '.gene`p`.has`f:text`.gene`q`.has`f:numeric`.type`r :: p|q`', /field f of r has two types/],
    ['an abstract routine left open', '.gene`p`.can`shape*[text]`.type`r :: p`', /r must override shape/],
    ['a routine defined twice', '.type`r`.can`a[text]`(o => "1").can`a[text]`(o => "2")', /declared twice/],
    ['an override of nothing', '.type`r`.has`n:0`.override`nothing`(x => 1)', /does not inherit/],
    ['a routine without body', '.type`r`.can`a[text]`.has`n:0`', /has no body/],
    ['an unknown scope', '.type`r`.scope`cloud`', /unknown scope/],
    ['a bad field', '.type`r`.has`Bad:text`', /bad field/],
    ['an inconsistent order', '.gene`a`.has`x:0`.gene`b :: a`.has`y:0`.type`c :: a|b`', /no consistent inheritance order/],
  ])('refuses %s', async (_n, decls, want) => {
    expect(await refusal('decl', decls)).toMatch(want);
  });
});

describe('meaning', () => {
  it('linearizes parents and wraps phases around the inherited body', async () => {
    const toy = await run('phases', `
      .gene\`base\`.has\`log:<text>\`
        .can\`act(w:text*)[text]\`(o => { log.add('base:' + w); return 'base' })
        .can\`shape*[text]\`
      .gene\`left :: base\`.has\`l:0\`
        .override\`act before\`(o => { log.add('left-before') })
      .gene\`right :: base\`.has\`r:0\`
        .override\`act after\`(o => { log.add('right-after'); return 'right' })
      .type\`both :: left|right\`
        .override\`shape\`(x => 'round')
        .can\`trace[text]\`(o => { act('x'); return log.get.join(',') + '|' + shape })
    `, `.can\`go[text]\`(o => both.up().trace())`, ['go']);
    expect(toy.go()).toBe('left-before,base:x,right-after|round');
  });

  it('fills required fields in order and checks argument and result types', async () => {
    const toy = await run('typed', `
      .gene\`g\`.has\`first:text*\`
      .type\`t :: g\`.has\`second:numeric* third:flag\`
        .can\`both[text]\`(o => first.get + second.print)
        .can\`wrong[text]\`(o => 5)
    `, `.can\`go(a:native, b:native)[text]\`(o => t.up(a, b).both())
        .can\`bad_result[text]\`(o => t.up('a', 1).wrong())`, ['go', 'bad_result']);
    expect(toy.go('x', 2)).toBe('x2');
    expect(() => toy.go('x', 'y')).toThrow('QUORVEL_FIELD_TYPE:second');
    expect(() => toy.go('x')).toThrow('QUORVEL_REQUIRED:second');
    expect(() => toy.bad_result()).toThrow('QUORVEL_RESULT_TYPE:wrong');
  });

  it('keeps private fields to their own declaration', async () => {
    const code = await refusal('privacy', `
      .gene\`vault\`.has\`secret:text!\`.can\`keep(s:text*)\`(o => { secret.set(s) })
      .type\`heir :: vault\`.can\`leak[text]\`(o => secret.get)
    `);
    expect(code).toMatch(/heir.leak: the name secret is not known/);
  });

  it('restores every field a refused outer call changed', async () => {
    const toy = await run('undo', `
      .type\`box :: record\`.has\`n:0 xs:<numeric> made:<box>\`
        .can\`step(by:numeric*)[numeric]\`(o => {
          n.set(n.get + by)
          xs.add(by)
          made.add(box.up())
          if (by > 10) bad('BRINDLOW_UNDO_BIG')
          return n.get
        })
        .can\`view[text]\`(o => n.get + ':' + xs.size + ':' + made.size)
    `, `.has\`b:box\`
        .can\`go(by:numeric*)[numeric]\`(o => { if (!b.ready) b.set(box.up()); return b.get.step(by) })
        .can\`view[text]\`(o => b.get.view())`, ['go', 'view']);
    expect(toy.go(1)).toBe(1);
    expect(() => toy.go(50)).toThrow('BRINDLOW_UNDO_BIG');
    expect(toy.view()).toBe('1:1:1');
    expect(toy.go(2)).toBe(3);
  });

  it('enumerates members, sets and tests them', async () => {
    const toy = await run('enums', `
      .type\`act_phase\`.has\`code:text*\`.enumerate\`code
        idle i
        hover h\`
      .type\`mover\`.has\`@phase:act_phase\`
        .can\`go[text]\`(o => { const was = is.phase.hover.yes; assign.phase.hover; return was + ':' + is.phase.hover.yes + ':' + me.snapshot.phase })
    `, `.can\`go[text]\`(o => mover.up().go())`, ['go']);
    expect(toy.go()).toBe('false:true:h');
  });

  it('forks whole graphs with aliases and hashes every descendant', async () => {
    const toy = await run('forks', `
      .type\`leaf\`.has\`v:0\`.can\`bump\`(o => { v.set(v.get + 1) })
      .type\`tree\`.has\`a:leaf b:leaf\`
        .can\`make\`(o => { const l = leaf.up(); a.set(l); b.set(l) })
        .can\`touch\`(o => { a.get.bump() })
        .can\`look[text]\`(o => a.get.snapshot.v + ',' + b.get.snapshot.v)
    `, `.has\`t:tree\`
        .can\`go[text]\`(o => {
          const t0 = tree.up(); t0.make()
          const h0 = t0.hash
          const f = t0.fork
          f.touch()
          const h1 = t0.hash
          t0.touch()
          return t0.look() + '|' + f.look() + '|' + (h0 === h1) + '|' + (t0.hash === h0)
        })`, ['go']);
    expect(toy.go()).toBe('1,1|1,1|true|false');
  });

  it('runs sibling routines named bare and reads results through get', async () => {
    const toy = await run('bare', `
      .type\`t\`.has\`n:0\`
        .can\`clear\`(o => { n.set(0) })
        .can\`seven[numeric]\`(o => 7)
        .can\`go[numeric]\`(o => { n.set(3); clear; return n.get + seven.get })
    `, `.can\`go[numeric]\`(o => t.up().go())`, ['go']);
    expect(toy.go()).toBe(7);
  });
});

describe('run-time declarations and kept habits', () => {
  const GOOD = {
    name: 'habit_a1b2c3_1', parent: 'creature', end: 'end', ops: [{ op: 'keep', a: 0.25 }],
    program: { name: 'habit_a1b2c3_1', begin: [{ op: 'focus', a: 0.1, k: 2 }], end: [{ op: 'keep', a: 0.25 }] },
  };
  const HABITS = `
    .gene\`alive\`.has\`log:<text>\`
      .can\`live(n:numeric*)[text]\`(o => { log.add('live ' + n); return log.get.join(',') })
      .can\`write(habit:text*)[text]\`(o => {
        const h = JSON.parse(habit)
        const nl = String.fromCharCode(10)
        return 'after => {' + nl + 'log.add(' + JSON.stringify(h.end + ':' + h.ops.length) + ')' + nl + '}'
      })
  `;
  const DOOR = `.has\`kept:0\`
    .can\`wake(record:text*)[text]\`(o => {
      if (!habit_ok(record)) return 'skipped'
      const r = JSON.parse(record)
      const source = alive_writer().write(JSON.stringify({ end: r.end, ops: r.ops }))
      declare({ kind: 'gene', name: r.name, parents: ['alive'], overrides: [{ name: 'live', phase: 'after', body: source }] })
      declare({ kind: 'type', name: 'being_' + r.name.slice(6), parents: [r.name], scope: 'system' })
      return 'kept'
    })
    .can\`alive_writer[native]\`(o => plain_being.up())
    .can\`run(type_name:text*)[text]\`(o => 'n/a')`;
  const DECLS = HABITS + `.type\`plain_being :: alive\``;

  async function guardian() {
    const session = await fresh_core();
    const { SETTINGS } = await import('./fixtures.js');
    session.unit(bind_unit(unit_text('habits', DECLS, DOOR, ['wake']), SETTINGS.key));
    return { session, key: SETTINGS.key, door: published.get('__brindlow_habits')! };
  }

  it('declares a habit gene from a checked record and runs its phase', async () => {
    const { session, key, door } = await guardian();
    expect(door.wake(JSON.stringify(GOOD))).toBe('kept');
    expect(door.wake(JSON.stringify(GOOD))).toBe('kept');
    // a later unit of the same module sees the written type
    session.unit(bind_unit(`module.exports = function (quorvel) {
      quorvel\`<api_key>\`.lib\`probe :: habits\`.bean\`p :: main\`
        .override\`begin\`(x => { publish('__brindlow_probe', ['go']) })
        .can\`go[text]\`(o => { const b = being_a1b2c3_1.up(); b.live(3); return b.live(4) })()
    }`, key));
    expect(published.get('__brindlow_probe')!.go()).toBe('live 3,end:1,live 4');
  });

  it('compiles only the habit\'s own body: the routines its gene and type inherit keep their first compilation', async () => {
    const { door } = await guardian();
    const real = globalThis.Function;
    const bodies: string[] = [];
    globalThis.Function = new Proxy(real, {
      construct(target, args) { bodies.push(String(args[args.length - 1])); return Reflect.construct(target, args); },
    });
    try {
      expect(door.wake(JSON.stringify(GOOD))).toBe('kept');
    } finally {
      globalThis.Function = real;
    }
    expect(bodies.filter((b) => b.includes("log.add('live ' + n)"))).toEqual([]);
    expect(bodies.filter((b) => b.includes('log.add("end:1")'))).toHaveLength(1);
  });

  const tampered: Array<[string, (r: any) => void]> = [
    ['a bad name', (r) => { r.name = 'habit_zzzzzz_1'; }],
    ['a name with code', (r) => { r.name = "habit_a1b2c3_1'); self.x=1; ('"; }],
    ['a bad parent', (r) => { r.parent = 'root'; }],
    ['a bad end', (r) => { r.end = 'middle'; }],
    ['too many gestures', (r) => { r.ops = [r.ops[0], r.ops[0], r.ops[0], r.ops[0]]; }],
    ['a word of the other end', (r) => { r.ops = [{ op: 'stir', a: 0.1 }]; }],
    ['an amount out of range', (r) => { r.ops = [{ op: 'keep', a: 2 }]; }],
    ['an amount off the grid', (r) => { r.ops = [{ op: 'keep', a: 0.12345 }]; }],
    ['an amount that is code', (r) => { r.ops = [{ op: 'keep', a: '0.1);self.x=1;(' }]; }],
    ['k on keep', (r) => { r.ops = [{ op: 'keep', a: 0.2, k: 1 }]; }],
    ['focus with k 4', (r) => { r.program.begin = [{ op: 'focus', a: 0.1, k: 4 }]; }],
    ['an extra gesture member', (r) => { r.ops = [{ op: 'keep', a: 0.2, code: 'x' }]; }],
  ];
  it.each(tampered)('never compiles a record with %s', async (_n, change) => {
    const { door } = await guardian();
    const record = JSON.parse(JSON.stringify(GOOD));
    change(record);
    const real = globalThis.Function;
    const bodies: string[] = [];
    globalThis.Function = new Proxy(real, {
      construct(target, args) { bodies.push(String(args[args.length - 1])); return Reflect.construct(target, args); },
      apply(target, self, args) { bodies.push(String(args[args.length - 1])); return Reflect.apply(target, self, args); },
    });
    try {
      expect(door.wake(JSON.stringify(record))).toBe('skipped');
    } finally {
      globalThis.Function = real;
    }
    expect(bodies).toEqual([]);
  });

  it('refuses a written body that breaks the body rules', async () => {
    const session = await fresh_core();
    const { SETTINGS } = await import('./fixtures.js');
    session.unit(bind_unit(unit_text('evil', HABITS + `.type\`plain_being :: alive\``, `
      .can\`go[text]\`(o => { declare({ kind: 'gene', name: 'habit_000000_1', parents: ['alive'], overrides: [{ name: 'live', phase: 'after', body: 'after => { self.postMessage(1) }' }] }); return 'declared' })
      .can\`sneak[text]\`(o => { declare({ kind: 'gene', name: 'habit_000000_2', parents: ['alive'], overrides: [{ name: 'live', phase: 'after', body: 'after => 1; self.x = 1' }] }); return 'declared' })
      .can\`field[text]\`(o => { declare({ kind: 'type', name: 'odd', fields: [['f', 'text; bad']] }); return 'declared' })`, ['go', 'sneak', 'field']), SETTINGS.key));
    const door = published.get('__brindlow_evil')!;
    expect(() => door.go()).toThrow(/the name self is not known/);
    expect(() => door.sneak()).toThrow(/not a routine body/);
    expect(() => door.field()).toThrow('QUORVEL_DECLARE: field type');
  });
});

describe('dense numbers in storage', () => {
  it('stores a large buffer in 4,096-number blocks and rewrites only the changed block', async () => {
    const adapter = new MemoryAdapter();
    const first = await child_core(adapter);
    const UNIT = `module.exports = function (quorvel) {
      quorvel\`<api_key>\`.lib\`dense\`
        .bean\`m :: unique\`.scope\`database\`.has\`w:numeric_buffer\`
          .can\`fill(n:numeric*)\`(o => { const b = []; for (let i = 0; i < n; i++) b.push(i * 0.5); w.set(b) })
          .can\`poke(i:numeric*, v:numeric*)\`(o => { const b = w.get; b[i] = v; w.set(b) })
          .can\`at(i:numeric*)[numeric]\`(o => w.get[i])
          .can\`size[numeric]\`(o => w.size)
        .bean\`door :: main\`
          .override\`begin\`(x => { publish('__brindlow_dense', ['fill', 'poke', 'at', 'size']) })
          .can\`fill(n:numeric*)\`(o => { m.fill(n) })
          .can\`poke(i:numeric*, v:numeric*)\`(o => { m.poke(i, v) })
          .can\`at(i:numeric*)[numeric]\`(o => m.at(i))
          .can\`size[numeric]\`(o => m.size())
      ()
    }`;
    first.session.unit(bind_unit(UNIT, first.key));
    const dense = published.get('__brindlow_dense')!;
    dense.fill(10000);
    await first.session.__database.__flush();
    const parts = first.session.__database.__snapshot().__parts as Record<string, string>;
    const blocks = Object.keys(parts).filter((k) => k.startsWith('block:'));
    expect(blocks.length).toBe(3);
    // Named ahead of the flush by the host's digest: the same keys Node's own SHA-512 gives.
    for (const k of blocks) expect(k).toBe('block:' + createHash('sha512').update(parts[k]).digest('hex').slice(0, 64));
    const before = adapter.puts;
    dense.poke(5000, -1);
    await first.session.__database.__flush();
    // the bean record, one new block, the manifest and the head
    expect(adapter.puts - before).toBe(4);
    const second = await first.reopen(adapter);
    second.session.unit(bind_unit(UNIT, second.key));
    const again = published.get('__brindlow_dense')!;
    expect([again.size(), again.at(5000), again.at(9999)]).toEqual([10000, -1, 4999.5]);
    expect(Object.keys(second.session.__database.__snapshot().__parts).filter((k) => k.startsWith('block:')).length).toBe(3);
  });

  // Node's own base64 of the doubles' little-endian bytes is the reference for every block's text.
  it.each([[1024], [4096], [4097], [10000]])('writes %i numbers as blocks of base64 Node reads back bit for bit', async (n) => {
    const adapter = new MemoryAdapter();
    const core = await child_core(adapter);
    core.session.unit(bind_unit(`module.exports = function (quorvel) {
      quorvel\`<api_key>\`.lib\`densebits\`
        .bean\`m :: unique\`.scope\`database\`.has\`w:numeric_buffer\`
          .can\`put(v:native)\`(o => { w.set(v) })
          .can\`bits[native]\`(o => { const b = w.get; const out = []; for (let i = 0; i < b.length; i++) out.push(b[i]); return out })
        .bean\`door :: main\`
          .override\`begin\`(x => { publish('__brindlow_densebits', ['put', 'bits']) })
          .can\`put(v:native)\`(o => { m.put(v) })
          .can\`bits[native]\`(o => m.bits())
      ()
    }`, core.key));
    const door = published.get('__brindlow_densebits')!;
    const edges = [-0, 5e-324, -1.7976931348623157e308, 1, -1.5, 2 ** 53];
    const numbers = Array.from({ length: n }, (_, i) => (i < edges.length ? edges[i] : Math.sin(i * 7.1) * 10 ** ((i % 9) - 4)));
    door.put(numbers);
    expect((door.bits() as number[]).every((x, i) => Object.is(x, numbers[i]))).toBe(true);
    await core.session.__database.__flush();
    const parts = core.session.__database.__snapshot().__parts as Record<string, string>;
    const all = Buffer.from(new Float64Array(numbers).buffer);
    const want = [];
    for (let i = 0; i < n; i += 4096) want.push(all.subarray(i * 8, Math.min(n, i + 4096) * 8).toString('base64'));
    const texts = Object.keys(parts).filter((k) => k.startsWith('block:')).map((k) => parts[k]);
    expect(texts.sort()).toEqual(want.slice().sort());
    for (const t of texts) expect(Object.keys(parts)).toContain('block:' + createHash('sha512').update(t).digest('hex').slice(0, 64));
    const again = await core.reopen(adapter);
    again.session.unit(bind_unit(`module.exports = function (quorvel) {
      quorvel\`<api_key>\`.lib\`densebits\`
        .bean\`m :: unique\`.scope\`database\`.has\`w:numeric_buffer\`
          .can\`bits[native]\`(o => { const b = w.get; const out = []; for (let i = 0; i < b.length; i++) out.push(b[i]); return out })
        .bean\`door :: main\`
          .override\`begin\`(x => { publish('__brindlow_densebits', ['bits']) })
          .can\`bits[native]\`(o => m.bits())
      ()
    }`, again.key));
    expect((published.get('__brindlow_densebits')!.bits() as number[]).every((x, i) => Object.is(x, numbers[i]))).toBe(true);
  });
});

describe('the creature module form', () => {
  it('joins bodies from a routine table and digests values in a security bean', async () => {
    const session = await fresh_core();
    const { SETTINGS } = await import('./fixtures.js');
    const { module_of } = await import('../src/kit/unit.js');
    const parts = module_of('module.exports = { hello: o => "hi " + name.get, twice: o => hello + hello }') as Record<string, unknown>;
    const creature = module_of(bind_unit(`module.exports = function (quorvel, routine) {
      quorvel\`<api_key>\`.mod\`creature_test\`
        .gene\`creature\`.has\`name:text*\`
          .can\`hello[text]\`(routine.hello)
          .can\`twice[text]\`(routine.twice)
        .type\`being :: creature\`
        .bean\`guard :: security|unique\`.can\`seal(v:native*)[text]\`(o => guardian.digest(v))
        .bean\`door :: main\`
          .override\`begin\`(x => { publish('__brindlow_creature', ['go', 'seal']) })
          .can\`go[text]\`(o => being.up('ana').twice())
          .can\`seal(v:native*)[text]\`(o => guard.seal(v))
      ()
    }`, SETTINGS.key)) as (q: unknown, r: unknown) => void;
    const { engine } = await ancestral_session();
    creature(engine, parts);
    const door = published.get('__brindlow_creature')!;
    expect(door.go()).toBe('hi anahi ana');
    const { createHash } = await import('node:crypto');
    expect(door.seal({ b: 1, a: [2] })).toBe(createHash('sha512').update('{"a":[2],"b":1}').digest('hex'));
    expect(session).toBeTruthy();
  });
});

describe('the worked example of LANGUAGE.md', () => {
  it('declares as written', async () => {
    const { readFileSync } = await import('node:fs');
    const doc = readFileSync(new URL('../LANGUAGE.md', import.meta.url), 'utf8');
    const example = doc.slice(doc.indexOf('## Worked example'));
    const code = /```js\n([\s\S]*?)```/.exec(example)![1];
    const adapter = new MemoryAdapter();
    const core = await child_core(adapter);
    core.session.unit(bind_unit(code, core.key));
    await core.session.__database.__flush();
    expect(Object.keys(core.session.__database.__snapshot().__parts)).toEqual(['bean:toy_store.keeper']);
  });
});

describe('buffers and refusals', () => {
  it('restores a buffer a refused call changed through its copy', async () => {
    const toy = await run('bufs', `
      .type\`m\`.has\`w:numeric_buffer\`
        .can\`init\`(o => { w.set([1, 2, 3]) })
        .can\`poke(fail:flag*)\`(o => { const b = w.get; b[0] = 99; w.set(b); if (fail) bad('BRINDLOW_BUF') })
        .can\`first[numeric]\`(o => w.get[0])
    `, `.has\`x:m\`
        .can\`go(fail:flag*)[numeric]\`(o => { if (!x.ready) { x.set(m.up()); x.get.init() } ; if (fail) { x.get.poke(true) } ; return x.get.first() })`, ['go']);
    expect(toy.go(false)).toBe(1);
    expect(() => toy.go(true)).toThrow('BRINDLOW_BUF');
    expect(toy.go(false)).toBe(1);
  });
});
