// Plane projections between the scene and screen pixels of one spatial
// reference: the scene's centre on the usable area's centre, the scene fitted
// inside it, turned by the viewport's orientation.
import { spatial_reference, type SpatialReference } from '../spatial.js';

export { spatial_reference, type SpatialReference };

export interface ScenePoint { t_id: string; x: number; y: number; z: number }
export interface Projection {
  project(p: { t_id: string; x: number; y: number; z?: number }): { x: number; y: number };
  inverse(p: { x: number; y: number }): ScenePoint;
  inverse_direction(v: { x: number; y: number }): { x: number; y: number };
  from_client(p: { x: number; y: number }): ScenePoint;
}

const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

// Quarter turns; n may be negative.
function turn(x: number, y: number, n: number): [number, number] {
  switch (((n % 4) + 4) % 4) {
    case 1: return [-y, x];
    case 2: return [-x, -y];
    case 3: return [y, -x];
    default: return [x, y];
  }
}

export function spatial_projection(reference: Parameters<typeof spatial_reference>[0]): Projection {
  const r = spatial_reference(reference);
  const v = r.viewport;
  const safe = v.safe_area ?? { left: 0, top: 0, right: 0, bottom: 0 };
  const edges = [safe.left, safe.top, safe.right, safe.bottom];
  if (!edges.every((e) => finite(e) && e >= 0) || !finite(v.origin_x) || !finite(v.origin_y)) {
    throw new Error('SPATIAL_VIEWPORT_INVALID');
  }
  const W = v.width - safe.left - safe.right;
  const H = v.height - safe.top - safe.bottom;
  if (!(W > 0 && H > 0)) throw new Error('SPATIAL_VIEWPORT_INVALID');
  const q = v.orientation / 90;
  const odd = q % 2 === 1;
  const k = Math.min(W / (odd ? r.scene.height : r.scene.width), H / (odd ? r.scene.width : r.scene.height));
  const cx = v.origin_x + safe.left + W / 2;
  const cy = v.origin_y + safe.top + H / 2;
  const scene = (x: number, y: number): ScenePoint => {
    const [i, j] = turn(x, y, -q);
    return { t_id: r.t_id, x: i + 0, y: j + 0, z: 0 };
  };
  return {
    project(p) {
      if (!p || p.t_id !== r.t_id) throw new Error('SPATIAL_REFERENCE_MISMATCH');
      if (!finite(p.x) || !finite(p.y) || !finite(p.z ?? 0)) throw new Error('SPATIAL_POSITION_INVALID');
      const [i, j] = turn(p.x, p.y, q);
      return { x: cx + i * k, y: cy + j * k };
    },
    inverse(p) {
      if (!p || !finite(p.x) || !finite(p.y)) throw new Error('SPATIAL_POSITION_INVALID');
      return scene((p.x - cx) / k, (p.y - cy) / k);
    },
    inverse_direction(d) {
      if (!d || !finite(d.x) || !finite(d.y) || (d.x === 0 && d.y === 0)) throw new Error('SPATIAL_DIRECTION_INVALID');
      const [i, j] = turn(d.x, d.y, -q);
      return { x: i + 0, y: j + 0 };
    },
    from_client(p) {
      if (!p || !finite(p.x) || !finite(p.y)) throw new Error('SPATIAL_POSITION_INVALID');
      return scene((p.x * v.scale + v.origin_x - cx) / k, (p.y * v.scale + v.origin_y - cy) / k);
    },
  };
}
