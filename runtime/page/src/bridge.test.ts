import { describe, expect, it } from "vitest";
import { createBridge, type BridgeWindow } from "./bridge";

// A window whose bridge answers like the shell's isolated-world script.
function fakeWindow(answer: (req: { name: string; args: Record<string, unknown> }) => unknown) {
  const handlers: ((ev: { source: unknown; data: unknown }) => void)[] = [];
  const frame = {};
  const win: BridgeWindow & { deliver(data: unknown, source?: unknown): void; posted: unknown[] } = {
    posted: [],
    addEventListener(_t, fn) {
      handlers.push(fn);
    },
    postMessage(data) {
      win.posted.push(data);
      const d = data as Record<string, unknown>;
      queueMicrotask(() => {
        for (const h of handlers) h({ source: win, data });
        if (d.quorvel === "bridge-ping") win.deliver({ quorvel: "bridge-pong", platform: "linux" });
        if (d.quorvel === "bridge-request") {
          const env = answer(JSON.parse(d.text as string));
          win.deliver({ quorvel: "bridge-reply", id: d.id, text: typeof env === "string" ? env : JSON.stringify(env) });
        }
      });
    },
    deliver(data, source = win) {
      for (const h of handlers) h({ source, data });
    },
  };
  return { win, frame };
}

describe("bridge", () => {
  it("turns reply envelopes into results and rejections", async () => {
    const { win } = fakeWindow(({ name, args }) => {
      if (name === "opening_quiet") return { ok: true, value: true };
      if (name === "echo") return { ok: true, value: args };
      if (name === "garbled") return "{not json";
      return { ok: false, error: `Command ${name} not found` };
    });
    const b = createBridge(win);
    await expect(b.invoke("opening_quiet")).resolves.toBe(true);
    await expect(b.invoke("echo", { n: [1, "x"] })).resolves.toEqual({ n: [1, "x"] });
    await expect(b.invoke("OPENING_QUIET")).rejects.toThrow("Command OPENING_QUIET not found");
    await expect(b.invoke("garbled")).rejects.toThrow("BRIDGE_REPLY_INVALID");
  });

  it("ignores replies and events that another frame posts", async () => {
    const { win, frame } = fakeWindow(() => ({ ok: true, value: 1 }));
    const b = createBridge(win);
    const seen: unknown[] = [];
    await b.listen("quorvel://stream-frame", (p) => seen.push(p));
    win.deliver({ quorvel: "bridge-event", name: "quorvel://stream-frame", payload: '{"a":1}' }, frame);
    win.deliver({ quorvel: "bridge-event", name: "quorvel://stream-frame", payload: '{"a":2}' });
    win.deliver({ quorvel: "bridge-event", name: "other", payload: '{"a":3}' });
    win.deliver({ quorvel: "bridge-event", name: "quorvel://stream-frame", payload: "{bad" });
    expect(seen).toEqual([{ a: 2 }]);
  });

  it("hands listeners the metadata sent beside the payload", async () => {
    const { win } = fakeWindow(() => ({ ok: true, value: 1 }));
    const b = createBridge(win);
    const seen: unknown[] = [];
    await b.listen("quorvel://stream-frame", (p, m) => seen.push([p, m]));
    const key = "ab".repeat(32);
    win.deliver({ quorvel: "bridge-event", name: "quorvel://stream-frame", payload: '{"v":5.0}',
                  meta: JSON.stringify({ delivery_key: key }) });
    win.deliver({ quorvel: "bridge-event", name: "quorvel://stream-frame", payload: '{"v":1}' });
    win.deliver({ quorvel: "bridge-event", name: "quorvel://stream-frame", payload: '{"v":2}', meta: "{bad" });
    expect(seen).toEqual([[{ v: 5 }, { delivery_key: key }], [{ v: 1 }, undefined]]);
  });

  it("subscribes through the shell and unsubscribes with its id", async () => {
    const calls: unknown[] = [];
    const { win } = fakeWindow((req) => {
      calls.push(req);
      return { ok: true, value: req.name === "shell:event.listen" ? 7 : null };
    });
    const b = createBridge(win);
    const seen: unknown[] = [];
    const off = await b.listen("e", (p) => seen.push(p));
    await off();
    win.deliver({ quorvel: "bridge-event", name: "e", payload: "1" });
    expect(seen).toEqual([]);
    expect(calls).toEqual([
      { name: "shell:event.listen", args: { event: "e" } },
      { name: "shell:event.unlisten", args: { id: 7 } },
    ]);
  });

  it("detects the shell once, and nothing without it", async () => {
    const { win } = fakeWindow(() => null);
    const b = createBridge(win);
    await expect(b.detect()).resolves.toBe("linux");
    await expect(b.detect()).resolves.toBe("linux");
    expect(win.posted.filter((d) => (d as { quorvel: string }).quorvel === "bridge-ping")).toHaveLength(1);
    const silent = createBridge({ addEventListener() {}, postMessage() {} });
    await expect(silent.detect(20)).resolves.toBeNull();
  });

  it.each([
    ["the shell's mark", "linux", "linux", 0],
    ["a foreign mark", "android", "linux", 1],
    ["no mark", null, "linux", 1],
  ])("detects from %s before any message round trip", async (_name, mark, platform, pings) => {
    const { win } = fakeWindow(() => null);
    const marked = Object.assign(win, { document: { documentElement: { getAttribute: () => mark } } });
    await expect(createBridge(marked).detect()).resolves.toBe(platform);
    expect(win.posted.filter((d) => (d as { quorvel: string }).quorvel === "bridge-ping")).toHaveLength(pings);
  });
});
