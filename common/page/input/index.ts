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
  // Where keys are heard when the surface itself takes no focus (a canvas).
  key_target?: InputTarget;
  // The gesture modality: the font of its prompts, the hand landmarker's
  // files, where its calibration lives, and (for tests) the recogniser itself.
  gesture_font?: string;
  gesture_vision?: GestureVisionFiles;
  calibration?: CalibrationStore;
  recogniser?: (files: GestureVisionFiles | undefined) => Promise<HandRecogniser>;
}

export interface GestureVisionFiles {
  bundle: string;
  wasm: string;
  model: string;
}

export interface CalibrationStore {
  load(): unknown;
  save(value: unknown): void;
  clear(): void;
}

// One video frame's hand: 21 landmarks in image coordinates (0..1, y down).
export interface HandFrame {
  landmarks: ReadonlyArray<{ x: number; y: number; z?: number }>;
}

export interface HandRecogniser {
  // `on_fail` is told once when the recogniser can read no more (the camera
  // went away, the video stopped); it is stopped by then.
  start(on_hand: (hand: HandFrame | null) => void, on_fail?: (error: unknown) => void): void;
  stop(): void;
}

export interface PressEvent {
  direction: Direction;
  kind: "keyboard" | "mouse" | "touch" | "wheel" | "gesture";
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
    // Every press is released once: a key when it goes up, a hand when it
    // stops pointing, a swipe or wheel gesture at once.
    release: Record<Direction, (fn: (ev: PressEvent) => void) => Remove>;
    tap(fn: (ev: PointEvent) => void): Remove;
    hold(fn: (ev: PointEvent) => void): Remove;
    // The section the gesture calibration asks the user to point toward (null: done).
    prompt(fn: (direction: Direction | null) => void): Remove;
    // An attached modality that failed later (the camera went away): its input is released.
    fail(fn: (error: unknown) => void): Remove;
  };
  // Settles once every enabled modality is attached; rejects when one cannot be.
  ready: Promise<void>;
  calibration: { recalibrate(): void; active(): boolean };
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
  const release: Record<Direction, Set<(ev: PressEvent) => void>> = { si: new Set(), ps: new Set(), ga: new Set(), om: new Set() };
  const prompts = new Set<(d: Direction | null) => void>();
  const failures = new Set<(e: unknown) => void>();
  const taps = new Set<(ev: PointEvent) => void>();
  const holds = new Set<(ev: PointEvent) => void>();
  const bound: [InputTarget, string, (ev: Event) => void, AddEventListenerOptions | undefined][] = [];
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
  const lift = (direction: Direction, kind: PressEvent["kind"]) => call(release[direction], { direction, kind });
  // A swipe or a wheel gesture has no lasting contact: its release follows at once.
  const flick = (direction: Direction, kind: PressEvent["kind"]) => {
    fire(direction, kind);
    lift(direction, kind);
  };
  const listen = <E>(type: string, fn: (ev: E) => void, opts?: AddEventListenerOptions, on: InputTarget = target) => {
    const wrapped = fn as unknown as (ev: Event) => void;
    on.addEventListener(type, wrapped, opts);
    bound.push([on, type, wrapped, opts]);
  };

  // Keys down now, so that each press has exactly one release.
  const keysDown = new Set<string>();
  if (enabled.has("keyboard")) {
    const keys = options.key_target ?? target;
    listen<KeyLike>("keydown", (ev) => {
      const d = KEYS[ev.key];
      if (!d || ev.repeat || ev.altKey || ev.ctrlKey || ev.metaKey || editable(ev.target) || keysDown.has(ev.key)) return;
      keysDown.add(ev.key);
      fire(d, "keyboard");
    }, undefined, keys);
    listen<KeyLike>("keyup", (ev) => {
      if (!keysDown.delete(ev.key)) return;
      lift(KEYS[ev.key], "keyboard");
    }, undefined, keys);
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
      flick(directionOf(dx, dy), kind);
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
      if (first) flick(directionOf(ev.deltaX, ev.deltaY), "wheel");
    }, { passive: true });
  }
  // Voice, camera and orientation are accepted and stay inert for now.

  let hands: GestureReader | null = null;
  let shown: ReturnType<typeof prompt_view> = null;
  let ready: Promise<void> = Promise.resolve();
  if (enabled.has("gesture")) {
    shown = prompt_view(options.gesture_font);
    hands = gesture_reader(options.calibration, (d) => fire(d, "gesture"), (d) => lift(d, "gesture"), (d) => {
      shown?.show(d);
      call(prompts, d);
    }, (e) => {
      if (destroyed) return;
      shown?.show(null);
      call(failures, e);
    });
    const make = options.recogniser ?? ((files) => mediapipe_recogniser(files));
    ready = make(options.gesture_vision).then((r) => {
      if (destroyed) {
        r.stop();
        return;
      }
      hands!.attach(r);
    });
    ready.catch(() => {});
  }

  const register = <E>(set: Set<(ev: E) => void>) => (fn: (ev: E) => void): Remove => {
    if (destroyed || typeof fn !== "function") return () => {};
    set.add(fn);
    return () => void set.delete(fn);
  };

  const on = {
    press: Object.fromEntries(DIRECTIONS.map((d) => [d, register(press[d])])) as Record<Direction, (fn: (ev: PressEvent) => void) => Remove>,
    release: Object.fromEntries(DIRECTIONS.map((d) => [d, register(release[d])])) as Record<Direction, (fn: (ev: PressEvent) => void) => Remove>,
    tap: register(taps),
    hold: register(holds),
    prompt: register(prompts),
    fail: register(failures),
  };

  return {
    on,
    ready,
    calibration: {
      recalibrate: () => { if (!destroyed) hands?.recalibrate(); },
      active: () => hands?.calibrating() ?? false,
    },
    destroy() {
      if (destroyed) return;
      destroyed = true;
      for (const [on, type, fn, opts] of bound) on.removeEventListener(type, fn, opts);
      bound.length = 0;
      keysDown.clear();
      hands?.stop();
      shown?.show(null);
      for (const d of DIRECTIONS) release[d].clear();
      prompts.clear();
      failures.clear();
      endGesture();
      if (wheelQuiet !== null) clearTimeout(wheelQuiet);
      wheelQuiet = null;
      for (const d of DIRECTIONS) press[d].clear();
      taps.clear();
      holds.clear();
    },
  };
}

// Hand gestures: the index finger's pointing direction, matched against the
// user's own calibrated directions (one held pose per section).
type Vec = { x: number; y: number };
export interface GestureCalibration {
  version: 1;
  sections: Record<Direction, [number, number]>;
}

// Frames a pose must hold before it counts, and the match it needs.
export const GESTURE_STABLE_FRAMES = 3;
export const GESTURE_CALIBRATION_FRAMES = 15;
const MATCH_COS = 0.8;
const STEADY_COS = 0.95;
const DISTINCT_COS = 0.7;

// The finger's direction in image coordinates, or null when no finger points.
export function pointing(hand: HandFrame | null): Vec | null {
  const l = hand?.landmarks;
  if (!l || l.length < 21) return null;
  const size = Math.hypot(l[9].x - l[0].x, l[9].y - l[0].y);
  const vx = l[8].x - l[5].x;
  const vy = l[8].y - l[5].y;
  const len = Math.hypot(vx, vy);
  if (!(size > 0) || !Number.isFinite(len) || len / size < 0.5) return null;
  return { x: vx / len, y: vy / len };
}

export function read_calibration(value: unknown): GestureCalibration | null {
  const v = value as { version?: unknown; sections?: Record<string, unknown> } | null;
  if (!v || typeof v !== "object" || v.version !== 1 || !v.sections || typeof v.sections !== "object") return null;
  const sections = {} as Record<Direction, [number, number]>;
  for (const d of DIRECTIONS) {
    const p = v.sections[d];
    if (!Array.isArray(p) || p.length !== 2 || !p.every((n) => typeof n === "number" && Number.isFinite(n))) return null;
    const len = Math.hypot(p[0], p[1]);
    if (Math.abs(len - 1) > 0.01) return null;
    sections[d] = [p[0], p[1]];
  }
  return { version: 1, sections };
}

export function gesture_section(v: Vec | null, calibration: GestureCalibration): Direction | null {
  if (!v) return null;
  let best: Direction | null = null;
  let score = MATCH_COS;
  for (const d of DIRECTIONS) {
    const [x, y] = calibration.sections[d];
    const c = v.x * x + v.y * y;
    if (c >= score) {
      score = c;
      best = d;
    }
  }
  return best;
}

interface GestureReader {
  attach(r: HandRecogniser): void;
  recalibrate(): void;
  calibrating(): boolean;
  stop(): void;
}

function gesture_reader(store: CalibrationStore | undefined, down: (d: Direction) => void, up: (d: Direction) => void,
  prompt: (d: Direction | null) => void, failed: (e: unknown) => void): GestureReader {
  let recogniser: HandRecogniser | null = null;
  let calibration: GestureCalibration | null = null;
  try {
    calibration = read_calibration(store?.load());
  } catch {
    calibration = null;
  }
  // Calibrating: the sections recorded so far and the pose being held.
  let learning: { done: Partial<Record<Direction, [number, number]>>; sum: Vec; frames: number } | null = null;
  let candidate: Direction | null = null;
  let seen = 0;
  let held: Direction | null = null;
  // The pose that ended the calibration is still held: no press until it changes.
  let spent: Direction | null = null;

  const next_section = () => DIRECTIONS.find((d) => !learning!.done[d]) ?? null;
  const start_learning = () => {
    if (held) up(held);
    held = null;
    candidate = null;
    seen = 0;
    spent = null;
    learning = { done: {}, sum: { x: 0, y: 0 }, frames: 0 };
    prompt(next_section());
  };
  const learn = (v: Vec | null) => {
    const l = learning!;
    if (!v) {
      l.sum = { x: 0, y: 0 };
      l.frames = 0;
      return;
    }
    const len = Math.hypot(l.sum.x, l.sum.y);
    if (l.frames > 0 && (v.x * l.sum.x + v.y * l.sum.y) / len < STEADY_COS) {
      l.sum = { x: 0, y: 0 };
      l.frames = 0;
    }
    l.sum = { x: l.sum.x + v.x, y: l.sum.y + v.y };
    l.frames += 1;
    if (l.frames < GESTURE_CALIBRATION_FRAMES) return;
    const n = Math.hypot(l.sum.x, l.sum.y);
    const mean: [number, number] = [l.sum.x / n, l.sum.y / n];
    l.sum = { x: 0, y: 0 };
    l.frames = 0;
    // Two sections may not share one pose.
    if (Object.values(l.done).some((p) => p![0] * mean[0] + p![1] * mean[1] > DISTINCT_COS)) return;
    l.done[next_section()!] = mean;
    const d = next_section();
    if (d) return prompt(d);
    calibration = { version: 1, sections: l.done as Record<Direction, [number, number]> };
    spent = gesture_section({ x: mean[0], y: mean[1] }, calibration);
    learning = null;
    try {
      store?.save(calibration);
    } catch {
      // kept for this attach only
    }
    prompt(null);
  };
  const on_hand = (hand: HandFrame | null) => {
    const v = pointing(hand);
    if (learning) return learn(v);
    const d = gesture_section(v, calibration!);
    if (spent !== null) {
      if (d === spent) return;
      spent = null;
    }
    if (d === candidate) seen += 1;
    else {
      candidate = d;
      seen = 1;
    }
    if (seen < GESTURE_STABLE_FRAMES || candidate === held) return;
    if (held) up(held);
    held = candidate;
    if (held) down(held);
  };

  // The recogniser gave up: the held section goes up and nothing more is read.
  const lost = (e: unknown) => {
    if (!recogniser) return;
    recogniser.stop();
    recogniser = null;
    learning = null;
    if (held) up(held);
    held = null;
    candidate = null;
    failed(e);
  };

  return {
    attach(r) {
      recogniser = r;
      if (!calibration) start_learning();
      r.start((hand) => { if (recogniser === r) on_hand(hand); }, (e) => { if (recogniser === r) lost(e); });
    },
    recalibrate() {
      try {
        store?.clear();
      } catch {
        // nothing stored to clear
      }
      calibration = null;
      if (recogniser) start_learning();
    },
    calibrating: () => learning !== null,
    stop() {
      recogniser?.stop();
      recogniser = null;
      learning = null;
    },
  };
}

const ARROWS: Record<Direction, string> = { si: "\u2190", ps: "\u2191", ga: "\u2192", om: "\u2193" };

// The calibration's prompt: the arrow to point toward, in the gesture font.
function prompt_view(font: string | undefined) {
  const doc = globalThis.document;
  if (!doc?.body) return null;
  const family = "quorvel-gesture";
  if (font && typeof FontFace === "function") {
    const fonts = doc.fonts as unknown as { add?(f: FontFace): void } | undefined;
    new FontFace(family, `url(${JSON.stringify(font)})`).load().then((f) => fonts?.add?.(f), () => {});
  }
  let el: HTMLElement | null = null;
  return {
    show(d: Direction | null) {
      if (!d) {
        el?.remove();
        el = null;
        return;
      }
      if (!el) {
        el = doc.createElement("div");
        el.className = "input-gesture-prompt";
        el.style.cssText = `position:fixed;left:50%;top:12%;transform:translateX(-50%);pointer-events:none;font:64px ${family},sans-serif;color:#e6efff`;
        doc.body.appendChild(el);
      }
      el.textContent = ARROWS[d];
    },
  };
}

interface Landmarker {
  detectForVideo(video: HTMLVideoElement, at: number): { landmarks?: Array<Array<{ x: number; y: number; z: number }>> };
  close?(): void;
}
interface VisionModule {
  FilesetResolver: { forVisionTasks(wasm: string): Promise<unknown> };
  HandLandmarker: { createFromOptions(fileset: unknown, options: unknown): Promise<Landmarker> };
}

// Frames the camera is first asked for, and how long a stopped video may stay still.
export const CAMERA_FRAME_RATE = 30;
export const CAMERA_STALL_MS = 3000;

// The vision module and its wasm, loaded once a page. A failed module import
// stays failed for its address, so a later try asks with a fresh one.
let vision_loaded: Promise<{ vision: VisionModule; fileset: unknown }> | null = null;
let vision_tries = 0;
function load_vision(files: GestureVisionFiles) {
  if (!vision_loaded) {
    const url = vision_tries++ === 0 ? files.bundle : `${files.bundle}?try=${vision_tries}`;
    vision_loaded = (async () => {
      const vision = (await import(/* @vite-ignore */ url)) as VisionModule;
      return { vision, fileset: await vision.FilesetResolver.forVisionTasks(files.wasm) };
    })();
    vision_loaded.catch(() => { vision_loaded = null; });
  }
  return vision_loaded;
}

const as_error = (e: unknown, what: string) => (e instanceof Error ? e : new Error(`${what}: ${String((e as { type?: unknown })?.type ?? e)}`));

// The hand landmarker of the page's vision files over the front camera. Each
// new video frame is read once; when reading takes longer than the camera's
// frame time, the camera is asked for fewer frames.
export async function mediapipe_recogniser(files: GestureVisionFiles | undefined): Promise<HandRecogniser> {
  if (!files) throw new Error("the gesture modality has no vision files");
  const { vision, fileset } = await load_vision(files).catch((e) => { throw as_error(e, "the vision files did not load"); });
  const landmarker = await vision.HandLandmarker.createFromOptions(fileset, {
    baseOptions: { modelAssetPath: files.model },
    runningMode: "VIDEO",
    numHands: 1,
    // The landmarker's own GL work on a page canvas: WebKitGTK gives an
    // OffscreenCanvas no WebGL context.
    canvas: document.createElement("canvas"),
  }).catch((e) => { throw as_error(e, "the hand model did not load"); });
  let stream: MediaStream | null = null;
  const video = document.createElement("video");
  let closed = false;
  const close = () => {
    if (closed) return;
    closed = true;
    for (const t of stream?.getTracks() ?? []) t.stop();
    video.srcObject = null;
    landmarker.close?.();
  };
  try {
    stream = await navigator.mediaDevices.getUserMedia({
      video: { width: 320, height: 240, frameRate: { ideal: CAMERA_FRAME_RATE, max: CAMERA_FRAME_RATE } }, audio: false,
    });
    video.muted = true;
    video.playsInline = true;
    video.srcObject = stream;
    await video.play();
  } catch (e) {
    close();
    throw as_error(e, "the camera did not open");
  }
  const track = stream.getVideoTracks()[0];
  let running = false;
  let frame = 0;
  let stall: ReturnType<typeof setTimeout> | null = null;
  let last_time = -1;
  let last_at = 0;
  let rate = Math.min(CAMERA_FRAME_RATE, track?.getSettings?.().frameRate ?? CAMERA_FRAME_RATE);
  let cost = 0;
  let read = 0;
  let total = 0;
  const frames = video as HTMLVideoElement & {
    requestVideoFrameCallback?(fn: () => void): number;
    cancelVideoFrameCallback?(id: number): void;
  };
  const stop = () => {
    running = false;
    if (frames.cancelVideoFrameCallback) frames.cancelVideoFrameCallback(frame);
    else cancelAnimationFrame(frame);
    if (stall !== null) clearTimeout(stall);
    track?.removeEventListener("ended", on_ended);
    close();
  };
  let fail: (e: unknown) => void = () => {};
  const on_ended = () => fail(new Error("the camera went away"));
  return {
    start(on_hand, on_fail) {
      if (running || closed) return;
      running = true;
      fail = (e) => {
        if (!running) return;
        stop();
        on_fail?.(e);
      };
      track?.addEventListener("ended", on_ended);
      const watch = () => {
        if (stall !== null) clearTimeout(stall);
        // A hidden page draws no frames, so it reads none either.
        stall = setTimeout(() => (document.hidden ? watch() : fail(new Error("the camera sent no frame"))), CAMERA_STALL_MS);
      };
      watch();
      // One reading a presented video frame where the view tells of them,
      // else one a drawn frame whose video time moved.
      const next = () => {
        if (!running) return;
        frame = frames.requestVideoFrameCallback ? frames.requestVideoFrameCallback(read_frame) : requestAnimationFrame(read_frame);
      };
      const read_frame = () => {
        if (!running) return;
        next();
        if (video.readyState < 2) return;
        if (!frames.requestVideoFrameCallback) {
          if (video.currentTime === last_time) return;
          last_time = video.currentTime;
        }
        watch();
        const began = performance.now();
        const at = Math.max(began, last_at + 1);
        let seen;
        try {
          seen = landmarker.detectForVideo(video, at).landmarks?.[0];
        } catch (e) {
          return fail(e);
        }
        last_at = at;
        // What one frame costs, smoothed after the first frames warm the
        // model up; the camera is never asked for more than that allows.
        const spent = performance.now() - began;
        read += 1;
        total += spent;
        if (read > 10) cost = cost === 0 ? spent : 0.8 * cost + 0.2 * spent;
        const affordable = cost > 0 ? Math.max(1, Math.floor(1000 / cost)) : rate;
        if (affordable < rate && track?.applyConstraints) {
          rate = affordable;
          track.applyConstraints({ frameRate: { max: rate } }).catch(() => {});
        }
        on_hand(seen ? { landmarks: seen } : null);
      };
      next();
    },
    stop,
    // Frames read, their mean cost and the frame rate asked of the camera.
    stats: () => ({ frames: read, mean_ms: read ? total / read : 0, rate }),
  } as HandRecogniser;
}
