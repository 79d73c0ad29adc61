import { describe, expect, it } from "vitest";
import { createRest, REST_MS } from "./rest";

// A window whose clock, timers, events and mutations are run by hand.
function page() {
  let now = 0;
  const timers = new Map<number, { at: number; fn: () => void }>();
  let next = 1;
  const events = new Map<string, Set<() => void>>();
  let observed: ((records: { target: unknown }[]) => void) | null = null;
  const on = (type: string, fn: () => void) => (events.get(type) ?? events.set(type, new Set()).get(type)!).add(fn);
  const off = (type: string, fn: () => void) => events.get(type)?.delete(fn);
  const doc = { visibilityState: "visible", body: {}, addEventListener: on, removeEventListener: off };
  const win = {
    addEventListener: on,
    removeEventListener: off,
    setTimeout(fn: () => void, ms: number) {
      timers.set(next, { at: now + ms, fn });
      return next++;
    },
    clearTimeout: (id: number) => void timers.delete(id),
    MutationObserver: class {
      constructor(fn: (records: { target: unknown }[]) => void) {
        observed = fn;
      }
      observe() {}
      disconnect() {
        observed = null;
      }
    },
  };
  const canvas = { stage: true };
  const rest = createRest({ win, doc, now: () => now, ignore: (t) => t === canvas });
  const seen: boolean[] = [];
  rest.subscribe((r) => seen.push(r));
  // Moves the clock, firing the timers that fall due on the way.
  const advance = (ms: number) => {
    const end = now + ms;
    for (;;) {
      const due = [...timers].filter(([, t]) => t.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
      if (!due) break;
      timers.delete(due[0]);
      now = due[1].at;
      due[1].fn();
    }
    now = end;
  };
  const emit = (type: string) => events.get(type)?.forEach((fn) => fn());
  const mutate = (target: unknown) => observed?.([{ target }]);
  return { rest, seen, advance, emit, mutate, doc, canvas, timers };
}

describe("the page's rest", () => {
  it("comes after a quiet delay, and a timer per delay, not per event", () => {
    const p = page();
    p.advance(REST_MS - 1);
    for (let i = 0; i < 50; i++) p.emit("pointermove");
    expect(p.timers.size).toBe(1);
    p.advance(REST_MS - 1);
    expect([p.rest.resting, p.seen]).toEqual([false, []]);
    p.advance(1);
    expect([p.rest.resting, p.seen]).toEqual([true, [true]]);
    expect(p.timers.size).toBe(0);
  });

  it.each([
    ["a pointer move", (p: ReturnType<typeof page>) => p.emit("pointermove")],
    ["a press", (p: ReturnType<typeof page>) => p.emit("pointerdown")],
    ["a key", (p: ReturnType<typeof page>) => p.emit("keydown")],
    ["the wheel", (p: ReturnType<typeof page>) => p.emit("wheel")],
    ["a touch", (p: ReturnType<typeof page>) => p.emit("touchstart")],
    ["a resize", (p: ReturnType<typeof page>) => p.emit("resize")],
    ["a change on screen", (p: ReturnType<typeof page>) => p.mutate({})],
    ["the window shown again", (p: ReturnType<typeof page>) => p.emit("visibilitychange")],
    ["a wake by hand", (p: ReturnType<typeof page>) => p.rest.wake()],
  ])("is woken by %s, and rests again after the delay", (_name, wake) => {
    const p = page();
    p.advance(REST_MS);
    wake(p);
    expect([p.rest.resting, p.seen]).toEqual([false, [true, false]]);
    p.advance(REST_MS);
    expect(p.seen).toEqual([true, false, true]);
  });

  it.each([
    ["the stage canvas's own change", (p: ReturnType<typeof page>) => p.mutate(p.canvas)],
    [
      "the window hidden",
      (p: ReturnType<typeof page>) => {
        p.doc.visibilityState = "hidden";
        p.emit("visibilitychange");
      },
    ],
  ])("stays at rest through %s", (_name, event) => {
    const p = page();
    p.advance(REST_MS);
    event(p);
    expect([p.rest.resting, p.seen]).toEqual([true, [true]]);
  });

  it("stops listening when destroyed", () => {
    const p = page();
    p.rest.destroy();
    p.advance(REST_MS);
    p.emit("keydown");
    expect([p.rest.resting, p.seen, p.timers.size]).toEqual([false, [], 0]);
  });
});
