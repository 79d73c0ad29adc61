// @vitest-environment happy-dom
// The conductor with a scripted world, scripted workers, fake timers and the
// tab's storage: what the window hears in each phase.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { create_studio_intro } from '../../../common/page/opening/opening.js';
import { create_conductor, REOPEN_KEY, type ConductorEnv } from './conductor.js';
import type { WorkerLike } from './creature/conversation.js';
import { inert_organs } from './organs.js';
import { create_page_timers } from './page-timers.js';
import { CORE, IDENTITY, scripted_world } from './test-world.js';

type Rec = Record<string, any>;

// A worker that answers every act at once, and can stop by itself.
function scripted_workers(log: string[]) {
  const made: Array<WorkerLike & { fail: (m: string) => void }> = [];
  let sequence = 0;
  // The look of the forms the next frames live.
  const state = { look: 'awake' as unknown, drive: [[0.5, -0.25]] as unknown };
  const answer = (act: string, args: unknown[]): unknown => {
    switch (act) {
      case 'wake': return { form: { look: 'awake', drive: [[0.5, -0.25]] }, active: true, memory: '{"schema":"quorvel.brindlow.memory.v6","space":{}}', residence: null, profiles: {} };
      case 'frame': {
        sequence += 1;
        return { lived: { steps: 1, lived: sequence, form: { look: state.look, drive: state.drive, organism: { lived: sequence } } }, applied_sequence: (args[0] as Rec).receipt.sequence, inheritance: { identity: CORE.being }, pending_writes: 0, timing: { mind_ms: 1 } };
      }
      case 'inheritance': return { identity: CORE.being };
      case 'checkpoint': case 'project': return { residence: null };
      default: return null;
    }
  };
  const make = () => {
    const w: WorkerLike & { fail: (m: string) => void } = {
      onmessage: null, onerror: null, onmessageerror: null,
      postMessage(m: unknown) {
        const r = m as Rec;
        if (r.mesh) log.push('mesh ' + r.mesh.op);
        if (typeof r.act !== 'string') return;
        log.push('ask ' + r.act);
        queueMicrotask(() => w.onmessage?.({ data: { id: r.id, result: answer(r.act, r.args) } }));
      },
      terminate() { log.push('terminate'); },
      fail(message: string) { w.onerror?.({ message }); },
    };
    made.push(w);
    return w;
  };
  return { make, made, state };
}

interface Page {
  sent: string[];
  log: string[];
  reloads: number;
  env: ConductorEnv;
  workers: ReturnType<typeof scripted_workers>;
  reach: { value: number };
  set_hidden: (on: boolean) => void;
}

function page(options: { engine?: Rec | null; ground?: Rec; world?: Rec; shell?: boolean } = {}): Page {
  const sent: string[] = [];
  const log: string[] = [];
  const workers = scripted_workers(log);
  const reach = { value: 150 };
  const organs = inert_organs();
  organs.field.reach = () => reach.value;
  let hidden = false;
  Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (hidden ? 'hidden' : 'visible') });
  const p: Page = {
    sent, log, reloads: 0, workers, reach,
    set_hidden(on) {
      hidden = on;
      document.dispatchEvent(new Event('visibilitychange'));
    },
    env: {
      ground: {
        open_ground: async () => options.ground ?? { core: CORE, memory: null, territory: { id: 't' } },
        open_engine: async () => (options.engine === undefined ? IDENTITY : options.engine),
        open_database: async () => ({ revision: 'r', records: [['k', 'v']], write_mode: 'changes' }),
        keep_database: async () => ({ revision: 'r2' }),
        keep_core: async () => { log.push('keep_core'); return null; },
        residence_transport: async () => ({}),
        in_shell: () => options.shell ?? false,
        tell_shell: (t: string) => { sent.push(t); },
      },
      engine: {
        core_fits: async () => true,
        verify_being: async () => ({ current: true }),
        core_executes_here: async () => ({ executes: true, reason: 'current' }),
        granted_candidate: (c: Rec) => c,
        database_of: (c: Rec) => c.identifier,
        CORE_RUNTIME: 'quorvel.scope.v4',
      },
      load_world: async () => options.world ?? scripted_world(),
      make_worker: workers.make,
      organs,
      timers: create_page_timers({ watch_resume: () => {}, set_timer: (fn, ms) => setTimeout(fn, ms), clear_timer: (h) => clearTimeout(h as never) }),
      make_intro: () => create_studio_intro({ line_ms: 6500 }),
      document,
      window: window as never,
      session_storage: () => window.sessionStorage,
      reload: () => { p.reloads += 1; },
      now: () => Date.now(),
      sha256_hex: async (t: string) => 'h' + t.length,
      sha512_hex: async (t: string) => 'n' + t.length,
      console: { log: (...a: unknown[]) => log.push(a.join(' ')), warn: (...a: unknown[]) => log.push(a.join(' ')) },
    },
  };
  return p;
}

const run = async (ms: number) => { await vi.advanceTimersByTimeAsync(ms); };

beforeEach(() => {
  vi.useFakeTimers();
  document.documentElement.lang = 'pt-BR';
  document.body.innerHTML = '<canvas id="creature"></canvas><p id="feeding_notice" hidden></p>';
  document.documentElement.removeAttribute('data-opened');
  window.sessionStorage.clear();
});
afterEach(() => { vi.useRealTimers(); });

describe('the conductor', () => {
  it('fails a build without an engine identity on the opening, and never sends "opened"', async () => {
    const p = page({ engine: null });
    void create_conductor(p.env).open();
    await run(20000);
    expect(p.sent).toEqual(['state:starting:BRINDLOW_OK', 'state:failed:BRINDLOW_MIND_REFUSED', 'failed:BRINDLOW_BOOT_REFUSED']);
    expect(document.querySelector('.studio-intro-line')!.textContent).toBe('o brindlow não pôde abrir agora.');
    expect(p.log.some((l) => l.startsWith('[Brindlow] life did not open: this build carries no Quorvel engine'))).toBe(true);
  });

  it('fails a start whose device seed is empty, before any core or world', async () => {
    const p = page({ engine: { ...IDENTITY, seed: '' } });
    void create_conductor(p.env).open();
    await run(20000);
    expect(p.sent).toEqual(['state:starting:BRINDLOW_OK', 'state:failed:BRINDLOW_MIND_REFUSED', 'failed:BRINDLOW_BOOT_REFUSED']);
    expect(p.workers.made).toHaveLength(0);
  });

  it('waits for an egg on an empty ground: the panel opens and the opening finishes', async () => {
    const panel = vi.fn();
    const world = scripted_world({ panel, prepare: async () => { throw new Error('BRINDLOW_SIMULATION_CURRENT_DNA_REQUIRED'); } });
    const p = page({ ground: { core: null, memory: null, territory: {} }, world });
    const c = create_conductor(p.env);
    void c.open();
    await run(5000);
    expect(c.life.waiting).toBe(true);
    expect(panel).toHaveBeenCalledTimes(1);
    expect(p.sent).toContain('residence:ready');
    expect(p.sent.at(-1)).toBe('opened');
    expect(p.sent).toContain('state:paused:BRINDLOW_SIMULATION_CURRENT_DNA_REQUIRED');
  });

  it('opens a life, confirms it and steps it on the learning clock', async () => {
    const p = page();
    const c = create_conductor(p.env);
    void c.open();
    await run(5000);
    const order = ['state:starting:BRINDLOW_OK', 'state:checking:BRINDLOW_OK', 'state:restoring:BRINDLOW_OK', 'residence:active',
      'state:paused:BRINDLOW_SIMULATION_UNCONFIRMED', 'spatial', 'sound', 'state:active:BRINDLOW_OK'];
    expect(p.sent.filter((t) => order.includes(t))).toEqual(order);
    expect(p.sent).toContain('opened');
    const frames = p.log.filter((l) => l === 'ask frame').length;
    expect(frames).toBeGreaterThan(5);
    // The cloud beat (a third of 480 ms) paces the steps, never faster.
    await run(1600);
    expect(p.log.filter((l) => l === 'ask frame').length - frames).toBeLessThanOrEqual(10);
  });

  it('lends the stains organ the being\'s acts and hands it each lived organism', async () => {
    const p = page();
    const lives: Rec[] = [];
    const products: unknown[] = [];
    p.env.organs.stains = { ...p.env.organs.stains, open: (life?: Rec) => { lives.push(life!); }, update: (o: unknown) => { products.push(o); } };
    const c = create_conductor(p.env);
    void c.open();
    await run(5000);
    expect(lives).toHaveLength(1);
    expect(lives[0].enabled()).toBe(true);
    expect(lives[0].position()).toBeNull();
    await lives[0].ask('stains_prepare', { id: 'x' });
    expect(p.log).toContain('ask stains_prepare');
    expect(products.length).toBeGreaterThan(3);
    expect(products.at(-1)).toEqual({ lived: expect.any(Number) });
    c.life.core = { ...c.life.core, being: 'egg_other' };
    expect(lives[0].enabled()).toBe(false);
  });

  it('carries the nest to the mind while the life is open, and pauses it with the interactions', async () => {
    const p = page();
    let hear: ((m: unknown) => void) | null = null;
    const requests: Rec[] = [];
    (p.env.ground as Rec).nest_transport = {
      listen: (fn: (m: unknown) => void) => { hear = fn; return () => { hear = null; }; },
      send: (r: Rec) => requests.push(r),
    };
    const c = create_conductor(p.env);
    expect(requests).toEqual([{ op: 'nest_probe' }]);
    hear!({ op: 'nest_state', enabled: true });
    hear!({ op: 'nest_bear', request: 'r0', class: 'owner' });
    expect(requests.at(-1)).toEqual({ op: 'nest_refused', request: 'r0', code: 'unavailable' });
    void c.open();
    await run(5000);
    hear!({ op: 'nest_bear', request: 'r1', class: 'owner' });
    await run(10);
    expect(p.log).toContain('ask mesh_bear');
    expect(requests.at(-1)).toEqual({ op: 'nest_wu', request: 'r1', pair: null });
    p.set_hidden(true);
    expect(p.log).toContain('mesh nest_reset');
    await c.close();
    expect(hear).toBeNull();
  });

  it('offers drops on the body only while the life can be touched, with the body point, and cancels them with the interactions', async () => {
    const p = page();
    const calls: string[] = [];
    p.env.organs.feeding = {
      hover: (on) => { calls.push('hover ' + on); return on; },
      ready: () => true,
      drop: (files, point) => { calls.push('drop ' + JSON.stringify(point)); },
      forget: () => { calls.push('forget'); },
      cancel: () => { calls.push('cancel'); },
      destroy: () => {},
    };
    p.env.organs.field.to_field = (x, y) => ({ fx: x / 100, fy: y / 100 });
    const c = create_conductor(p.env);
    const body = document.getElementById('creature')!;
    const drag = (type: string) => {
      const e = Object.assign(new Event(type, { cancelable: true }), { clientX: 50, clientY: -25 });
      body.dispatchEvent(e);
      return e.defaultPrevented;
    };
    void c.open();
    await run(5000);
    expect(c.life.awake).toBe(true);
    calls.length = 0;
    // Unconfirmed, and not awake: no hover, and a drop only drops the shell's announcement of it.
    c.life.simulation_confirmed = false;
    expect(drag('dragover')).toBe(false);
    c.life.simulation_confirmed = true;
    c.life.awake = false;
    drag('drop');
    c.life.awake = true;
    expect(calls).toEqual(['hover false', 'forget']);
    calls.length = 0;
    // An egg, as the mind's look says it (a record) and as a bare text: no hover, no notice.
    const form = c.life.form;
    for (const look of [{ egg: true, ripe: 0.2 }, 'egg']) {
      c.life.form = { look };
      expect(drag('dragover')).toBe(false);
      expect(document.getElementById('feeding_notice')!.hasAttribute('hidden')).toBe(true);
    }
    c.life.form = { look: { egg: false, ripe: 1 } };
    expect(drag('dragover')).toBe(true);
    c.life.form = form;
    expect(calls).toEqual(['hover false', 'hover false', 'hover true']);
    calls.length = 0;
    expect(drag('dragover')).toBe(true);
    expect(document.getElementById('feeding_notice')!.hasAttribute('hidden')).toBe(false);
    drag('drop');
    p.set_hidden(true);
    expect(calls.slice(0, 4)).toEqual(['hover true', 'drop {"x":0.5,"y":-0.25}', 'hover false', 'cancel']);
    await c.close();
  });

  it('takes asleep from the look of each lived form, and offers no drop while asleep', async () => {
    const p = page();
    const c = create_conductor(p.env);
    void c.open();
    await run(5000);
    expect(c.life.asleep).toBe(false);
    p.workers.state.look = { asleep: true, egg: false };
    await run(2000);
    expect(c.life.asleep).toBe(true);
    const body = document.getElementById('creature')!;
    const over = Object.assign(new Event('dragover', { cancelable: true }), { clientX: 0, clientY: 0 });
    body.dispatchEvent(over);
    expect(over.defaultPrevented).toBe(false);
    p.workers.state.look = { asleep: false, egg: false };
    await run(2000);
    expect(c.life.asleep).toBe(false);
    await c.close();
  });

  it('hands presses, moves, releases and cancels on the body to contact', async () => {
    const p = page();
    const calls: string[] = [];
    p.env.organs.contact = {
      begin: (e) => { calls.push('begin ' + (e as Rec).pointerId); },
      move: (e) => { calls.push('move ' + (e as Rec).clientX); },
      end: (e, cancelled) => { calls.push(`end ${(e as Rec | undefined)?.pointerId} ${cancelled}`); },
      tick: () => {},
    };
    const c = create_conductor(p.env);
    void c.open();
    await run(5000);
    expect(c.life.awake).toBe(true);
    calls.length = 0;
    const body = document.getElementById('creature')!;
    const pointer = (type: string, x: number) => body.dispatchEvent(Object.assign(new Event(type), { pointerId: 3, isPrimary: true, pointerType: 'touch', button: 0, clientX: x, clientY: 0 }));
    pointer('pointerdown', 1);
    pointer('pointermove', 2);
    pointer('pointerup', 2);
    pointer('pointerdown', 1);
    pointer('pointercancel', 1);
    expect(calls).toEqual(['begin 3', 'move 2', 'end 3 false', 'begin 3', 'end 3 true']);
    await c.close();
  });

  it('ticks contact every 50 ms from a press while the contact lasts, and not between presses', async () => {
    const p = page();
    let touching = false;
    let ticks = 0;
    p.env.organs.contact = {
      begin: () => { touching = true; },
      end: () => { touching = false; },
      tick: () => { ticks++; },
      active: () => touching,
    };
    const c = create_conductor(p.env);
    void c.open();
    await run(5000);
    expect(c.life.awake).toBe(true);
    await run(1000);
    expect(ticks).toBe(0);
    const body = document.getElementById('creature')!;
    const pointer = (type: string) => body.dispatchEvent(Object.assign(new Event(type), { pointerId: 3, isPrimary: true, pointerType: 'touch', button: 0, clientX: 1, clientY: 0 }));
    pointer('pointerdown');
    // A second press while the first lasts starts no second round of ticks.
    pointer('pointerdown');
    await run(500);
    expect(ticks).toBe(10);
    pointer('pointerup');
    await run(1000);
    expect(ticks).toBe(11);
    pointer('pointerdown');
    await run(100);
    expect(ticks).toBe(13);
    await c.close();
  });

  it('reloads quietly after a worker stops by itself, three times in ten minutes, then stays failed', async () => {
    for (let round = 1; round <= 4; round++) {
      document.body.innerHTML = '<canvas id="creature"></canvas>';
      const p = page();
      const c = create_conductor(p.env);
      void c.open();
      await run(4000);
      expect(c.life.awake).toBe(true);
      if (round > 1) {
        // A quiet reopen: no opening, "opened" at once after the start.
        expect(document.querySelector('.studio-intro')).toBeNull();
      }
      expect(p.sent).toContain('opened');
      p.workers.made[0].fail('boom');
      await run(1999);
      expect(p.reloads).toBe(0);
      await run(1);
      expect(p.sent).toContain('state:failed:BRINDLOW_MIND_REFUSED');
      expect(p.reloads).toBe(round <= 3 ? 1 : 0);
      expect(c.life.awake).toBe(false);
    }
    expect(JSON.parse(window.sessionStorage.getItem(REOPEN_KEY)!)).toHaveLength(3);
  });

  it('never reopens when the tab storage cannot be used', async () => {
    const p = page();
    p.env.session_storage = () => { throw new Error('denied'); };
    const c = create_conductor(p.env);
    void c.open();
    await run(4000);
    p.workers.made[0].fail('boom');
    await run(10000);
    expect(p.reloads).toBe(0);
    expect(c.life.awake).toBe(false);
  });

  it('sends "resting" once after the durable save of a page hidden for an hour, and no second "opened"', async () => {
    const p = page();
    const c = create_conductor(p.env);
    void c.open();
    await run(4000);
    const asked = p.log.length;
    p.set_hidden(true);
    await run(3600000);
    expect(p.sent.filter((t) => t === 'resting')).toHaveLength(1);
    const after = p.log.slice(asked);
    expect(after).toContain('ask checkpoint');
    expect(p.sent.indexOf('state:paused:BRINDLOW_SIMULATION_RESTING')).toBeLessThan(p.sent.indexOf('resting'));
    const frames = after.filter((l) => l === 'ask frame').length;
    expect(frames).toBeLessThanOrEqual(1);
    p.set_hidden(false);
    await run(6000);
    expect(p.sent.filter((t) => t === 'opened')).toHaveLength(1);
    expect(p.sent.at(-1)).not.toBe('opened');
    expect(c.life.simulation_confirmed).toBe(true);
  });

  it('tells the companion its body only when the size changes by more than a tenth', async () => {
    const p = page({ shell: true });
    const c = create_conductor(p.env);
    (window as unknown as Rec).devicePixelRatio = 1;
    const opened = c.open();
    await run(10);
    (window as unknown as Rec).brindlow_spatial({
      t_id: 't_1', device_id: 'd', screen_id: 's', anchor: { status: 'pending' }, scene: { width: 2, height: 2 },
      viewport: { width: 300, height: 300, scale: 1, orientation: 0, origin_x: 0, origin_y: 0 },
    });
    await run(4000);
    void opened;
    expect(p.sent.filter((t) => t.startsWith('body:'))).toEqual(['body:300']);
    p.reach.value = 160;
    await run(1000);
    expect(p.sent.filter((t) => t.startsWith('body:'))).toEqual(['body:300']);
    p.reach.value = 165.5;
    await run(1000);
    expect(p.sent.filter((t) => t.startsWith('body:'))).toEqual(['body:300', 'body:331']);
    expect(p.sent).toContain('push:0.50000,-0.25000');
    // The mind's own drive: two numbers per neuron in one list.
    p.workers.state.drive = [0.5, -0.25, 0.1, 0.05];
    await run(1000);
    expect(p.sent.filter((t) => t.startsWith('push:')).at(-1)).toBe('push:0.30000,-0.10000');
  });

  it('closes once with a checkpoint, whatever the number of calls', async () => {
    const p = page();
    const c = create_conductor(p.env);
    void c.open();
    await run(4000);
    const close = (window as unknown as Rec).brindlow_close as () => Promise<void>;
    const one = close();
    const two = close();
    expect(two).toBe(one);
    await run(10);
    await one;
    await close();
    expect(p.sent.filter((t) => t === 'closed')).toHaveLength(1);
    expect(p.log.filter((l) => l === 'ask checkpoint').length).toBeGreaterThanOrEqual(1);
    expect(p.sent.indexOf('closed')).toBe(p.sent.length - 1);
  });

  it('shows the nursery\'s eggs on screen: each catalogue change, the shell\'s clicks, the laying ripple on the body', async () => {
    const world: Rec = scripted_world();
    let changed: ((listing: Rec) => void) | null = null;
    const the_nursery = { tick: async () => ({ reason: 'waiting', active_ms: 0, remaining_ms: 60000 }) };
    world.create_nursery = (o: Rec) => { changed = o.changed; return the_nursery; };
    const made: Rec[] = [];
    const calls: unknown[][] = [];
    world.create_eggs_on_screen = (o: Rec) => {
      made.push(o);
      return { update: async (l: Rec) => { calls.push(['update', l]); }, brindlow_egg: async (k: string) => { calls.push(['egg', k]); }, close: () => calls.push(['close']) };
    };
    const p = page({ world });
    const ripples: unknown[][] = [];
    p.env.organs.field.ripple = (s, g) => { ripples.push([s, g]); };
    const c = create_conductor(p.env);
    void c.open();
    await run(5000);
    expect(made).toHaveLength(1);
    expect(made[0].nursery).toBe(the_nursery);
    expect(made[0].in_shell()).toBe(false);
    made[0].tell('egg:laying');
    expect(p.sent.at(-1)).toBe('egg:laying');
    made[0].ripple({ cord: 'laying', gain: 1 });
    expect(ripples).toEqual([[{ cord: 'laying', gain: 1 }, 1]]);
    const listing = { server_at: 1, eggs: [] };
    changed!(listing);
    await ((window as unknown as Rec).brindlow_egg as (k: string) => Promise<void>)('e1');
    expect(calls).toEqual([['update', listing], ['egg', 'e1']]);
    await c.close();
    expect(calls.at(-1)).toEqual(['close']);
  });

  it('tells the incubation bar while a press holds the body', async () => {
    const world: Rec = scripted_world();
    const held: boolean[] = [];
    world.create_nursery_views = () => ({ open_panel() {}, dismiss() {}, incubation() {}, hold: (on: boolean) => held.push(on) });
    const p = page({ world });
    p.env.organs.field.hit = (x) => x < 10;
    const c = create_conductor(p.env);
    void c.open();
    await run(5000);
    const body = document.getElementById('creature')!;
    const pointer = (type: string, x: number) => body.dispatchEvent(Object.assign(new Event(type), { pointerId: 3, isPrimary: true, pointerType: 'touch', button: 0, clientX: x, clientY: 0 }));
    pointer('pointerdown', 1);
    pointer('pointermove', 2);
    pointer('pointerup', 2);
    pointer('pointerdown', 1);
    pointer('pointermove', 50);
    pointer('pointerdown', 50);
    expect(held).toEqual([true, false, true, false]);
    await c.close();
  });
});
