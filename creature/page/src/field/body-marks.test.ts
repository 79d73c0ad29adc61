// The inert body's marks on a recording canvas, frames run by the test: the
// mouth on the rim toward the food (else the mind's direction), its size and
// light from the eased opening, the food's ring, and frames that stop once
// nothing is left to show.
import { describe, expect, it } from 'vitest';
import { create_body_marks } from './body-marks';

interface Arc { x: number; y: number; r: number; fill: string | null; stroke: string | null }

// 400 x 300 page pixels at dpr 2: the body's reach is 75 page pixels (150 device pixels).
function recording() {
  let arcs: Arc[] = [];
  let pending: Arc | null = null;
  const ctx = {
    fillStyle: '', strokeStyle: '', lineWidth: 0,
    clearRect() { arcs = []; },
    beginPath() { pending = null; },
    arc(x: number, y: number, r: number) { pending = { x, y, r, fill: null, stroke: null }; },
    fill() { if (pending) arcs.push({ ...pending, fill: ctx.fillStyle }); },
    stroke() { if (pending) arcs.push({ ...pending, stroke: ctx.strokeStyle }); },
  };
  const canvas = { width: 300, height: 150, clientWidth: 400, clientHeight: 300, getContext: () => ctx };
  const queued: Array<(ms: number) => void> = [];
  let ms = 0;
  const marks = create_body_marks(canvas as never, { frame: (run) => { queued.push(run); }, dpr: () => 2, now: () => ms });
  const advance = (seconds: number) => {
    const end = ms + seconds * 1000;
    while (queued.length && ms + 16 <= end) {
      ms += 16;
      queued.shift()!(ms);
    }
  };
  const dots = () => arcs.filter((a) => a.fill);
  const rings = () => arcs.filter((a) => a.stroke);
  return { marks, canvas, advance, dots, rings, queued };
}

const centre = (arcs: Arc[]) => ({ x: arcs.reduce((s, a) => s + a.x, 0) / arcs.length, y: arcs.reduce((s, a) => s + a.y, 0) / arcs.length });
const REACH = 150;
const SCALE = 75 / 0.42;

describe('the inert body marks', () => {
  it('opens the mouth on the rim toward the food and rings where it would fall', () => {
    const r = recording();
    r.marks.food({ x: 0.6, y: 0.8 });
    r.marks.organism({ mouth: { opening: 1, phase: 'hover', x: -1, y: 0 } });
    r.advance(1);
    expect(r.canvas.width).toBe(800);
    expect(r.canvas.height).toBe(600);
    const dots = r.dots();
    expect(dots).toHaveLength(32);
    // The food wins over the mind's direction: the mouth sits at reach along (0.6, 0.8).
    const c = centre(dots);
    expect(c.x).toBeCloseTo(400 + 0.6 * REACH, 6);
    expect(c.y).toBeCloseTo(300 + 0.8 * REACH, 6);
    const rx = Math.max(...dots.map((d) => d.x)) - c.x;
    const ry = Math.max(...dots.map((d) => d.y)) - c.y;
    expect(rx).toBeCloseTo((0.03 + 0.025) * SCALE * 2, 2);
    expect(ry).toBeCloseTo(0.035 * SCALE * 2, 1);
    expect(dots[0].r).toBeCloseTo(2, 3);
    expect(Number(/,([0-9.]+)\)$/.exec(dots[0].fill!)![1])).toBeCloseTo(0.55, 4);
    const ring = r.rings();
    expect(ring).toHaveLength(1);
    expect(ring[0]).toMatchObject({ x: 400 + 0.6 * REACH, y: 300 + 0.8 * REACH });
    expect(ring[0].r).toBeCloseTo(Math.max(5, 0.075 * SCALE) * 2, 6);
  });

  it('turns the mouth where the mind says without food, and up without a direction', () => {
    const r = recording();
    r.marks.organism({ mouth: { opening: 0.8, x: 0, y: 1.5 } });
    r.advance(1);
    expect(centre(r.dots()).y).toBeCloseTo(300 + REACH, 6);
    expect(r.rings()).toHaveLength(0);
    r.marks.organism({ mouth: { opening: 0.8, x: 0, y: 0 } });
    r.advance(0.1);
    expect(centre(r.dots()).y).toBeCloseTo(300 - REACH, 6);
    expect(centre(r.dots()).x).toBeCloseTo(400, 6);
  });

  it('eases the opening, shuts when the mind or a pause closes it, and stops asking for frames', () => {
    const r = recording();
    r.marks.organism({ mouth: { opening: 1, x: 1, y: 0 } });
    // The first frame counts 1/60 s, the others their 16 ms; each eases by 1 - e^(-t/0.09).
    r.advance(0.2);
    const partly = 1 - Math.exp(-(1 / 60 + 11 * 0.016) / 0.09);
    const alpha = Number(/,([0-9.]+)\)$/.exec(r.dots()[0].fill!)![1]);
    expect(alpha).toBeCloseTo(0.15 + 0.4 * partly, 9);
    expect(r.dots()[0].r).toBeCloseTo((0.65 + 0.35 * partly) * 2, 9);
    r.advance(1);
    r.marks.paused(true);
    r.advance(2);
    expect(r.dots()).toHaveLength(0);
    expect(r.queued).toHaveLength(0);
    r.marks.paused(false);
    r.advance(1);
    expect(r.dots()).toHaveLength(32);
    r.marks.organism({ mouth: { opening: 0, phase: 'idle', x: 0, y: 0 } });
    r.advance(2);
    expect(r.dots()).toHaveLength(0);
    expect(r.queued).toHaveLength(0);
    // A projection without a mouth shuts it too; one that is no object changes nothing.
    r.marks.organism({ mouth: { opening: 1, x: 1, y: 0 } });
    r.advance(1);
    r.marks.organism(null);
    r.advance(1);
    expect(r.dots()).toHaveLength(32);
    r.marks.organism({ matter: 'liquid' });
    r.advance(2);
    expect(r.dots()).toHaveLength(0);
  });

  it('clears the ring when the drag leaves, and shows nothing after a reset', () => {
    const r = recording();
    r.marks.food({ x: 0.2, y: 0 });
    r.advance(0.1);
    expect(r.rings()).toHaveLength(1);
    r.marks.food(null);
    r.advance(0.1);
    expect(r.rings()).toHaveLength(0);
    expect(r.queued).toHaveLength(0);
    r.marks.food({ x: Number.NaN, y: 0 });
    expect(r.queued).toHaveLength(0);
    r.marks.food({ x: 0.2, y: 0 });
    r.marks.organism({ mouth: { opening: 1, x: 1, y: 0 } });
    r.advance(1);
    r.marks.reset();
    r.advance(0.1);
    expect(r.dots()).toHaveLength(0);
    expect(r.rings()).toHaveLength(0);
    expect(r.queued).toHaveLength(0);
  });

  it('presses where the touch is, eased toward full pressure, and lets go on release', () => {
    const r = recording();
    r.marks.touch({ position: { x: 0, y: 0, fx: -0.5, fy: 0.25 }, pressed: true, at: 1 });
    r.advance(1);
    const press = r.dots();
    expect(press).toHaveLength(1);
    // Full pressure: a disc of 6 px and alpha 0.34, at the touch point, with a ring around it.
    expect(press[0]).toMatchObject({ x: 400 - 0.5 * REACH, y: 300 + 0.25 * REACH });
    expect(press[0].r).toBeCloseTo(6 * 2, 3);
    expect(Number(/,([0-9.]+)\)$/.exec(press[0].fill!)![1])).toBeCloseTo(0.34, 4);
    const ring = r.rings();
    expect(ring).toHaveLength(1);
    expect(ring[0].r).toBeGreaterThanOrEqual(12 + 2 * 2 - 1e-9);
    expect(ring[0].r).toBeLessThanOrEqual(12 + 6 * 2 + 1e-9);
    r.marks.touch(null);
    r.advance(1);
    expect(r.dots()).toHaveLength(0);
    expect(r.rings()).toHaveLength(0);
    expect(r.queued).toHaveLength(0);
  });

  it('draws nothing and never fails without a canvas or a 2D context', () => {
    const none = create_body_marks(null, { frame: (run) => run(16) });
    expect(() => { none.food({ x: 0, y: 0 }); none.organism({ mouth: { opening: 1 } }); none.food(null); }).not.toThrow();
    const blank = create_body_marks({ width: 0, height: 0, clientWidth: 10, clientHeight: 10, getContext: () => null } as never, { frame: () => {} });
    expect(() => blank.food({ x: 0, y: 0 })).not.toThrow();
  });
});
