// The page's command client: every command of the page goes through `resolve`,
// which checks it, answers the page's own commands here, sends the rest to the
// runtime once and hands back a checked result. It never throws.
import { checkNativeResult, type NativeResult } from "../native-result";
import { commandRouteIs, pageRegistry, type PageRegistry } from "../registry";
import {
  ALARM_COMMAND,
  ALARM_FAILURE_EVENT,
  ALARM_RECEIPT_EVENT,
  LATE_WAITERS_MAX,
  RECEIPT_WAIT_MS,
  createAlarmWaiter,
  isAlarmParams,
  isDurableReceipt,
  receiptFromResult,
  receiptOf,
  type AlarmFailure,
  type AlarmParams,
  type AlarmWaiter,
} from "./alarm";
import { createBus, type Bus, type BusListener } from "./bus";
import { isCapabilityMatrix } from "./capability-matrix";
import { createChannels, isControlCode, type Callbacks, type ChannelHandle, type ChannelResult, type Channels } from "./channels";
import { normalizeCommand } from "./normalize";
import { RUNNER_COMMANDS, readPlan, runPlan } from "./runner-plan";
import { SESSION_BEARING, createSessionState, readSession, type SessionState } from "./session";
import { createShareFeed, isShareItem, type FeedDocument, type ShareFeed } from "./share-feed";
import { browserSpatial, createSpatial, type BrowserLike, type Spatial, type SpatialWindow } from "./spatial";
import {
  ACCOUNT_COMMANDS,
  CEREMONY_COMMANDS,
  answerAccount,
  createAccountSheets,
  createSubjectStore,
  vetCeremony,
  type AccountSheets,
  type SubjectStore,
} from "./subject";
import { isObject, CODE } from "../shape";

export type { Callbacks, ChannelHandle };

export interface Result {
  ok: boolean;
  command: string;
  source: string;
  data?: unknown;
  error?: string | null;
  delivery?: NativeResult["delivery"];
  delivery_error?: string | null;
  upstream_status?: number | null;
  upstream_error?: NativeResult["upstream_error"];
}

export interface DeliveryLike {
  ensure(): Promise<void>;
  addAlarmWaiter(fn: (frame: unknown) => void): () => void;
  subscribe(fn: (frame: unknown) => void): () => void;
}

export interface VaultLike {
  record_error(origin: string, error: unknown, fatal?: boolean): unknown;
  clear_error_vault(): void;
}

export interface ClientDeps {
  invoke(name: string, args: Record<string, unknown>): Promise<unknown>;
  // Whether the shell's bridge is there (the page runs inside the runtime).
  native(): Promise<boolean>;
  delivery(): DeliveryLike | null;
  vault: VaultLike;
  version: string;
  session?: SessionState;
  subject?: SubjectStore;
  sheets?: AccountSheets;
  win?: SpatialWindow | null;
  browser?: BrowserLike | null;
  doc?: FeedDocument | null;
  now?: () => number;
  registry?: PageRegistry;
}

export interface QuorvelApi {
  resolve(command: unknown, params?: unknown, callbacks?: Callbacks): Promise<Result | ChannelHandle>;
  on(event: string, fn: BusListener): () => void;
  on_share(fn: BusListener): () => void;
  emit(event: string, payload?: unknown): void;
  platform(): { os: string; version: string };
  capabilities(): Promise<unknown>;
}

export interface CommandClient {
  api: QuorvelApi;
  session: SessionState;
  subject: SubjectStore;
  sheets: AccountSheets;
  channels: Channels;
  spatial: Spatial;
  bus: Bus;
  share: ShareFeed;
  deliver_stream_frame(frame: unknown): void;
  // resolve, for page code that knows it gets a result (no channel handle).
  run(command: string, params?: unknown, callbacks?: Callbacks): Promise<Result>;
  // Takes frames from the page's stream delivery once it exists.
  wire(): void;
}

const BLOCKED_ALLOWED: readonly string[] = [
  "auth.handshake",
  "auth.key_exchange",
  "auth.request_code",
  "auth.authenticate",
  "auth.register",
  "auth.login_password",
  "auth.recover_letter",
  "auth.recover_letter_complete",
  // The page's own ceremonies: without them nobody could sign in again after a logout.
  "auth.signup",
  "auth.login",
  "auth.recover",
  "auth.recover_complete",
];
const SESSION_FROM_CEREMONY: readonly string[] = ["auth.signup", "auth.login", "auth.recover_complete"];

function message(e: unknown): string {
  if (e instanceof Error) return e.message || "RESOLVER_CLIENT_FAILED";
  return typeof e === "string" && e.length > 0 ? e : "RESOLVER_CLIENT_FAILED";
}

function asError(e: unknown): Error {
  return e instanceof Error ? e : new Error(message(e));
}

// Raw bytes would reach the runtime as "{}" or as a huge text: refuse them.
function holdsBinary(v: unknown, seen = new Set<unknown>(), depth = 0): boolean {
  if (v === null || typeof v !== "object") return false;
  if (seen.has(v) || depth > 64) return false;
  seen.add(v);
  if (v instanceof ArrayBuffer || ArrayBuffer.isView(v)) return true;
  if (typeof SharedArrayBuffer !== "undefined" && v instanceof SharedArrayBuffer) return true;
  const o = v as Record<string, unknown>;
  try {
    if (typeof o.size === "number" && typeof o.arrayBuffer === "function") return true;
    for (const key of Object.keys(o)) if (holdsBinary(o[key], seen, depth + 1)) return true;
  } catch {
    return false;
  }
  return false;
}

export function createCommandClient(deps: ClientDeps): CommandClient {
  const registry = deps.registry ?? pageRegistry;
  const now = deps.now ?? Date.now;
  const vault = deps.vault;
  const record = (origin: string, e: unknown) => {
    try {
      vault.record_error(origin, e);
    } catch {
      // the vault never throws; a broken stand-in must not break the client
    }
  };
  const session = deps.session ?? createSessionState();
  const subject = deps.subject ?? createSubjectStore((e) => record("subject.listener", e));
  const sheets = deps.sheets ?? createAccountSheets();
  const waiters = new Set<AlarmWaiter>();
  // Answers refused only because their confirmation came after the wait: a later
  // confirming frame still reports them as kept.
  let late: AlarmWaiter[] = [];
  let knownNative: boolean | null = null;

  const native = async () => {
    try {
      knownNative = (await deps.native()) === true;
    } catch {
      knownNative = false;
    }
    return knownNative;
  };

  // A callback's fault is recorded; the call still answers.
  function call(fn: (() => unknown) | undefined): void {
    if (!fn) return;
    try {
      const r = fn();
      if (r && typeof (r as Promise<unknown>).then === "function") {
        (r as Promise<unknown>).then(undefined, (e) => record("resolve.callback", e));
      }
    } catch (e) {
      record("resolve.callback", e);
    }
  }

  let share: ShareFeed;
  const bus = createBus({
    record,
    onFirst: (event) => event === "share" && share.start(),
    onLast: (event) => event === "share" && share.stop(),
  });

  async function invokeIntent(command: string, params: unknown, guarded: boolean): Promise<NativeResult> {
    if (!(await native())) throw new Error("NATIVE_BRIDGE_UNAVAILABLE");
    const sent = deps.invoke("resolve_intent", { payload: { command, params: params ?? null } });
    const answer = await (guarded ? session.guard(sent) : sent);
    return checkNativeResult(answer, command);
  }

  const spatial = createSpatial({
    async measure() {
      if (await native()) return deps.invoke("device_spatial", {});
      if (!deps.browser) throw new Error("SPATIAL_UNAVAILABLE");
      return browserSpatial(deps.browser);
    },
    win: deps.win ?? null,
    emit: (event, payload) => bus.emit(event, payload),
    record,
  });

  async function channelControl(command: string, params: Record<string, unknown>): Promise<ChannelResult> {
    if (command === "on:device/spatial" || command === "off:device/spatial") return spatial.control(command, params);
    try {
      if (!(await native())) throw new Error("NATIVE_BRIDGE_UNAVAILABLE");
      await deps.delivery()?.ensure();
      const answer = await invokeIntent(command, params, true);
      const strict =
        typeof answer.ok === "boolean" &&
        answer.command === command &&
        /^[a-z0-9][a-z0-9._-]{0,63}$/.test(answer.source) &&
        (answer.ok ? answer.error === undefined || answer.error === null : isControlCode(answer.error));
      if (!strict) return { ok: false, command, source: "channel_control", error: "CHANNEL_CONTROL_ACK_INVALID" };
      return answer;
    } catch (e) {
      const m = e instanceof Error ? e.message : "";
      return { ok: false, command, source: "channel_control", error: CODE.test(m) ? m : "CHANNEL_CONTROL_FAILED" };
    }
  }

  const background = (command: string, params: unknown) => {
    void resolve(command, params).then((r) => {
      if (isObject(r) && r.ok === false) record("background.resolve", new Error(String(r.error || "BACKGROUND_RESOLVE_FAILED")));
    });
  };

  const channels = createChannels({ control: channelControl, bus, record, background, call, now, registry });

  share = createShareFeed({
    resolve: (command) => run(command),
    emit: (payload) => bus.emit("share", payload),
    record,
    doc: deps.doc ?? null,
  });

  const fail = (command: string, source: string, error: string): Result => ({ ok: false, command, source, error });

  function localLogout(): boolean {
    let ok = true;
    for (const step of [() => session.invalidate_session(), () => subject.clear(), () => vault.clear_error_vault()]) {
      try {
        step();
      } catch (e) {
        ok = false;
        record("logout.cleanup", e);
      }
    }
    return ok;
  }

  function sessionRule(name: string, result: Result, params: unknown): Result {
    const restore = name === "session.restore";
    const carrier = restore ? params : result.data;
    const bearing = SESSION_BEARING.includes(name);
    let authoritative = result.source === "stream_vospex";
    if (authoritative && restore) {
      const data = isObject(result.data) ? result.data : {};
      const carried = readSession(name, carrier);
      authoritative = carried !== null && data.restored === true && data.session_id === carried.session_id;
    }
    if (!authoritative) {
      return { ...fail(name, result.source, restore ? "SESSION_RESPONSE_NOT_AUTHORITATIVE" : "AUTH_RESPONSE_NOT_AUTHORITATIVE") };
    }
    if (bearing && !session.commit_session(name, carrier)) {
      return fail(name, result.source, restore ? "STREAM_SESSION_INCOMPLETE" : "AUTH_SESSION_INCOMPLETE");
    }
    return result;
  }

  async function alarmRule(result: Result, waiter: AlarmWaiter): Promise<Result> {
    if (!result.ok) return result;
    if (isDurableReceipt(result.data, waiter.params)) return result;
    if (result.source === "stream_vospex" && (await waiter.wait(RECEIPT_WAIT_MS))) return result;
    return fail(result.command, result.source, "ACTION_ALARM_DURABLE_RECEIPT_REQUIRED");
  }

  async function runnerRule(result: Result): Promise<Result> {
    if (!result.ok) return result;
    const plan = readPlan(result.data);
    if (!plan) return fail(result.command, "runner_declarative", "RUNNER_PLAN_INVALID");
    const outcome = await runPlan(plan, (command, params) => resolve(command, params));
    return { ok: outcome.ok, command: result.command, source: "runner_declarative", data: outcome.data, error: outcome.error };
  }

  interface AlarmCall {
    params: AlarmParams | null;
    waiter: AlarmWaiter | null;
  }

  // Every alarm answer ends in a receipt or a failure report on the bus, so the
  // panel follows answers sent by anyone (frame, console, runner plan).
  function reportAlarm(alarm: AlarmCall, r: Result | ChannelHandle): void {
    const p = alarm.params;
    if (!p) return;
    const result = isObject(r) ? (r as Partial<Result>) : {};
    if (result.ok === true) {
      const receipt = alarm.waiter ? receiptFromResult(result.data, p, alarm.waiter) : null;
      if (receipt) {
        bus.emit(ALARM_RECEIPT_EVENT, receipt);
        return;
      }
    }
    const error = typeof result.error === "string" && result.error.length > 0 ? result.error : "ACTION_ALARM_RESPONSE_FAILED";
    const failure: AlarmFailure = { action_id: p.action_id, request_id: p.request_id, section: p.section, error };
    bus.emit(ALARM_FAILURE_EVENT, failure);
    if (alarm.waiter && error === "ACTION_ALARM_DURABLE_RECEIPT_REQUIRED" && result.source === "stream_vospex") {
      late = late.filter((w) => w.params.action_id !== p.action_id);
      late.push(alarm.waiter);
      if (late.length > LATE_WAITERS_MAX) late.shift();
    }
  }

  async function resolve(command: unknown, params?: unknown, callbacks?: Callbacks): Promise<Result | ChannelHandle> {
    const alarm: AlarmCall = { params: null, waiter: null };
    const r = await resolveCall(command, params, callbacks, alarm);
    reportAlarm(alarm, r);
    return r;
  }

  async function resolveCall(command: unknown, params: unknown, callbacks: Callbacks | undefined, alarm: AlarmCall): Promise<Result | ChannelHandle> {
    const cb: Callbacks = isObject(callbacks) ? callbacks : {};
    let name = typeof command === "string" ? command : "";
    try {
      const n = normalizeCommand(command, registry);
      name = n.normalized;
      const logout = name === "auth.logout" || name.startsWith("auth.logout.");
      const blocked = session.session_blocked;
      const generation = session.session_generation;
      const given = params === undefined ? null : params;
      const paramsObject = isObject(given) ? given : {};

      if (name === ALARM_COMMAND) {
        if (!isAlarmParams(given, now())) throw new Error("ACTION_ALARM_RESPONSE_INVALID");
        alarm.params = given;
        // A new answer for the action replaces any earlier one still listened for.
        late = late.filter((w) => w.params.action_id !== given.action_id);
      }
      if (blocked && !BLOCKED_ALLOWED.includes(name)) throw new Error("STREAM_SESSION_BLOCKED");
      if (holdsBinary(given)) throw new Error("INTENT_PARAMS_BINARY_UNSUPPORTED");

      if (ACCOUNT_COMMANDS.includes(name)) {
        const answer = await answerAccount(sheets, name, paramsObject);
        const r: Result = isObject(answer) ? answer : fail(name, "shell_auth", "SHELL_CREDENTIAL_FAILED");
        if (r.ok) call(() => cb.on_success?.(r.data));
        else call(() => cb.on_error?.(new Error(r.error || "SHELL_CREDENTIAL_FAILED")));
        return r;
      }
      if (n.prefix === "on") return await channels.subscribe(name, n.path, paramsObject, cb);
      if (n.prefix === "off") return await channels.unsubscribe(name, n.path, paramsObject, cb);
      if (name === "get:device/spatial") {
        const data = await spatial.refresh();
        call(() => cb.on_success?.(data));
        return { ok: true, command: name, source: "device_spatial", data };
      }

      const remote = commandRouteIs(name, "stream", registry) || commandRouteIs(name, "channel", registry);
      if (remote) {
        if (!(await native())) throw new Error("NATIVE_BRIDGE_UNAVAILABLE");
        await deps.delivery()?.ensure();
      }
      let waiter: AlarmWaiter | null = null;
      if (alarm.params) {
        waiter = createAlarmWaiter(alarm.params);
        alarm.waiter = waiter;
        waiters.add(waiter);
      }
      let result: Result;
      try {
        result = await invokeIntent(name, given, remote && !logout);
        if (waiter) result = await alarmRule(result, waiter);
      } finally {
        if (waiter) waiters.delete(waiter);
      }
      if (RUNNER_COMMANDS.includes(name)) result = await runnerRule(result);
      if (result.ok && !logout && session.session_generation !== generation) {
        result = fail(name, result.source, "STREAM_SESSION_INVALIDATED");
      }
      if (logout) {
        // Only the service's answer ends the session: the runtime's own local logout does not.
        if (result.ok && result.source !== "stream_vospex") {
          result = fail(name, result.source, "LOGOUT_RESPONSE_NOT_AUTHORITATIVE");
        }
        if (result.ok) {
          if (localLogout()) {
            const data = result.data;
            call(() => cb.on_success?.(data));
            return result;
          }
          call(() => cb.on_error?.(new Error("LOGOUT_LOCAL_CLEANUP_FAILED")));
          return fail(name, result.source, "LOGOUT_LOCAL_CLEANUP_FAILED");
        }
      } else if (result.ok) {
        if (CEREMONY_COMMANDS.includes(name)) {
          if (!vetCeremony(subject, name, result.source, result.data, given)) {
            result = fail(name, result.source, "AUTH_RESPONSE_NOT_AUTHORITATIVE");
          } else if (SESSION_FROM_CEREMONY.includes(name) && !session.commit_session(name, result.data)) {
            result = fail(name, result.source, "AUTH_SESSION_INCOMPLETE");
          }
        } else if (name === "session.restore" || name.startsWith("auth.")) {
          result = sessionRule(name, result, given);
        }
      }
      if (name === "session.restore" && !result.ok) session.restore_failed();
      const final = result;
      if (final.ok) call(() => cb.on_success?.(final.data));
      else call(() => cb.on_error?.(new Error(final.error || "Intent resolution failed")));
      return final;
    } catch (e) {
      call(() => cb.on_error?.(asError(e)));
      return fail(name, "resolver_client", message(e));
    }
  }

  async function run(command: string, params?: unknown, callbacks?: Callbacks): Promise<Result> {
    const r = await resolve(command, params, callbacks);
    return isObject(r) && "ok" in r ? (r as Result) : fail(command, "resolver_client", "RESOLVE_NO_RESULT");
  }

  function platform() {
    return { os: knownNative ? "linux" : "web", version: deps.version };
  }

  async function capabilities(): Promise<unknown> {
    const r = await run("get:device/capabilities");
    if (r.ok && isCapabilityMatrix(r.data)) return r.data;
    const code = r.ok ? "CAPABILITIES_CONTRACT_INVALID" : CODE.test(r.error ?? "") ? (r.error as string) : "CAPABILITIES_BRIDGE_FAILED";
    const error = new Error(code);
    record("capabilities.bridge", error);
    bus.emit("capabilities_error", { code, platform: platform().os });
    throw error;
  }

  function offerWaiters(frame: unknown): void {
    for (const w of [...waiters, ...late]) {
      try {
        w.offer(frame);
      } catch (e) {
        record("stream.waiter", e);
      }
    }
    const confirmed = late.filter((w) => w.confirmed && w.outbox_id);
    if (confirmed.length === 0) return;
    late = late.filter((w) => !confirmed.includes(w));
    for (const w of confirmed) bus.emit(ALARM_RECEIPT_EVENT, receiptOf(w.params, w.outbox_id as string, "authoritative_remote"));
  }

  function emitFrame(frame: unknown): void {
    bus.emit("stream", frame);
    if (isObject(frame) && frame.type === "system.event" && typeof frame.event === "string" && frame.event.startsWith("channel:")) {
      if (channels.isOpen(frame.event.slice("channel:".length))) bus.emit(frame.event, frame.data);
    }
  }

  const api: QuorvelApi = Object.freeze({
    resolve,
    on: (event: string, fn: BusListener) => bus.on(event, fn),
    on_share: (fn: BusListener) =>
      bus.on("share", (ev) => {
        if (isShareItem(ev.payload)) return fn(ev);
      }),
    emit: (event: string, payload?: unknown) => bus.emit(event, payload),
    platform,
    capabilities,
  });

  let wired = false;
  const client: CommandClient = {
    api,
    session,
    subject,
    sheets,
    channels,
    spatial,
    bus,
    get share() {
      return share;
    },
    deliver_stream_frame(frame) {
      offerWaiters(frame);
      emitFrame(frame);
    },
    run,
    // Frames from the page's stream delivery: waiters first, then the bus.
    wire() {
      const d = deps.delivery();
      if (wired || !d) return;
      wired = true;
      d.addAlarmWaiter(offerWaiters);
      d.subscribe(emitFrame);
    },
  };
  client.wire();
  return client;
}
