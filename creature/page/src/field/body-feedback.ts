// The touch pressing the body and the mouth opening, eased frame by frame.

export const PRESS_S = 0.045;
export const PRESS_FULL = 0.009;
export const MOUTH_S = 0.09;

export interface BodyFeedback {
  // Eases pressure toward the contact preview and the mouth toward `opening`.
  step(elapsed: number, pressed: boolean, fx: number | null, fy: number | null, opening: number): void;
  readonly pressure: number;
  readonly opening: number;
  // The touch point in field units while pressed.
  readonly fx: number;
  readonly fy: number;
}

export function create_body_feedback(): BodyFeedback {
  let pressure = 0;
  let opening = 0;
  let fx = 0;
  let fy = 0;
  return {
    step(elapsed, pressed, x, y, target) {
      const dt = Number.isFinite(elapsed) ? Math.max(0, elapsed) : 0;
      const holding = pressed && x !== null && y !== null && Number.isFinite(x) && Number.isFinite(y);
      if (holding) {
        fx = x as number;
        fy = y as number;
      }
      pressure += ((holding ? PRESS_FULL : 0) - pressure) * (1 - Math.exp(-dt / PRESS_S));
      const goal = Number.isFinite(target) ? Math.min(1, Math.max(0, target)) : 0;
      opening += (goal - opening) * (1 - Math.exp(-dt / MOUTH_S));
    },
    get pressure() { return pressure; },
    get opening() { return opening; },
    get fx() { return fx; },
    get fy() { return fy; },
  };
}

export interface Touch {
  radius: number;
  deformation: number;
}

// The press in device pixels for a body `scale` page pixels across.
export function touch_of(pressure: number, scale: number, dpr: number): Touch {
  return { radius: Math.max(5, 0.075 * scale) * dpr, deformation: pressure * scale * dpr };
}

export interface Ellipse {
  rx: number;
  ry: number;
}

export function mouth_ellipse(opening: number, scale: number, dpr: number): Ellipse | null {
  if (!(opening > 0.015)) return null;
  return { rx: (0.03 + 0.025 * opening) * scale * dpr, ry: 0.035 * opening * scale * dpr };
}

// The neuron that reaches farthest from the centroid toward `dir` (x, y):
// where the mouth sits. `nodes` holds x, y, vx, vy per unit.
export function mouth_anchor(nodes: ArrayLike<number>, n: number, dx: number, dy: number): number {
  if (n <= 0) return -1;
  let cx = 0;
  let cy = 0;
  for (let i = 0; i < n; i++) {
    cx += nodes[4 * i];
    cy += nodes[4 * i + 1];
  }
  cx /= n;
  cy /= n;
  const len = Math.hypot(dx, dy);
  const ux = len > 1e-9 ? dx / len : 0;
  const uy = len > 1e-9 ? dy / len : -1;
  let best = 0;
  let most = -Infinity;
  for (let i = 0; i < n; i++) {
    const along = (nodes[4 * i] - cx) * ux + (nodes[4 * i + 1] - cy) * uy;
    if (along > most) {
      most = along;
      best = i;
    }
  }
  return best;
}
