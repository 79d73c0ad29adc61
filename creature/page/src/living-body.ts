// The living page's body: the body field on the page's canvas, painted by the
// best painter this machine has, as the conductor's field. Frames run while
// the life is rendered; paused or hidden, the field draws its still picture
// once and then no frame is asked for until something changes.
import { create_field, type BodyField, type FieldDiagnostics, type LifeRecord } from './field/field.js';
import { painters_for } from './field/painters.js';
import { FRAME_MS, card_on_processor, type Machine } from './field/quality.js';
import type { Painter, Renderer } from './field/scene.js';
import type { Field } from './organs.js';

type Rec = Record<string, any>;

// What the body reads of the conductor's life.
export interface BodyLife {
  identity?: string | null;
  waiting?: boolean;
  fainted?: boolean;
  mode?: string;
  awake?: boolean;
  step_ms?: number | null;
}

export interface LivingBodyEnv {
  canvas: HTMLCanvasElement;
  life: () => BodyLife | null;
  // The painters in the order they are tried (default: WebGPU, WebGL 2, canvas for the page's address).
  painters?: Array<() => Promise<Painter>>;
  painter_kinds?: Renderer[];
  frame?: (run: (ms: number) => void) => void;
  // Runs `run` after `ms`; answers its cancel (default: setTimeout).
  timer?: (run: () => void, ms: number) => () => void;
  now?: () => number;
  dpr?: () => number;
  screen?: () => { width: number; height: number };
  hidden?: () => boolean;
  // Told when the page's visibility changes (default: the document's event).
  on_visible?: (wake: () => void) => void;
  machine?: Machine;
  log?: (text: string, error?: unknown) => void;
  // Where `brindlow_body` is put (none: not put).
  global?: Rec;
}

export interface BodyDiagnostics extends FieldDiagnostics {
  awake: boolean;
  render_paused: boolean;
  step_ms: number | null;
  // The body's reach in page pixels (the companion's "body:" size is twice it in device pixels).
  reach: number;
  // Frames the painter drew, and whether frames are asked for now.
  drawn: number;
  running: boolean;
}

export interface LivingBody extends Required<Field> {
  readonly field: BodyField;
  diagnostics(): BodyDiagnostics;
}

// Paused frames that draw nothing before the loop rests (a fast display skips
// a few frames between drawn ones).
const QUIET_FRAMES = 8;

const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
const heard = (s: Rec) => s.origin === 'output' || s.source === 'output' || finite(s.mic);

export function living_body(env: LivingBodyEnv): LivingBody {
  const { canvas } = env;
  const life = () => env.life() ?? {};
  const record: LifeRecord = { render_paused: true, contact_preview: null, touch: null, nodes: [] };
  Object.defineProperties(record, {
    identity: { get: () => String(life().identity ?? ''), enumerable: true },
    waiting: { get: () => life().waiting === true, enumerable: true },
    fainted: { get: () => life().fainted === true, enumerable: true },
    mode: { get: () => (life().mode === 'companion' ? 'companion' : 'window'), enumerable: true },
  });
  let form: unknown = null;
  let organism: unknown = null;
  let drawn = 0;
  const counted = (make: () => Promise<Painter>) => async (): Promise<Painter> => {
    const p = await make();
    return {
      get renderer() { return p.renderer; },
      get adapter() { return p.adapter; },
      capacity: (pixels) => p.capacity(pixels),
      draw(scene) {
        p.draw(scene);
        drawn += 1;
      },
      card: () => p.card(),
      read_placement: p.read_placement ? (scene) => p.read_placement!(scene) : undefined,
      destroy: () => p.destroy(),
    };
  };
  const list = env.painters
    ? { painters: env.painters, kinds: env.painter_kinds ?? [] }
    : painters_for(canvas, globalThis.location?.search ?? '');
  const hidden = env.hidden ?? (() => globalThis.document?.visibilityState === 'hidden');
  const field = create_field({
    canvas,
    life: record,
    painters: list.painters.map(counted),
    painter_kinds: list.kinds,
    rect: () => canvas.getBoundingClientRect(),
    dpr: env.dpr ?? (() => globalThis.devicePixelRatio || 1),
    screen: env.screen ?? (() => ({ width: globalThis.screen?.width ?? canvas.clientWidth, height: globalThis.screen?.height ?? canvas.clientHeight })),
    now: env.now,
    hidden,
    machine: env.machine ?? {
      cores: globalThis.navigator?.hardwareConcurrency,
      memory_gb: (globalThis.navigator as { deviceMemory?: number } | undefined)?.deviceMemory,
      processor: card_on_processor(globalThis.location?.search ?? ''),
    },
    log: env.log,
  });

  // One loop of animation frames, resting while nothing would be drawn; a
  // body that moves slowly is waited for on a timer, not on every display frame.
  const raf = env.frame ?? ((run: (ms: number) => void) => { requestAnimationFrame(run); });
  const timer = env.timer ?? ((run: () => void, ms: number) => { const id = setTimeout(run, ms); return () => clearTimeout(id); });
  let ready = false;
  let asked = false;
  let quiet = 0;
  let cancel: (() => void) | null = null;
  const resting = () => !ready || hidden() || (record.render_paused === true && quiet >= QUIET_FRAMES);
  const loop = (ms: number) => {
    asked = false;
    if (resting()) return;
    const before = drawn;
    field.tick(ms);
    quiet = record.render_paused === true && drawn === before ? quiet + 1 : 0;
    ask();
  };
  const ask = () => {
    if (asked || resting()) return;
    asked = true;
    // The animation frame itself comes up to a display frame later.
    const wait = field.gap() - 1.5 * FRAME_MS;
    if (wait < FRAME_MS) {
      raf(loop);
      return;
    }
    cancel = timer(() => {
      cancel = null;
      raf(loop);
    }, wait);
  };
  const wake = (form = false) => {
    quiet = 0;
    field.hurry(form);
    if (cancel) {
      cancel();
      cancel = null;
      asked = false;
    }
    ask();
  };
  void field.painted.then(() => {
    ready = true;
    wake();
  });
  if (env.on_visible) env.on_visible(() => wake());
  else globalThis.document?.addEventListener?.('visibilitychange', () => wake());

  // The organism an act answered shows on the form until the next form brings its own.
  const put_form = () => {
    record.form = form && organism ? { ...(form as Rec), organism } : form;
    wake(true);
  };

  const body: LivingBody = {
    field,
    reach: () => field.reach(),
    show(next) {
      form = next ?? null;
      organism = null;
      put_form();
    },
    ripple(sound, gain) {
      if (!sound || typeof sound !== 'object') return;
      const s = sound as Rec;
      const scaled = { ...s, gain: (finite(s.gain) ? s.gain : 0) * (finite(gain) ? gain : 1) };
      if (heard(s)) field.ripple_in(scaled);
      else field.ripple(scaled);
      wake();
    },
    reset() {
      organism = null;
      record.contact_preview = null;
      record.touch = null;
      field.food(null);
      record.form = form;
      field.reset();
      wake();
    },
    nodes: () => (Array.isArray(record.nodes) ? record.nodes.map((n) => ({ ...n })) : []),
    echo_openness: () => 1,
    hit: (x, y) => field.hit(x, y) !== null,
    touch_at: (x, y) => field.hit(x, y),
    preview(shown) {
      const p = shown && typeof shown === 'object' ? (shown as Rec) : null;
      if (p === null) record.contact_preview = null;
      else if (p.pressed === true && p.position && finite(p.position.fx) && finite(p.position.fy)) {
        // A new press leaves its trace where it began, in page pixels.
        if (!record.contact_preview?.pressed && finite(p.position.x) && finite(p.position.y)) {
          const r = canvas.getBoundingClientRect();
          record.touch = { x: r.left + ((p.position.x + 1) / 2) * r.width, y: r.top + ((p.position.y + 1) / 2) * r.height, time: (env.now ?? (() => performance.now()))() };
        }
        record.contact_preview = { pressed: true, x: p.position.fx, y: p.position.fy };
      }
      wake();
    },
    to_field: (x, y) => field.to_field(x, y),
    food(point) {
      field.food(point);
      wake();
    },
    organism(projection) {
      if (!projection || typeof projection !== 'object') return;
      organism = projection;
      put_form();
    },
    resize() {
      field.resize();
      wake();
    },
    paused(on) {
      record.render_paused = on;
      wake();
    },
    lowest: () => field.lowest(),
    diagnostics: () => ({
      awake: life().awake === true,
      render_paused: record.render_paused === true,
      step_ms: finite(life().step_ms) ? (life().step_ms as number) : null,
      ...field.diagnostics(),
      reach: field.reach(),
      drawn,
      running: asked,
    }),
  };
  if (env.global) env.global.brindlow_body = () => body.diagnostics();
  return body;
}
