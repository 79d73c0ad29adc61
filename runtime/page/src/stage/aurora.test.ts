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

// Frames at a fixed interval, run by hand.
function stageAt(intervalMs: number, target: () => [Rgb, Rgb]) {
  const drawn: number[][] = [];
  const logs: string[] = [];
  const gl = fakeGl(drawn);
  let pending: ((t: number) => void) | null = null;
  const win = {
    requestAnimationFrame(fn: (t: number) => void) {
      pending = fn;
      return 1;
    },
    cancelAnimationFrame() {
      pending = null;
    },
    document: { visibilityState: "visible", addEventListener() {}, removeEventListener() {} },
  };
  const canvas = { clientWidth: 100, clientHeight: 60, width: 0, height: 0, dataset: {} as Record<string, string>, getContext: () => gl };
  const stage = startStage({
    canvas: canvas as unknown as HTMLCanvasElement,
    win: win as unknown as Window,
    log_info: (_o, m) => logs.push(m),
    target,
  });
  let now = 0;
  const frame = () => {
    now += intervalMs;
    const fn = pending;
    pending = null;
    fn?.(now);
  };
  return { stage, drawn, logs, frame };
}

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
});
