import { describe, expect, it } from 'vitest';
import { create_contact, type PointerLike } from './contact.js';

const press = (over: Partial<PointerLike> = {}): PointerLike => ({ pointerId: 1, isPrimary: true, pointerType: 'mouse', button: 0, clientX: 10, clientY: 10, ...over });

function setup(observe: (o: Record<string, unknown>) => Promise<unknown> = async () => ({})) {
  let t = 1000;
  const sent: Record<string, unknown>[] = [];
  const shown: unknown[] = [];
  let on_body = true;
  const c = create_contact({
    hit: (x, y) => (on_body ? { x: x / 100, y: y / 100 } : null),
    observe: (o) => { sent.push(o); return observe(o); },
    preview: (p) => shown.push(p),
    wall: () => 5_000 + t,
    clock: () => t,
  });
  return { c, sent, shown, advance: (ms: number) => { t += ms; }, leave: () => { on_body = false; } };
}

describe('contact', () => {
  it('begins only for a primary left press on the body', async () => {
    const { c, sent } = setup();
    expect(c.begin(press({ button: 2 }))).toBe(false);
    expect(c.begin(press({ isPrimary: false }))).toBe(false);
    expect(c.begin(press({ pointerType: 'touch', button: -1 }))).toBe(true);
    expect(c.begin(press({ pointerId: 2 }))).toBe(false);
    await c.settled();
    expect(sent).toEqual([{ kind: 'begin', sequence: 1, x: 0.1, y: 0.1, at: 6000 }]);
  });

  it('samples a held touch at most every 50 ms, each reporting at most 250 ms', async () => {
    const { c, sent, advance } = setup();
    c.begin(press());
    await c.settled();
    advance(30);
    c.tick();
    advance(20);
    c.tick();
    await c.settled();
    advance(1000);
    c.tick();
    await c.settled();
    const samples = sent.filter((s) => s.kind === 'sample');
    expect(samples.map((s) => s.elapsed_ms)).toEqual([50, 250]);
  });

  it('waits for a sample to be answered before the next one', async () => {
    let release: () => void = () => {};
    let held = 0;
    const { c, sent, advance } = setup((o) => (o.kind === 'sample' && held++ === 0 ? new Promise((r) => { release = () => r({ product: 'p' }); }) : Promise.resolve({})));
    c.begin(press());
    await c.settled();
    advance(60);
    c.tick();
    advance(60);
    c.tick();
    for (let i = 0; i < 10; i++) await Promise.resolve();
    expect(sent.filter((s) => s.kind === 'sample')).toHaveLength(1);
    release();
    await c.settled();
    advance(60);
    c.tick();
    await c.settled();
    expect(sent.filter((s) => s.kind === 'sample')).toHaveLength(2);
  });

  it('ends as cancelled when the pointer leaves the body, and not again', async () => {
    const { c, sent, shown, leave } = setup(async () => ({ product: { glow: 1 } }));
    c.begin(press());
    leave();
    c.move(press({ clientX: 500 }));
    expect(c.active()).toBe(false);
    expect(c.begin(press())).toBe(false);  // the end is not sent yet
    await c.settled();
    expect(sent.at(-1)).toEqual({ kind: 'end', cancelled: true, sequence: 1 });
    expect(shown).toContainEqual({ glow: 1 });
    c.end(press());
    await c.settled();
    expect(sent.filter((s) => s.kind === 'end')).toHaveLength(1);
  });

  it('a failed send ends its touch without another message', async () => {
    const { c, sent } = setup(async (o) => { if (o.kind === 'begin') throw new Error('mind gone'); return {}; });
    c.begin(press());
    await c.settled();
    expect(c.active()).toBe(false);
    expect(sent).toHaveLength(1);
    expect(c.begin(press())).toBe(true);
  });
});
