// The four shapes a link can take between its ends. The shader texts carry
// the same formulas (field/shader); this is their reference.

export const CURVES = ['classic', 'sigmoid', 'wave', 'loop'] as const;
export type CurveName = (typeof CURVES)[number];

export function curve_kind(name: unknown): number {
  const k = CURVES.indexOf(name as CurveName);
  return k < 0 ? 0 : k;
}

export interface CurvePoint {
  x: number;
  y: number;
  // Unit direction of travel.
  dx: number;
  dy: number;
}

// Point and direction at t on the link a -> b bent by `bend` pixels.
export function curve_point(kind: number, ax: number, ay: number, bx: number, by: number, bend: number, t: number,
  out: CurvePoint = { x: 0, y: 0, dx: 1, dy: 0 }): CurvePoint {
  const cx = bx - ax;
  const cy = by - ay;
  const len = Math.max(1, Math.sqrt(cx * cx + cy * cy));
  const nx = -cy / len;
  const ny = cx / len;
  const s = 1 - t;
  let x: number;
  let y: number;
  let dx: number;
  let dy: number;
  if (kind === 1 || kind === 3) {
    let p1x: number, p1y: number, p2x: number, p2y: number;
    if (kind === 1) {
      p1x = ax + cx / 3 + 1.5 * bend * nx;
      p1y = ay + cy / 3 + 1.5 * bend * ny;
      p2x = ax + (2 * cx) / 3 - 1.5 * bend * nx;
      p2y = ay + (2 * cy) / 3 - 1.5 * bend * ny;
    } else {
      p1x = bx + 2.2 * bend * nx;
      p1y = by + 2.2 * bend * ny;
      p2x = ax + 2.2 * bend * nx;
      p2y = ay + 2.2 * bend * ny;
    }
    x = s * s * s * ax + 3 * s * s * t * p1x + 3 * s * t * t * p2x + t * t * t * bx;
    y = s * s * s * ay + 3 * s * s * t * p1y + 3 * s * t * t * p2y + t * t * t * by;
    dx = 3 * s * s * (p1x - ax) + 6 * s * t * (p2x - p1x) + 3 * t * t * (bx - p2x);
    dy = 3 * s * s * (p1y - ay) + 6 * s * t * (p2y - p1y) + 3 * t * t * (by - p2y);
  } else {
    const qx = (ax + bx) / 2 + nx * bend;
    const qy = (ay + by) / 2 + ny * bend;
    x = s * s * ax + 2 * s * t * qx + t * t * bx;
    y = s * s * ay + 2 * s * t * qy + t * t * by;
    dx = 2 * s * (qx - ax) + 2 * t * (bx - qx);
    dy = 2 * s * (qy - ay) + 2 * t * (by - qy);
    if (kind === 2) {
      const w = 0.45 * bend;
      const a = 4 * Math.PI * t;
      x += nx * w * Math.sin(a);
      y += ny * w * Math.sin(a);
      dx += nx * w * 4 * Math.PI * Math.cos(a);
      dy += ny * w * 4 * Math.PI * Math.cos(a);
    }
  }
  const d = Math.sqrt(dx * dx + dy * dy);
  out.x = x;
  out.y = y;
  if (d > 1e-9) {
    out.dx = dx / d;
    out.dy = dy / d;
  } else {
    // A link folded onto one point runs along its chord, or across.
    const c = Math.sqrt(cx * cx + cy * cy);
    out.dx = c > 1e-9 ? cx / c : 1;
    out.dy = c > 1e-9 ? cy / c : 0;
  }
  return out;
}
