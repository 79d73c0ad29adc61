// The page's current spatial reference: the shell's, once validated, or a
// default from the page's own window.
export interface Viewport {
  width: number; height: number; scale: number; orientation: number; origin_x: number; origin_y: number;
  safe_area?: { left: number; top: number; right: number; bottom: number };
}
export interface SpatialReference {
  schema: 'quorvel.spatial.v1';
  t_id: string;
  device_id: string;
  screen_id: string;
  anchor: Record<string, unknown>;
  scene: { width: number; height: number };
  viewport: Viewport;
}

const text = (v: unknown) => typeof v === 'string' && v.length > 0;
const positive = (v: unknown) => typeof v === 'number' && Number.isFinite(v) && v > 0;
const finite = (v: unknown) => typeof v === 'number' && Number.isFinite(v);

function measured_anchor(anchor: unknown): Record<string, unknown> | null {
  if (!anchor || typeof anchor !== 'object' || (anchor as { status?: unknown }).status !== 'measured') return null;
  const a = anchor as Record<string, unknown>;
  const ok = finite(a.latitude) && Math.abs(a.latitude as number) <= 90
    && finite(a.longitude) && Math.abs(a.longitude as number) <= 180
    && finite(a.accuracy_m) && (a.accuracy_m as number) >= 0
    && a.origin !== undefined && a.origin !== null
    && finite(a.measured_at)
    && (a.altitude_m === undefined || finite(a.altitude_m));
  if (!ok) throw new Error('SPATIAL_ANCHOR_INVALID');
  const out: Record<string, unknown> = {
    status: 'measured', latitude: a.latitude, longitude: a.longitude, accuracy_m: a.accuracy_m, origin: a.origin, measured_at: a.measured_at,
  };
  if (a.altitude_m !== undefined) out.altitude_m = a.altitude_m;
  return out;
}

export function spatial_reference(fields: {
  t_id?: unknown; device_id?: unknown; screen_id?: unknown; anchor?: unknown; viewport?: unknown; scene?: unknown;
}): SpatialReference {
  if (!fields || typeof fields !== 'object') throw new Error('SPATIAL_IDENTITY_REQUIRED');
  if (!text(fields.t_id) || !text(fields.device_id) || !text(fields.screen_id)) throw new Error('SPATIAL_IDENTITY_REQUIRED');
  const scene = (fields.scene ?? { width: 2, height: 2 }) as Record<string, unknown>;
  const v = (fields.viewport ?? {}) as Record<string, unknown>;
  if (!scene || !positive(scene.width) || !positive(scene.height) || !v || !positive(v.width) || !positive(v.height) || !positive(v.scale)) {
    throw new Error('SPATIAL_DIMENSIONS_INVALID');
  }
  if (![0, 90, 180, 270].includes(v.orientation as number)) throw new Error('SPATIAL_ORIENTATION_INVALID');
  const anchor = measured_anchor(fields.anchor) ?? { status: 'pending' };
  const viewport: Viewport = {
    width: v.width as number, height: v.height as number, scale: v.scale as number, orientation: v.orientation as number,
    origin_x: v.origin_x as number, origin_y: v.origin_y as number,
  };
  if (v.safe_area && typeof v.safe_area === 'object') viewport.safe_area = { ...(v.safe_area as Viewport['safe_area'])! };
  return {
    schema: 'quorvel.spatial.v1',
    t_id: fields.t_id as string,
    device_id: fields.device_id as string,
    screen_id: fields.screen_id as string,
    anchor,
    scene: { width: scene.width as number, height: scene.height as number },
    viewport,
  };
}

interface WindowLike { innerWidth?: number; innerHeight?: number; devicePixelRatio?: number; screenX?: number; screenY?: number }

export function create_spatial(device_id: string, view: WindowLike = globalThis as WindowLike) {
  let current: SpatialReference | null = null;
  let current_text = '';
  let listener: ((r: SpatialReference) => void) | null = null;
  let resolve_ready!: (r: SpatialReference) => void;
  const ready = new Promise<SpatialReference>((r) => { resolve_ready = r; });

  (globalThis as Record<string, unknown>).brindlow_spatial = (reference: unknown) => {
    const r = typeof reference === 'string' ? JSON.parse(reference) : reference;
    const next = spatial_reference((r ?? {}) as Record<string, unknown>);
    const next_text = JSON.stringify(next);
    if (next_text === current_text) return;
    const first = current === null;
    current = next;
    current_text = next_text;
    if (first) resolve_ready(next);
    listener?.(next);
  };

  return {
    get(): SpatialReference {
      if (current) return current;
      const scale = positive(view.devicePixelRatio) ? (view.devicePixelRatio as number) : 1;
      return spatial_reference({
        t_id: 't_' + device_id + '_default',
        device_id,
        screen_id: 'default',
        viewport: {
          width: Math.max(1, (view.innerWidth ?? 1) * scale),
          height: Math.max(1, (view.innerHeight ?? 1) * scale),
          scale,
          orientation: 0,
          origin_x: (view.screenX ?? 0) * scale,
          origin_y: (view.screenY ?? 0) * scale,
        },
      });
    },
    ready,
    listen(fn: (r: SpatialReference) => void) { listener = fn; },
  };
}
export type Spatial = ReturnType<typeof create_spatial>;
