// The living page's body on a fake canvas and painter, frames run by the
// test: the mind's packed form drawn as the field, the conductor's calls
// adapted, and the loop that rests while the life is paused or hidden.
import { describe, expect, it } from 'vitest';
import { edge_pairs } from './being';
import { fixture_form } from './field/fixtures';
import { F, L, LINK_FLOATS, MARK_FLOATS } from './field/placement';
import { canvas_capacity } from './field/quality';
import type { Painter, Scene } from './field/scene';
import { living_body, type BodyLife } from './living-body';

type Rec = Record<string, any>;

// A 900 x 700 canvas at (100, 50).
const RECT = { left: 100, top: 50, width: 900, height: 700, right: 1000, bottom: 750, x: 100, y: 50, toJSON: () => ({}) };

// Per-link lists as the mind sends them: base64 of little-endian int32, times the form's grain.
function packed(form: Rec, grain = 10000): Rec {
  const out: Rec = { ...form, grain };
  for (const name of ['rest', 'stiffness', 'flow', 'bend', 'spread', 'activity', 'pulse', 'hue', 'lightness', 'opacity', 'accent']) {
    const values = form[name] as number[];
    const bytes = Buffer.alloc(4 * values.length);
    values.forEach((v, i) => bytes.writeInt32LE(Math.round(v * grain), 4 * i));
    out[name] = bytes.toString('base64');
  }
  return out;
}

function body_on(life: BodyLife = { identity: 'c1', mode: 'window', awake: true }) {
  const queue: Array<(ms: number) => void> = [];
  // Timers the body set, by the clock they are due at.
  let timers: Array<{ at: number; run: () => void }> = [];
  let clock = 0;
  let hidden = false;
  let visible: () => void = () => {};
  const scenes: Scene[] = [];
  const painter: Painter = {
    renderer: 'canvas', adapter: 'test',
    capacity: (px) => canvas_capacity(px),
    draw: (s) => { scenes.push(s); },
    card: () => null, destroy: () => {},
  };
  const global: Rec = {};
  const canvas = { width: 900, height: 700, clientWidth: 900, clientHeight: 700, getBoundingClientRect: () => RECT } as unknown as HTMLCanvasElement;
  const body = living_body({
    canvas, life: () => life, painters: [async () => painter], painter_kinds: ['canvas'],
    frame: (run) => { queue.push(run); }, now: () => clock,
    timer: (run, ms) => {
      const t = { at: clock + ms, run };
      timers.push(t);
      return () => { timers = timers.filter((x) => x !== t); };
    }, dpr: () => 1, screen: () => ({ width: 1920, height: 1080 }),
    hidden: () => hidden, on_visible: (wake) => { visible = wake; }, global,
  });
  // Runs the frames asked for, at 60 a second, for `seconds` (a timer's
  // frame comes with the first display frame after it); answers how many ran.
  const run = (seconds: number) => {
    const end = clock + seconds * 1000;
    let ran = 0;
    while (clock < end && (queue.length || timers.length)) {
      clock += 1000 / 60;
      for (const t of timers.filter((x) => x.at <= clock)) {
        timers = timers.filter((x) => x !== t);
        t.run();
      }
      if (!queue.length) continue;
      queue.shift()!(clock);
      ran += 1;
    }
    return ran;
  };
  return {
    body, life, global, run, scenes, asked: () => queue.length + timers.length,
    hide: (on: boolean) => { hidden = on; visible(); },
    painted: () => body.field.painted,
  };
}

// The page point of a link's middle, as the field placed it (device pixels are page pixels here).
const link_end = (scene: Scene, i: number) => ({ x: RECT.left + scene.links[i * LINK_FLOATS + L.AX], y: RECT.top + scene.links[i * LINK_FLOATS + L.AY] });

describe('the living body', () => {
  it('draws the mind\'s packed form as the field: its links, its nodes for the saves, its reach and hits', async () => {
    const b = body_on();
    await b.painted();
    const form = packed(fixture_form({ n: 5, opacity: 0.8 }));
    b.body.show(form);
    b.body.paused(false);
    b.body.reset();
    b.run(1);
    const scene = b.body.field.scene;
    expect(scene.link_count).toBe(edge_pairs(5).length);
    // The packed lists reach the links unpacked: opacity 0.8, lightness 62.
    expect(scene.links[L.OPACITY]).toBeCloseTo(0.8, 4);
    expect(scene.links[L.LIGHT]).toBeCloseTo(62, 4);
    expect(b.body.diagnostics().particles).toBeGreaterThanOrEqual(800);
    // The nodes the saves carry: one per unit, where the springs moved them.
    const nodes = b.body.nodes() as Array<Rec>;
    expect(nodes).toHaveLength(5);
    expect(nodes.every((n) => Number.isFinite(n.x) && Number.isFinite(n.vy))).toBe(true);
    expect(Math.hypot(nodes[0].x, nodes[0].y)).toBeGreaterThan(0.1);
    // The reach follows the neurons: about 0.28 of the body's scale, not a disc of the canvas.
    const scale = 0.8 * 700;
    const farthest = Math.max(...nodes.map((n) => Math.hypot(n.x, n.y)));
    expect(b.body.reach()).toBeCloseTo((farthest + 0.06) * scale, 0);
    const end = link_end(scene, 0);
    expect(b.body.hit(end.x, end.y)).toBe(true);
    const at = b.body.touch_at!(end.x, end.y)!;
    expect(at.fx).toBeCloseTo(b.body.to_field!(end.x, end.y).fx, 9);
    expect(at.x).toBeCloseTo((2 * (end.x - RECT.left)) / RECT.width - 1, 9);
    expect(b.body.hit(RECT.left + 5, RECT.top + 5)).toBe(false);
    expect(b.body.touch_at!(RECT.left + 5, RECT.top + 5)).toBeNull();
    const low = b.body.lowest!()!;
    expect(low.y).toBeGreaterThan(RECT.top + 350);
    // The window's diagnostics read the same body.
    expect(b.global.brindlow_body()).toMatchObject({ awake: true, render_paused: false, renderer: 'canvas', links: 10 });
  });

  it('draws one still while paused and then asks for no frame until something changes', async () => {
    const b = body_on();
    await b.painted();
    b.body.show(fixture_form({ n: 4 }));
    b.body.paused(false);
    b.run(0.5);
    expect(b.asked()).toBe(1);
    const drawn = b.body.diagnostics().drawn;
    expect(drawn).toBeGreaterThan(20);
    b.body.paused(true);
    b.run(2);
    expect(b.asked()).toBe(0);
    // One still picture, then nothing.
    expect(b.body.diagnostics().drawn).toBe(drawn + 1);
    expect(b.body.diagnostics().running).toBe(false);
    // A new form while paused gets its own still, and the loop rests again.
    b.body.show(fixture_form({ n: 4, hue: 20 }));
    b.run(2);
    expect(b.body.diagnostics().drawn).toBe(drawn + 2);
    expect(b.asked()).toBe(0);
    // Rendered again, frames run; hidden, they stop; visible, they run again.
    b.body.paused(false);
    expect(b.run(0.5)).toBeGreaterThan(20);
    b.hide(true);
    b.run(0.5);
    expect(b.asked()).toBe(0);
    const hidden_at = b.body.diagnostics().drawn;
    b.run(1);
    expect(b.body.diagnostics().drawn).toBe(hidden_at);
    b.hide(false);
    expect(b.run(0.5)).toBeGreaterThan(20);
  });

  it('waits for a still body on a timer, without an animation frame between its looks, and answers a new form at once', async () => {
    const b = body_on();
    await b.painted();
    const still = (hue: number) => ({ ...fixture_form({ n: 4, hue }), flow: Array(6).fill(0) });
    b.body.show(still(200));
    b.body.paused(false);
    // Past the population's growth, each new particle lighting up.
    b.run(30);
    const drawn = b.body.diagnostics().drawn;
    // A look every quarter of a second, nothing painted.
    const frames = b.run(2);
    expect(frames).toBeGreaterThanOrEqual(6);
    expect(frames).toBeLessThanOrEqual(9);
    expect(b.body.diagnostics().drawn).toBe(drawn);
    expect(b.asked()).toBe(1);
    // A new form: its easing is painted from the next display frame on.
    b.body.show(still(320));
    b.run(1000 / 60 / 1000);
    expect(b.body.diagnostics().drawn).toBe(drawn + 1);
    expect(b.run(0.25)).toBeGreaterThan(5);
  });

  it('presses where the touch is, opens the mouth the mind gave toward the food, and ripples with sound', async () => {
    const b = body_on();
    await b.painted();
    b.body.show(fixture_form({ n: 6 }));
    b.body.paused(false);
    b.run(1);
    const frame = b.body.field.scene.frame;
    expect(frame[F.DEFORMATION]).toBe(0);
    b.body.preview!({ position: { x: 0, y: 0, fx: 0.1, fy: -0.1 }, pressed: true, at: 1 });
    b.run(0.3);
    expect(frame[F.DEFORMATION]).toBeGreaterThan(0);
    b.body.preview!(null);
    b.run(0.5);
    expect(frame[F.DEFORMATION]).toBe(0);

    // The feeding answer's organism opens the mouth; the food pulls it to the body's side toward it.
    expect(frame[F.MOUTH_RY]).toBe(0);
    b.body.organism!({ mouth: { opening: 0.9, x: 0, y: -1, phase: 'hover' } });
    b.body.food!({ x: 0.5, y: 0 });
    b.run(0.5);
    const cx = RECT.width / 2;
    expect(frame[F.MOUTH_RY]).toBeGreaterThan(0);
    expect(frame[F.MOUTH_X]).toBeGreaterThan(cx + 50);
    // A ring marks where the food would fall: the touch's size, one pixel wide.
    const scene = b.body.field.scene;
    const rings = () => Array.from({ length: scene.mark_count }, (_, i) => Array.from(scene.marks.subarray(i * MARK_FLOATS, i * MARK_FLOATS + 9)))
      .filter((m) => m[3] > 0);
    const inner = 0.8 * 700;
    expect(rings()).toHaveLength(1);
    expect(rings()[0][0]).toBeCloseTo(cx + 0.5 * inner, 0);
    expect(rings()[0][2]).toBeCloseTo(0.075 * inner, 3);
    b.body.food!({ x: -0.5, y: 0 });
    b.run(0.1);
    expect(frame[F.MOUTH_X]).toBeLessThan(cx - 50);
    // The next form brings its own organism: the mouth shuts.
    b.body.food!(null);
    b.body.show(fixture_form({ n: 6 }));
    b.run(1);
    expect(frame[F.MOUTH_RY]).toBe(0);
    expect(rings()).toHaveLength(0);

    // A sound it made ripples from the cord, scaled by the openness; a heard one closes in as a ring.
    b.body.ripple({ gain: 0.8, pitch: 0.5, length: 0.6, attack: 0.03, after: 0, cord: 2 }, 1);
    b.body.ripple({ gain: 0.8, pitch: 0.5, length: 0.6, attack: 0.03, after: 0, cord: 3 }, 0);
    b.body.ripple({ gain: 0.6, pitch: 0.5, length: 0.6, attack: 0.03, after: 0, origin: 'output', musical: true }, 1);
    b.run(0.1);
    const waves = b.body.diagnostics().waves;
    expect(waves.tally).toMatchObject({ born: 3, faint: 1 });
    expect(waves.now).toBe(2);
    expect(b.body.field.scene.waves[12 + 8]).toBeGreaterThan(0);
  });

  it('follows the conductor\'s mode and identity: the companion measures the screen, a new creature resets', async () => {
    const life: BodyLife = { identity: 'a', mode: 'window', awake: true };
    const b = body_on(life);
    await b.painted();
    b.body.show(fixture_form({ n: 4 }));
    b.body.paused(false);
    b.run(0.5);
    const window_reach = b.body.reach();
    life.mode = 'companion';
    b.body.resize();
    b.run(0.5);
    // The companion's body is scaled by the screen's smaller side (1080), not the canvas (700).
    expect(b.body.reach() / window_reach).toBeCloseTo(1080 / 700, 1);
    expect(b.body.field.scene.transparent).toBe(true);
    life.identity = 'b';
    b.body.reset();
    b.run(0.1);
    expect(b.body.field.scene.link_count).toBe(6);
    expect(b.body.nodes()).toHaveLength(4);
  });
});
