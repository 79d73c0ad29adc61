// @vitest-environment happy-dom
// The play mode with the real input kit, a scripted mind and a fake hand
// recogniser: what the mind is asked, what the shell hears, what is drawn.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { HandFrame, HandRecogniser, InputKit } from '../../../common/page/input/index.js';
import { install } from '../../../common/page/input/index.js';
import { create_game, game_organ, MARK_RADIUS, RING_RADIUS } from './game.js';

type Rec = Record<string, any>;

const reference = (orientation = 0, t_id = 't1') => ({
  t_id, device_id: 'd', screen_id: 's', scene: { width: 2, height: 2 },
  viewport: { width: 800, height: 600, scale: 2, orientation, origin_x: 100, origin_y: 50 },
});

// A hand pointing its index finger along (x, y) in image coordinates.
const hand = (x: number, y: number): HandFrame => {
  const l = Array.from({ length: 21 }, () => ({ x: 0.5, y: 0.5 }));
  l[0] = { x: 0.5, y: 0.7 };
  l[9] = { x: 0.5, y: 0.5 };
  l[5] = { x: 0.5, y: 0.5 };
  l[8] = { x: 0.5 + 0.2 * x, y: 0.5 + 0.2 * y };
  return { landmarks: l };
};

function fake_hands(fail?: Error) {
  let feed: ((h: HandFrame | null) => void) | null = null;
  let lost: ((e: unknown) => void) | undefined;
  const r: HandRecogniser & { show(h: HandFrame | null, frames?: number): void; lose(e: unknown): void; stopped: boolean } = {
    stopped: false,
    start(fn, on_fail) { feed = fn; lost = on_fail; },
    stop() { r.stopped = true; feed = null; },
    show(h, frames = 3) { for (let i = 0; i < frames; i++) feed?.(h); },
    lose(e) { r.stop(); lost?.(e); },
  };
  return { recogniser: r, make: () => (fail ? Promise.reject(fail) : Promise.resolve(r)) };
}

function setup(o: { orientation?: number; hands?: ReturnType<typeof fake_hands>; answer?: (r: Rec) => unknown } = {}) {
  const asked: Rec[] = [];
  const told: string[] = [];
  const logged: unknown[][] = [];
  const spatial = { current: reference(o.orientation ?? 0) };
  let state: Rec = { phase: 'idle', modality: 'keyboard', ink: [], pending: [] };
  const kits: InputKit[] = [];
  const surface = document.createElement('canvas');
  document.body.appendChild(surface);
  const game = create_game({
    surface,
    command: async (r) => {
      asked.push(r);
      const a = o.answer ? o.answer(r) : state;
      return a instanceof Error ? Promise.reject(a) : a;
    },
    spatial: () => spatial.current,
    shell: (t) => told.push(t),
    now: () => 1000,
    log: (...a) => logged.push(a),
    install: (target, options, kinds) => {
      const kit = install(target, { ...options, recogniser: o.hands?.make }, kinds);
      kits.push(kit);
      return kit;
    },
  });
  const set = (s: Rec) => { state = { modality: 'keyboard', ink: [], pending: [], ...s }; game.update(state); };
  const key = (type: 'keydown' | 'keyup', key: string) => window.dispatchEvent(new KeyboardEvent(type, { key }));
  const inputs = () => asked.filter((r) => r.kind === 'input').map((r) => `${r.section}:${r.edge}`);
  return { game, asked, told, logged, spatial, set, key, inputs, kits, surface, settle: () => vi.advanceTimersByTimeAsync(0) };
}

beforeEach(() => {
  vi.useFakeTimers();
  document.body.innerHTML = '';
});
afterEach(() => { vi.useRealTimers(); });

describe('play', () => {
  it('turns an arrow key on a turned screen back into the scene, and leaves calibrated gestures as they are', async () => {
    for (const [orientation, sent] of [[0, 'si'], [90, 'om'], [180, 'ga'], [270, 'ps']] as const) {
      const p = setup({ orientation });
      p.set({ phase: 'armed' });
      p.key('keydown', 'ArrowLeft');
      p.key('keydown', 'ArrowLeft');
      p.key('keyup', 'ArrowLeft');
      await p.settle();
      expect(p.inputs()).toEqual([`${sent}:down`, `${sent}:up`]);
      const down = p.asked[0];
      expect(down).toEqual({ modality: 'keyboard', kind: 'input', section: sent, reference: { t_id: 't1', coordinate_space: 'scene' }, edge: 'down', at: 1000 });
      p.game.close();
    }
    const hands = fake_hands();
    const calibration = { version: 1, sections: { si: [1, 0], ps: [0, -1], ga: [-1, 0], om: [0, 1] } };
    const p = setup({ orientation: 90, hands });
    p.set({ phase: 'armed', modality: 'gesture', calibration });
    await p.settle();
    hands.recogniser.show(hand(1, 0));
    hands.recogniser.show(null);
    await p.settle();
    expect(p.inputs()).toEqual(['si:down', 'si:up']);
    expect(p.asked.every((r) => r.modality === 'gesture')).toBe(true);
  });

  it('sends requests one after another and drops inputs and answers that outlived a release', async () => {
    const answers: Array<(v: unknown) => void> = [];
    const p = setup({ answer: () => new Promise((r) => answers.push(r)) });
    p.set({ phase: 'armed' });
    p.key('keydown', 'ArrowUp');
    p.key('keyup', 'ArrowUp');
    await p.settle();
    expect(p.inputs()).toEqual(['ps:down']);
    // The window losing focus releases the input while the press is awaited.
    window.dispatchEvent(new Event('blur'));
    answers.shift()!({ phase: 'idle', modality: 'keyboard' });
    await p.settle();
    // The release of the old attach goes unsent; the pause goes next.
    expect(p.asked.map((r) => r.kind)).toEqual(['input', 'pause']);
    expect(p.asked[1].reason).toBe('focus');
    answers.shift()!({ phase: 'paused', modality: 'keyboard' });
    await p.settle();
    expect(p.kits).toHaveLength(1);
    expect(document.querySelector('.game-controls')!.hasAttribute('hidden')).toBe(false);
  });

  it('follows the phases: shell open and close, the input attached only while armed or playing', async () => {
    const p = setup();
    const attached = () => p.kits.length;
    p.set({ phase: 'inviting', center: true });
    p.set({ phase: 'inviting', center: true });
    expect(p.told).toEqual(['game:open']);
    expect(attached()).toBe(0);
    expect(document.querySelector('.game-controls')!.hasAttribute('hidden')).toBe(true);
    p.set({ phase: 'armed', center: true });
    p.set({ phase: 'playing', center: true });
    expect(attached()).toBe(1);
    // The mind adopting another modality re-attaches for it.
    p.set({ phase: 'playing', modality: 'touch', center: true });
    expect(attached()).toBe(2);
    p.set({ phase: 'cleaning', center: true, modality: 'touch' });
    p.key('keydown', 'ArrowLeft');
    p.set({ phase: 'idle', center: false });
    p.set({ phase: 'idle', center: false });
    expect(p.told).toEqual(['game:open', 'game:close']);
    await p.settle();
    expect(p.inputs()).toEqual([]);
  });

  it('changes modality from the controls, keeping it until the mind confirms it', async () => {
    let mind = 'keyboard';
    const p = setup({ answer: (r) => ({ phase: 'armed', modality: (mind = r.kind === 'modality' ? r.modality : mind) }) });
    p.set({ phase: 'armed' });
    const buttons = [...document.querySelectorAll('.game-controls button')] as HTMLButtonElement[];
    expect(buttons.map((b) => b.textContent)).toEqual(['Teclas', 'Toque', 'Gestos', 'descansar', 'continuar']);
    buttons[1].click();
    // A step answering the old modality does not undo the request.
    p.set({ phase: 'armed', modality: 'keyboard' });
    expect(p.kits).toHaveLength(1);
    await p.settle();
    expect(p.asked[0]).toMatchObject({ kind: 'modality', modality: 'touch' });
    expect(p.kits).toHaveLength(2);
    buttons[3].click();
    buttons[4].click();
    await p.settle();
    expect(p.asked.map((r) => r.kind)).toEqual(['modality', 'end', 'resume']);
    expect(p.asked.at(-1)!.modality).toBe('touch');
  });

  it('suspends on a failing request or a gesture modality that cannot attach', async () => {
    const p = setup({ answer: (r) => (r.kind === 'input' ? new Error('BRINDLOW_INPUT_MODALITY') : { phase: 'armed' }) });
    p.set({ phase: 'armed' });
    p.key('keydown', 'ArrowDown');
    await p.settle();
    expect(p.logged).toEqual([['[Brindlow] play suspended:', new Error('BRINDLOW_INPUT_MODALITY')]]);
    expect(document.querySelector('.game-controls')!.hasAttribute('hidden')).toBe(false);
    p.key('keyup', 'ArrowDown');
    await p.settle();
    expect(p.inputs()).toEqual(['om:down']);

    const missing = setup({ hands: fake_hands(new Error('hand-landmarker.task: 404')) });
    missing.set({ phase: 'armed', modality: 'gesture' });
    await missing.settle();
    expect(missing.logged).toEqual([['[Brindlow] play suspended:', new Error('hand-landmarker.task: 404')]]);
    expect(missing.kits).toHaveLength(1);
  });

  it('suspends when the camera goes away during play, and attaches again when gestures are chosen', async () => {
    const hands = fake_hands();
    const calibration = { version: 1, sections: { si: [1, 0], ps: [0, -1], ga: [-1, 0], om: [0, 1] } };
    const p = setup({ hands, answer: () => ({ phase: 'playing', modality: 'gesture', calibration, ink: [], pending: [] }) });
    p.set({ phase: 'playing', modality: 'gesture', calibration });
    await p.settle();
    hands.recogniser.show(hand(0, -1));
    await p.settle();
    hands.recogniser.lose(new Error('the camera went away'));
    await p.settle();
    expect(p.logged).toEqual([['[Brindlow] play suspended:', new Error('the camera went away')]]);
    // The input went with the camera: its release is of an old input and goes unsent.
    expect(p.inputs()).toEqual(['ps:down']);
    expect(document.querySelector('.game-controls')!.hasAttribute('hidden')).toBe(false);
    const gestos = [...document.querySelectorAll('.game-controls button')].find((b) => b.textContent === 'Gestos') as HTMLButtonElement;
    gestos.click();
    await p.settle();
    expect(p.kits).toHaveLength(2);
    hands.recogniser.show(hand(1, 0));
    await p.settle();
    expect(p.inputs()).toEqual(['ps:down', 'si:down']);
  });

  it('takes presses of the body by phase', async () => {
    const cases: [Rec, boolean, string | null][] = [
      [{ phase: 'inviting' }, true, 'arm'],
      [{ phase: 'cleaning', ink: [{ x: 0, y: 0 }] }, true, 'clean'],
      [{ phase: 'playing', ink: [{ x: 0, y: 0 }] }, true, null],
      [{ phase: 'idle' }, false, null],
      [{ phase: 'armed' }, false, null],
    ];
    for (const [state, taken, kind] of cases) {
      const p = setup();
      p.set(state);
      expect(p.game.touch()).toBe(taken);
      await p.settle();
      expect(p.asked.map((r) => r.kind)).toEqual(kind ? [kind] : []);
      if (kind === 'clean') expect(p.asked[0].help).toBe(true);
      p.game.close();
      expect(p.game.touch()).toBe(false);
    }
  });

  it('leaves the ink layer out of the page while it has nothing to show', () => {
    const spy = vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockReturnValue(new Proxy({}, { get: () => () => {}, set: () => true }) as never);
    const p = setup();
    const canvas = document.querySelector('canvas.game-ink') as HTMLCanvasElement;
    const cases: Array<[Rec, boolean]> = [
      [{ phase: 'idle' }, true],
      [{ phase: 'inviting' }, false],
      [{ phase: 'armed', ink: [] }, false],
      [{ phase: 'playing', ink: [], pending: [] }, true],
      [{ phase: 'playing', ink: [], pending: [{ x: 0, y: 0, color: '#47ecaa' }] }, false],
      [{ phase: 'paused', ink: [{ x: 1, y: 0, color: '#e657ff' }] }, false],
      [{ phase: 'idle', ink: [] }, true],
    ];
    expect(canvas.hidden).toBe(true);
    for (const [state, hidden] of cases) {
      p.set(state);
      expect(canvas.hidden, JSON.stringify(state)).toBe(hidden);
    }
    p.game.close();
    spy.mockRestore();
  });

  it('draws the ink and the pending marks where the scene projects them, and the ring while inviting', () => {
    const calls: string[] = [];
    const ctx = new Proxy({}, {
      get: (_t, name) => (name === 'fillStyle' || name === 'strokeStyle' || name === 'lineWidth' ? undefined
        : (...a: unknown[]) => { calls.push(`${String(name)}(${a.map((n) => (typeof n === 'number' ? +n.toFixed(3) : n)).join(',')})`); }),
      set: (_t, name, v) => { calls.push(`${String(name)}=${v}`); return true; },
    });
    const spy = vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockReturnValue(ctx as never);
    const p = setup();
    p.set({ phase: 'inviting', ink: [{ x: 1, y: 0, color: '#e657ff' }], pending: [{ x: 0, y: -1, color: '#47ecaa' }, { x: 'bad' }] });
    const canvas = document.querySelector('canvas.game-ink') as HTMLCanvasElement;
    expect([canvas.width, canvas.height]).toEqual([window.innerWidth * 2, window.innerHeight * 2]);
    // Scene 2x2 fitted into 800x600: k = 300, centre (500, 350) on the screen, (400, 300) on the canvas.
    const arcs = calls.filter((c) => c.startsWith('arc('));
    expect(arcs).toEqual([
      `arc(700,300,${MARK_RADIUS * 2},0,${+(Math.PI * 2).toFixed(3)})`,
      `arc(400,0,${MARK_RADIUS * 2},0,${+(Math.PI * 2).toFixed(3)})`,
      `arc(${canvas.width / 2},${canvas.height / 2},${RING_RADIUS * 2},0,${+(Math.PI * 2).toFixed(3)})`,
    ]);
    expect(calls).toContain('fillStyle=#e657ff');
    expect(calls).toContain('strokeStyle=#e6efff');
    expect(calls).toContain('lineWidth=4');
    p.game.close();
    expect(document.querySelector('canvas.game-ink')).toBeNull();
    expect(document.querySelector('.game-controls')).toBeNull();
    spy.mockRestore();
  });
});

describe('the play organ', () => {
  it('asks a pause of the mind at once and queues every other request for the next step', async () => {
    const asked: string[] = [];
    const organ = game_organ({ surface: () => document.body, shell: () => {} });
    organ.start({
      ask: async (act, r) => { asked.push(`ask ${act} ${(r as Rec).kind}`); return { phase: 'paused' }; },
      input: async (act, r) => { asked.push(`input ${act} ${(r as Rec).kind}`); return { phase: 'inviting' }; },
      spatial: () => reference(),
    });
    organ.part({ phase: 'inviting' });
    expect(organ.take_press!({})).toBe(true);
    organ.pause('visibility');
    await organ.settle!();
    expect(asked).toEqual(['input play arm', 'ask play pause']);
    organ.close('stop');
    expect(organ.take_press!({})).toBe(false);
  });
});
