import { describe, expect, it, vi } from "vitest";
import fixturesText from "./redact_fixtures.json?raw";
import { cut, redact } from "./redact";
import { sanitizeValue } from "./sanitize";
import { sanitizeDetail } from "./detail";
import { LEGACY_KEY, VAULT_KEY, createErrorVault, type StorageLike } from "./error-vault";
import { installErrorVault } from "./install";
import { createDiagnosticsLog, LOG_ENTRIES_KEPT } from "./diagnostics";
import { startFrameMonitor } from "./frame-monitor";

const fixtures = JSON.parse(fixturesText) as { limit: number; cases: [string, string, string][]; cuts: [string, number, string][] };

function memoryStorage(): StorageLike & { map: Map<string, string> } {
  const map = new Map<string, string>();
  return {
    map,
    getItem: (k) => map.get(k) ?? null,
    setItem: (k, v) => void map.set(k, v),
    removeItem: (k) => void map.delete(k),
  };
}

describe("the redactor", () => {
  it.each(fixtures.cases)("%s", (_name, given, expected) => {
    expect(redact(given, fixtures.limit)).toBe(expected);
  });
  it.each(fixtures.cuts)("cuts %j to %i", (given, limit, expected) => {
    expect(cut(given, limit)).toBe(expected);
  });
  it("cuts after replacing, and examines a bounded prefix", () => {
    expect(redact("x".repeat(10) + " https://a.example/p/q", 30)).toBe("xxxxxxxxxx https://a.exampl...");
    expect(redact("a ".repeat(20000), 100).length).toBe(100);
  });
});

describe("the value sanitizer", () => {
  it("bounds, redacts and marks what it cannot keep", () => {
    const cyclic: Record<string, unknown> = { name: "n" };
    cyclic.self = cyclic;
    const holes = [1, , 3]; // eslint-disable-line no-sparse-arrays
    const v = sanitizeValue({
      password: "p",
      sessionId: "s",
      nested: { a: { b: { c: { d: 1 } } } },
      list: Array.from({ length: 20 }, (_, i) => i),
      holes,
      big: 12345678901234567890123456789012345678901234567890n,
      nan: NaN,
      fn: () => 1,
      sym: Symbol("x"),
      err: new TypeError("mail a@b.io"),
      cyclic,
      get accessor() {
        return 1;
      },
    }) as Record<string, unknown>;
    expect(v.password).toBe("[REDACTED]");
    expect(v.sessionId).toBe("[REDACTED]");
    expect(v.nested).toEqual({ a: { b: { c: "[DEPTH_LIMIT]" } } });
    expect((v.list as unknown[]).length).toBe(16);
    expect(v.holes).toEqual([1, "[ACCESSOR_OR_HOLE]", 3]);
    expect((v.big as string).length).toBe(32);
    expect(v.nan).toBe("NaN");
    expect([v.fn, v.sym]).toEqual(["[FUNCTION]", "[SYMBOL]"]);
    expect(v.err).toEqual({ name: "TypeError", message: "mail [REDACTED_EMAIL]" });
    expect(v.cyclic).toEqual({ name: "n", self: "[CIRCULAR]" });
    expect(v.accessor).toBe("[ACCESSOR]");
  });

  it("keeps only allowed, harmless keys in a console detail", () => {
    const text = sanitizeDetail("t", {
      ok: false,
      error: "X_Y",
      token: "t",
      message: "free text",
      unknown_key: 1,
      capabilities: { camera: "available", nested: { x: 1 } },
      data: { count: 2, email: "a@b.io" },
    });
    expect(JSON.parse(text)).toEqual({ ok: false, error: "X_Y", capabilities: { camera: "available" }, data: { count: 2 } });
    expect(sanitizeDetail("t", { items: "x".repeat(100) }, 20)).toHaveLength(20);
  });
});

describe("the error vault", () => {
  const T = 1_700_000_000_000;

  it("derives the code of each record", () => {
    const vault = createErrorVault({ storage: () => null, now: () => T });
    const cases: [string, unknown, string][] = [
      ["manual", new Error("VAULT_SEAL_FAILED"), "VAULT_SEAL_FAILED"],
      ["manual", new TypeError("x is not a function"), "RUNTIME_TYPEERROR"],
      ["unhandledrejection", "plain text", "RUNTIME_UNHANDLEDREJECTION"],
      ["unhandledrejection", "SOME_CODE", "SOME_CODE"],
      ["screen.x", { a: 1 }, "RUNTIME_ERROR"],
      ["manual", Object.assign(new Error("m"), { name: "Custom" }), "RUNTIME_ERROR"],
    ];
    for (const [origin, error, code] of cases) expect(vault.record_error(origin, error).code).toBe(code);
    const r = vault.record_error("x", new Error("mail a@b.io from C:\\Users\\ana\\f.txt", { cause: new Error("inner /home/a") }));
    expect(r.message).toBe("Error: mail [REDACTED_EMAIL] from [LOCAL_PATH]");
    expect(r.cause).toBe("Error: inner [LOCAL_PATH]");
    expect(r.id).toMatch(/^err_[0-9a-z]+_[0-9a-z]+$/);
  });

  it("keeps 24 recent records, the very first one and the total, and reads them back after a restart", () => {
    const storage = memoryStorage();
    const vault = createErrorVault({ storage: () => storage, now: () => T });
    const first = vault.record_error("manual", new Error("E_ONE"));
    for (let i = 1; i < 30; i++) vault.record_error("manual", new Error(`E_${i}X`));
    const s = vault.error_snapshot();
    expect(s.recent).toHaveLength(24);
    expect(s.first).toEqual(first);
    expect(s.total).toBe(30);
    expect(s.recent[0].message).toBe("Error: E_29X");

    const again = createErrorVault({ storage: () => storage, now: () => T + 1000 });
    again.load();
    expect(again.error_snapshot()).toEqual(s);
  });

  it("drops a record older than seven days and repairs what it keeps", () => {
    const storage = memoryStorage();
    const day = 24 * 3600 * 1000;
    storage.setItem(VAULT_KEY, JSON.stringify({
      version: 2,
      saved_at: T,
      vault: {
        recent: [
          { id: "err_a", ts: T - day, origin: "o", message: "Bearer abcdef", code: "bad code" },
          { id: "err_a", ts: T - day, origin: "o", message: "dup" },
          { id: "not an id", ts: T - 2 * day, origin: "", message: "" },
          { id: "err_old", ts: T - 8 * day, origin: "o", message: "old" },
          { id: "err_future", ts: T + 6 * 60_000, origin: "o", message: "future" },
        ],
        total: -5,
      },
    }));
    const vault = createErrorVault({ storage: () => storage, now: () => T });
    vault.load();
    const s = vault.error_snapshot();
    expect(s.recent.map((r) => r.id)).toEqual(["err_a", `err_legacy_${(T - 2 * day).toString(36)}`]);
    expect(s.recent[0]).toMatchObject({ message: "Bearer [REDACTED]", code: "RUNTIME_ERROR" });
    expect(s.recent[1]).toMatchObject({ origin: "legacy", message: "RuntimeError: [REDACTED]" });
    expect(s.first?.id).toBe(s.recent[1].id);
    expect(s.last?.id).toBe("err_a");
    expect(s.total).toBe(2);
  });

  it.each([
    ["too long", "x".repeat(40_000)],
    ["unparsable", "{"],
    ["another version", JSON.stringify({ version: 1, vault: {} })],
    ["without a vault", JSON.stringify({ version: 2 })],
  ])("removes a stored vault that is %s", (_name, text) => {
    const storage = memoryStorage();
    storage.setItem(VAULT_KEY, text);
    const vault = createErrorVault({ storage: () => storage, now: () => T });
    vault.load();
    expect(storage.map.has(VAULT_KEY)).toBe(false);
    expect(vault.error_snapshot().total).toBe(0);
  });

  it("keeps the persisted text under its limit by dropping old records first", () => {
    const storage = memoryStorage();
    const vault = createErrorVault({ storage: () => storage, now: () => T });
    for (let i = 0; i < 24; i++) {
      const e = new Error(`E_${i}`);
      e.stack = "at f (x) ".repeat(200);
      vault.record_error("manual", e);
    }
    const text = storage.map.get(VAULT_KEY) ?? "";
    expect(text.length).toBeLessThanOrEqual(32_768);
    expect(JSON.parse(text).vault.recent.length).toBeLessThan(24);
    expect(vault.error_snapshot().recent).toHaveLength(24);
  });

  it("never throws when storage does, and stays in memory", () => {
    const throwing: StorageLike = {
      getItem: () => {
        throw new Error("denied");
      },
      setItem: () => {
        throw new Error("quota");
      },
      removeItem: () => {
        throw new Error("denied");
      },
    };
    const vault = createErrorVault({ storage: () => throwing, now: () => T });
    vault.load();
    vault.record_error("manual", new Error("E_X"));
    expect(vault.error_snapshot().total).toBe(1);
    expect(() => vault.clear_error_vault()).toThrow("ERROR_VAULT_PERSISTED_PURGE_FAILED");
    expect(vault.error_snapshot().total).toBe(0);
    // A value whose reading throws gives the fallback record.
    const hostile = new Proxy({}, { get: () => { throw new Error("trap"); }, ownKeys: () => { throw new Error("trap"); } });
    expect(() => vault.record_error("manual", hostile)).not.toThrow();
  });

  it("tells its listeners, and ignores a throwing one", () => {
    const vault = createErrorVault({ storage: () => null, now: () => T });
    const seen: number[] = [];
    vault.on_error_vault(() => {
      throw new Error("listener");
    });
    const off = vault.on_error_vault((s) => void seen.push(s.total));
    vault.record_error("a", "A_B");
    off();
    vault.record_error("a", "A_B");
    expect(seen).toEqual([1]);
  });
});

describe("installation and handlers", () => {
  function fakeWindow() {
    const handlers = new Map<string, ((ev: Event) => void)[]>();
    return {
      handlers,
      addEventListener: (t: string, fn: (ev: Event) => void) => void handlers.set(t, [...(handlers.get(t) ?? []), fn]),
      removeEventListener: () => undefined,
      fire(t: string, ev: Record<string, unknown>) {
        const e = { preventDefault: vi.fn(), ...ev } as unknown as Event;
        for (const fn of handlers.get(t) ?? []) fn(e);
        return e as unknown as { preventDefault: ReturnType<typeof vi.fn> };
      },
    };
  }

  it("removes the older layout, records resources without fatality and the rest as fatal", () => {
    const storage = memoryStorage();
    storage.setItem(LEGACY_KEY, "old");
    const win = fakeWindow();
    const sent: Record<string, unknown>[] = [];
    const f = installErrorVault({ win, storage: () => storage, send: async (p) => void sent.push(p) });
    expect(storage.map.has(LEGACY_KEY)).toBe(false);
    const img = win.fire("error", { target: { tagName: "IMG", src: "https://cdn.example/a/b.png" } });
    expect(img.preventDefault).not.toHaveBeenCalled();
    const err = win.fire("error", { target: win, error: new RangeError("deep") });
    expect(err.preventDefault).toHaveBeenCalled();
    win.fire("unhandledrejection", { reason: "lost" });
    const recent = f.vault.error_snapshot().recent;
    expect(recent.map((r) => [r.origin, r.fatal, r.code])).toEqual([
      ["unhandledrejection", true, "RUNTIME_UNHANDLEDREJECTION"],
      ["window.error", true, "RUNTIME_RANGEERROR"],
      ["resource", false, "RUNTIME_RESOURCE"],
    ]);
    expect(recent[2].message).toBe("resource failed: https://cdn.example/[REDACTED_PATH]");
    expect(sent[0]).toMatchObject({ level: "error", origin: "resource", error: { class: "WebError", code: "RUNTIME_RESOURCE" } });
  });

  it("goes on in memory when the older layout cannot be removed", () => {
    const storage = memoryStorage();
    storage.removeItem = () => {
      throw new Error("denied");
    };
    const f = installErrorVault({ win: null, storage: () => storage, send: async () => undefined });
    expect(f.vault.error_snapshot().last?.code).toBe("ERROR_VAULT_LEGACY_PURGE_FAILED");
    f.vault.record_error("x", "Y_Z");
    expect(f.vault.error_snapshot().total).toBe(2);
  });
});

describe("the diagnostics log", () => {
  it("holds 200 entries, counts the dropped and sends one at a time", async () => {
    let release!: () => void;
    const sent: unknown[] = [];
    const log = createDiagnosticsLog({
      send: (p) => {
        sent.push(p);
        return new Promise<void>((r) => (release = r));
      },
      now: () => 1000,
      clock: () => 5,
    });
    for (let i = 0; i < 205; i++) log.log_info("o", `m ${i}`);
    const snap = log.snapshot() as { current: { entries: { message: string }[]; dropped: number; id: string } };
    expect(snap.current.entries).toHaveLength(LOG_ENTRIES_KEPT);
    expect(snap.current.dropped).toBe(5);
    expect(snap.current.id).toBe("run_rs");
    expect(sent).toHaveLength(1);
    release();
    await Promise.resolve();
    await Promise.resolve();
    log.log_info("o", "after");
    expect(sent).toHaveLength(2);
    expect(sent[1]).toEqual({ level: "info", origin: "o", message: "after", error: null });
  });

  it("writes a frame summary after 15 s of at least 24 frames, and restarts on a long gap", () => {
    let cb: ((t: number) => void) | null = null;
    const logged: string[] = [];
    const stop = startFrameMonitor({
      win: { requestAnimationFrame: (fn) => ((cb = fn), 1), cancelAnimationFrame: () => undefined },
      doc: { hidden: false, addEventListener: () => undefined, removeEventListener: () => undefined },
      covered: () => false,
      log_info: (_o, m) => void logged.push(m),
    });
    let t = 0;
    const frame = (gap: number) => cb?.((t += gap));
    frame(0);
    for (let i = 0; i < 100; i++) frame(100);
    frame(3000);
    expect(logged).toEqual([]);
    for (let i = 0; i < 1000; i++) frame(i % 10 === 0 ? 60 : 16);
    expect(logged[0]).toMatch(/^app · \d+ fps · quadro [\d.]+ms · pior 60ms · engasgos \d+\/\d+$/);
    stop();
  });

  it("asks for no frame while the page is at rest, and goes on with its window once it wakes", () => {
    let cb: ((t: number) => void) | null = null;
    const logged: string[] = [];
    const fns = new Set<(r: boolean) => void>();
    const rest = { resting: false, subscribe: (fn: (r: boolean) => void) => (fns.add(fn), () => fns.delete(fn)) };
    const setRest = (r: boolean) => ((rest.resting = r), fns.forEach((fn) => fn(r)));
    const stop = startFrameMonitor({
      win: { requestAnimationFrame: (fn) => ((cb = fn), 1), cancelAnimationFrame: () => void (cb = null) },
      doc: { hidden: false, addEventListener: () => undefined, removeEventListener: () => undefined },
      covered: () => false,
      log_info: (_o, m) => void logged.push(m),
      rest,
    });
    let t = 0;
    const frame = (gap: number) => {
      const fn = cb;
      cb = null;
      fn?.((t += gap));
    };
    frame(0);
    for (let i = 0; i < 500; i++) frame(16);
    setRest(true);
    expect(cb).toBe(null);
    // Half a window before the rest and half after it make one summary; the minute at rest is no frame.
    t += 60_000;
    setRest(false);
    for (let i = 0; i < 400; i++) frame(16);
    expect(logged).toEqual([]);
    for (let i = 0; i < 100; i++) frame(16);
    expect(logged).toHaveLength(1);
    expect(logged[0]).toMatch(/^app · 63 fps · quadro 16ms · pior 16ms · engasgos 0\/\d+$/);
    expect(fns.size).toBe(1);
    stop();
    expect(fns.size).toBe(0);
  });
});
