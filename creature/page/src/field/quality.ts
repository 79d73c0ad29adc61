// How often the field draws and how many particles it can afford.

export const FRAME_MS = 16.7;
const GAP_CAP_MS = 50;

export interface Pacing {
  // Called on every animation frame; the elapsed seconds when this one is
  // drawn, else null. `every_ms` is the least gap wanted between drawn frames
  // (FRAME_MS unless the body moves slowly).
  frame(now_ms: number, every_ms?: number): number | null;
  readonly period: number;
  // Moves the last drawn time with the clock.
  reset(): void;
}

// Draws about 60 evenly spaced frames a second whatever the display's rate:
// a frame is due once 16.7 ms (or the wanted gap) less half a display period
// have passed. The elapsed time is capped at 0.04 s at full rate, at one and a
// half wanted gaps when the gaps are longer on purpose.
export function create_pacing(): Pacing {
  let period = FRAME_MS;
  let last_seen: number | null = null;
  let last_drawn: number | null = null;
  return {
    frame(now, every = FRAME_MS) {
      if (last_seen !== null) {
        const gap = Math.min(GAP_CAP_MS, Math.max(0, now - last_seen));
        period = 0.95 * period + 0.05 * gap;
      }
      last_seen = now;
      if (last_drawn === null) {
        last_drawn = now;
        return 1 / 60;
      }
      const since = now - last_drawn;
      const wanted = Math.max(FRAME_MS, Number.isFinite(every) ? every : FRAME_MS);
      if (since < wanted - period / 2) return null;
      last_drawn = now;
      return Math.min(Math.max(0.04, (1.5 * wanted) / 1000), Math.max(0.001, since / 1000));
    },
    get period() { return period; },
    reset() { last_seen = null; last_drawn = null; },
  };
}

// A still body: the picture is painted again only once something on it has
// moved about a device pixel (or changed its light by a visible step) since
// the last painted picture; until then the scene is worked out at the rate
// its speed asks for, at least every STILL_MS.
export const MOVE_PX = 1;
export const STILL_MS = 250;

// The gap wanted before the next frame, for a picture that changed by
// `change_px` over `since_ms`: the time it takes, at that speed, to move the
// `to_go_px` still wanted before it is worth painting.
export function next_gap(change_px: number, since_ms: number, floor_ms = FRAME_MS, to_go_px = MOVE_PX): number {
  const floor = Math.max(FRAME_MS, Number.isFinite(floor_ms) ? floor_ms : FRAME_MS);
  if (!(change_px >= 0) || !Number.isFinite(change_px) || !(since_ms > 0)) return floor;
  if (change_px === 0) return Math.max(floor, STILL_MS);
  const gap = (Math.max(0, to_go_px) * since_ms) / change_px;
  return Math.min(Math.max(floor, STILL_MS), Math.max(floor, gap));
}

// Whether a worked-out picture is painted: when it moved a pixel, when
// something on it runs by itself (waves, a press, particles lighting or
// fading), or when there is nothing painted to compare it with.
export function worth_painting(change_px: number, busy: boolean): boolean {
  return busy || !Number.isFinite(change_px) || change_px >= MOVE_PX;
}

// A card that paints on the processor (Mesa's llvmpipe or softpipe,
// SwiftShader, a "software" rasteriser): its frames cost processor time the
// frame's own work does not show.
export function software_card(adapter: string): boolean {
  return /llvmpipe|softpipe|swiftshader|software|swrast/i.test(adapter);
}

// Frames on such a card come at most at half the rate.
export const SOFTWARE_FRAME_MS = 2 * FRAME_MS;

// A companion on such a card whose body has nothing running by itself (only
// its flow and its springs) is painted ten times a second: each frame costs
// the whole view's compositing on the processor, whatever it holds.
export const SOFTWARE_REST_MS = 100;

// The page address says so when the shell found that GL is drawn by the
// processor (the view may mask the card's name).
export function card_on_processor(search: string): boolean {
  return new URLSearchParams(search).get('card') === 'processor';
}

// The slowest a moving body is painted, however slow the machine.
export const SLOWEST_FRAME_MS = 200;

// The least gap between drawn frames on this machine: once the population is
// down to its least and a frame still costs more than the governor allows,
// the frames themselves come further apart, so that painting takes at most
// half the time.
export function frame_floor(cost_ms: number, active: number, software: boolean, resting = false): number {
  const base = !software ? FRAME_MS : resting ? SOFTWARE_REST_MS : SOFTWARE_FRAME_MS;
  if (active > MIN_POPULATION || !(cost_ms > 24)) return base;
  return Math.min(SLOWEST_FRAME_MS, Math.max(base, 2 * cost_ms));
}

export const PER_LINK = 260;
export const MIN_POPULATION = 800;

export interface Machine {
  cores?: number;
  memory_gb?: number;
  // GL is drawn by the processor, whatever the card's name says.
  processor?: boolean;
}

export function canvas_capacity(pixels: number, m: Machine = {}): number {
  const cores = Number.isFinite(m.cores) && (m.cores as number) > 0 ? (m.cores as number) : 4;
  const memory = Number.isFinite(m.memory_gb) && (m.memory_gb as number) > 0 ? (m.memory_gb as number) : 4;
  return Math.max(1200, Math.min(26000, 2400 + 1600 * cores + 500 * memory, Math.floor(pixels / 72)));
}

export function gpu_capacity(pixels: number): number {
  return Math.max(4000, Math.min(400000, Math.floor(pixels / 5)));
}

export function ceiling(capacity: number, links: number, density: number): number {
  return Math.max(1200, Math.min(capacity, Math.floor(links * PER_LINK * density)));
}

export function population_target(request: number, goal: number): number {
  const r = Number.isFinite(request) ? Math.floor(request) : 0;
  return Math.max(MIN_POPULATION, Math.min(goal || r, r));
}

export const QUALITY_EVERY_MS = 1500;

export interface Governor {
  // Folds one drawn frame's costs into the smoothed cost.
  sample(work_ms: number, gap_ms: number, card_ms: number | null): void;
  // The new population request, or null to keep it.
  decide(active: number, goal: number): number | null;
  readonly cost: number;
}

export function create_governor(start = 15): Governor {
  let cost = start;
  return {
    sample(work, gap, card) {
      const g = 0.72 * Math.min(60, Number.isFinite(gap) ? gap : 0);
      const c = card !== null && Number.isFinite(card) ? card : 0;
      cost = 0.88 * cost + 0.12 * Math.max(Number.isFinite(work) ? work : 0, c, g);
    },
    decide(active, goal) {
      if (cost > 24) return Math.max(MIN_POPULATION, Math.floor(0.76 * active));
      if (cost > 19) return Math.max(MIN_POPULATION, Math.floor(0.88 * active));
      if (cost < 14 && active < goal) return Math.min(goal, active + Math.max(64, Math.floor(0.045 * active)));
      if (active > goal) return goal;
      return null;
    },
    get cost() { return cost; },
  };
}
