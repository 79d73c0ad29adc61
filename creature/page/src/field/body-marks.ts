// What the inert body still shows on its canvas: the mouth the mind opens
// (toward the food being dragged, else the way the mind turned it), the
// point where the food would fall, and the press of a touch. The body itself
// stands as a disc of `reach` at the canvas centre.
import { BODY_REACH } from './field';
import { PRESS_FULL, create_body_feedback, mouth_ellipse } from './body-feedback';
import { LIGHT_RGB } from './scene';

const MAX_DPR = 2;
// Below this the eased mouth counts as shut and frames stop.
const SETTLED = 0.0005;

export interface MarksEnv {
  frame?: (run: (ms: number) => void) => void;
  now?: () => number;
  dpr?: () => number;
}

export interface BodyMarks {
  // Where the dragged food is, in body units (the body's reach is 1), or null.
  food(point: { x: number; y: number } | null): void;
  // The mind's organism projection: its mouth opening and direction.
  organism(projection: unknown): void;
  // The touch's preview: {position {fx, fy}, pressed}, or null when it ends.
  touch(preview: unknown): void;
  paused(on: boolean): void;
  reset(): void;
  resize(): void;
}

type Canvas = Pick<HTMLCanvasElement, 'width' | 'height' | 'clientWidth' | 'clientHeight' | 'getContext'>;

const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

export function create_body_marks(canvas: Canvas | null, env: MarksEnv = {}): BodyMarks {
  const frame = env.frame ?? ((run: (ms: number) => void) => { globalThis.requestAnimationFrame?.(run); });
  const now = env.now ?? (() => performance.now());
  const dpr_of = () => {
    const d = env.dpr?.() ?? globalThis.devicePixelRatio ?? 1;
    return finite(d) ? Math.min(MAX_DPR, Math.max(0.5, d)) : 1;
  };
  let food_point: { x: number; y: number } | null = null;
  let target = 0;
  let toward: { x: number; y: number } | null = null;
  let feedback = create_body_feedback();
  let pressed: { fx: number; fy: number } | null = null;
  let paused = false;
  let clock = 0;
  let last: number | null = null;
  let running = false;
  let drawn = false;

  const context = (): CanvasRenderingContext2D | null => {
    try {
      return (canvas?.getContext('2d') as CanvasRenderingContext2D | null) ?? null;
    } catch {
      return null;
    }
  };

  const goal = () => (paused ? 0 : target);
  const idle = () => food_point === null && goal() === 0 && feedback.opening < SETTLED && pressed === null && feedback.pressure < SETTLED;

  function draw(): void {
    const ctx = context();
    if (!canvas || !ctx) return;
    const dpr = dpr_of();
    const w = Math.round(canvas.clientWidth * dpr);
    const h = Math.round(canvas.clientHeight * dpr);
    if (canvas.width !== w) canvas.width = w;
    if (canvas.height !== h) canvas.height = h;
    ctx.clearRect(0, 0, w, h);
    drawn = false;
    const reach = (Math.min(canvas.clientWidth, canvas.clientHeight) / 4) * dpr;
    if (!(reach > 0)) return;
    const cx = w / 2;
    const cy = h / 2;
    const [r, g, b] = LIGHT_RGB;
    const disc = (x: number, y: number, radius: number, alpha: number) => {
      ctx.fillStyle = `rgba(${r},${g},${b},${alpha})`;
      ctx.beginPath();
      ctx.arc(x, y, radius, 0, 2 * Math.PI);
      ctx.fill();
      drawn = true;
    };
    const ring = (x: number, y: number, radius: number, alpha: number) => {
      ctx.strokeStyle = `rgba(${r},${g},${b},${alpha})`;
      ctx.lineWidth = dpr;
      ctx.beginPath();
      ctx.arc(x, y, radius, 0, 2 * Math.PI);
      ctx.stroke();
      drawn = true;
    };
    // The disc's reach is the body's reach: the scale the mouth is measured in.
    const scale = reach / dpr / BODY_REACH;
    if (feedback.pressure > SETTLED) {
      const s = feedback.pressure / PRESS_FULL;
      const x = cx + feedback.fx * reach;
      const y = cy + feedback.fy * reach;
      const a = Math.min(0.55, 0.14 + 0.2 * s);
      const radius = (3 + 3 * s) * dpr;
      disc(x, y, radius, a);
      ring(x, y, radius + (4 + 2 * Math.sin(4 * clock)) * dpr, a / 2);
    }
    // The food's ring has the touch's size and the touch trace's light.
    if (food_point) ring(cx + food_point.x * reach, cy + food_point.y * reach, Math.max(5, 0.075 * scale) * dpr, 0.32);
    const opening = feedback.opening;
    const e = mouth_ellipse(opening, scale, dpr);
    if (!e || !(e.ry > 0.25 * dpr)) return;
    // On the rim toward the food, else where the mind turned the mouth, else up.
    const d = food_point ?? (toward && (toward.x !== 0 || toward.y !== 0) ? toward : { x: 0, y: -1 });
    const len = Math.hypot(d.x, d.y);
    const mx = cx + (len > 1e-9 ? d.x / len : 0) * reach;
    const my = cy + (len > 1e-9 ? d.y / len : -1) * reach;
    for (let i = 0; i < 32; i++) {
      const a = (2 * Math.PI * i) / 32;
      disc(mx + Math.cos(a) * e.rx, my + Math.sin(a) * e.ry, (0.65 + 0.35 * opening) * dpr, 0.15 + 0.4 * opening);
    }
  }

  function run(ms: number): void {
    const t = finite(ms) ? ms : now();
    const dt = last === null ? 1 / 60 : Math.min(0.04, Math.max(0, (t - last) / 1000));
    last = t;
    clock += dt;
    feedback.step(dt, pressed !== null, pressed?.fx ?? null, pressed?.fy ?? null, goal());
    draw();
    if (idle()) {
      running = false;
      last = null;
      return;
    }
    frame(run);
  }

  const wake = () => {
    if (running || !canvas) return;
    if (idle()) {
      if (drawn) draw();
      return;
    }
    running = true;
    frame(run);
  };

  return {
    food(point) {
      food_point = point && finite(point.x) && finite(point.y) ? { x: point.x, y: point.y } : null;
      wake();
    },
    organism(projection) {
      const p = projection && typeof projection === 'object' ? (projection as Record<string, unknown>) : null;
      const m = p?.mouth && typeof p.mouth === 'object' ? (p.mouth as Record<string, unknown>) : null;
      if (!p) return;
      target = m && finite(m.opening) ? Math.min(1, Math.max(0, m.opening)) : 0;
      toward = m && finite(m.x) && finite(m.y) ? { x: m.x, y: m.y } : null;
      wake();
    },
    touch(preview) {
      const p = preview && typeof preview === 'object' ? (preview as Record<string, any>) : null;
      const at = p?.pressed === true ? p.position : null;
      pressed = at && finite(at.fx) && finite(at.fy) ? { fx: at.fx, fy: at.fy } : null;
      wake();
    },
    paused(on) {
      paused = on;
      wake();
    },
    reset() {
      food_point = null;
      target = 0;
      toward = null;
      pressed = null;
      feedback = create_body_feedback();
      wake();
    },
    resize() {
      if (!running && drawn) draw();
    },
  };
}
