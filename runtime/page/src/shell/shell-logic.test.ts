import { describe, expect, it } from "vitest";
import { normalizeCommand } from "../client/normalize";
import { LAB_GROUPS, LAB_TESTS, QUADRANT_GROUPS, firstGroupOf } from "../lab/catalogue";
import { createLab, since, stepGroup, visibleTests } from "../lab/lab-state";
import { isRegisteredCommand } from "../registry";
import { QUALITY_STEPS, QualityController, stepCost, thinDraws, type QualityChange } from "../stage/quality";
import { ANSWERED_MAX, alarmResponse, createAlarmBook } from "./alarm-state";
import { locationPath, navigate, readLocation, surfaceAddress } from "./navigation";
import { createOperations } from "./operations";
import { isAlarmParams } from "../client/alarm";
import { strikeStyle } from "./wordmark";
import { createShell, runInBackground } from "./app";
import { bad, fakeRuntime, ok } from "../client/testing";

const ORIGIN = "https://cdn.quorvel.test";

describe("location and navigation", () => {
  it.each<[string, string | null, { front: string; route: string } | null]>([
    ["/", null, null],
    ["/", "Front2", { front: "front2", route: "" }],
    ["/", "bad name", null],
    ["/front1", null, { front: "front1", route: "" }],
    ["/Front1/cards/42", null, { front: "front1", route: "cards/42" }],
    ["//front1//a//b/", null, { front: "front1", route: "a/b" }],
    ["/-x/a", null, null],
    ["/fr_ont/a", null, null],
  ])("reads %s (root front %s)", (path, meta, expected) => {
    expect(readLocation(path, meta)).toEqual(expected);
  });

  it("writes the path back and picks the surface address", () => {
    expect(locationPath({ front: "front1", route: "//cards/42" })).toBe("/front1/cards/42");
    expect(locationPath({ front: "front1", route: "" })).toBe("/front1");
    expect(surfaceAddress({ front: "front2", route: "x" }, "front1", ORIGIN)).toBe(`${ORIGIN}/html/front2`);
    expect(surfaceAddress(null, "front1", ORIGIN)).toBe(`${ORIGIN}/html/front1`);
    expect(surfaceAddress(null, "", ORIGIN)).toBeNull();
  });

  it.each<[Parameters<typeof navigate>, ReturnType<typeof navigate>]>([
    [["home", "entrar", "home"], { screen: "auth", back: "home" }],
    [["home", "testar", "home"], { screen: "hub", back: "home" }],
    [["auth", "voltar", "home"], { screen: "home", back: "home" }],
    [["auth", "signed_in", "hub"], { screen: "cdn", back: "home" }],
    [["hub", "surface", "home"], { screen: "cdn", back: "hub" }],
    [["lab", "voltar", "home"], { screen: "hub", back: "home" }],
    [["lab", "admin", "home"], { screen: "admin", back: "home" }],
    [["cdn", "leave_surface", "hub"], { screen: "hub", back: "hub" }],
    [["lab", "logged_out", "hub"], { screen: "home", back: "home" }],
    [["home", "admin", "home"], null],
  ])("%j", (args, expected) => {
    expect(navigate(...args)).toEqual(expected);
  });
});

describe("alarms", () => {
  const frame = (id: string, extra: Record<string, unknown> = {}) => ({
    type: "pending.action",
    action: "run:output/action-alarm",
    id,
    ts: 1,
    reason: "confirme",
    ...extra,
  });

  it("the response has exactly the five members, request_id equal to action_id", () => {
    const p = alarmResponse("act-1", "ga", 1_700_000_000_000);
    expect(p).toEqual({ action_id: "act-1", request_id: "act-1", section: "ga", source: "action_alarm", ts: 1_700_000_000_000 });
    expect(isAlarmParams({ ...p, extra: 1 }, p.ts)).toBe(false);
    expect(isAlarmParams({ ...p, request_id: "other" }, p.ts)).toBe(false);
  });

  it("unknown, malformed or answered actions change nothing; the answered set keeps the last 256", () => {
    const book = createAlarmBook();
    for (const bad of [frame("a", { action: "run:other" }), frame(""), frame("a", { ts: -1 }), frame("a", { reason: " " }), { type: "x" }, null]) {
      expect(book.offer(bad)).toBeNull();
    }
    expect(book.offer(frame("a"))).toEqual({ id: "a", reason: "confirme" });
    expect(book.offer(frame("a"))).toBeNull();
    book.show("a");
    expect(book.snapshot().shown).toBe(true);
    book.answered("a");
    expect(book.snapshot()).toMatchObject({ action_id: null, shown: false });
    expect(book.offer(frame("a"))).toBeNull();
    for (let i = 0; i < ANSWERED_MAX; i++) book.answered(`n${i}`);
    expect(book.isAnswered("a")).toBe(false);
    expect(book.isAnswered("n0")).toBe(true);
    expect(book.offer(frame("a"))).not.toBeNull();
  });
});

describe("stage quality controller", () => {
  const feed = (c: QualityController, ms: number, windows: number) => {
    for (let i = 0; i < windows * (c.settled ? 45 : 6); i++) c.frame(ms);
  };

  it("drops by the cost ratio, at least one step, and settles", () => {
    const changes: QualityChange[] = [];
    const c = new QualityController((x) => changes.push(x));
    // 40 ms at "pleno" (cost 100): budget 50 → "denso" (41.5).
    feed(c, 40, 1);
    expect(changes[0]).toEqual({ step: 1, name: "denso", scale: 0.72, mean_ms: 40 });
    // 50 ms at "denso": budget 16.6 → past "corrente" (17.3) to "raso" (9).
    feed(c, 50, 1);
    expect(c.current.name).toBe("raso");
    feed(c, 15, 2);
    expect(c.settled).toBe(true);
    // 500 ms: as far as "quieto", and no further.
    feed(c, 500, 1);
    expect(c.current.name).toBe("quieto");
    feed(c, 500, 3);
    expect(c.step).toBe(QUALITY_STEPS.length - 1);
  });

  it("climbs after six good windows, never to a step once too slow", () => {
    const c = new QualityController();
    feed(c, 25, 1);
    expect(c.current.name).toBe("denso");
    feed(c, 25, 1);
    expect(c.current.name).toBe("corrente");
    feed(c, 5, 5);
    expect(c.current.name).toBe("corrente");
    feed(c, 15, 1); // a middling window restarts the count
    feed(c, 5, 5);
    expect(c.current.name).toBe("corrente");
    // The sixth good window in a row: "denso" was marked slow, so it stays.
    for (let i = 0; i < 6; i++) c.frame(5);
    expect(c.current.name).toBe("corrente");
    expect(QUALITY_STEPS.map((q) => +stepCost(q).toFixed(2))).toEqual([100, 41.47, 17.28, 9, 1.92, 0.72]);
  });

  it("draws every other frame only once settled at the cheapest step and still slow", () => {
    const c = new QualityController();
    feed(c, 500, 2);
    expect(c.current.name).toBe("quieto");
    expect(thinDraws(c)).toBe(false); // not settled yet
    feed(c, 60, 2);
    expect([c.settled, thinDraws(c)]).toEqual([true, true]);
    // Settled higher up, or fast enough at the bottom: every frame is drawn.
    const fast = new QualityController();
    feed(fast, 500, 5);
    feed(fast, 16, 3);
    expect([fast.current.name, fast.settled, thinDraws(fast)]).toEqual(["quieto", true, false]);
    const higher = new QualityController();
    feed(higher, 15, 3);
    expect([higher.settled, thinDraws(higher)]).toEqual([true, false]);
  });

  it("climbs to a step never marked slow", () => {
    const c = new QualityController();
    c.step = 3;
    feed(c, 5, 6);
    expect(c.current.name).toBe("corrente");
  });
});

describe("lab catalogue", () => {
  it("84 tests in 11 groups, unique ids, each command registered and normalised to itself", () => {
    expect(LAB_TESTS).toHaveLength(84);
    expect(LAB_GROUPS).toHaveLength(11);
    expect(new Set(LAB_TESTS.map((t) => t.id)).size).toBe(84);
    for (const t of LAB_TESTS) {
      expect(normalizeCommand(t.command).normalized, t.id).toBe(t.command);
      expect(isRegisteredCommand(t.command), t.id).toBe(true);
    }
    expect(Object.values(QUADRANT_GROUPS).flat().sort()).toEqual(LAB_GROUPS.map((g) => g.name).sort());
    expect(firstGroupOf("si")).toBe("Inputs");
  });

  it("records, filters and the group compass", async () => {
    let t = 1000;
    const lab = createLab(() => t);
    const test = LAB_TESTS.find((x) => x.id === "matrix")!;
    await lab.run(test, async () => {
      t += 250;
      return { ok: false, detail: "", error: "NATIVE_COMMAND_UNSUPPORTED" };
    });
    const r = lab.snapshot().records.matrix;
    expect(r).toMatchObject({ status: "error", duration_ms: 250, runs: 1, summary: "NATIVE_COMMAND_UNSUPPORTED" });
    lab.set({ filter: "falhou" });
    expect(visibleTests(lab.snapshot()).map((x) => x.id)).toEqual(["matrix"]);
    lab.set({ filter: "todos", search: "nada casa com isto" });
    expect(visibleTests(lab.snapshot())).toEqual([]);
    expect(since(0, 999)).toBe("agora");
    expect(since(0, 59_000)).toBe("há 59s");
    expect(since(0, 120_000)).toBe("há 2min");
    expect(since(0, 7_200_000)).toBe("há 2h");
    expect(stepGroup("Storage", 1)).toBeNull();
    expect(stepGroup("Capacidades", -1)).toBeNull();
    expect(stepGroup(null, 1)).toBe("Capacidades");
    for (let i = 0; i < 70; i++) lab.log(`l${i}`);
    expect(lab.snapshot().logs).toHaveLength(60);
    lab.clear_results();
    expect(lab.snapshot().records.matrix.status).toBe("idle");
  });
});

describe("operations", () => {
  it("one at a time with the waiting labels shown; back to idle 1.8 s after the end", async () => {
    const timers: (() => void)[] = [];
    const ops = createOperations({ now: () => 0, later: (fn) => timers.push(fn), feedback: () => {}, pulse: () => {} });
    let release!: () => void;
    const first = ops.run("Matriz do aparelho", "", () => new Promise<{ ok: boolean }>((r) => (release = () => r({ ok: true }))));
    const second = ops.run("Sair", "encerra a sessão neste aparelho", async () => ({ ok: false }));
    await Promise.resolve();
    await Promise.resolve();
    expect(ops.snapshot().current).toMatchObject({ title: "Matriz do aparelho", status: "running", progress: 36 });
    expect(ops.snapshot().queue).toEqual(["Sair"]);
    release();
    await first;
    await second;
    expect(ops.snapshot().current).toMatchObject({ title: "Sair", status: "error", progress: 100 });
    expect(ops.snapshot().flash).toEqual({ ok: false, title: "Sair" });
    timers.forEach((fn) => fn());
    expect(ops.snapshot().current.status).toBe("idle");
  });
});

describe("word mark strike", () => {
  it.each([
    [undefined, "0.292", 0],
    [{ strength: 1.34, light_x: 1 }, "1.000", 9],
    [{ strength: 0.5, light_x: 0 }, "0.000", -9],
    [{ strength: "x", light_x: 0.61 }, "0.292", 2],
  ])("%j", (detail, intensity, offset) => {
    expect(strikeStyle(detail)).toEqual({ intensity, offset });
  });
});

describe("background commands", () => {
  it.each([
    [["NATIVE_ANDROID_SCREEN_REQUIRED"], 1, "NATIVE_ANDROID_SCREEN_REQUIRED"],
    [["STREAM_TRANSPORT_FAILED", "STREAM_TRANSPORT_FAILED", "STREAM_TRANSPORT_FAILED"], 3, "STREAM_TRANSPORT_FAILED"],
    [["STREAM_TRANSPORT_FAILED", null], 2, null],
  ])("%j", async (errors, calls, recorded) => {
    let n = 0;
    const waits: number[] = [];
    const seen: string[] = [];
    const r = await runInBackground(
      async () => {
        const e = errors[n++];
        return e === null ? { ok: true } : { ok: false, error: e };
      },
      (e) => seen.push(e.message),
      async (ms) => void waits.push(ms),
    );
    expect(n).toBe(calls);
    expect(waits).toEqual(Array(calls - 1).fill(1000));
    expect(seen).toEqual(recorded ? [recorded] : []);
    expect(r.ok).toBe(recorded === null);
  });
});

// A window with the little the shell reads of it.
const fakeWin = (): Window => {
  const win = new EventTarget() as unknown as Record<string, unknown>;
  win.location = { pathname: "/" };
  win.history = { pushState() {} };
  win.document = Object.assign(new EventTarget(), { querySelector: () => null, visibilityState: "visible" });
  return win as unknown as Window;
};
// Settles once the store's state passes the check.
const until = <T,>(store: { snapshot(): T; subscribe(fn: (s: T) => void): () => void }, ok: (s: T) => boolean) =>
  new Promise<void>((resolve) => {
    if (ok(store.snapshot())) return resolve();
    const off = store.subscribe((s) => {
      if (ok(s)) {
        off();
        resolve();
      }
    });
  });

describe("alarm panel and the client's reports", () => {
  const pending = (id: string) => ({ type: "pending.action", action: "run:output/action-alarm", id, ts: 1, reason: "confirme" });
  const receipt = (id: string, section: string) => ({
    persisted: true, durability: "local_outbox", action_id: id, request_id: id, section, outbox_id: `ob-${id}`,
  });

  it("an answer sent by anyone closes the current panel once; a failure keeps it with the pending notice", async () => {
    const rt = fakeRuntime();
    rt.answers["run:output/action-alarm"] = () => bad("run:output/action-alarm", "NATIVE_ANDROID_ALARM_REQUIRED", "native_resolver");
    rt.answers["put:alarm/response"] = (p) => {
      const { action_id, section } = p as { action_id: string; section: string };
      return action_id === "refused"
        ? bad("put:alarm/response", "ALARM_RESPONSE_REJECTED")
        : ok("put:alarm/response", receipt(action_id, section), "encrypted_outbox");
    };
    const shell = createShell({
      client: rt.client, record: () => {}, contentOrigin: ORIGIN, defaultFront: "front1", securityFront: "front2",
      desktop: false, win: fakeWin(),
    });
    const unmount = shell.mount();
    const directions: string[] = [];
    shell.directionListeners.add((d) => void directions.push(d));
    let sleeps = 0;
    let onSleep = () => {};
    rt.answers["run:screen/sleep"] = () => {
      sleeps++;
      onSleep();
      return ok("run:screen/sleep", null, "native_resolver");
    };
    const answer = (id: string, section: string) =>
      rt.client.api.resolve("put:alarm/response", { action_id: id, request_id: id, section, source: "action_alarm", ts: Date.now() });

    // Answered elsewhere (a framed application): the panel closes as if chosen here.
    rt.frame(pending("a1"));
    await until(shell.alarms, (s) => s.shown && s.action_id === "a1");
    await answer("a1", "si");
    expect(shell.alarms.snapshot()).toMatchObject({ action_id: null, shown: false });
    expect(directions).toEqual(["si"]);
    // A receipt for an action that is not current touches nothing.
    rt.frame(pending("a2"));
    await until(shell.alarms, (s) => s.shown && s.action_id === "a2");
    await answer("other", "om");
    expect(shell.alarms.snapshot()).toMatchObject({ action_id: "a2", shown: true });
    // The panel's own answer: its result and the client's receipt close it once.
    await shell.answerAlarm("ga");
    expect(shell.alarms.snapshot().action_id).toBeNull();
    expect(directions).toEqual(["si", "ga"]);
    await new Promise<void>((resolve) => (sleeps >= 2 ? resolve() : (onSleep = () => sleeps >= 2 && resolve())));
    // A doubled close would have sent its sleep in the same turn.
    await new Promise((r) => setTimeout(r, 0));
    expect(sleeps).toBe(2);

    rt.frame(pending("refused"));
    await until(shell.alarms, (s) => s.shown && s.action_id === "refused");
    await answer("refused", "ps");
    expect(shell.alarms.snapshot()).toMatchObject({ action_id: "refused", shown: true, notice: "resposta do alarme pendente" });
    expect(directions).toEqual(["si", "ga"]);
    unmount();
  });
});

describe("conformance: the mounted shell's subscriptions", () => {
  const events = ["share", "diagnostic", "runtime", "faltren", "stream", "output", "action_alarm_receipt",
    "action_alarm_response_failed", "si", "ps", "ga", "om"];

  it("listens to every client event while mounted, which runs the share feed, and to none after", async () => {
    const rt = fakeRuntime();
    const shared = { id: "sh-1", text: "olá", items: [{ kind: "text", text: "olá" }] };
    rt.answers["get:share/inbox"] = () => ok("get:share/inbox", { items: [shared], count: 1 }, "native_resolver");
    const shell = createShell({
      client: rt.client, record: () => {}, contentOrigin: ORIGIN, defaultFront: "front1", securityFront: "front2",
      desktop: false, win: fakeWin(),
    });
    const before = events.map((e) => rt.client.bus.count(e));
    const unmount = shell.mount();
    for (const [i, e] of events.entries()) expect(rt.client.bus.count(e), e).toBe(before[i] + 1);
    // The share feed reads the inbox as soon as someone listens.
    await until(shell.lab, (s) => s.logs.some((l) => l.text === "partilha recebida"));
    expect(rt.sent.some((s) => s.command === "get:share/inbox")).toBe(true);
    unmount();
    for (const [i, e] of events.entries()) expect(rt.client.bus.count(e), e).toBe(before[i]);
  });

  it.each<[string, unknown, (shell: ReturnType<typeof createShell>) => unknown, unknown]>([
    ["output message", { text: "olá" }, (s) => s.messageText.value, "olá"],
    ["output message by its message member", { message: "oi" }, (s) => s.messageText.value, "oi"],
    ["output close", { close: true }, (s) => s.messageText.value, null],
    ["a direction", null, (s) => s.lastDirection.value?.direction, "ga"],
    ["diagnostic", { x: 1 }, (s) => s.lab.snapshot().logs.some((l) => l.text === "evento diagnostic"), true],
    ["faltren", { theme: "ink" }, (s) => s.lab.snapshot().logs.some((l) => l.text === "evento faltren"), true],
  ])("%s", (name, payload, read, expected) => {
    const rt = fakeRuntime();
    const shell = createShell({
      client: rt.client, record: () => {}, contentOrigin: ORIGIN, defaultFront: "front1", securityFront: "front2",
      desktop: false, win: fakeWin(),
    });
    const unmount = shell.mount();
    shell.messageText.value = "antes";
    const event = name.startsWith("output") ? "output" : name === "a direction" ? "ga" : name;
    rt.client.api.emit(event, payload);
    expect(read(shell)).toEqual(expected);
    unmount();
  });

  it("an output alarm for the current action shows its panel; one for another action does not", async () => {
    const rt = fakeRuntime();
    // The host shows the alarm itself, so the panel waits for the output event.
    rt.answers["run:output/action-alarm"] = () => ok("run:output/action-alarm", null, "native_resolver");
    const shell = createShell({
      client: rt.client, record: () => {}, contentOrigin: ORIGIN, defaultFront: "front1", securityFront: "front2",
      desktop: false, win: fakeWin(),
    });
    const unmount = shell.mount();
    rt.frame({ type: "pending.action", action: "run:output/action-alarm", id: "a1", ts: 1, reason: "confirme" });
    await until(shell.alarms, (s) => s.action_id === "a1");
    expect(shell.alarms.snapshot().shown).toBe(false);
    rt.client.api.emit("output", { action_id: "other" });
    expect(shell.alarms.snapshot().shown).toBe(false);
    rt.client.api.emit("output", { action_id: "a1" });
    expect(shell.alarms.snapshot()).toMatchObject({ action_id: "a1", shown: true });
    unmount();
  });
});
