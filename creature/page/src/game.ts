// The play mode: arrow keys, touch directions or hand gestures become play
// requests for the mind, and its play state is drawn over the window. The
// rules, the invitation, the ink and the cleaning are the mind's.
import { install, type Direction, type InputKit, type InputOptions, type InputTarget } from '../../../common/page/input/index.js';
import type { Play, PlayLife } from './organs.js';
import { spatial_projection } from './vendor/spatial.js';

type Rec = Record<string, any>;
export type Modality = 'keyboard' | 'touch' | 'gesture';
export const MODALITIES: readonly Modality[] = ['keyboard', 'touch', 'gesture'];
const SECTIONS: readonly Direction[] = ['si', 'ps', 'ga', 'om'];
const TOWARD: Record<Direction, { x: number; y: number }> = { si: { x: -1, y: 0 }, ps: { x: 0, y: -1 }, ga: { x: 1, y: 0 }, om: { x: 0, y: 1 } };

export const GESTURE_FILES = {
  font: '/fonts/geosans-normal.ttf',
  bundle: '/vendor/mediapipe/vision-bundle.mjs',
  wasm: '/vendor/mediapipe',
  model: '/vendor/mediapipe/hand-landmarker.task',
};
export const MARK_RADIUS = 14;
export const RING_RADIUS = 50;
export const RING_COLOUR = '#e6efff';

export interface GameOptions {
  surface: HTMLElement;
  // Asks the mind; answers the new play state.
  command(request: Rec): Promise<unknown>;
  // The current spatial reference.
  spatial(): unknown;
  shell(text: string): void;
  document?: Document;
  window?: Window;
  now?: () => number;
  log?: (...a: unknown[]) => void;
  install?: (target: InputTarget, options: InputOptions, kinds: unknown) => InputKit;
}

export interface Game {
  update(state: unknown): void;
  pause(reason: string): void;
  tick(): void;
  touch(): boolean;
  resume(): void;
  close(): void;
  settled(): Promise<void>;
}

const plain = (v: unknown): v is Rec => v !== null && typeof v === 'object' && !Array.isArray(v);
const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

// The logical section of a scene direction, by its dominant axis.
export function section_of(v: { x: number; y: number }): Direction {
  if (Math.abs(v.x) > Math.abs(v.y)) return v.x < 0 ? 'si' : 'ga';
  return v.y < 0 ? 'ps' : 'om';
}

export function create_game(o: GameOptions): Game {
  const doc = o.document ?? o.surface.ownerDocument;
  const win = o.window ?? (doc.defaultView as Window);
  const now = o.now ?? (() => Date.now());
  const log = o.log ?? ((...a: unknown[]) => console.log(...a));
  const install_kit = o.install ?? install;

  let state: Rec | null = null;
  let selected: Modality = (win.navigator?.maxTouchPoints ?? 0) > 0 ? 'touch' : 'keyboard';
  let requested: Modality | null = null;
  let attached: Modality | null = null;
  let kit: InputKit | null = null;
  let epoch = 0;
  let chain: Promise<void> = Promise.resolve();
  let closed = false;
  const pressed = new Map<Direction, Rec>();

  const reference = () => {
    const r = o.spatial() as Rec;
    return { t_id: r?.t_id, coordinate_space: 'scene' };
  };

  const fail = (e: unknown) => {
    if (closed) return;
    release();
    requested = null;
    log('[Brindlow] play suspended:', e);
    apply({ ...(state ?? {}), phase: 'paused' });
  };

  // One request after another; an input made before a release goes unsent,
  // and an answer that outlived its input is not applied.
  const request = (r: Rec, input_epoch: number | null = null) => {
    const p = chain.then(async () => {
      if (closed || (input_epoch !== null && input_epoch !== epoch)) return;
      const asked = epoch;
      const answer = await o.command({ modality: selected, reference: reference(), at: now(), ...r });
      if (!closed && asked === epoch) update(answer);
    }).catch(fail);
    chain = p;
    return p;
  };

  const release = () => {
    if (!kit) return;
    kit.destroy();
    kit = null;
    attached = null;
    pressed.clear();
    epoch += 1;
  };

  const press = (section: Direction, own: number) => {
    if (own !== epoch) return;
    let toward = TOWARD[section];
    // Calibrated gestures already mean scene directions; keys and swipes are the screen's.
    if (attached !== 'gesture') toward = spatial_projection(o.spatial() as never).inverse_direction(toward);
    const contact = { kind: 'input', section: section_of(toward), reference: reference(), edge: 'down', at: now() };
    pressed.set(section, contact);
    void request(contact, own);
  };
  const lift = (section: Direction, own: number) => {
    const contact = pressed.get(section);
    if (own !== epoch || !contact) return;
    pressed.delete(section);
    void request({ ...contact, edge: 'up', at: now() }, own);
  };

  const attach = () => {
    epoch += 1;
    const own = epoch;
    const store = {
      load: () => state?.calibration ?? null,
      save: (value: unknown) => { void request({ kind: 'calibration', value }); },
      clear: () => { void request({ kind: 'calibration', value: null }); },
    };
    try {
      kit = install_kit(o.surface, {
        gesture_font: GESTURE_FILES.font,
        gesture_vision: { bundle: GESTURE_FILES.bundle, wasm: GESTURE_FILES.wasm, model: GESTURE_FILES.model },
        calibration: store,
        key_target: win,
      }, { [selected]: true });
    } catch (e) {
      return fail(e);
    }
    attached = selected;
    for (const d of SECTIONS) {
      kit.on.press[d](() => { try { press(d, own); } catch (e) { fail(e); } });
      kit.on.release[d](() => lift(d, own));
    }
    kit.ready.catch((e) => { if (own === epoch) fail(e); });
    // A camera that goes away or stops later pauses play the same way.
    kit.on.fail?.((e) => { if (own === epoch) fail(e); });
  };

  // -- what is shown

  const canvas = doc.createElement('canvas');
  canvas.className = 'game-ink';
  canvas.style.cssText = 'position:fixed;left:0;top:0;width:100%;height:100%;pointer-events:none;z-index:20';
  // Shown only with something on it: an empty layer over the body would be composited with every frame.
  canvas.hidden = true;
  doc.body.appendChild(canvas);

  const controls = doc.createElement('div');
  controls.className = 'game-controls';
  // Above the body and the ink; the page hides its cursor everywhere else.
  controls.style.cssText = 'position:fixed;left:50%;bottom:16px;transform:translateX(-50%);z-index:21;cursor:default';
  controls.hidden = true;
  const button = (label: string, act: () => void) => {
    const b = doc.createElement('button');
    b.type = 'button';
    b.textContent = label;
    b.addEventListener('click', act);
    controls.appendChild(b);
    return b;
  };
  const choose = (m: Modality) => () => {
    if (closed) return;
    release();
    selected = m;
    requested = m;
    void request({ kind: 'modality', modality: m });
  };
  button('Teclas', choose('keyboard'));
  button('Toque', choose('touch'));
  button('Gestos', choose('gesture'));
  button('descansar', () => { void request({ kind: 'end' }); });
  button('continuar', () => { void request({ kind: 'resume' }); });
  doc.body.appendChild(controls);

  const draw = () => {
    if (closed) return;
    const marks = state ? [...(Array.isArray(state.ink) ? state.ink : []), ...(Array.isArray(state.pending) ? state.pending : [])] : [];
    const ring = state?.phase === 'inviting' || state?.phase === 'armed';
    canvas.hidden = marks.length === 0 && !ring;
    if (canvas.hidden) return;
    let ref: Rec;
    try {
      ref = o.spatial() as Rec;
    } catch {
      return;
    }
    const scale = finite(ref?.viewport?.scale) && ref.viewport.scale > 0 ? ref.viewport.scale : 1;
    canvas.width = Math.max(1, Math.round((win.innerWidth || 1) * scale));
    canvas.height = Math.max(1, Math.round((win.innerHeight || 1) * scale));
    const g = canvas.getContext('2d');
    if (!g || !state) return;
    g.clearRect(0, 0, canvas.width, canvas.height);
    let projection: ReturnType<typeof spatial_projection>;
    try {
      projection = spatial_projection(ref as never);
    } catch {
      return;
    }
    const ox = finite(ref.viewport.origin_x) ? ref.viewport.origin_x : 0;
    const oy = finite(ref.viewport.origin_y) ? ref.viewport.origin_y : 0;
    for (const m of marks) {
      if (!plain(m) || !finite(m.x) || !finite(m.y)) continue;
      const p = projection.project({ t_id: ref.t_id, x: m.x, y: m.y, z: 0 });
      g.beginPath();
      g.fillStyle = typeof m.color === 'string' ? m.color : '#ffffff';
      g.arc(p.x - ox, p.y - oy, MARK_RADIUS * scale, 0, Math.PI * 2);
      g.fill();
    }
    if (ring) {
      g.beginPath();
      g.strokeStyle = RING_COLOUR;
      g.lineWidth = 2 * scale;
      g.arc(canvas.width / 2, canvas.height / 2, RING_RADIUS * scale, 0, Math.PI * 2);
      g.stroke();
    }
  };

  const apply = (next: Rec) => {
    const before = state;
    state = next;
    const m = next.modality;
    if ((MODALITIES as readonly unknown[]).includes(m)) {
      if (requested === null || requested === m) {
        selected = m as Modality;
        requested = null;
      }
    }
    if (next.phase === 'inviting' && before?.phase !== 'inviting') o.shell('game:open');
    if (next.phase === 'idle' && before && before.phase !== 'idle' && before.center) o.shell('game:close');
    if (attached !== null && attached !== selected) release();
    if (next.phase === 'armed' || next.phase === 'playing') {
      if (!kit && requested === null) attach();
    } else release();
    controls.hidden = !['armed', 'playing', 'paused'].includes(next.phase);
    draw();
  };

  function update(next: unknown) {
    if (closed || !plain(next) || typeof next.phase !== 'string') return;
    apply(next);
  }

  const pause = (reason: string) => {
    if (closed) return;
    release();
    if (state) void request({ kind: 'pause', reason });
  };
  const on_blur = () => pause('focus');
  const on_resize = () => draw();
  win.addEventListener('blur', on_blur);
  win.addEventListener('resize', on_resize);

  return {
    update,
    pause,
    tick() { if (!closed) void request({ kind: state?.phase === 'cleaning' ? 'clean' : 'tick' }); },
    touch() {
      if (closed) return false;
      if (state?.phase === 'inviting') {
        void request({ kind: 'arm' });
        return true;
      }
      if (Array.isArray(state?.ink) && state!.ink.length > 0 && state!.phase !== 'playing') {
        void request({ kind: 'clean', help: true });
        return true;
      }
      return state?.phase === 'playing';
    },
    resume() { if (!closed) void request({ kind: 'resume' }); },
    close() {
      if (closed) return;
      release();
      closed = true;
      canvas.remove();
      controls.remove();
      win.removeEventListener('blur', on_blur);
      win.removeEventListener('resize', on_resize);
    },
    settled: () => chain,
  };
}

// The conductor's play organ: a pause is asked of the mind at once, every
// other request waits for the next world step.
export function game_organ(deps: { surface: () => HTMLElement | null; shell(text: string): void; log?: (...a: unknown[]) => void;
  make?: (o: GameOptions) => Game }): Play {
  const make = deps.make ?? create_game;
  let game: Game | null = null;
  return {
    start(life: PlayLife) {
      game?.close();
      game = null;
      const surface = deps.surface();
      if (!surface || !life.spatial) return;
      const input = life.input;
      game = make({
        surface,
        command: (r) => (r.kind === 'pause' || !input ? life.ask('play', r) : input('play', r)),
        spatial: life.spatial,
        shell: deps.shell,
        log: deps.log,
      });
    },
    pause(reason: string) { game?.pause(reason); },
    close(_reason: string) { game?.close(); game = null; },
    part(answer: unknown) { game?.update(answer); },
    take_press(_event: unknown) { return game?.touch() ?? false; },
    settle: () => game?.settled() ?? Promise.resolve(),
  };
}
