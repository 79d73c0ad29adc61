import { beforeEach, describe, expect, it, vi } from "vitest";
import type { ChannelHandle, Result } from "./client";
import { normalizeSpatial } from "./spatial";
import { bad, deferred, fakeRuntime, ok, type FakeRuntime } from "./testing";

const isHandle = (v: unknown): v is ChannelHandle => typeof v === "object" && v !== null && !("ok" in v);

describe("channel subscriptions", () => {
  let rt: FakeRuntime;
  beforeEach(() => {
    rt = fakeRuntime();
    rt.answers["on:input/event"] = () => ok("on:input/event", { status: "subscribed" });
    rt.answers["off:input/event"] = () => ok("off:input/event", { status: "unsubscribed" });
  });
  const commands = () => rt.sent.map((s) => s.command);

  it("shares one runtime subscription and closes it after the last client", async () => {
    const [a, b] = await Promise.all([rt.client.api.resolve("on:input/event"), rt.client.api.resolve("on:input/event")]);
    expect(isHandle(a) && isHandle(b)).toBe(true);
    if (!isHandle(a) || !isHandle(b)) return;
    expect(a.subscription_id).not.toBe(b.subscription_id);
    expect(a.subscription_id).toMatch(/^channel_client_[0-9a-z]+_[0-9a-z]+$/);
    expect(commands()).toEqual(["on:input/event"]);
    const sent = rt.sent[0].params as Record<string, unknown>;
    expect(sent.channel).toBe("input/event");
    expect(sent.subscription_id).toMatch(/^channel_transport_/);

    expect(await a.close()).toMatchObject({ ok: true, source: "channel_registry", data: { status: "unsubscribed", subscription_id: a.subscription_id } });
    expect(commands()).toEqual(["on:input/event"]);
    const [c1, c2] = await Promise.all([b.close(), b.close()]);
    expect(c1).toBe(c2);
    expect(c1).toMatchObject({ ok: true, source: "stream_vospex", data: { status: "unsubscribed" } });
    expect(commands()).toEqual(["on:input/event", "off:input/event"]);
    expect(rt.sent[1].params).toEqual({ subscription_id: sent.subscription_id, channel: "input/event" });
    expect(() => b.send({})).toThrow("CHANNEL_CLOSED");
    expect(() => b.on_message(() => {})).toThrow("CHANNEL_CLOSED");
  });

  it("answers an unsubscribe of an unknown path or id without a runtime call", async () => {
    const onSuccess = vi.fn();
    expect(await rt.client.api.resolve("off:input/event", { subscription_id: "x" }, { on_success: onSuccess })).toEqual({
      ok: true,
      command: "off:input/event",
      source: "channel_registry",
      data: { subscription_id: "x", path: "input/event", status: "already_unsubscribed" },
    });
    expect(onSuccess).toHaveBeenCalledOnce();
    await rt.client.api.resolve("on:input/event");
    expect(await rt.client.api.resolve("off:input/event", { subscription_id: "channel_client_0_0" })).toMatchObject({
      ok: false,
      source: "channel_registry",
      error: "CHANNEL_SUBSCRIPTION_NOT_FOUND",
    });
    expect(commands()).toEqual(["on:input/event"]);
  });

  it("keeps a failed close marked, and the next unsubscribe sends the close again", async () => {
    const h = await rt.client.api.resolve("on:input/event");
    rt.answers["off:input/event"] = () => bad("off:input/event", "CHANNEL_BUSY");
    expect(isHandle(h) && (await h.close())).toMatchObject({ ok: false, error: "CHANNEL_BUSY" });
    rt.answers["off:input/event"] = () => ok("off:input/event", {});
    expect(await rt.client.api.resolve("off:input/event")).toMatchObject({ ok: true, data: { status: "unsubscribed" } });
    expect(commands()).toEqual(["on:input/event", "off:input/event", "off:input/event"]);
    // The path is free again: a new subscribe opens anew.
    await rt.client.api.resolve("on:input/event");
    expect(commands()).toEqual(["on:input/event", "off:input/event", "off:input/event", "on:input/event"]);
  });

  it("waits for a pending close before opening again", async () => {
    const h = await rt.client.api.resolve("on:input/event");
    const closing = deferred();
    rt.answers["off:input/event"] = () => closing.promise;
    const closed = isHandle(h) ? h.close() : null;
    await vi.waitFor(() => expect(commands()).toEqual(["on:input/event", "off:input/event"]));
    const again = rt.client.api.resolve("on:input/event");
    await new Promise((r) => setTimeout(r, 0));
    expect(commands()).toEqual(["on:input/event", "off:input/event"]);
    closing.resolve(ok("off:input/event", {}));
    await closed;
    expect(isHandle(await again)).toBe(true);
    expect(commands()).toEqual(["on:input/event", "off:input/event", "on:input/event"]);
  });

  it("refuses a failed open, an unpaired command and an answer that breaks the control's stricter check", async () => {
    rt.answers["on:input/event"] = () => bad("on:input/event", "STREAM_SESSION_BLOCKED");
    const onError = vi.fn();
    expect(await rt.client.api.resolve("on:input/event", {}, { on_error: onError })).toMatchObject({ ok: false, error: "STREAM_SESSION_BLOCKED" });
    expect(onError.mock.calls[0][0].message).toBe("STREAM_SESSION_BLOCKED");
    rt.answers["on:input/event"] = () => bad("on:input/event", "Not a code");
    expect(await rt.client.api.resolve("on:input/event")).toEqual({
      ok: false,
      command: "on:input/event",
      source: "channel_control",
      error: "CHANNEL_CONTROL_ACK_INVALID",
    });
    rt.answers["on:input/event"] = () => Promise.reject(new Error("no code here"));
    expect(await rt.client.api.resolve("on:input/event")).toMatchObject({ source: "channel_control", error: "CHANNEL_CONTROL_FAILED" });
  });

  it("delivers a pushed channel event to every listener once, and stops after close", async () => {
    const a = await rt.client.api.resolve("on:input/event");
    const b = await rt.client.api.resolve("on:input/event");
    if (!isHandle(a) || !isHandle(b)) throw new Error("no handles");
    const got: unknown[] = [];
    a.on_message((p) => void got.push(["a", p]));
    b.on_message((p) => void got.push(["b", p]));
    rt.frame({ type: "system.event", event: "channel:input/event", data: { key: "x" } });
    rt.frame({ type: "system.event", event: "channel:nfc/event", data: { key: "y" } });
    expect(got).toEqual([
      ["a", { key: "x" }],
      ["b", { key: "x" }],
    ]);
    await a.close();
    rt.frame({ type: "system.event", event: "channel:input/event", data: { key: "z" } });
    expect(got).toHaveLength(3);
  });

  it("sends on an open handle through the client in the background", async () => {
    const h = await rt.client.api.resolve("on:input/event");
    if (!isHandle(h)) throw new Error("no handle");
    h.send({ key: 1 });
    await vi.waitFor(() => expect(commands()).toContain("put:input/event"));
    rt.answers["on:runner/event"] = () => ok("on:runner/event", {});
    const runner = await rt.client.api.resolve("on:runner/event");
    if (!isHandle(runner)) throw new Error("no handle");
    expect(() => runner.send({})).toThrow("CHANNEL_SEND_UNSUPPORTED");
  });
});

describe("the spatial reference in the page", () => {
  const record = (over: Record<string, unknown> = {}) => ({
    schema: "quorvel.spatial.v1",
    t_id: "t_x",
    device_id: "d",
    screen_id: "s",
    anchor: { status: "pending" },
    scene: { width: 2, height: 2 },
    viewport: { width: 800, height: 600, scale: 1, orientation: 0, origin_x: -1920, origin_y: 0 },
    ...over,
  });

  it.each([
    [{ t_id: "" }, "SPATIAL_IDENTITY_REQUIRED"],
    [{ viewport: { width: 0, height: 1, scale: 1, orientation: 0 } }, "SPATIAL_DIMENSIONS_INVALID"],
    [{ viewport: { width: 1, height: 1, scale: 1, orientation: 45 } }, "SPATIAL_ORIENTATION_INVALID"],
    [{ anchor: { status: "measured" } }, "SPATIAL_ANCHOR_INVALID"],
  ])("refuses %j with %s", (over, code) => {
    expect(() => normalizeSpatial(record(over))).toThrow(code);
  });

  it("keeps a pending anchor and defaults the scene", () => {
    const { scene: _scene, ...rest } = record({ anchor: { status: "other", x: 1 } });
    expect(normalizeSpatial(rest)).toMatchObject({ anchor: { status: "pending" }, scene: { width: 2, height: 2 } });
  });

  it("shares a refresh in flight, and notifies subscribers only when the record changes", async () => {
    vi.useFakeTimers();
    try {
      const rt = fakeRuntime();
      let calls = 0;
      let width = 800;
      rt.answers.device_spatial = async () => (calls++, record({ viewport: { width, height: 600, scale: 1, orientation: 0 } }));
      const [x, y] = await Promise.all([rt.client.api.resolve("get:device/spatial"), rt.client.api.resolve("get:device/spatial")]);
      expect(calls).toBe(1);
      expect(x).toEqual(y);
      expect(x).toMatchObject({ ok: true, source: "device_spatial", data: { viewport: { width: 800 } } });

      const seen: unknown[] = [];
      const h = await rt.client.api.resolve("on:device/spatial");
      if (!isHandle(h)) throw new Error("no handle");
      h.on_message((p) => void seen.push(p));
      await vi.advanceTimersByTimeAsync(1000);
      expect(seen).toEqual([]);
      width = 1024;
      await vi.advanceTimersByTimeAsync(500);
      await vi.advanceTimersByTimeAsync(500);
      expect(seen).toHaveLength(1);
      expect(seen[0]).toMatchObject({ viewport: { width: 1024 } });
      await h.close();
      const before = calls;
      await vi.advanceTimersByTimeAsync(2000);
      expect(calls).toBe(before);
      expect(rt.sent).toEqual([]);
    } finally {
      vi.useRealTimers();
    }
  });

  it("answers a failed get with its code, and needs a subscription id to subscribe", async () => {
    const rt = fakeRuntime();
    rt.answers.device_spatial = async () => record({ screen_id: "" });
    expect(await rt.client.api.resolve("get:device/spatial")).toMatchObject({ ok: false, error: "SPATIAL_IDENTITY_REQUIRED" });
    expect(await rt.client.spatial.control("on:device/spatial", {})).toEqual({
      ok: false,
      command: "on:device/spatial",
      source: "device_spatial",
      error: "SPATIAL_SUBSCRIPTION_REQUIRED",
    });
  });
});

describe("the share feed", () => {
  const item = (id: string, over: Record<string, unknown> = {}) => ({ id, source: "android", items: [{ kind: "text", text: "olá" }], ...over });

  it("runs while someone listens, emits each accepted item once, and acknowledges nothing", async () => {
    const visibility = new Set<() => void>();
    const doc = {
      visibilityState: "visible",
      addEventListener: (_t: string, fn: () => void) => void visibility.add(fn),
      removeEventListener: (_t: string, fn: () => void) => void visibility.delete(fn),
    };
    const rt = fakeRuntime({ doc });
    let inbox = [item("s1"), item("s2", { items: [{ kind: "file" }] }), item("s3", { items: [{ kind: "link", text: " " }] })];
    rt.answers["get:share/inbox"] = () => ok("get:share/inbox", { count: inbox.length, items: inbox }, "native_resolver");
    const got: unknown[] = [];
    const all: unknown[] = [];
    rt.client.api.on("share", (ev) => void all.push((ev.payload as { id: string }).id));
    const off = rt.client.api.on_share((ev) => void got.push((ev.payload as { id: string }).id));
    await vi.waitFor(() => expect(got).toEqual(["s1"]));
    inbox = [item("s1"), item("s4", { items: [], text: "link", mime_type: "text/plain" })];
    for (const fn of visibility) fn();
    await vi.waitFor(() => expect(got).toEqual(["s1", "s4"]));
    expect(all).toEqual(["s1", "s4"]);
    off();
    expect(rt.client.share.running).toBe(true);
    rt.client.api.on("share", () => {})();
    expect(rt.client.share.running).toBe(true);
    expect(rt.sent.every((c) => c.command === "get:share/inbox")).toBe(true);
  });
});

// Results of resolve are plain objects; the spatial poll never calls the runtime's resolve_intent.
export type { Result };
