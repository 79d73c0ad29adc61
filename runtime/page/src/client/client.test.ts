import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { normalizeCommand } from "./normalize";
import { MATRIX_KEYS } from "./capability-matrix";
import { bad, deferred, fakeRuntime, ok, type FakeRuntime } from "./testing";
import type { Result } from "./client";
import { RECEIPT_WAIT_MS } from "./alarm";
import corpusText from "../../../intents/lookup_corpus.json?raw";

const code = (fn: () => unknown) => {
  try {
    fn();
    return "passed";
  } catch (e) {
    expect((e as Error).name).toBe("ResolveCommandError");
    return (e as Error).message;
  }
};

describe("the normaliser", () => {
  it.each([
    ["GET:auth/me", "COMMAND_NOT_ALLOWED"],
    ["get:auth/me ", "COMMAND_NOT_ALLOWED"],
    [" get:auth/me", "COMMAND_NOT_ALLOWED"],
    ["get:auth/\u0085me", "COMMAND_NOT_ALLOWED"],
    ["get:auth//me", "COMMAND_NOT_ALLOWED"],
    ["get:auth/../me", "COMMAND_NOT_ALLOWED"],
    ["HTTPS://x", "COMMAND_NOT_ALLOWED"],
    ["https://x", "COMMAND_NOT_ALLOWED"],
    ["auth./x", "INVALID_COMMAND"],
    ["auth.", "INVALID_COMMAND"],
    ["vault.key", "UNKNOWN_PREFIX"],
    ["fetch:auth/me", "UNKNOWN_PREFIX"],
    [":auth/me", "UNKNOWN_PREFIX"],
    ["nothing", "UNKNOWN_PREFIX"],
    ["get:/auth", "INVALID_COMMAND"],
    ["get:", "INVALID_COMMAND"],
    ["", "INVALID_COMMAND"],
    ["get:nowhere/at-all", "COMMAND_NOT_REGISTERED"],
    ["#nope", "COMMAND_NOT_REGISTERED"],
    ["session.nothing", "COMMAND_NOT_REGISTERED"],
    ["get:auth/" + "a".repeat(160), "COMMAND_TOO_LONG"],
    ["post:auth/recovery/letter/issue", "passed"],
    ["auth.login", "passed"],
    ["#signal-si", "passed"],
    ["get:auth/v1.2", "passed"],
  ])("%j → %s", (text, expected) => {
    expect(code(() => normalizeCommand(text))).toBe(expected);
  });

  it("never passes what the runtime's lookup does not find, nor calls a found command unregistered", () => {
    const corpus = JSON.parse(corpusText) as { cases: { command: string; route: number }[] };
    for (const c of corpus.cases) {
      const got = code(() => normalizeCommand(c.command));
      if (c.route === 255) expect([c.command, got]).not.toEqual([c.command, "passed"]);
      else expect([c.command, got]).not.toEqual([c.command, "COMMAND_NOT_REGISTERED"]);
    }
  });

  it("refuses texts that are not commands", () => {
    for (const v of [null, 42, {}, ["get:auth/me"]]) expect(code(() => normalizeCommand(v))).toBe("INVALID_COMMAND");
  });

  it("splits prefix and path", () => {
    expect(normalizeCommand("auth.logout.all")).toEqual({ raw: "auth.logout.all", prefix: "auth", path: "logout.all", normalized: "auth.logout.all" });
    expect(normalizeCommand("get:auth/me")).toMatchObject({ prefix: "get", path: "auth/me" });
  });
});

describe("resolve", () => {
  let rt: FakeRuntime;
  beforeEach(() => {
    vi.useFakeTimers();
    rt = fakeRuntime();
  });
  afterEach(() => vi.useRealTimers());

  it("turns every broken answer into NATIVE_INTENT_RESULT_INVALID and passes the sound ones", async () => {
    const cases: [Record<string, unknown>, boolean][] = [
      [{ ok: true, command: "get:auth/me", source: "stream_vospex", error: "X_Y_Z" }, false],
      [{ ok: true, command: "get:auth/you", source: "stream_vospex" }, false],
      [{ ok: true, command: "get:auth/me", source: "stream_vospex", delivery: "deferred" }, false],
      [{ ok: true, command: "get:auth/me", source: "stream_vospex", delivery: "complete", delivery_error: "OUTBOX_X" }, false],
      [{ ok: true, command: "get:auth/me", source: "stream_vospex", upstream_status: 600 }, false],
      [{ ok: false, command: "get:auth/me", source: "stream_vospex", error: "LOCKED", upstream_status: 423 }, true],
      [{ ok: true, command: "get:auth/me", source: "stream_vospex", delivery: "deferred", delivery_error: "OUTBOX_QUEUED" }, true],
    ];
    for (const [answer, sound] of cases) {
      rt.answers["get:auth/me"] = () => answer;
      const r = (await rt.client.api.resolve("get:auth/me")) as Result;
      if (sound) expect(r).toEqual(answer);
      else expect(r).toEqual({ ok: false, command: "get:auth/me", source: "resolver_client", error: "NATIVE_INTENT_RESULT_INVALID" });
    }
  });

  it("never throws: normaliser codes, refused calls and throwing callbacks come back as results", async () => {
    const onError = vi.fn();
    expect(await rt.client.api.resolve("GET:auth/me", null, { on_error: onError })).toEqual({
      ok: false,
      command: "GET:auth/me",
      source: "resolver_client",
      error: "COMMAND_NOT_ALLOWED",
    });
    expect(onError.mock.calls[0][0].message).toBe("COMMAND_NOT_ALLOWED");

    rt.answers["get:auth/me"] = () => Promise.reject(new Error("STREAM_TRANSPORT_FAILED"));
    expect(await rt.client.api.resolve("get:auth/me")).toMatchObject({ ok: false, source: "resolver_client", error: "STREAM_TRANSPORT_FAILED" });

    rt.answers["get:auth/me"] = () => ok("get:auth/me", { a: 1 });
    const r = await rt.client.api.resolve("get:auth/me", {}, {
      on_success: () => {
        throw new Error("consumer bug");
      },
    });
    expect(r).toMatchObject({ ok: true, data: { a: 1 } });
    expect(rt.errors.map((e) => e.origin)).toEqual(["resolve.callback"]);
  });

  it("sends once, with null params when none are given, after the stream delivery is set up", async () => {
    await rt.client.api.resolve("get:auth/me");
    await rt.client.api.resolve("get:vault/keyring", { a: 1 });
    expect(rt.sent).toEqual([
      { command: "get:auth/me", params: null },
      { command: "get:vault/keyring", params: { a: 1 } },
    ]);
    expect(rt.ensured).toBe(1);
  });

  it("refuses raw bytes before sending", async () => {
    for (const params of [{ b: new Uint8Array(4) }, { b: new ArrayBuffer(2) }, { nested: [{ v: new DataView(new ArrayBuffer(1)) }] }, { blob: { size: 3, arrayBuffer: () => null } }]) {
      expect(await rt.client.api.resolve("put:input/event", params)).toMatchObject({
        ok: false,
        source: "resolver_client",
        error: "INTENT_PARAMS_BINARY_UNSUPPORTED",
      });
    }
    expect(rt.sent).toEqual([]);
  });

  it("answers runtime-bound commands outside the shell with NATIVE_BRIDGE_UNAVAILABLE", async () => {
    const web = fakeRuntime({ native: async () => false });
    expect(await web.client.api.resolve("get:auth/me")).toMatchObject({ ok: false, source: "resolver_client", error: "NATIVE_BRIDGE_UNAVAILABLE" });
    expect(web.client.api.platform()).toEqual({ os: "web", version: "1.1.8" });
    await rt.client.api.resolve("get:vault/keyring");
    expect(rt.client.api.platform()).toEqual({ os: "linux", version: "1.1.8" });
  });

  it("hands the account commands to their sheets, and answers an empty slot as unknown", async () => {
    const onError = vi.fn();
    expect(await rt.client.api.resolve("run:auth/step-up", {}, { on_error: onError })).toEqual({
      ok: false,
      command: "run:auth/step-up",
      source: "shell_auth",
      error: "SHELL_AUTH_REQUEST_UNKNOWN",
    });
    expect(onError).toHaveBeenCalledOnce();
    rt.client.sheets.letter = (command, params) => ({ ok: true, command, source: "shell_letter", data: { seen: params } });
    expect(await rt.client.api.resolve("run:auth/letter-check", { x: 1 })).toMatchObject({ ok: true, data: { seen: { x: 1 } } });
    expect(rt.sent).toEqual([]);
  });
});

describe("alarm answers", () => {
  let rt: FakeRuntime;
  const T = 1_700_000_000_000;
  const params = { action_id: "a1", request_id: "a1", section: "ga", source: "action_alarm", ts: T };
  const receipt = { persisted: true, durability: "local_outbox", action_id: "a1", request_id: "a1", section: "ga", outbox_id: "ob1" };
  const confirming = {
    type: "intent.response",
    ok: true,
    authoritative: true,
    command: "put:alarm/response",
    reconciliation: { authoritative: true, version: "v9", changes: [] },
    data: { action_id: "a1", request_id: "a1", section: "ga", outbox_id: "ob1" },
  };
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(T);
    rt = fakeRuntime();
  });
  afterEach(() => vi.useRealTimers());

  it("refuses bad parameters before anything is sent", async () => {
    const bads = [
      { ...params, ts: T + 600_000 },
      { ...params, request_id: "a2" },
      { ...params, extra: 1 },
      { ...params, section: "up" },
      { ...params, ts: 0 },
      null,
    ];
    for (const p of bads) {
      expect(await rt.client.api.resolve("put:alarm/response", p)).toMatchObject({ error: "ACTION_ALARM_RESPONSE_INVALID" });
    }
    expect(rt.sent).toEqual([]);
  });

  it("keeps an answer with a durable receipt, and refuses one without proof", async () => {
    rt.answers["put:alarm/response"] = () => ok("put:alarm/response", receipt, "encrypted_outbox");
    expect(await rt.client.api.resolve("put:alarm/response", params)).toMatchObject({ ok: true });
    rt.answers["put:alarm/response"] = () => ok("put:alarm/response", { persisted: true }, "encrypted_outbox");
    expect(await rt.client.api.resolve("put:alarm/response", params)).toMatchObject({
      ok: false,
      source: "encrypted_outbox",
      error: "ACTION_ALARM_DURABLE_RECEIPT_REQUIRED",
    });
  });

  it("waits up to 500 ms for the service's confirming frame", async () => {
    rt.answers["put:alarm/response"] = () => ok("put:alarm/response", {});
    const confirmed = rt.client.api.resolve("put:alarm/response", params) as Promise<Result>;
    await vi.advanceTimersByTimeAsync(499);
    rt.frame({ ...confirming, data: { ...confirming.data, section: "si" } });
    rt.frame(confirming);
    expect(await confirmed).toMatchObject({ ok: true });

    const late = rt.client.api.resolve("put:alarm/response", params) as Promise<Result>;
    await vi.advanceTimersByTimeAsync(500);
    rt.frame(confirming);
    expect(await late).toMatchObject({ ok: false, error: "ACTION_ALARM_DURABLE_RECEIPT_REQUIRED" });
  });

  it("reports every answer on the bus: a receipt when kept, a failure otherwise", async () => {
    const seen: { event: string; payload: unknown }[] = [];
    rt.client.api.on("action_alarm_receipt", (ev) => void seen.push(ev));
    rt.client.api.on("action_alarm_response_failed", (ev) => void seen.push(ev));
    const ids = { action_id: "a1", request_id: "a1", section: "ga" };
    const cases: [string, () => unknown, (p: Promise<unknown>) => Promise<void>, unknown][] = [
      ["durable receipt", () => ok("put:alarm/response", receipt, "encrypted_outbox"), async () => {},
        { event: "action_alarm_receipt", payload: { ...ids, outbox_id: "ob1", durability: "local_outbox" } }],
      ["confirming frame", () => ok("put:alarm/response", {}), async () => {
        await vi.advanceTimersByTimeAsync(10);
        rt.frame(confirming);
      }, { event: "action_alarm_receipt", payload: { ...ids, outbox_id: "ob1", durability: "authoritative_remote" } }],
      ["no proof", () => ok("put:alarm/response", { persisted: true }, "encrypted_outbox"), async () => {},
        { event: "action_alarm_response_failed", payload: { ...ids, error: "ACTION_ALARM_DURABLE_RECEIPT_REQUIRED" } }],
      ["refused", () => bad("put:alarm/response", "ALARM_RESPONSE_REJECTED"), async () => {},
        { event: "action_alarm_response_failed", payload: { ...ids, error: "ALARM_RESPONSE_REJECTED" } }],
      ["transport", () => Promise.reject(new Error("STREAM_TRANSPORT_FAILED")), async () => {},
        { event: "action_alarm_response_failed", payload: { ...ids, error: "STREAM_TRANSPORT_FAILED" } }],
    ];
    for (const [label, answer, meanwhile, expected] of cases) {
      seen.length = 0;
      rt.answers["put:alarm/response"] = answer;
      const call = rt.client.api.resolve("put:alarm/response", params);
      await meanwhile(call);
      await call;
      expect(seen, label).toEqual([expected]);
    }
    // Parameters refused before sending name no action worth reporting.
    seen.length = 0;
    await rt.client.api.resolve("put:alarm/response", { ...params, extra: 1 });
    expect(seen).toEqual([]);
  });

  it("a confirmation after the wait still reports the answer once; a newer answer replaces it", async () => {
    const seen: string[] = [];
    rt.client.api.on("action_alarm_receipt", (ev) => void seen.push(`kept ${(ev.payload as { section: string }).section}`));
    rt.client.api.on("action_alarm_response_failed", (ev) => void seen.push((ev.payload as { error: string }).error));
    rt.answers["put:alarm/response"] = () => ok("put:alarm/response", {});
    const first = rt.client.api.resolve("put:alarm/response", params);
    await vi.advanceTimersByTimeAsync(RECEIPT_WAIT_MS);
    await first;
    rt.frame(confirming);
    rt.frame(confirming);
    expect(seen).toEqual(["ACTION_ALARM_DURABLE_RECEIPT_REQUIRED", "kept ga"]);

    seen.length = 0;
    const old = rt.client.api.resolve("put:alarm/response", params);
    await vi.advanceTimersByTimeAsync(RECEIPT_WAIT_MS);
    await old;
    rt.answers["put:alarm/response"] = () => ok("put:alarm/response", { ...receipt, section: "si" }, "encrypted_outbox");
    await rt.client.api.resolve("put:alarm/response", { ...params, section: "si" });
    rt.frame(confirming);
    expect(seen).toEqual(["ACTION_ALARM_DURABLE_RECEIPT_REQUIRED", "kept si"]);
  });

  it("closes the waiter when the call fails", async () => {
    rt.answers["put:alarm/response"] = () => Promise.reject(new Error("STREAM_TRANSPORT_FAILED"));
    expect(await rt.client.api.resolve("put:alarm/response", params)).toMatchObject({ error: "STREAM_TRANSPORT_FAILED" });
    // A frame afterwards reaches no waiter and breaks nothing.
    rt.frame(confirming);
    expect(rt.errors).toEqual([]);
  });
});

describe("runner plans", () => {
  const plan = (actions: unknown[]) => ({
    ok: true,
    runner: "native_builtin_v1",
    source: "policy",
    event_id: "e1",
    policy_id: "p1",
    matched: true,
    direct_native_access: false,
    direct_network_access: false,
    actions,
  });
  let rt: FakeRuntime;
  beforeEach(() => {
    rt = fakeRuntime();
  });

  it.each([
    ["33 actions", plan(Array.from({ length: 33 }, () => ({ command: "#signal-si" })))],
    ["an action that is not allowed", plan([{ command: "put:share/ack", params: {} }])],
    ["direct native access", { ...plan([]), direct_native_access: true }],
    ["an unknown member", { ...plan([]), script: "x" }],
    ["array params", plan([{ command: "#signal-si", params: [] }])],
  ])("refuses a plan with %s", async (_name, data) => {
    rt.answers["run:runner/task"] = () => ok("run:runner/task", data, "builtin_runner");
    expect(await rt.client.api.resolve("run:runner/task", {})).toEqual({
      ok: false,
      command: "run:runner/task",
      source: "runner_declarative",
      error: "RUNNER_PLAN_INVALID",
    });
    expect(rt.sent.map((s) => s.command)).toEqual(["run:runner/task"]);
  });

  it("runs the actions in order, goes on past a tolerated failure and stops at the next one", async () => {
    rt.answers["put:input/event"] = () => bad("put:input/event", "INPUT_REFUSED");
    rt.answers["run:runner/task"] = () =>
      ok(
        "run:runner/task",
        plan([
          { command: "put:input/event", params: { k: 1 }, continue_on_error: true },
          { command: "#signal-ps" },
          { command: "put:input/event" },
          { command: "#signal-om" },
        ]),
        "builtin_runner",
      );
    const r = (await rt.client.api.resolve("run:runner/task", {})) as Result;
    expect(r).toMatchObject({ ok: false, source: "runner_declarative", error: "INPUT_REFUSED" });
    const data = r.data as { executions: unknown[]; completed: boolean; ok?: unknown };
    expect(data.executions).toEqual([
      { command: "put:input/event", ok: false, source: "stream_vospex", error: "INPUT_REFUSED" },
      { command: "#signal-ps", ok: true, source: "native_resolver", error: null },
      { command: "put:input/event", ok: false, source: "stream_vospex", error: "INPUT_REFUSED" },
    ]);
    expect(data.completed).toBe(false);
    expect("ok" in data).toBe(false);
    expect(rt.sent.map((s) => s.command)).toEqual(["run:runner/task", "put:input/event", "#signal-ps", "put:input/event"]);
  });
});

describe("session and logout", () => {
  let rt: FakeRuntime;
  const session = { session_id: "s1", device_id: "d1", restore_token: "r1", crypto_session: "c1" };
  beforeEach(() => {
    rt = fakeRuntime();
  });

  it("a logout the service confirmed cleans up and stays ok", async () => {
    rt.client.subject.set({ identity_id: "i1" });
    rt.answers["auth.logout"] = () => ok("auth.logout", { done: true }, "stream_vospex");
    const onSuccess = vi.fn();
    expect(await rt.client.api.resolve("auth.logout", {}, { on_success: onSuccess })).toMatchObject({ ok: true, source: "stream_vospex" });
    expect(onSuccess).toHaveBeenCalledWith({ done: true });
    expect(rt.client.session.session_blocked).toBe(true);
    expect(rt.client.subject.current()).toBeNull();
    expect(rt.cleared).toBe(1);
  });

  it.each(["runtime_logout", "native_resolver", "local_state"])(
    "conformance: a logout answered ok from %s is not authoritative and cleans nothing up",
    async (source) => {
      rt.client.subject.set({ identity_id: "i1" });
      rt.answers["auth.logout"] = () => ok("auth.logout", { logged_out: true }, source);
      const onSuccess = vi.fn();
      const onError = vi.fn();
      expect(await rt.client.api.resolve("auth.logout", {}, { on_success: onSuccess, on_error: onError })).toMatchObject({
        ok: false,
        source,
        error: "LOGOUT_RESPONSE_NOT_AUTHORITATIVE",
      });
      expect(onSuccess).not.toHaveBeenCalled();
      expect(onError).toHaveBeenCalled();
      expect(rt.client.session.session_blocked).toBe(false);
      expect(rt.client.subject.current()).toMatchObject({ identity_id: "i1" });
      expect(rt.cleared).toBe(0);
    },
  );

  it("a failing clean-up step still runs the others and fails the logout", async () => {
    const failing = fakeRuntime({
      vault: {
        record_error: () => undefined,
        clear_error_vault: () => {
          throw new Error("ERROR_VAULT_PERSISTED_PURGE_FAILED");
        },
      },
    });
    failing.client.subject.set({ identity_id: "i1" });
    failing.answers["auth.logout"] = () => ok("auth.logout", {});
    expect(await failing.client.api.resolve("auth.logout")).toMatchObject({ ok: false, source: "stream_vospex", error: "LOGOUT_LOCAL_CLEANUP_FAILED" });
    expect(failing.client.subject.current()).toBeNull();
    expect(failing.client.session.session_blocked).toBe(true);
  });

  it("a stream command in flight during the logout settles at once as invalidated; its late answer is dropped", async () => {
    const slow = deferred();
    rt.answers["get:auth/me"] = () => slow.promise;
    rt.answers["auth.logout"] = () => ok("auth.logout", {});
    const pending = rt.client.api.resolve("get:auth/me") as Promise<Result>;
    await Promise.resolve();
    expect(await rt.client.api.resolve("auth.logout")).toMatchObject({ ok: true });
    expect(await pending).toMatchObject({ ok: false, error: "STREAM_SESSION_INVALIDATED" });
    slow.resolve(ok("get:auth/me", { late: true }));
    // After the logout only the sign-in ceremonies pass.
    expect(await rt.client.api.resolve("get:auth/me")).toMatchObject({ error: "STREAM_SESSION_BLOCKED" });
  });

  it("a local command answered after the generation moved on becomes STREAM_SESSION_INVALIDATED", async () => {
    const slow = deferred();
    rt.answers["get:vault/keyring"] = () => slow.promise;
    const pending = rt.client.api.resolve("get:vault/keyring") as Promise<Result>;
    await Promise.resolve();
    rt.client.session.invalidate_session();
    slow.resolve(ok("get:vault/keyring", {}, "native_resolver"));
    expect(await pending).toEqual({ ok: false, command: "get:vault/keyring", source: "native_resolver", error: "STREAM_SESSION_INVALIDATED" });
  });

  it("signing in again after a logout commits the ceremony's session", async () => {
    rt.client.session.invalidate_session();
    rt.answers["auth.login"] = () => ok("auth.login", { identity_id: "i9", ...session }, "yin_yang_ceremony");
    expect(await rt.client.api.resolve("auth.login", { email: "a@b.cd" })).toMatchObject({ ok: true });
    expect(rt.client.session.session_blocked).toBe(false);
    expect(rt.client.session.session).toEqual(session);
    expect(rt.client.subject.current()).toEqual({ identity_id: "i9", user_id: "i9", session_id: "s1", email: "a@b.cd" });

    rt.answers["auth.login"] = () => ok("auth.login", { identity_id: "i9" }, "yin_yang_ceremony");
    expect(await rt.client.api.resolve("auth.login", {})).toMatchObject({ ok: false, error: "AUTH_SESSION_INCOMPLETE" });
  });

  it("vets the ceremonies by their source and subject", async () => {
    const cases: [string, unknown, string, string | null][] = [
      ["auth.login", { identity_id: "i1", ...session }, "stream_vospex", "AUTH_RESPONSE_NOT_AUTHORITATIVE"],
      ["auth.signup", { ...session }, "yin_yang_ceremony", "AUTH_RESPONSE_NOT_AUTHORITATIVE"],
      ["auth.recover", { effective_at: "x" }, "yin_yang_ceremony", null],
      ["auth.recover", { effective_at: "x" }, "native_resolver", "AUTH_RESPONSE_NOT_AUTHORITATIVE"],
    ];
    for (const [command, data, source, error] of cases) {
      const r = fakeRuntime();
      r.answers[command] = () => ok(command, data, source);
      const res = (await r.client.api.resolve(command, {})) as Result;
      expect(res.error ?? null).toBe(error);
      if (error) expect(r.client.subject.current()).toBeNull();
    }
  });

  it("applies the session rule to the session-bearing commands", async () => {
    rt.answers["auth.refresh"] = () => ok("auth.refresh", { data: { id: "s2", device_id: "d1", restore_token: "r2", crypto_session: "c2" } });
    expect(await rt.client.api.resolve("auth.refresh", {})).toMatchObject({ ok: true });
    expect(rt.client.session.session?.session_id).toBe("s2");

    rt.answers["auth.refresh"] = () => ok("auth.refresh", { data: { session_id: " s3", device_id: "d1", restore_token: "r", crypto_session: "c" } });
    expect(await rt.client.api.resolve("auth.refresh", {})).toMatchObject({ ok: false, error: "AUTH_SESSION_INCOMPLETE" });

    rt.answers["session.restore"] = () => ok("session.restore", { restored: true, session_id: "s1" });
    expect(await rt.client.api.resolve("session.restore", session)).toMatchObject({ ok: true });
    rt.answers["session.restore"] = () => ok("session.restore", { restored: true, session_id: "other" });
    expect(await rt.client.api.resolve("session.restore", session)).toMatchObject({ error: "SESSION_RESPONSE_NOT_AUTHORITATIVE" });
    expect(rt.client.session.session_blocked).toBe(true);
  });
});

describe("capabilities and the bus", () => {
  const matrix = () => ({
    platform: "web",
    input: Object.fromEntries(MATRIX_KEYS.input.map((k) => [k, "unknown"])),
    output: Object.fromEntries(MATRIX_KEYS.output.map((k) => [k, "available"])),
    communication: Object.fromEntries(MATRIX_KEYS.communication.map((k) => [k, "unavailable"])),
    build: { version_name: "1.1.8", version_code: 118, build_id: "b:1" },
    page_size: 16384,
  });

  it("accepts a full matrix and refuses anything else with its code and an event", async () => {
    const rt = fakeRuntime();
    const seen: unknown[] = [];
    rt.client.api.on("capabilities_error", (ev) => void seen.push(ev.payload));
    rt.answers["get:device/capabilities"] = () => ok("get:device/capabilities", matrix(), "native_resolver");
    expect(await rt.client.api.capabilities()).toEqual(matrix());

    const broken = [
      { ...matrix(), page_size: 3000 },
      { ...matrix(), extra: 1 },
      { ...matrix(), input: { ...matrix().input, camera: "maybe" } },
      { ...matrix(), build: { version_name: "1", version_code: 0, build_id: "b" } },
    ];
    for (const m of broken) {
      rt.answers["get:device/capabilities"] = () => ok("get:device/capabilities", m, "native_resolver");
      await expect(rt.client.api.capabilities()).rejects.toThrow("CAPABILITIES_CONTRACT_INVALID");
    }
    rt.answers["get:device/capabilities"] = () => bad("get:device/capabilities", "NATIVE_ANDROID_CAPABILITY_MATRIX_REQUIRED", "native_resolver");
    await expect(rt.client.api.capabilities()).rejects.toThrow("NATIVE_ANDROID_CAPABILITY_MATRIX_REQUIRED");
    rt.answers["get:device/capabilities"] = () => bad("get:device/capabilities", "not a code", "native_resolver");
    await expect(rt.client.api.capabilities()).rejects.toThrow("CAPABILITIES_BRIDGE_FAILED");
    expect(seen.at(-1)).toEqual({ code: "CAPABILITIES_BRIDGE_FAILED", platform: "linux" });
    expect(rt.errors.filter((e) => e.origin === "capabilities.bridge")).toHaveLength(6);
  });

  it("calls every listener although one throws or rejects", async () => {
    const rt = fakeRuntime();
    const got: string[] = [];
    rt.client.api.on("x", () => {
      throw new Error("one");
    });
    rt.client.api.on("x", async () => {
      throw new Error("two");
    });
    const off = rt.client.api.on("x", (ev) => void got.push(String(ev.payload)));
    rt.client.api.emit("x", "p");
    off();
    off();
    rt.client.api.emit("x", "q");
    await Promise.resolve();
    expect(got).toEqual(["p"]);
    expect(rt.errors.map((e) => e.origin)).toEqual(["event.x", "event.x", "event.x", "event.x"]);
  });

  it("is published frozen", () => {
    const rt = fakeRuntime();
    expect(Object.isFrozen(rt.client.api)).toBe(true);
    expect(Object.keys(rt.client.api).sort()).toEqual(["capabilities", "emit", "on", "on_share", "platform", "resolve"]);
  });
});
