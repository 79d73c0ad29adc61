import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { install, type InputTarget } from "@quorvel/input";

function fakeTarget() {
  const fns = new Map<string, Set<(ev: Event) => void>>();
  const target: InputTarget & { fire(type: string, ev: Record<string, unknown>): void; count(): number } = {
    addEventListener: (t, fn) => void fns.set(t, (fns.get(t) ?? new Set()).add(fn)),
    removeEventListener: (t, fn) => void fns.get(t)?.delete(fn),
    fire: (t, ev) => fns.get(t)?.forEach((fn) => fn(ev as unknown as Event)),
    count: () => [...fns.values()].reduce((n, s) => n + s.size, 0),
  };
  return target;
}

const touch = (x: number, y: number) => ({ touches: [{ clientX: x, clientY: y }], changedTouches: [{ clientX: x, clientY: y }] });

describe("the input kit", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function kit(kinds: unknown) {
    const target = fakeTarget();
    const input = install(target, {}, kinds);
    const got: string[] = [];
    for (const d of ["si", "ps", "ga", "om"] as const) input.on.press[d]((ev) => void got.push(`${ev.kind}:${d}`));
    input.on.tap((ev) => void got.push(`${ev.kind}:tap`));
    input.on.hold((ev) => void got.push(`${ev.kind}:hold`));
    return { target, input, got };
  }

  it("presses with the arrow keys, once per key down, never while typing", () => {
    const { target, got } = kit(["keyboard"]);
    for (const key of ["ArrowLeft", "ArrowUp", "ArrowRight", "ArrowDown", "Enter"]) target.fire("keydown", { key });
    target.fire("keydown", { key: "ArrowLeft", repeat: true });
    target.fire("keydown", { key: "ArrowLeft", target: { tagName: "input" } });
    expect(got).toEqual(["keyboard:si", "keyboard:ps", "keyboard:ga", "keyboard:om"]);
  });

  it("turns a primary-button drag of 48 px into a press toward its side, and a short click into a tap", () => {
    const { target, got } = kit(new Set(["mouse"]));
    const drag = (dx: number, dy: number, button = 0) => {
      target.fire("mousedown", { button, clientX: 100, clientY: 100 });
      target.fire("mouseup", { button, clientX: 100 + dx, clientY: 100 + dy });
    };
    drag(-48, 10);
    drag(5, -60);
    drag(47, 0);
    drag(0, 80, 2);
    expect(got).toEqual(["mouse:si", "mouse:ps", "mouse:tap"]);
  });

  it("tells holds from taps by time, and neither is a direction", async () => {
    const { target, got } = kit({ touch: true, mouse: false });
    target.fire("touchstart", touch(10, 10));
    await vi.advanceTimersByTimeAsync(301);
    target.fire("touchend", touch(10, 10));
    target.fire("touchstart", touch(10, 10));
    await vi.advanceTimersByTimeAsync(500);
    target.fire("touchend", touch(12, 12));
    target.fire("touchstart", touch(10, 10));
    target.fire("touchend", touch(10, 70));
    target.fire("mousedown", { button: 0, clientX: 0, clientY: 0 });
    target.fire("mouseup", { button: 0, clientX: 100, clientY: 0 });
    expect(got).toEqual(["touch:hold", "touch:om"]);
  });

  it("presses once per wheel gesture along its dominant axis", async () => {
    const { target, got } = kit(["wheel"]);
    for (let i = 0; i < 5; i++) target.fire("wheel", { deltaX: 1, deltaY: 30 });
    await vi.advanceTimersByTimeAsync(300);
    target.fire("wheel", { deltaX: -40, deltaY: 3 });
    expect(got).toEqual(["wheel:om", "wheel:si"]);
  });

  it("enables only the kinds given, and removes every listener on destroy", () => {
    const { target, input, got } = kit(["keyboard", "mouse", "touch", "wheel", "voice", "camera", "orientation", "gesture"]);
    expect(target.count()).toBeGreaterThan(0);
    input.destroy();
    expect(target.count()).toBe(0);
    target.fire("keydown", { key: "ArrowUp" });
    expect(got).toEqual([]);
    const none = kit([]);
    expect(none.target.count()).toBe(0);
  });
});
