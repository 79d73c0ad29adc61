import { describe, expect, it } from "vitest";
import { afterFirstPaint, type PaintWindow } from "./first-paint";

type Fn = (list: { getEntries(): { name: string }[] }, observer: { observe(): void; disconnect(): void }) => void;

function paintWindow(types: string[] | undefined) {
  const observers: { fn: Fn; disconnected: boolean; options?: unknown }[] = [];
  class Observer {
    private o: (typeof observers)[number];
    constructor(fn: Fn) {
      this.o = { fn, disconnected: false };
      observers.push(this.o);
    }
    observe(options: unknown) {
      this.o.options = options;
    }
    disconnect() {
      this.o.disconnected = true;
    }
    static supportedEntryTypes = types;
  }
  const paint = (...names: string[]) => {
    for (const o of observers) o.fn({ getEntries: () => names.map((name) => ({ name })) }, { observe() {}, disconnect: () => (o.disconnected = true) });
  };
  return { win: { PerformanceObserver: Observer } as unknown as PaintWindow, observers, paint };
}

const settled = async (p: Promise<void>) => {
  let done = false;
  void p.then(() => (done = true));
  await new Promise((r) => setTimeout(r, 0));
  return done;
};

describe("afterFirstPaint", () => {
  it("waits for the first contentful paint, not an earlier paint, and stops observing", async () => {
    const w = paintWindow(["paint", "resource"]);
    const p = afterFirstPaint(w.win);
    expect(w.observers[0].options).toEqual({ type: "paint", buffered: true });
    w.paint("first-paint");
    expect(await settled(p)).toBe(false);
    w.paint("first-contentful-paint");
    expect(await settled(p)).toBe(true);
    expect(w.observers[0].disconnected).toBe(true);
  });

  it.each([
    ["no observer", {} as PaintWindow],
    ["no paint timing", paintWindow(["resource"]).win],
    ["no list of entry types", paintWindow(undefined).win],
  ])("resolves at once with %s", async (_, win) => {
    expect(await settled(afterFirstPaint(win))).toBe(true);
  });
});
