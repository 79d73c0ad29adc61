import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { checkAppAddress } from "./address";
import { defaultCapabilities, open_frame_bridge, type BridgeStatus, type FrameBridgeOptions } from "./bridge";
import { measureParams, utf8Length } from "./measure";

const ORIGIN = "https://cdn.quorvel.test";
const SRC = `${ORIGIN}/html/svc03`;

type Posted = Record<string, unknown>;

function setup(options: Partial<FrameBridgeOptions> = {}, resolve?: (c: string, p: unknown, cb: { on_progress: (d: unknown) => void }) => Promise<unknown>) {
  const posts: { message: Posted; target: string }[] = [];
  const messageFns = new Set<(ev: { origin: string; source: unknown; data: unknown }) => void>();
  const loadFns = new Set<() => void>();
  const contentWindow = { postMessage: (message: Posted, target: string) => void posts.push({ message, target }) };
  const frame = {
    contentWindow,
    getAttribute: (n: string) => (n === "src" ? SRC : null),
    addEventListener: (_t: "load", fn: () => void) => void loadFns.add(fn),
    removeEventListener: (_t: "load", fn: () => void) => void loadFns.delete(fn),
  };
  const win = {
    addEventListener: (_t: "message", fn: (ev: { origin: string; source: unknown; data: unknown }) => void) => void messageFns.add(fn),
    removeEventListener: (_t: "message", fn: (ev: { origin: string; source: unknown; data: unknown }) => void) => void messageFns.delete(fn),
  };
  const calls: { command: string; params: unknown; cb: { on_progress: (d: unknown) => void } }[] = [];
  const pending: { resolve: (v: unknown) => void; reject: (e: unknown) => void }[] = [];
  const statuses: BridgeStatus[] = [];
  const bridge = open_frame_bridge(
    frame,
    { src: SRC, on_status: (s) => void statuses.push(s), ...options },
    {
      resolve:
        resolve ??
        ((command, params, cb) => {
          calls.push({ command, params, cb });
          return new Promise((res, rej) => pending.push({ resolve: res, reject: rej }));
        }),
      win,
      contentOrigin: ORIGIN,
    },
  );
  const send = (data: unknown, from: { origin?: string; source?: unknown } = {}) => {
    for (const fn of [...messageFns]) fn({ origin: from.origin ?? ORIGIN, source: "source" in from ? from.source : contentWindow, data });
  };
  const last = (kind: string) => [...posts].reverse().find((p) => p.message.kind === kind)?.message;
  const results = () => posts.filter((p) => p.message.kind === "result").map((p) => p.message);
  const ack = () => send({ channel: "quorvel", kind: "ack", version: 1, nonce: last("init")?.nonce });
  const req = (id: string, command: string, params?: unknown) =>
    send({ channel: "quorvel", kind: "resolve", request_id: id, command, ...(params === undefined ? {} : { params }) });
  return { bridge, posts, send, last, results, ack, req, calls, pending, statuses, load: () => loadFns.forEach((f) => f()), messageFns, loadFns };
}

describe("the application address check", () => {
  it.each([
    [`${ORIGIN}/html/svc03`, "ok"],
    [`${ORIGIN}/html/svc03?x=1`, "CDN_EMBED_COMPONENT_NOT_ALLOWED"],
    [`${ORIGIN}/html/svc03#top`, "CDN_EMBED_COMPONENT_NOT_ALLOWED"],
    [`${ORIGIN}/html/svc03?`, "CDN_EMBED_COMPONENT_NOT_ALLOWED"],
    [`https://user@cdn.quorvel.test/html/svc03`, "CDN_EMBED_COMPONENT_NOT_ALLOWED"],
    [`${ORIGIN}/html/svc%30`, "CDN_EMBED_PATH_NOT_ALLOWED"],
    [`${ORIGIN}/html/svc03/`, "CDN_EMBED_PATH_NOT_ALLOWED"],
    [`${ORIGIN}/svc03`, "CDN_EMBED_PATH_NOT_ALLOWED"],
    [`${ORIGIN}/html/svc.03`, "CDN_EMBED_PATH_NOT_ALLOWED"],
    [`https://other.test/html/svc03`, "CDN_EMBED_ORIGIN_NOT_ALLOWED"],
    [`http://cdn.quorvel.test/html/svc03`, "CDN_EMBED_ORIGIN_NOT_ALLOWED"],
    [`https://CDN.quorvel.test/html/svc03`, "CDN_EMBED_URL_NOT_CANONICAL"],
    [`${ORIGIN}/html/./svc03`, "CDN_EMBED_URL_NOT_CANONICAL"],
    [` ${ORIGIN}/html/svc03`, "CDN_EMBED_URL_INVALID"],
    ["not a url", "CDN_EMBED_URL_INVALID"],
  ])("%s → %s", (src, code) => {
    let got = "ok";
    try {
      checkAppAddress(src, ORIGIN);
    } catch (e) {
      got = (e as Error).message;
    }
    expect(got).toBe(code);
  });
});

describe("measuring parameters", () => {
  it("matches JSON.stringify and TextEncoder, leaving raw bytes out", () => {
    const cases: unknown[] = [{ a: "ação😀", b: [1, 2, { c: null }] }, {}, { s: "\u0800\uffff\ud800" }];
    for (const v of cases) {
      const text = JSON.stringify(v);
      expect(measureParams(v)).toEqual({ json_bytes: new TextEncoder().encode(text).length, raw_bytes: 0, too_long: false });
      expect(utf8Length(text)).toBe(new TextEncoder().encode(text).length);
    }
    const raw = measureParams({ a: new Uint8Array(10), b: new ArrayBuffer(7), c: new DataView(new ArrayBuffer(3)), d: { size: 5, arrayBuffer() {} }, e: 1 });
    expect(raw).toEqual({ json_bytes: JSON.stringify({ e: 1 }).length, raw_bytes: 25, too_long: false });
  });

  it("measures what structured cloning delivers: an own __proto__ member, kept cycles, raw views", () => {
    const own = structuredClone(JSON.parse('{"__proto__":{"x":"ü"},"a":1}'));
    expect(Object.getPrototypeOf(own)).toBe(Object.prototype);
    expect(measureParams(own)).toEqual({ json_bytes: new TextEncoder().encode(JSON.stringify(own)).length, raw_bytes: 0, too_long: false });
    const cyclic: Record<string, unknown> = { a: 1 };
    cyclic.self = cyclic;
    expect(measureParams(structuredClone(cyclic))).toBeNull();
    expect(measureParams(structuredClone({ v: new Float64Array(4), b: new Uint8Array(3).buffer }))).toMatchObject({ raw_bytes: 35 });
  });

  it("cannot measure cycles, big integers or very deep values", () => {
    const cyclic: Record<string, unknown> = {};
    cyclic.self = cyclic;
    let deep: unknown[] = [];
    for (let i = 0; i < 200_000; i++) deep = [deep];
    for (const v of [cyclic, { n: 1n }, { deep }]) expect(measureParams(v)).toBeNull();
  });
});

describe("the frame bridge", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("introduces itself with a fresh nonce, its grant and the route, to the content origin only", () => {
    const t = setup({ route: "a/b?x=1", identity: { identity_id: "i1", email: "e@x.io" } });
    const init = t.last("init")!;
    expect(t.posts[0].target).toBe(ORIGIN);
    expect(init).toMatchObject({ channel: "quorvel", version: 1, route: "a/b?x=1", identity: { identity_id: "i1", user_id: "", session_id: "", email: "e@x.io" } });
    expect(init.nonce).toMatch(/^[0-9a-f]{32}$/);
    expect(init.capabilities).toEqual(["runtime.device", "runtime.output", "runtime.input", "auth.credentials", "service.auth", "service.svc03"]);
    expect(init.commands).toContain("get:svc03");
    expect(t.statuses).toEqual(["awaiting_ack"]);
  });

  it("adds the application's own list to the default set", () => {
    expect(defaultCapabilities(`${ORIGIN}/html/front1`)).toEqual([
      "runtime.device", "runtime.output", "runtime.input", "auth.credentials", "service.auth", "service.svc01", "vault.keyring",
    ]);
  });

  it.each([
    [{ src: `${ORIGIN}/html/other` }, "CDN_EMBED_URL_MISMATCH"],
    [{ capabilities: ["nope"] }, "IFRAME_CAPABILITY_UNKNOWN"],
    [{ handshake_timeout_ms: 499 }, "IFRAME_TIMEOUT_INVALID"],
    [{ request_timeout_ms: 1.5e3 + 0.5 }, "IFRAME_TIMEOUT_INVALID"],
    [{ route: "/abs" }, "CDN_BRIDGE_ROUTE_INVALID"],
  ])("fails at creation given %j", (options, code) => {
    expect(() => setup(options as Partial<FrameBridgeOptions>)).toThrow(code);
  });

  it("fails at creation without a secure random source", () => {
    expect(() =>
      open_frame_bridge(
        { contentWindow: null, getAttribute: () => SRC, addEventListener() {}, removeEventListener() {} },
        { src: SRC },
        { resolve: async () => null, win: { addEventListener() {}, removeEventListener() {} }, contentOrigin: ORIGIN, crypto: null },
      ),
    ).toThrow("IFRAME_SECURE_NONCE_UNAVAILABLE");
  });

  it("accepts only the acknowledgement of the outstanding nonce", () => {
    const t = setup();
    const nonce = t.last("init")!.nonce as string;
    t.send({ channel: "quorvel", kind: "ack", version: 1, nonce: "f".repeat(32) });
    t.send({ channel: "quorvel", kind: "ack", version: 1, nonce }, { origin: "https://evil.test" });
    t.send({ channel: "quorvel", kind: "ack", version: 1, nonce }, { source: {} });
    t.send({ channel: "other", kind: "ack", version: 1, nonce });
    t.send({ channel: "quorvel", kind: "ack", version: 2, nonce });
    t.send(Object.create({ channel: "quorvel", kind: "ack", version: 1, nonce }));
    t.req("r0", "get:device/capabilities");
    expect(t.statuses).toEqual(["awaiting_ack"]);
    expect(t.results()).toEqual([{ channel: "quorvel", kind: "result", request_id: "r0", ok: false, error: "IFRAME_BRIDGE_NOT_READY" }]);
    t.ack();
    t.ack();
    expect(t.statuses).toEqual(["awaiting_ack", "ready"]);
  });

  it("times the handshake out after 5 s, ignores the late ack and restarts on ready", async () => {
    const t = setup();
    const first = t.last("init")!.nonce;
    await vi.advanceTimersByTimeAsync(4999);
    expect(t.statuses).toEqual(["awaiting_ack"]);
    await vi.advanceTimersByTimeAsync(1);
    expect(t.statuses).toEqual(["awaiting_ack", "handshake_timeout"]);
    t.send({ channel: "quorvel", kind: "ack", version: 1, nonce: first });
    expect(t.statuses.at(-1)).toBe("handshake_timeout");
    t.send({ channel: "quorvel", kind: "ready", version: 1 });
    const second = t.last("init")!.nonce;
    expect(second).not.toBe(first);
    t.ack();
    expect(t.statuses.at(-1)).toBe("ready");
  });

  it("refuses commands out of the grant, forbidden ones and duplicates, in that order", async () => {
    const t = setup();
    t.ack();
    t.req("a", "get:auth/confirmations");
    t.req("b", "post:auth/confirmations/x/deny");
    t.req("c", "get:auth/letter-recovery");
    t.req("d", "get:vault/keyring");
    t.req("e", "run:nowhere/x");
    t.req("f", "get:auth/me");
    t.req("f", "get:auth/me");
    t.req("g", "get:" + "a".repeat(200));
    expect(t.results().map((r) => [r.request_id, r.error])).toEqual([
      ["a", "COMMAND_NOT_ALLOWED_FROM_IFRAME"],
      ["b", "COMMAND_NOT_ALLOWED_FROM_IFRAME"],
      ["c", "COMMAND_NOT_ALLOWED_FROM_IFRAME"],
      ["d", "COMMAND_NOT_ALLOWED_FROM_IFRAME"],
      ["e", "COMMAND_NOT_ALLOWED_FROM_IFRAME"],
      ["f", "DUPLICATE_REQUEST_ID"],
      ["g", "COMMAND_NOT_ALLOWED_FROM_IFRAME"],
    ]);
    expect(t.calls.map((c) => c.command)).toEqual(["get:auth/me"]);
  });

  it("ignores malformed requests and drops unmeasurable ones without an answer", () => {
    const t = setup();
    t.ack();
    const cyclic: Record<string, unknown> = {};
    cyclic.self = cyclic;
    t.req("bad id!", "get:auth/me");
    t.req("x", 42 as unknown as string);
    t.req("y", "get:auth/me", []);
    t.req("z", "get:auth/me", null);
    t.req("w", "get:auth/me", new (class P {})());
    t.req("c1", "get:auth/me", cyclic);
    t.req("c2", "get:auth/me", { n: 10n });
    expect(t.results()).toEqual([]);
    expect(t.calls).toEqual([]);
  });

  it("holds the limits: size, 32 in flight and 16 MiB of raw bytes", async () => {
    const t = setup();
    t.ack();
    t.req("big", "get:auth/me", { s: "x".repeat(70_000) });
    t.req("wide", "get:auth/me", { s: "é".repeat(33_000) });
    t.req("raw", "get:auth/me", { b: new ArrayBuffer(8 * 1024 * 1024 + 1) });
    t.req("m1", "get:auth/me", { b: new ArrayBuffer(8 * 1024 * 1024) });
    t.req("m2", "get:auth/me", { b: new ArrayBuffer(8 * 1024 * 1024) });
    t.req("m3", "get:auth/me", { b: new ArrayBuffer(1) });
    for (let i = 0; i < 30; i++) t.req(`q${i}`, "get:auth/me", {});
    t.req("over", "get:auth/me", {});
    expect(t.results().map((r) => [r.request_id, r.error])).toEqual([
      ["big", "IFRAME_PAYLOAD_TOO_LARGE"],
      ["wide", "IFRAME_PAYLOAD_TOO_LARGE"],
      ["raw", "IFRAME_PAYLOAD_TOO_LARGE"],
      ["m3", "IFRAME_BRIDGE_BINARY_BUSY"],
      ["over", "IFRAME_BRIDGE_BUSY"],
    ]);
    expect(t.calls).toHaveLength(32);
    // A cancelled request still counts until its call returns.
    t.send({ channel: "quorvel", kind: "cancel", request_id: "q0" });
    t.req("again", "get:auth/me", {});
    t.req("q0", "get:auth/me", {});
    expect(t.results().slice(-3).map((r) => [r.request_id, r.error])).toEqual([
      ["q0", "IFRAME_REQUEST_CANCELLED"],
      ["again", "IFRAME_BRIDGE_BUSY"],
      ["q0", "DUPLICATE_REQUEST_ID"],
    ]);
    t.pending[2].resolve({ ok: true, data: 1 });
    await vi.advanceTimersByTimeAsync(0);
    t.req("later", "get:auth/me", {});
    expect(t.calls).toHaveLength(33);
  });

  it("answers each request once, with the result's safe parts", async () => {
    const t = setup();
    t.ack();
    const cases: [unknown, Posted][] = [
      [{ ok: true, data: { a: 1 } }, { ok: true, data: { a: 1 } }],
      [{ ok: false, error: "Some failure", upstream_status: 42 }, { ok: false, error: "IFRAME_RESOLVE_FAILED" }],
      [{ ok: false, error: "LOCKED", upstream_status: 423, upstream_error: { code: "L" } }, { ok: false, error: "LOCKED", upstream_status: 423, upstream_error: { code: "L" } }],
      [{ ok: false, error: "X_Y", upstream_status: 700 }, { ok: false, error: "X_Y" }],
      [{ subscription_id: "s" }, { ok: false, error: "RESOLVE_NO_RESULT" }],
    ];
    cases.forEach((_c, i) => t.req(`r${i}`, "get:auth/me", {}));
    cases.forEach(([result], i) => t.pending[i].resolve(result));
    t.req("throws", "get:auth/me", {});
    t.pending[cases.length].reject(new Error("BOOM_CODE"));
    await vi.advanceTimersByTimeAsync(0);
    const got = t.results();
    cases.forEach(([, expected], i) => expect(got[i]).toEqual({ channel: "quorvel", kind: "result", request_id: `r${i}`, data: undefined, ...expected }));
    expect(got.at(-1)).toMatchObject({ request_id: "throws", ok: false, error: "BOOM_CODE" });
  });

  it("times requests out after 60 s, credential commands after 5 minutes, and drops the late result", async () => {
    const t = setup();
    t.ack();
    t.req("plain", "get:auth/me", {});
    t.req("cred", "run:auth/step-up", {});
    await vi.advanceTimersByTimeAsync(59_999);
    expect(t.results()).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(t.results().map((r) => [r.request_id, r.error])).toEqual([["plain", "IFRAME_REQUEST_TIMEOUT"]]);
    await vi.advanceTimersByTimeAsync(240_000);
    expect(t.results().map((r) => r.request_id)).toEqual(["plain", "cred"]);
    t.pending[0].resolve({ ok: true });
    await vi.advanceTimersByTimeAsync(0);
    expect(t.results()).toHaveLength(2);
  });

  it("passes progress while the request is live; a reload cancels with IFRAME_NAVIGATED and starts anew", async () => {
    const t = setup();
    t.ack();
    t.req("p", "get:auth/me", {});
    t.calls[0].cb.on_progress({ step: 1 });
    const before = t.last("init")!.nonce;
    t.load();
    t.calls[0].cb.on_progress({ step: 2 });
    expect(t.posts.filter((p) => p.message.kind === "progress").map((p) => p.message.data)).toEqual([{ step: 1 }]);
    expect(t.results()).toEqual([expect.objectContaining({ request_id: "p", error: "IFRAME_NAVIGATED" })]);
    expect(t.last("init")!.nonce).not.toBe(before);
    expect(t.statuses.at(-1)).toBe("awaiting_ack");
    t.req("q", "get:auth/me", {});
    expect(t.results().at(-1)).toMatchObject({ request_id: "q", error: "IFRAME_BRIDGE_NOT_READY" });
  });

  it("resets on ready, follows routes both ways and disposes once", async () => {
    const routes: string[] = [];
    const t = setup({ on_route: (r) => void routes.push(r) });
    t.send({ channel: "quorvel", kind: "route", route: "early" });
    t.ack();
    t.send({ channel: "quorvel", kind: "route", route: "a/b" });
    t.send({ channel: "quorvel", kind: "route", route: "/bad" });
    expect(routes).toEqual(["a/b"]);
    t.bridge.send_route("c");
    expect(t.last("route")).toMatchObject({ route: "c" });
    expect(() => t.bridge.send_route("//x")).toThrow("CDN_BRIDGE_ROUTE_INVALID");
    t.req("r", "get:auth/me", {});
    t.send({ channel: "quorvel", kind: "ready", version: 1 });
    expect(t.results().at(-1)).toMatchObject({ request_id: "r", error: "IFRAME_HANDSHAKE_RESET" });
    expect(t.last("init")!.route).toBe("c");
    t.ack();
    t.req("s", "get:auth/me", {});
    t.bridge.dispose();
    t.bridge.dispose();
    expect(t.results().at(-1)).toMatchObject({ request_id: "s", error: "IFRAME_BRIDGE_DISPOSED" });
    expect(t.statuses.filter((s) => s === "disposed")).toHaveLength(1);
    expect(t.messageFns.size + t.loadFns.size).toBe(0);
    t.bridge.send_route("d");
  });

  it("survives throwing callbacks and a resolve that throws at once", async () => {
    const t = setup(
      {
        on_status: () => {
          throw new Error("screen");
        },
      },
      () => {
        throw new Error("sync failure");
      },
    );
    t.ack();
    t.req("x", "get:auth/me", {});
    await vi.advanceTimersByTimeAsync(0);
    expect(t.results()).toEqual([expect.objectContaining({ request_id: "x", ok: false, error: "IFRAME_RESOLVE_FAILED" })]);
  });
});
