import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { create_feeding, public_code } from './feeding.js';
import { DropStandIns, native_feeding_transport } from './native-feeding.js';

const cap = (n: number) => n.toString(16).padStart(32, '0');
const NONCE = 'ab'.repeat(16);

function fake_transport() {
  let listener: ((v: unknown) => void) | null = null;
  const sent: { request: Record<string, unknown>; files: unknown }[] = [];
  return {
    sent,
    ops: () => sent.map((s) => s.request.op),
    reply: (v: unknown) => listener?.(v),
    throws: false,
    listen(fn: (v: unknown) => void) { listener = fn; return () => { listener = null; }; },
    send(request: Record<string, unknown>, files: unknown = null) {
      if (files && this.throws) throw new Error('BRINDLOW_FEEDING_UNSUPPORTED');
      sent.push({ request, files });
    },
  };
}

function setup(allowed: unknown = true) {
  const transport = fake_transport();
  const seen: Record<string, unknown>[] = [];
  let decide: ((v: unknown) => void) | null = null;
  const feeding = create_feeding({
    transport,
    nonce: () => NONCE,
    observe: (o) => {
      seen.push(o);
      if (o.kind === 'begin') return new Promise((r) => { decide = r; });
      return Promise.resolve({ allowed, organism: {} });
    },
  });
  transport.reply({ op: 'feeding_ready', limit: 64 });
  return { transport, seen, feeding, decide: (v: unknown = { allowed }) => decide?.(v), kinds: () => seen.map((o) => o.kind) };
}

const begun = (items: unknown[], session: unknown = 's1') => ({ op: 'feeding_begun', nonce: NONCE, session, items });
const flush = () => vi.advanceTimersByTimeAsync(0);

beforeEach(() => { vi.useFakeTimers(); });
afterEach(() => { vi.useRealTimers(); });

describe('feeding', () => {
  it('probes, and is ready only after a sound feeding_ready', () => {
    for (const [limit, ok] of [[64, true], [1, true], [0, false], [65, false], ['64', false], [1.5, false]] as const) {
      const transport = fake_transport();
      const f = create_feeding({ transport, observe: async () => ({}) });
      expect(transport.ops()).toEqual(['feeding_probe']);
      transport.reply({ op: 'feeding_ready', limit });
      expect(f.ready()).toBe(ok);
    }
  });

  it('eats a drop: begin, the mind allows, commit, receipts', async () => {
    const { transport, seen, feeding, decide, kinds } = setup();
    const files = ['a', 'b'];
    expect(feeding.drop(files, { x: 5, y: Number.NaN })).toBe(true);
    expect(feeding.ready()).toBe(false);
    expect(transport.sent[1]).toEqual({ request: { op: 'feeding_begin', nonce: NONCE }, files });
    transport.reply(begun([{ capability: cap(1), state: 'eligible' }, { capability: cap(2), state: 'rejected', code: 'protected' }]));
    await flush();
    expect(seen.at(-1)).toEqual({ kind: 'begin', session: 's1', eligible: 1, rejected: 1, fx: 2, fy: 0 });
    decide();
    await flush();
    expect(kinds()).toContain('commit');
    expect(transport.sent.at(-1)!.request).toEqual({ op: 'feeding_commit', session: 's1', capabilities: [cap(1)] });
    transport.reply({ op: 'feeding_receipts', session: 's1', mass_hint: 0.25,
      receipts: [{ capability: cap(1), state: 'deleted' }, { capability: cap(2), state: 'rejected', code: 'protected' }] });
    await feeding.settled();
    expect(seen.at(-1)).toEqual({ kind: 'receipt', session: 's1', deleted: 1, failed: 0, codes: [], mass_hint: 0.25 });
    expect(feeding.ready()).toBe(true);
    // Nothing of the files reached the mind.
    expect(JSON.stringify(seen)).not.toMatch(/"a"|"b"/);
  });

  it('refuses what cannot start without telling the shell', () => {
    const { transport, seen, feeding } = setup();
    expect(feeding.drop(Array(65).fill(0))).toBe(false);
    expect(seen).toEqual([{ kind: 'reject', code: 'too_many' }]);
    expect(feeding.drop([])).toBe(false);
    expect(transport.ops()).toEqual(['feeding_probe']);
    transport.throws = true;
    expect(feeding.drop(['x'])).toBe(false);
    expect(feeding.ready()).toBe(true);
    const t2 = fake_transport();
    const bad = create_feeding({ transport: t2, observe: async () => ({}), nonce: () => 'XYZ' });
    t2.reply({ op: 'feeding_ready', limit: 64 });
    expect(() => bad.drop(['x'])).toThrow('BRINDLOW_FEEDING_NONCE');
  });

  it('ignores malformed begin answers whole and reports a refused drop', async () => {
    const { transport, seen, feeding } = setup();
    feeding.drop(['a', 'b']);
    const bad = [
      begun([{ capability: cap(1), state: 'eligible' }]),
      begun([{ capability: cap(1), state: 'eligible' }, { capability: cap(1), state: 'eligible' }]),
      begun([{ capability: cap(1), state: 'eligible' }, { capability: 'X'.repeat(32), state: 'eligible' }]),
      begun([{ capability: cap(1), state: 'eligible' }, { capability: cap(2), state: 'held' }]),
      begun([{ capability: cap(1), state: 'eligible' }, { capability: cap(2), state: 'eligible' }], 'x'.repeat(129)),
      { ...begun([{ capability: cap(1), state: 'eligible' }, { capability: cap(2), state: 'eligible' }]), nonce: 'cd'.repeat(16) },
    ];
    for (const b of bad) transport.reply(b);
    await flush();
    expect(seen).toEqual([]);
    transport.reply({ op: 'feeding_begun', nonce: NONCE, items: [{ capability: cap(1), state: 'rejected', code: 'busy' }, { capability: cap(2), state: 'rejected', code: 'busy' }] });
    await flush();
    expect(seen[0]).toEqual({ kind: 'reject', code: 'busy' });
    expect(feeding.ready()).toBe(true);
    expect(public_code('made_up')).toBe('unsupported');
  });

  it('cancels while the mind decides, and cancels a begin answer that comes late', async () => {
    const { transport, seen, feeding, decide } = setup();
    feeding.drop(['a']);
    transport.reply(begun([{ capability: cap(1), state: 'eligible' }]));
    await flush();
    feeding.cancel();
    expect(transport.sent.at(-1)!.request).toEqual({ op: 'feeding_cancel', session: 's1' });
    expect(seen.at(-1)).toEqual({ kind: 'cancel', session: 's1', code: 'expired' });
    decide();
    await flush();
    expect(transport.ops()).not.toContain('feeding_commit');

    feeding.drop(['a']);
    feeding.cancel();
    transport.reply(begun([{ capability: cap(3), state: 'eligible' }], 's2'));
    await flush();
    expect(transport.sent.at(-1)!.request).toEqual({ op: 'feeding_cancel', session: 's2' });
    // The mind saying no cancels too.
    const other = setup(false);
    other.feeding.drop(['a']);
    other.transport.reply(begun([{ capability: cap(1), state: 'eligible' }]));
    await flush();
    other.decide();
    await flush();
    expect(other.transport.ops().at(-1)).toBe('feeding_cancel');
  });

  it('keeps a committed drop until well-formed receipts come, the timer only asking again', async () => {
    const { transport, seen, feeding, decide } = setup();
    feeding.drop(['a', 'b']);
    transport.reply(begun([{ capability: cap(1), state: 'eligible' }, { capability: cap(2), state: 'eligible' }]));
    await flush();
    decide();
    await flush();
    feeding.cancel();
    feeding.cancel();
    expect(transport.ops().filter((o) => o === 'feeding_cancel')).toHaveLength(1);
    const r = (receipts: unknown[]) => transport.reply({ op: 'feeding_receipts', session: 's1', mass_hint: 0.5, receipts });
    r([{ capability: cap(1), state: 'deleted' }]);
    r([{ capability: cap(1), state: 'deleted' }, { capability: cap(1), state: 'deleted' }]);
    r([{ capability: cap(1), state: 'deleted' }, { capability: cap(9), state: 'deleted' }]);
    r([{ capability: cap(1), state: 'deleted' }, { capability: cap(2), state: 'eaten' }]);
    r([{ capability: cap(1), state: 'deleted' }, { capability: cap(2), state: 'pending' }]);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(feeding.ready()).toBe(false);
    expect(seen.map((o) => o.kind)).not.toContain('receipt');
    r([{ capability: cap(1), state: 'failed', code: 'denied' }, { capability: cap(2), state: 'rejected', code: 'odd' }]);
    await feeding.settled();
    expect(seen.at(-1)).toEqual({ kind: 'receipt', session: 's1', deleted: 0, failed: 2, codes: ['denied', 'unsupported'], mass_hint: 0 });
  });

  it('cancels an unanswered drop after 60 s', async () => {
    const { transport, seen, feeding } = setup();
    feeding.drop(['a']);
    await vi.advanceTimersByTimeAsync(59_999);
    expect(feeding.ready()).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(seen.at(-1)).toEqual({ kind: 'cancel', session: '', code: 'expired' });
    expect(transport.ops().at(-1)).toBe('feeding_begin');
    await feeding.destroy();
  });
});

describe('native feeding transport', () => {
  function channel() {
    let fn: ((v: unknown) => void) | null = null;
    const posted: string[] = [];
    return { posted, shell: (v: unknown) => fn?.(v), listen(f: (v: unknown) => void) { fn = f; return () => {}; }, post: (t: string) => { posted.push(t); } };
  }
  const timers = { set_timeout: (f: () => void, ms: number) => setTimeout(f, ms), clear_timeout: (h: unknown) => clearTimeout(h as number) };
  const token = 'ef'.repeat(16);

  it('turns the announced drop into stand-ins whichever comes first', async () => {
    const c = channel();
    const t = native_feeding_transport(c, timers);
    const heard: unknown[] = [];
    t.listen((v) => heard.push(v));
    c.shell({ op: 'feeding_dropped', drop: token, count: 2 });
    const s = await t.next_drop();
    expect(s).toBeInstanceOf(DropStandIns);
    expect(s!.length).toBe(2);
    expect(heard).toEqual([]);
    t.send({ op: 'feeding_begin', nonce: NONCE }, s);
    expect(c.posted.at(-1)).toBe(`{"op":"feeding_begin","nonce":"${NONCE}","drop":"${token}","count":2}`);
    // The announcement after the DOM drop.
    const later = t.next_drop();
    await vi.advanceTimersByTimeAsync(200);
    c.shell({ op: 'feeding_dropped', drop: token, count: 1 });
    expect((await later)!.length).toBe(1);
    // None within 500 ms, or a bad one.
    const none = t.next_drop();
    c.shell({ op: 'feeding_dropped', drop: 'nope', count: 1 });
    await vi.advanceTimersByTimeAsync(500);
    expect(await none).toBeNull();
    // A stale announcement belongs to another drop.
    c.shell({ op: 'feeding_dropped', drop: token, count: 1 });
    await vi.advanceTimersByTimeAsync(1500);
    const stale = t.next_drop();
    await vi.advanceTimersByTimeAsync(500);
    expect(await stale).toBeNull();
    expect(() => t.send({ op: 'feeding_begin' }, ['file'])).toThrow('BRINDLOW_FEEDING_UNSUPPORTED');
    c.shell({ op: 'feeding_ready', limit: 64 });
    expect(heard).toEqual([{ op: 'feeding_ready', limit: 64 }]);
  });

  it('drives a whole drop through the module', async () => {
    const c = channel();
    const t = native_feeding_transport(c, timers);
    const f = create_feeding({ transport: t, nonce: () => NONCE, observe: async () => ({ allowed: true }) });
    c.shell({ op: 'feeding_ready', limit: 64 });
    c.shell({ op: 'feeding_dropped', drop: token, count: 1 });
    expect(f.drop((await t.next_drop())!)).toBe(true);
    c.shell(begun([{ capability: cap(1), state: 'eligible' }]));
    await flush();
    expect(JSON.parse(c.posted.at(-1)!)).toEqual({ op: 'feeding_commit', session: 's1', capabilities: [cap(1)] });
    expect(c.posted.every((p) => p.startsWith('{"op":"feeding_'))).toBe(true);
  });
});

describe('feeding organ', () => {
  it('waits for the announcement when the DOM drop carries no files', async () => {
    const { feeding_organ } = await import('./feeding-organ.js');
    let fn: ((v: unknown) => void) | null = null;
    const posted: string[] = [];
    const t = native_feeding_transport({ listen: (f) => { fn = f; return () => {}; }, post: (x) => { posted.push(x); } },
      { set_timeout: (f, ms) => setTimeout(f, ms), clear_timeout: (h) => clearTimeout(h as number) });
    const f = create_feeding({ transport: t, nonce: () => NONCE, observe: async () => ({ allowed: true }) });
    const organ = feeding_organ(f, t);
    fn!({ op: 'feeding_ready', limit: 64 });
    organ.drop({ length: 0 });
    await vi.advanceTimersByTimeAsync(100);
    fn!({ op: 'feeding_dropped', drop: 'ef'.repeat(16), count: 3 });
    await flush();
    expect(JSON.parse(posted.at(-1)!)).toEqual({ op: 'feeding_begin', nonce: NONCE, drop: 'ef'.repeat(16), count: 3 });
    expect(organ.ready()).toBe(false);
  });
});
