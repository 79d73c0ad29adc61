// The input kit shared by the runtime's and the creature's pages: presses
// toward four directions ("si" left, "ps" up, "ga" right, "om" down) from the
// keyboard, a mouse drag, a touch swipe or a wheel gesture, plus taps and
// holds as their own events. Framework-free; every listener goes on destroy.

export type Direction = "si" | "ps" | "ga" | "om";
export type InputKind = "keyboard" | "mouse" | "touch" | "wheel" | "voice" | "camera" | "orientation" | "gesture";

export interface InputOptions {
  hold_ms?: number;
  tap_ms?: number;
  swipe_px?: number;
  // Quiet time that ends one wheel gesture.
  wheel_gap_ms?: number;
  now?: () => number;
}

export interface PressEvent {
  direction: Direction;
  kind: "keyboard" | "mouse" | "touch" | "wheel";
}

export interface PointEvent {
  kind: "mouse" | "touch";
  x: number;
  y: number;
}

type Remove = () => void;

export interface InputKit {
  on: {
    press: Record<Direction, (fn: (ev: PressEvent) => void) => Remove>;
    tap(fn: (ev: PointEvent) => void): Remove;
    hold(fn: (ev: PointEvent) => void): Remove;
  };
  destroy(): void;
}

export interface InputTarget {
  addEventListener(type: string, fn: (ev: Event) => void, options?: AddEventListenerOptions | boolean): void;
  removeEventListener(type: string, fn: (ev: Event) => void, options?: EventListenerOptions | boolean): void;
}

const KEYS: Record<string, Direction> = { ArrowLeft: "si", ArrowUp: "ps", ArrowRight: "ga", ArrowDown: "om" };
const DIRECTIONS: readonly Direction[] = ["si", "ps", "ga", "om"];
const KINDS: readonly InputKind[] = ["keyboard", "mouse", "touch", "wheel", "voice", "camera", "orientation", "gesture"];

/** The direction of a movement along its dominant axis (screen y grows downwards). */
export function directionOf(dx: number, dy: number): Direction {
  if (Math.abs(dx) >= Math.abs(dy)) return dx < 0 ? "si" : "ga";
  return dy < 0 ? "ps" : "om";
}

function enabledKinds(kinds: unknown): Set<InputKind> {
  const out = new Set<InputKind>();
  const add = (k: unknown) => {
    if (typeof k === "string" && (KINDS as readonly string[]).includes(k)) out.add(k as InputKind);
  };
  if (kinds instanceof Set || Array.isArray(kinds)) for (const k of kinds) add(k);
  else if (kinds && typeof kinds === "object") for (const [k, v] of Object.entries(kinds)) if (v) add(k);
  return out;
}

function editable(t: unknown): boolean {
  const el = t as { tagName?: unknown; isContentEditable?: unknown } | null;
  if (!el || typeof el.tagName !== "string") return false;
  return el.isContentEditable === true || ["INPUT", "TEXTAREA", "SELECT"].includes(el.tagName.toUpperCase());
}

interface KeyLike {
  key: string;
  repeat?: boolean;
  target?: unknown;
  altKey?: boolean;
  ctrlKey?: boolean;
  metaKey?: boolean;
}

interface MouseLike {
  button: number;
  clientX: number;
  clientY: number;
}

interface TouchLike {
  touches?: ArrayLike<{ clientX: number; clientY: number }>;
  changedTouches?: ArrayLike<{ clientX: number; clientY: number }>;
}

interface WheelLike {
  deltaX: number;
  deltaY: number;
}

export function install(target: InputTarget, options: InputOptions = {}, kinds: unknown = []): InputKit {
  const holdMs = options.hold_ms ?? 500;
  const tapMs = options.tap_ms ?? 300;
  const swipePx = options.swipe_px ?? 48;
  const wheelGap = options.wheel_gap_ms ?? 250;
  const now = options.now ?? (() => Date.now());
  const enabled = enabledKinds(kinds);

  const press: Record<Direction, Set<(ev: PressEvent) => void>> = { si: new Set(), ps: new Set(), ga: new Set(), om: new Set() };
  const taps = new Set<(ev: PointEvent) => void>();
  const holds = new Set<(ev: PointEvent) => void>();
  const bound: [string, (ev: Event) => void, AddEventListenerOptions | undefined][] = [];
  let destroyed = false;

  const call = <E>(set: Set<(ev: E) => void>, ev: E) => {
    for (const fn of [...set]) {
      try {
        fn(ev);
      } catch {
        // one handler's fault does not stop the others
      }
    }
  };
  const fire = (direction: Direction, kind: PressEvent["kind"]) => call(press[direction], { direction, kind });
  const listen = <E>(type: string, fn: (ev: E) => void, opts?: AddEventListenerOptions) => {
    const wrapped = fn as unknown as (ev: Event) => void;
    target.addEventListener(type, wrapped, opts);
    bound.push([type, wrapped, opts]);
  };

  if (enabled.has("keyboard")) {
    listen<KeyLike>("keydown", (ev) => {
      const d = KEYS[ev.key];
      if (!d || ev.repeat || ev.altKey || ev.ctrlKey || ev.metaKey || editable(ev.target)) return;
      fire(d, "keyboard");
    });
  }

  // One pointer gesture at a time, mouse or touch: a drag or swipe presses,
  // a short still contact taps, a long still one holds.
  let gesture: { kind: "mouse" | "touch"; x: number; y: number; at: number; held: boolean; timer: ReturnType<typeof setTimeout> } | null = null;
  const endGesture = () => {
    if (gesture) clearTimeout(gesture.timer);
    gesture = null;
  };
  const begin = (kind: "mouse" | "touch", x: number, y: number) => {
    endGesture();
    const g = {
      kind,
      x,
      y,
      at: now(),
      held: false,
      timer: setTimeout(() => {
        if (gesture !== g) return;
        g.held = true;
        call(holds, { kind, x, y });
      }, holdMs),
    };
    gesture = g;
  };
  const move = (x: number, y: number) => {
    // Moving away from the contact point is no hold.
    if (gesture && !gesture.held && Math.hypot(x - gesture.x, y - gesture.y) >= swipePx) clearTimeout(gesture.timer);
  };
  const finish = (kind: "mouse" | "touch", x: number, y: number) => {
    const g = gesture;
    if (!g || g.kind !== kind) return;
    endGesture();
    const dx = x - g.x;
    const dy = y - g.y;
    if (Math.max(Math.abs(dx), Math.abs(dy)) >= swipePx) {
      fire(directionOf(dx, dy), kind);
    } else if (!g.held && now() - g.at <= tapMs) {
      call(taps, { kind, x, y });
    }
  };

  if (enabled.has("mouse")) {
    listen<MouseLike>("mousedown", (ev) => ev.button === 0 && begin("mouse", ev.clientX, ev.clientY));
    listen<MouseLike>("mousemove", (ev) => gesture?.kind === "mouse" && move(ev.clientX, ev.clientY));
    listen<MouseLike>("mouseup", (ev) => ev.button === 0 && finish("mouse", ev.clientX, ev.clientY));
  }
  if (enabled.has("touch")) {
    const point = (ev: TouchLike, changed: boolean) => (changed ? ev.changedTouches : ev.touches)?.[0];
    listen<TouchLike>("touchstart", (ev) => {
      const p = point(ev, false);
      if (p && (ev.touches?.length ?? 1) === 1) begin("touch", p.clientX, p.clientY);
      else endGesture();
    }, { passive: true });
    listen<TouchLike>("touchmove", (ev) => {
      const p = point(ev, false);
      if (p && gesture?.kind === "touch") move(p.clientX, p.clientY);
    }, { passive: true });
    listen<TouchLike>("touchend", (ev) => {
      const p = point(ev, true);
      if (p) finish("touch", p.clientX, p.clientY);
    }, { passive: true });
    listen<TouchLike>("touchcancel", () => endGesture(), { passive: true });
  }

  let wheelQuiet: ReturnType<typeof setTimeout> | null = null;
  if (enabled.has("wheel")) {
    listen<WheelLike>("wheel", (ev) => {
      if (ev.deltaX === 0 && ev.deltaY === 0) return;
      const first = wheelQuiet === null;
      if (wheelQuiet !== null) clearTimeout(wheelQuiet);
      wheelQuiet = setTimeout(() => (wheelQuiet = null), wheelGap);
      if (first) fire(directionOf(ev.deltaX, ev.deltaY), "wheel");
    }, { passive: true });
  }
  // Voice, camera, orientation and gesture are accepted and stay inert for now.

  const register = <E>(set: Set<(ev: E) => void>) => (fn: (ev: E) => void): Remove => {
    if (destroyed || typeof fn !== "function") return () => {};
    set.add(fn);
    return () => void set.delete(fn);
  };

  const on = {
    press: Object.fromEntries(DIRECTIONS.map((d) => [d, register(press[d])])) as Record<Direction, (fn: (ev: PressEvent) => void) => Remove>,
    tap: register(taps),
    hold: register(holds),
  };

  return {
    on,
    destroy() {
      if (destroyed) return;
      destroyed = true;
      for (const [type, fn, opts] of bound) target.removeEventListener(type, fn, opts);
      bound.length = 0;
      endGesture();
      if (wheelQuiet !== null) clearTimeout(wheelQuiet);
      wheelQuiet = null;
      for (const d of DIRECTIONS) press[d].clear();
      taps.clear();
      holds.clear();
    },
  };
}
