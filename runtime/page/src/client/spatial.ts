// The page's spatial reference: one refresh in flight, the readers' checks,
// and the subscriptions that poll it while someone listens.
import { isObject } from "../shape";

export interface SpatialRecord {
  schema: "quorvel.spatial.v1";
  t_id: string;
  device_id: string;
  screen_id: string;
  anchor: Record<string, unknown>;
  scene: Record<string, unknown>;
  viewport: Record<string, unknown>;
  [key: string]: unknown;
}

export const SPATIAL_POLL_MS = 500;
export const SPATIAL_PATH = "device/spatial";

const positive = (v: unknown) => typeof v === "number" && Number.isFinite(v) && v > 0;
const finite = (v: unknown) => typeof v === "number" && Number.isFinite(v);
const text = (v: unknown) => typeof v === "string" && v.length > 0;

class SpatialError extends Error {}

/** Readers' validation; throws an Error whose message is the code. */
export function normalizeSpatial(v: unknown): SpatialRecord {
  const r = isObject(v) ? v : {};
  if (!text(r.t_id) || !text(r.device_id) || !text(r.screen_id)) throw new SpatialError("SPATIAL_IDENTITY_REQUIRED");
  const scene = isObject(r.scene) ? { ...r.scene } : { width: 2, height: 2 };
  const viewport = isObject(r.viewport) ? { ...r.viewport } : {};
  if (![scene.width, scene.height, viewport.width, viewport.height, viewport.scale].every(positive)) {
    throw new SpatialError("SPATIAL_DIMENSIONS_INVALID");
  }
  if (![0, 90, 180, 270].includes(viewport.orientation as number)) throw new SpatialError("SPATIAL_ORIENTATION_INVALID");
  let anchor: Record<string, unknown> = { status: "pending" };
  const a = r.anchor;
  if (isObject(a) && a.status === "measured") {
    const ok =
      finite(a.latitude) && Math.abs(a.latitude as number) <= 90 &&
      finite(a.longitude) && Math.abs(a.longitude as number) <= 180 &&
      finite(a.accuracy_m) && (a.accuracy_m as number) >= 0 &&
      Boolean(a.origin) && finite(a.measured_at) &&
      (a.altitude_m === undefined || finite(a.altitude_m));
    if (!ok) throw new SpatialError("SPATIAL_ANCHOR_INVALID");
    anchor = { ...a, status: "measured" };
  }
  return {
    schema: "quorvel.spatial.v1",
    t_id: r.t_id as string,
    device_id: r.device_id as string,
    screen_id: r.screen_id as string,
    anchor,
    scene,
    viewport,
  };
}

export interface SpatialWindow {
  addEventListener(type: string, fn: () => void): void;
  removeEventListener(type: string, fn: () => void): void;
}

export interface SpatialOptions {
  // The record's source: the runtime's `device_spatial`, or the window itself.
  measure(): Promise<unknown>;
  win: SpatialWindow | null;
  emit(event: string, payload: unknown): void;
  record(origin: string, error: unknown): void;
}

export interface SpatialResult {
  ok: boolean;
  command: string;
  source: "device_spatial";
  data?: unknown;
  error?: string;
}

export interface Spatial {
  refresh(): Promise<SpatialRecord>;
  current(): SpatialRecord | null;
  control(command: string, params: Record<string, unknown>): Promise<SpatialResult>;
}

export function createSpatial(opts: SpatialOptions): Spatial {
  let current: SpatialRecord | null = null;
  let currentText = "";
  let inFlight: Promise<SpatialRecord> | null = null;
  const subscribers = new Set<string>();
  let timer: ReturnType<typeof setInterval> | null = null;

  function refresh(): Promise<SpatialRecord> {
    if (!inFlight) {
      inFlight = (async () => {
        try {
          const record = normalizeSpatial(await opts.measure());
          const text = JSON.stringify(record);
          if (text !== currentText) {
            current = record;
            currentText = text;
            if (subscribers.size > 0) opts.emit(`channel:${SPATIAL_PATH}`, JSON.parse(text));
          }
          return JSON.parse(currentText) as SpatialRecord;
        } finally {
          inFlight = null;
        }
      })();
    }
    return inFlight;
  }

  const poll = () => {
    refresh().catch((e) => opts.record("device.spatial", e));
  };

  function start(): void {
    timer = setInterval(poll, SPATIAL_POLL_MS);
    opts.win?.addEventListener("resize", poll);
    opts.win?.addEventListener("orientationchange", poll);
    poll();
  }

  function stop(): void {
    if (timer !== null) clearInterval(timer);
    timer = null;
    opts.win?.removeEventListener("resize", poll);
    opts.win?.removeEventListener("orientationchange", poll);
  }

  async function control(command: string, params: Record<string, unknown>): Promise<SpatialResult> {
    const id = params.subscription_id;
    if (typeof id !== "string" || id.length === 0) {
      return { ok: false, command, source: "device_spatial", error: "SPATIAL_SUBSCRIPTION_REQUIRED" };
    }
    const on = command.startsWith("on:");
    if (on) {
      subscribers.add(id);
      if (subscribers.size === 1) start();
    } else if (subscribers.delete(id) && subscribers.size === 0) {
      stop();
    }
    const data = { subscription_id: id, path: SPATIAL_PATH, status: on ? "subscribed" : "unsubscribed" };
    return { ok: true, command, source: "device_spatial", data };
  }

  return { refresh, current: () => (current ? (JSON.parse(currentText) as SpatialRecord) : null), control };
}

function randomId(): string {
  const c = globalThis.crypto;
  if (typeof c?.randomUUID === "function") return c.randomUUID();
  const b = new Uint8Array(16);
  c.getRandomValues(b);
  return [...b].map((x) => x.toString(16).padStart(2, "0")).join("");
}

export interface BrowserLike {
  innerWidth: number;
  innerHeight: number;
  devicePixelRatio?: number;
  screenX?: number;
  screenY?: number;
  localStorage?: Storage;
}

let memoryDevice: string | null = null;

/** The record a plain browser can give of itself. */
export function browserSpatial(w: BrowserLike): Record<string, unknown> {
  const KEY = "quorvel.runtime.spatial-device";
  let device: string | null = null;
  try {
    device = w.localStorage?.getItem(KEY) ?? null;
    if (!device) {
      device = memoryDevice ?? randomId();
      w.localStorage?.setItem(KEY, device);
    }
  } catch {
    device ??= memoryDevice ?? randomId();
  }
  memoryDevice = device;
  const ratio = typeof w.devicePixelRatio === "number" && w.devicePixelRatio > 0 ? w.devicePixelRatio : 1;
  return {
    schema: "quorvel.spatial.v1",
    t_id: `t_${device}_default`,
    device_id: device,
    screen_id: "default",
    anchor: { status: "pending" },
    scene: { width: 2, height: 2 },
    viewport: {
      width: Math.round(w.innerWidth * ratio),
      height: Math.round(w.innerHeight * ratio),
      scale: ratio,
      orientation: 0,
      origin_x: Math.round((w.screenX ?? 0) * ratio),
      origin_y: Math.round((w.screenY ?? 0) * ratio),
    },
  };
}
