// @vitest-environment happy-dom
// The living page's organs wired to a fake conductor and a fake shell: what
// reaches the mind's acts and the shell for a drop on the body, and touches
// on the body field the page draws.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fixture_form } from './field/fixtures.js';
import { F, L, LINK_FLOATS } from './field/placement.js';
import type { Painter } from './field/scene.js';
import type { LivingBody } from './living-body.js';
import { living_organs, type LivingConductor, type LivingOrgansDeps } from './living-organs.js';
import { create_page_timers } from './page-timers.js';

type Rec = Record<string, any>;
const TOKEN = 'ef'.repeat(16);
const cap = (n: number) => n.toString(16).padStart(32, '0');

function living(answer: (act: string, o: Rec) => unknown = () => ({ allowed: true, organism: { feeding: 'open' } }), canvas: HTMLCanvasElement | null = null,
  body?: LivingOrgansDeps['body']) {
  let shell: ((v: unknown) => void) | null = null;
  const posted: Rec[] = [];
  const asked: [string, Rec][] = [];
  const conductor: LivingConductor = {
    life: { awake: true, asleep: false, simulation_confirmed: true, identity: 'c1', mode: 'window' },
    workers: {
      has_life: true,
      ask: async (act: string, o: unknown) => { asked.push([act, o as Rec]); return answer(act, o as Rec); },
    },
  };
  const organs = living_organs({
    canvas,
    feeding_channel: { listen: (fn) => { shell = fn; return () => { shell = null; }; }, post: (t) => { posted.push(JSON.parse(t)); } },
    timers: create_page_timers({ watch_resume: () => {}, set_timer: (fn, ms) => setTimeout(fn, ms), clear_timer: (h) => clearTimeout(h as never) }),
    shell: () => {},
    conductor: () => conductor,
    body,
  });
  const shown: unknown[] = [];
  organs.field.organism = (o) => { shown.push(o); };
  return { organs, conductor, posted, asked, shown, shell: (v: unknown) => shell!(v), kinds: () => asked.map(([, o]) => o.kind) };
}

beforeEach(() => { vi.useFakeTimers(); });
afterEach(() => { vi.useRealTimers(); });

describe('the living feeding organ', () => {
  it('eats a native drop end to end: the mind decides, the shell deletes, the organism shows', async () => {
    const l = living();
    expect(l.posted).toEqual([{ op: 'feeding_probe' }]);
    l.shell({ op: 'feeding_ready', limit: 64 });
    expect(l.organs.feeding.hover(true)).toBe(true);
    // The DOM drop carries no file; the shell's announcement follows it.
    l.organs.feeding.drop({ length: 0 }, { x: 0.25, y: 9 });
    await vi.advanceTimersByTimeAsync(50);
    l.shell({ op: 'feeding_dropped', drop: TOKEN, count: 2 });
    await vi.advanceTimersByTimeAsync(0);
    const begin = l.posted.at(-1)!;
    expect(begin).toMatchObject({ op: 'feeding_begin', drop: TOKEN, count: 2 });
    expect(begin.nonce).toMatch(/^[a-f0-9]{32}$/);
    l.shell({ op: 'feeding_begun', nonce: begin.nonce, session: 's1',
      items: [{ capability: cap(1), state: 'eligible' }, { capability: cap(2), state: 'rejected', code: 'protected' }] });
    await vi.advanceTimersByTimeAsync(0);
    expect(l.posted.at(-1)).toEqual({ op: 'feeding_commit', session: 's1', capabilities: [cap(1)] });
    l.shell({ op: 'feeding_receipts', session: 's1', mass_hint: 0.3,
      receipts: [{ capability: cap(1), state: 'deleted' }, { capability: cap(2), state: 'rejected', code: 'protected' }] });
    await vi.advanceTimersByTimeAsync(0);
    expect(l.asked.every(([act]) => act === 'feeding')).toBe(true);
    expect(l.kinds()).toEqual(['hover', 'hover', 'begin', 'commit', 'receipt']);
    expect(l.asked[2][1]).toEqual({ kind: 'begin', session: 's1', eligible: 1, rejected: 1, fx: 0.25, fy: 2 });
    expect(l.asked.at(-1)![1]).toEqual({ kind: 'receipt', session: 's1', deleted: 1, failed: 0, codes: [], mass_hint: 0.3 });
    expect(l.shown).toHaveLength(5);
    expect(l.organs.feeding.ready()).toBe(true);
  });

  it('offers nothing while the life cannot be touched, and cancels the drop it was deciding', async () => {
    const l = living((act, o) => (o.kind === 'begin' ? new Promise(() => {}) : { organism: null }));
    l.shell({ op: 'feeding_ready', limit: 64 });
    l.conductor.life.simulation_confirmed = false;
    expect(l.organs.feeding.hover(true)).toBe(true);
    l.organs.feeding.drop({ length: 0 });
    l.shell({ op: 'feeding_dropped', drop: TOKEN, count: 1 });
    await vi.advanceTimersByTimeAsync(0);
    expect(l.posted.map((p) => p.op)).toEqual(['feeding_probe']);
    l.conductor.life.simulation_confirmed = true;
    l.organs.feeding.drop({ length: 0 });
    l.shell({ op: 'feeding_dropped', drop: TOKEN, count: 1 });
    await vi.advanceTimersByTimeAsync(0);
    const nonce = l.posted.at(-1)!.nonce;
    l.shell({ op: 'feeding_begun', nonce, session: 's2', items: [{ capability: cap(3), state: 'eligible' }] });
    await vi.advanceTimersByTimeAsync(0);
    // The conductor pausing the interactions while the mind decides.
    l.organs.feeding.cancel!();
    expect(l.posted.at(-1)).toEqual({ op: 'feeding_cancel', session: 's2' });
    expect(l.asked.at(-1)![1]).toEqual({ kind: 'cancel', session: 's2', code: 'expired' });
    expect(l.shown).toEqual([]);
  });
});

describe('the living contact organ', () => {
  // A 400 x 200 canvas at (100, 50) with the real body field on it, painted by a fake painter, frames run here.
  const RECT = { left: 100, top: 50, width: 400, height: 200, right: 500, bottom: 250, x: 100, y: 50, toJSON: () => ({}) };
  const body_canvas = () => {
    const c = document.createElement('canvas');
    c.getBoundingClientRect = () => RECT;
    return c;
  };
  const pointer = (x: number, y: number, over: Rec = {}) => ({ pointerId: 7, isPrimary: true, pointerType: 'mouse', button: 0, clientX: x, clientY: y, ...over });
  const painter: Painter = { renderer: 'canvas', adapter: 'test', capacity: () => 4000, draw: () => {}, card: () => null, destroy: () => {} };

  async function touching(answer: (act: string, o: Rec) => unknown) {
    const frames: Array<(ms: number) => void> = [];
    let clock = 0;
    const l = living(answer, body_canvas(), {
      painters: [async () => painter], frame: (run) => { frames.push(run); }, now: () => clock, dpr: () => 1,
      screen: () => ({ width: 1920, height: 1080 }), hidden: () => false, on_visible: () => {}, global: {},
    });
    const body = l.organs.field as LivingBody;
    await body.field.painted;
    body.show(fixture_form({ n: 5 }));
    body.paused(false);
    const run = (seconds: number) => {
      for (const end = clock + seconds * 1000; clock < end && frames.length;) {
        clock += 1000 / 60;
        frames.shift()!(clock);
      }
    };
    run(1);
    // Points on the body: the ends of its first links, where its neurons are.
    const links = body.field.scene.links;
    const on = (i: number) => ({ x: RECT.left + links[i * LINK_FLOATS + L.AX], y: RECT.top + links[i * LINK_FLOATS + L.AY] });
    return { ...l, body, on, run };
  }

  it('sends a press on the body to the mind, follows it while it stays, and ends it cancelled when it leaves', async () => {
    const l = await touching(() => ({ organism: {} }));
    const previews: unknown[] = [];
    const preview = l.organs.field.preview!;
    l.organs.field.preview = (p) => { previews.push(p); preview(p); };
    const first = l.on(0);
    const other = l.on(4);
    // Off the body, and a right button on it: nothing.
    expect(l.organs.field.hit(RECT.left + 2, RECT.top + 2)).toBe(false);
    expect(l.organs.field.hit(first.x, first.y)).toBe(true);
    l.organs.contact.begin(pointer(RECT.left + 2, RECT.top + 2));
    l.organs.contact.begin(pointer(first.x, first.y, { button: 2 }));
    await vi.advanceTimersByTimeAsync(0);
    expect(l.asked.filter(([act]) => act === 'contact')).toEqual([]);

    l.organs.contact.begin(pointer(first.x, first.y));
    await vi.advanceTimersByTimeAsync(0);
    const begin = l.asked.find(([act]) => act === 'contact')![1];
    const at = l.body.to_field!(first.x, first.y);
    expect(begin).toMatchObject({ kind: 'begin', sequence: 1, x: (2 * (first.x - RECT.left)) / RECT.width - 1, fx: at.fx, fy: at.fy });
    expect(previews[0]).toMatchObject({ pressed: true, position: { fx: at.fx, fy: at.fy } });
    // The press shows on the body.
    l.run(0.3);
    expect(l.body.field.scene.frame[F.DEFORMATION]).toBeGreaterThan(0);
    l.organs.contact.move!(pointer(other.x, other.y));
    await vi.advanceTimersByTimeAsync(60);
    l.organs.contact.tick();
    await vi.advanceTimersByTimeAsync(0);
    expect(l.asked.at(-1)![1]).toMatchObject({ kind: 'sample', sequence: 1, fx: l.body.to_field!(other.x, other.y).fx });
    l.organs.contact.move!(pointer(RECT.left + 2, RECT.bottom - 2));
    await vi.advanceTimersByTimeAsync(0);
    expect(l.asked.at(-1)![1]).toEqual({ kind: 'end', cancelled: true, sequence: 1 });
    expect(previews.at(-1)).toBeNull();
    l.run(0.5);
    expect(l.body.field.scene.frame[F.DEFORMATION]).toBe(0);

    // A second touch ends with its own release; a pause of the body refuses the next.
    l.organs.contact.begin(pointer(first.x, first.y));
    await vi.advanceTimersByTimeAsync(0);
    l.organs.contact.end(pointer(first.x, first.y, { pointerId: 8 }));
    l.organs.contact.end(pointer(first.x, first.y));
    await vi.advanceTimersByTimeAsync(0);
    expect(l.asked.slice(-2).map(([act, o]) => [act, o.kind, o.sequence, o.cancelled])).toEqual([['contact', 'begin', 2, undefined], ['contact', 'end', 2, false]]);
    l.organs.field.paused(true);
    l.organs.contact.begin(pointer(first.x, first.y));
    await vi.advanceTimersByTimeAsync(0);
    expect(l.asked.filter(([, o]) => o.kind === 'begin' && o.sequence === 3)).toEqual([]);
  });

  it('touches nothing while the life cannot be touched, and touches it asleep, since a touch wakes it', async () => {
    const l = await touching(() => ({ organism: {} }));
    const first = l.on(0);
    l.conductor.life.simulation_confirmed = false;
    l.organs.contact.begin(pointer(first.x, first.y));
    await vi.advanceTimersByTimeAsync(0);
    expect(l.asked).toEqual([]);
    l.conductor.life.simulation_confirmed = true;
    l.conductor.life.asleep = true;
    l.organs.contact.begin(pointer(first.x, first.y));
    await vi.advanceTimersByTimeAsync(0);
    expect(l.asked.map(([act, o]) => `${act} ${o.kind}`)).toEqual(['contact begin']);
  });
});
