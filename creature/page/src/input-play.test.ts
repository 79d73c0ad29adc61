// @vitest-environment happy-dom
// What the play mode asks of the shared input kit: a release for every
// press, keys heard beside a canvas, and hand gestures read against the
// user's own calibration through the given store.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  GESTURE_CALIBRATION_FRAMES, install, type HandFrame, type HandRecogniser, type InputKit,
} from '../../../common/page/input/index.js';

const hand = (x: number, y: number): HandFrame => {
  const l = Array.from({ length: 21 }, () => ({ x: 0.5, y: 0.5 }));
  l[0] = { x: 0.5, y: 0.7 };
  l[8] = { x: 0.5 + 0.2 * x, y: 0.5 + 0.2 * y };
  return { landmarks: l };
};
// A finger curled into the palm points nowhere.
const fist = (): HandFrame => {
  const h = hand(1, 0);
  return { landmarks: h.landmarks.map((p, i) => (i === 8 ? { x: 0.52, y: 0.5 } : p)) };
};

function recorder(kit: InputKit) {
  const got: string[] = [];
  for (const d of ['si', 'ps', 'ga', 'om'] as const) {
    kit.on.press[d]((ev) => got.push(`${ev.kind}:${d}:down`));
    kit.on.release[d]((ev) => got.push(`${ev.kind}:${d}:up`));
  }
  kit.on.prompt((d) => got.push(`prompt:${d}`));
  return got;
}

function hands(fail?: Error) {
  let feed: ((h: HandFrame | null) => void) | null = null;
  let lost: ((e: unknown) => void) | undefined;
  const r: HandRecogniser & { stopped: number } = {
    stopped: 0, start(fn, on_fail) { feed = fn; lost = on_fail; }, stop() { r.stopped += 1; feed = null; },
  };
  const show = (h: HandFrame | null, frames = 3) => { for (let i = 0; i < frames; i++) feed?.(h); };
  // The camera going away: the recogniser has stopped itself by then.
  const lose = (e: unknown) => {
    const f = feed;
    r.stop();
    lost?.(e);
    return f;
  };
  return { r, show, lose, make: () => (fail ? Promise.reject(fail) : Promise.resolve(r)) };
}

function store(value: unknown = null) {
  const s = { value, saved: [] as unknown[], cleared: 0, load: () => s.value, save: (v: unknown) => { s.saved.push(v); s.value = v; }, clear: () => { s.cleared += 1; s.value = null; } };
  return s;
}

const CALIBRATED = { version: 1, sections: { si: [1, 0], ps: [0, -1], ga: [-1, 0], om: [0, 1] } };

beforeEach(() => { vi.useFakeTimers(); document.body.innerHTML = ''; });
afterEach(() => { vi.useRealTimers(); });

describe('presses and releases', () => {
  it('releases every press once, keys where the surface takes none, swipes and wheels at once', () => {
    const surface = document.createElement('canvas');
    const kit = install(surface, { key_target: window }, ['keyboard', 'mouse', 'wheel']);
    const got = recorder(kit);
    const key = (type: string, key: string, repeat = false) => window.dispatchEvent(new KeyboardEvent(type, { key, repeat }));
    key('keyup', 'ArrowUp');
    key('keydown', 'ArrowUp');
    key('keydown', 'ArrowUp', true);
    key('keydown', 'ArrowRight');
    key('keyup', 'ArrowUp');
    key('keyup', 'ArrowUp');
    surface.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowDown' }));
    surface.dispatchEvent(new MouseEvent('mousedown', { button: 0, clientX: 100, clientY: 100 }));
    surface.dispatchEvent(new MouseEvent('mouseup', { button: 0, clientX: 30, clientY: 110 }));
    surface.dispatchEvent(new WheelEvent('wheel', { deltaY: 40 }));
    expect(got).toEqual(['keyboard:ps:down', 'keyboard:ga:down', 'keyboard:ps:up', 'mouse:si:down', 'mouse:si:up', 'wheel:om:down', 'wheel:om:up']);
    kit.destroy();
    key('keyup', 'ArrowRight');
    expect(got).toHaveLength(7);
  });
});

describe('hand gestures', () => {
  it('calibrates one distinct held pose per section, saves it, then presses by it', async () => {
    const h = hands();
    const s = store();
    const kit = install(document.body, { recogniser: h.make, calibration: s }, { gesture: true });
    const got = recorder(kit);
    await kit.ready;
    expect(kit.calibration.active()).toBe(true);
    expect(document.querySelector('.input-gesture-prompt')!.textContent).toBe('\u2190');
    h.show(hand(1, 0), GESTURE_CALIBRATION_FRAMES - 1);
    h.show(hand(0, 1), 1);
    h.show(hand(1, 0), GESTURE_CALIBRATION_FRAMES);
    // The same pose again cannot mean "up" too.
    h.show(hand(1, 0.05), GESTURE_CALIBRATION_FRAMES);
    h.show(hand(0, -1), GESTURE_CALIBRATION_FRAMES);
    h.show(null, 5);
    h.show(hand(-1, 0), GESTURE_CALIBRATION_FRAMES);
    h.show(hand(0, 1), GESTURE_CALIBRATION_FRAMES);
    expect(got).toEqual(['prompt:si', 'prompt:ps', 'prompt:ga', 'prompt:om', 'prompt:null']);
    expect(s.saved).toHaveLength(1);
    const saved = s.saved[0] as typeof CALIBRATED;
    expect(saved.sections.si[0]).toBeCloseTo(1, 9);
    expect(saved.sections.ps[1]).toBeCloseTo(-1, 9);
    expect(document.querySelector('.input-gesture-prompt')).toBeNull();
    got.length = 0;
    h.show(hand(-1, 0));
    h.show(hand(0, 1));
    h.show(fist());
    expect(got).toEqual(['gesture:ga:down', 'gesture:ga:up', 'gesture:om:down', 'gesture:om:up']);
    kit.destroy();
    expect(h.r.stopped).toBe(1);
  });

  it('presses only after a pose holds, releases when the hand goes, and recalibrates through the store', async () => {
    const h = hands();
    const s = store(CALIBRATED);
    const kit = install(document.body, { recogniser: h.make, calibration: s }, { gesture: true });
    const got = recorder(kit);
    await kit.ready;
    expect(kit.calibration.active()).toBe(false);
    h.show(hand(1, 0), 2);
    h.show(hand(0, -1), 2);
    expect(got).toEqual([]);
    h.show(hand(0, -1), 1);
    // Diagonal: no section matches well enough.
    h.show(hand(1, 1));
    h.show(hand(1, 0));
    h.show(null);
    expect(got).toEqual(['gesture:ps:down', 'gesture:ps:up', 'gesture:si:down', 'gesture:si:up']);
    kit.calibration.recalibrate();
    expect(s.cleared).toBe(1);
    expect(kit.calibration.active()).toBe(true);
    expect(got.at(-1)).toBe('prompt:si');
    kit.destroy();
  });

  it('does not press the pose that ended the calibration until the hand moves', async () => {
    const h = hands();
    const kit = install(document.body, { recogniser: h.make, calibration: store() }, { gesture: true });
    const got = recorder(kit);
    await kit.ready;
    for (const [x, y] of [[1, 0], [0, -1], [-1, 0]]) {
      h.show(hand(x, y), GESTURE_CALIBRATION_FRAMES);
      h.show(null, 2);
    }
    h.show(hand(0, 1), GESTURE_CALIBRATION_FRAMES + 10);
    expect(got.at(-1)).toBe('prompt:null');
    got.length = 0;
    h.show(null, 2);
    h.show(hand(0, 1));
    expect(got).toEqual(['gesture:om:down']);
    kit.destroy();
  });

  it('releases the held press and tells of a recogniser that can read no more', async () => {
    const h = hands();
    const kit = install(document.body, { recogniser: h.make, calibration: store(CALIBRATED) }, { gesture: true });
    const got = recorder(kit);
    const failed: unknown[] = [];
    kit.on.fail((e) => failed.push(e));
    await kit.ready;
    h.show(hand(0, -1));
    const feed = h.lose(new Error('the camera went away'));
    // Frames that were already on their way count for nothing.
    feed?.(hand(1, 0));
    feed?.(hand(1, 0));
    feed?.(hand(1, 0));
    expect(got).toEqual(['gesture:ps:down', 'gesture:ps:up']);
    expect(failed).toEqual([new Error('the camera went away')]);
    const stopped = h.r.stopped;
    kit.destroy();
    expect(h.r.stopped).toBe(stopped);
  });

  it('calibrates again over a stored value it cannot read, and fails the attach when the model is missing', async () => {
    for (const bad of [{ version: 2, sections: CALIBRATED.sections }, { version: 1, sections: { ...CALIBRATED.sections, om: [0, 3] } }, 'x']) {
      const h = hands();
      const kit = install(document.body, { recogniser: h.make, calibration: store(bad) }, { gesture: true });
      await kit.ready;
      expect(kit.calibration.active()).toBe(true);
      kit.destroy();
    }
    const missing = install(document.body, { recogniser: hands(new Error('no model')).make }, { gesture: true });
    await expect(missing.ready).rejects.toThrow('no model');
    // A recogniser that arrives after the kit is gone is stopped at once.
    const late = hands();
    const gone = install(document.body, { recogniser: late.make }, { gesture: true });
    gone.destroy();
    await gone.ready;
    expect(late.r.stopped).toBe(1);
  });
});
