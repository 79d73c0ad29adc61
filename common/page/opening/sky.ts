// The opening's rain and its pace. Drops fall by elapsed time, so any frame
// rate shows the same storm; the pace draws at the display's rate while the
// machine keeps up and halves it when frames come late.
export interface Drop { x: number; y: number; v: number }

export interface Sky {
  readonly drops: Drop[];
  flash: number;
}

// A drop crosses the window in about 1.4 s at speed 1 (0.012 a frame at 60 Hz).
const FALL_PER_MS = 0.012 * 60 / 1000;
const FLASHES_PER_MS = 0.48 / 1000;
const FLASH_HALF_MS = 70;

export function create_sky(count: number, random: () => number = Math.random): Sky {
  return { drops: Array.from({ length: count }, () => ({ x: random(), y: random(), v: 0.6 + random() })), flash: 0 };
}

export function advance_sky(sky: Sky, dt_ms: number, storm: boolean, random: () => number = Math.random): void {
  const dt = Math.max(0, Math.min(dt_ms, 250));
  for (const d of sky.drops) d.y = (d.y + d.v * FALL_PER_MS * dt) % 1;
  sky.flash *= Math.pow(0.5, dt / FLASH_HALF_MS);
  if (storm && random() < 1 - Math.exp(-FLASHES_PER_MS * dt)) sky.flash = 1;
}

export function draw_sky(ctx: CanvasRenderingContext2D, sky: Sky, w: number, h: number, clear: boolean, drops: readonly Drop[] = sky.drops): void {
  ctx.fillStyle = clear ? '#10141c' : '#040406';
  ctx.fillRect(0, 0, w, h);
  if (sky.flash > 0.02) {
    ctx.fillStyle = `rgba(200,210,255,${sky.flash * 0.25})`;
    ctx.fillRect(0, 0, w, h);
  }
  ctx.strokeStyle = clear ? 'rgba(160,180,220,0.15)' : 'rgba(160,180,220,0.45)';
  ctx.beginPath();
  for (const d of drops) {
    ctx.moveTo(d.x * w, d.y * h);
    ctx.lineTo(d.x * w - 3, d.y * h + 14);
  }
  ctx.stroke();
}

export interface Pace {
  // Called with each animation frame's time: whether to draw on this one.
  due(now: number): boolean;
  readonly interval_ms: number;
}

export function create_pace(display_ms = 1000 / 60, slowest_ms = 1000 / 12): Pace {
  let interval = display_ms;
  let last = -Infinity;
  let late = 0;
  let on_time = 0;
  return {
    due(now) {
      if (now - last < interval - display_ms / 2) return false;
      const gap = now - last;
      last = now;
      if (!Number.isFinite(gap)) return true;
      // Frames that arrive half again later than asked mean the paint is slow.
      if (gap > interval * 1.5) {
        on_time = 0;
        if (++late >= 4) { interval = Math.min(slowest_ms, interval * 2); late = 0; }
      } else {
        late = 0;
        if (++on_time >= 120 && interval > display_ms) { interval = Math.max(display_ms, interval / 2); on_time = 0; }
      }
      return true;
    },
    get interval_ms() { return interval; },
  };
}
