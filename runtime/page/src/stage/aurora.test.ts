import { describe, expect, it } from "vitest";
import { EASE, startStage, type Rgb } from "./aurora";

// A WebGL 2 context that accepts every call and keeps the colours drawn.
function fakeGl(drawn: number[][]) {
  let c0: number[] = [];
  return new Proxy(
    {},
    {
      get(_t, name) {
        if (name === "uniform3fv") return (_u: unknown, v: number[]) => (c0 = c0.length ? c0 : [...v]);
        if (name === "drawArrays") return () => (drawn.push(c0), (c0 = []));
        return () => ({});
      },
    },
  );
}

// A rest signal set by hand.
function fakeRest() {
  const fns = new Set<(r: boolean) => void>();
  const rest = {
    resting: false,
    wakes: 0,
    wake() {
      rest.wakes++;
    },
    subscribe(fn: (r: boolean) => void) {
      fns.add(fn);
      return () => fns.delete(fn);
    },
    set(r: boolean) {
      rest.resting = r;
      fns.forEach((fn) => fn(r));
    },
  };
  return rest;
}

// Frames at a fixed interval, run by hand.
function stageAt(intervalMs: number, target: () => [Rgb, Rgb], rest?: ReturnType<typeof fakeRest>) {
  const drawn: number[][] = [];
  const logs: string[] = [];
  const gl = fakeGl(drawn);
  let pending: ((t: number) => void) | null = null;
  const listeners = new Map<string, () => void>();
  const win = {
    requestAnimationFrame(fn: (t: number) => void) {
      pending = fn;
      return 1;
    },
    cancelAnimationFrame() {
      pending = null;
    },
    addEventListener: (type: string, fn: () => void) => listeners.set(type, fn),
    removeEventListener: (type: string) => listeners.delete(type),
    document: { visibilityState: "visible", addEventListener() {}, removeEventListener() {} },
  };
  const canvas = { clientWidth: 100, clientHeight: 60, width: 0, height: 0, dataset: {} as Record<string, string>, getContext: () => gl };
  const stage = startStage({
    canvas: canvas as unknown as HTMLCanvasElement,
    win: win as unknown as Window,
    log_info: (_o, m) => logs.push(m),
    target,
    rest,
  });
  let now = 0;
  const frame = () => {
    now += intervalMs;
    const fn = pending;
    pending = null;
    fn?.(now);
  };
  const waiting = () => pending !== null;
  const emit = (type: string) => listeners.get(type)?.();
  return { stage, drawn, logs, frame, waiting, canvas, emit };
}

const still: [Rgb, Rgb] = [
  [0.2, 0.3, 0.4],
  [0.5, 0.6, 0.7],
];

describe("stage", () => {
  it("eases its colours on every frame, also once it draws only every other one", () => {
    const black: [Rgb, Rgb] = [
      [0, 0, 0],
      [0, 0, 0],
    ];
    const white: [Rgb, Rgb] = [
      [1, 1, 1],
      [1, 1, 1],
    ];
    let target = black;
    // 30 ms frames: slow at every step, so it settles at the cheapest and thins.
    const s = stageAt(30, () => target);
    for (let i = 0; i < 400 && !s.logs.some((m) => m.includes("um quadro em dois")); i++) s.frame();
    expect(s.stage.quality()).toBe("quieto");
    expect(s.logs.some((m) => m.includes("um quadro em dois"))).toBe(true);

    target = white;
    const before = s.drawn.length;
    const frames = 40;
    for (let i = 0; i < frames; i++) s.frame();
    const draws = s.drawn.length - before;
    expect(draws).toBeGreaterThanOrEqual(frames / 2 - 1);
    expect(draws).toBeLessThanOrEqual(frames / 2 + 1);
    // The last drawn frame is the last or the one before it.
    const shown = s.drawn[s.drawn.length - 1][0];
    const eased = (n: number) => 1 - (1 - EASE) ** n;
    expect([eased(frames), eased(frames - 1)].some((v) => Math.abs(v - shown) < 1e-9)).toBe(true);
    s.stage.destroy();
  });

  it("keeps its last frame at rest, asks for no frame then, and goes on when woken", () => {
    const rest = fakeRest();
    const s = stageAt(16, () => still, rest);
    for (let i = 0; i < 10; i++) s.frame();
    const before = s.drawn.length;
    expect(before).toBeGreaterThan(0);
    rest.set(true);
    expect(s.waiting()).toBe(false);
    s.stage.setPaused(true);
    s.stage.setPaused(false);
    s.emit("resize");
    expect(s.waiting()).toBe(false);
    expect(s.drawn.length).toBe(before);
    rest.set(false);
    expect(s.waiting()).toBe(true);
    s.frame();
    expect(s.drawn.length).toBe(before + 1);
    s.stage.destroy();
  });

  it("draws its first frame also when it starts at rest", () => {
    const rest = fakeRest();
    rest.resting = true;
    const s = stageAt(16, () => still, rest);
    s.frame();
    expect(s.drawn.length).toBe(1);
    expect(s.waiting()).toBe(false);
    s.stage.destroy();
  });

  it("wakes the page with each pulse", () => {
    const rest = fakeRest();
    const s = stageAt(16, () => still, rest);
    s.stage.pulse();
    expect(rest.wakes).toBe(1);
    s.stage.destroy();
  });

  it("sizes its canvas when the window is resized, not on every frame", () => {
    const s = stageAt(16, () => still);
    s.frame();
    expect([s.canvas.width, s.canvas.height]).toEqual([100, 60]);
    s.canvas.clientWidth = 200;
    for (let i = 0; i < 5; i++) s.frame();
    expect(s.canvas.width).toBe(100);
    s.emit("resize");
    expect([s.canvas.width, s.canvas.height]).toEqual([200, 60]);
    s.stage.destroy();
  });
});
