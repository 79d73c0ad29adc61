// The page's side of the message channel to the application in the inline
// frame: a handshake with a fresh nonce, then requests checked against what
// that application was granted, under hard limits, answered once each.
import { isRegisteredCommand, pageRegistry, type PageRegistry } from "../registry";
import { checkAppAddress } from "./address";
import { JSON_MAX_BYTES, RAW_MAX_BYTES, measureParams } from "./measure";
import { CODE } from "../shape";

export const CHANNEL = "quorvel";
export const PROTOCOL_VERSION = 1;
export const HANDSHAKE_TIMEOUT_MS = 5000;
export const REQUEST_TIMEOUT_MS = 60_000;
export const CREDENTIAL_TIMEOUT_MS = 300_000;
export const MAX_IN_FLIGHT = 32;
export const RAW_IN_FLIGHT_MAX = 16 * 1024 * 1024;

export const CREDENTIAL_COMMANDS: readonly string[] = [
  "run:auth/step-up",
  "run:auth/level-password",
  "run:auth/password-change",
  "run:auth/letter-issue",
  "run:auth/letter-check",
];
export const FORBIDDEN_COMMANDS: readonly string[] = [
  "post:auth/recovery/letter",
  "get:auth/letter-recovery",
  "get:auth/confirmations",
  "post:auth/confirmations",
];
const DEFAULT_CAPABILITIES = ["runtime.device", "runtime.output", "runtime.input", "auth.credentials", "service.auth"];

const REQUEST_ID = /^[A-Za-z0-9._:-]{1,128}$/;
const NONCE = /^[A-Za-z0-9_-]{16,128}$/;
const ROUTE = /^(?:[A-Za-z0-9][A-Za-z0-9._~%-]*(?:\/[A-Za-z0-9][A-Za-z0-9._~%-]*)*)?(?:\?[A-Za-z0-9._~%=&+:/-]*)?$/;

export type BridgeStatus = "awaiting_ack" | "ready" | "handshake_timeout" | "disposed";

export interface FrameIdentity {
  identity_id?: unknown;
  user_id?: unknown;
  session_id?: unknown;
  email?: unknown;
}

export interface FrameBridgeOptions {
  src: string;
  capabilities?: readonly string[];
  on_status?: (status: BridgeStatus) => void;
  route?: string;
  on_route?: (route: string) => void;
  identity?: FrameIdentity | null;
  handshake_timeout_ms?: number;
  request_timeout_ms?: number;
}

export interface ResolveLike {
  (command: string, params: Record<string, unknown>, callbacks: { on_progress: (data: unknown) => void }): Promise<unknown>;
}

export interface FrameWindowLike {
  postMessage(message: unknown, targetOrigin: string): void;
}

export interface FrameLike {
  readonly contentWindow: FrameWindowLike | null;
  getAttribute(name: string): string | null;
  addEventListener(type: "load", fn: () => void): void;
  removeEventListener(type: "load", fn: () => void): void;
}

export interface MessageEventLike {
  origin: string;
  source: unknown;
  data: unknown;
}

export interface HostWindowLike {
  addEventListener(type: "message", fn: (ev: MessageEventLike) => void): void;
  removeEventListener(type: "message", fn: (ev: MessageEventLike) => void): void;
}

export interface FrameBridgeDeps {
  resolve: ResolveLike;
  win: HostWindowLike;
  contentOrigin: string;
  registry?: PageRegistry;
  crypto?: { randomUUID?: () => string; getRandomValues?: <T extends ArrayBufferView>(a: T) => T } | null;
}

export interface FrameBridge {
  dispose(): void;
  send_route(route: string): void;
}

export class FrameBridgeError extends Error {}

function fail(code: string): never {
  throw new FrameBridgeError(code);
}

function ownValue(o: object, key: string): unknown {
  const d = Object.getOwnPropertyDescriptor(o, key);
  return d && "value" in d ? d.value : undefined;
}

function validRoute(v: unknown): v is string {
  return typeof v === "string" && v.length <= 256 && ROUTE.test(v);
}

function validTimeout(v: unknown, fallback: number): number {
  if (v === undefined) return fallback;
  if (typeof v !== "number" || !Number.isInteger(v) || v < 500 || v > 120_000) fail("IFRAME_TIMEOUT_INVALID");
  return v;
}

/** The capabilities an application gets when its screen names none. */
export function defaultCapabilities(src: string, registry: PageRegistry = pageRegistry): string[] {
  const out = [...DEFAULT_CAPABILITIES];
  const name = new URL(src).pathname.split("/").pop() ?? "";
  const own = `service.${name}`;
  if (own !== "service.auth" && Object.prototype.hasOwnProperty.call(registry.iframe_capabilities, own)) out.push(own);
  const front = Object.prototype.hasOwnProperty.call(registry.iframe_front_capabilities, name)
    ? registry.iframe_front_capabilities[name]
    : [];
  for (const c of front) if (!out.includes(c)) out.push(c);
  return out;
}

export function expandCapabilities(names: readonly string[], registry: PageRegistry = pageRegistry): string[] {
  const out: string[] = [];
  for (const n of names) for (const c of registry.iframe_capabilities[n] ?? []) if (!out.includes(c)) out.push(c);
  return out;
}

const below = (command: string, base: string) => command === base || command.startsWith(base + "/");

export function isForbiddenFromFrame(command: string): boolean {
  const colon = command.indexOf(":");
  const head = colon >= 0 ? command.slice(0, colon + 1) : "";
  const rest = colon >= 0 ? command.slice(colon + 1) : command;
  const stripped = head + rest.split("/").filter((s) => s !== ".").join("/");
  return FORBIDDEN_COMMANDS.some((f) => below(stripped, f) || below(command, f));
}

function makeNonce(c: FrameBridgeDeps["crypto"]): string {
  if (c && typeof c.randomUUID === "function") return c.randomUUID().replace(/-/g, "");
  if (c && typeof c.getRandomValues === "function") {
    const b = c.getRandomValues(new Uint8Array(24));
    return Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
  }
  fail("IFRAME_SECURE_NONCE_UNAVAILABLE");
}

function identityOf(s: FrameIdentity | null | undefined): Record<string, string> | null {
  if (!s || typeof s !== "object") return null;
  const text = (v: unknown) => (typeof v === "string" ? v : "");
  const id = text(s.identity_id);
  if (!id) return null;
  const out: Record<string, string> = { identity_id: id, user_id: text(s.user_id), session_id: text(s.session_id) };
  if (text(s.email)) out.email = text(s.email);
  return out;
}

interface Request {
  cancelled: boolean;
  raw: number;
  timer: ReturnType<typeof setTimeout> | null;
}

export function open_frame_bridge(frame: FrameLike, options: FrameBridgeOptions, deps: FrameBridgeDeps): FrameBridge {
  const registry = deps.registry ?? pageRegistry;
  const origin = deps.contentOrigin;
  const cryptoSource = deps.crypto === undefined ? (globalThis.crypto ?? null) : deps.crypto;

  checkAppAddress(options.src, origin);
  if (frame.getAttribute("src") !== options.src) fail("CDN_EMBED_URL_MISMATCH");
  const names = options.capabilities ? [...options.capabilities] : defaultCapabilities(options.src, registry);
  for (const n of names) {
    if (!Object.prototype.hasOwnProperty.call(registry.iframe_capabilities, n)) fail("IFRAME_CAPABILITY_UNKNOWN");
  }
  const handshakeMs = validTimeout(options.handshake_timeout_ms, HANDSHAKE_TIMEOUT_MS);
  const requestMs = validTimeout(options.request_timeout_ms, REQUEST_TIMEOUT_MS);
  let route = options.route ?? "";
  if (!validRoute(route)) fail("CDN_BRIDGE_ROUTE_INVALID");
  // Fails now, at creation, when the page has no secure random source.
  makeNonce(cryptoSource);

  const commands = expandCapabilities(names, registry);
  const identity = identityOf(options.identity);

  let disposed = false;
  let ready = false;
  let nonce = "";
  let handshakeTimer: ReturnType<typeof setTimeout> | null = null;
  const requests = new Map<string, Request>();
  let rawInFlight = 0;

  const status = (s: BridgeStatus) => {
    try {
      options.on_status?.(s);
    } catch {
      // the screen's fault, not the bridge's
    }
  };

  function post(message: Record<string, unknown>): void {
    const target = frame.contentWindow;
    if (!target) throw new FrameBridgeError("IFRAME_WINDOW_MISSING");
    target.postMessage({ channel: CHANNEL, ...message }, origin);
  }

  function postResult(id: string, result: Record<string, unknown>): void {
    try {
      post({ kind: "result", request_id: id, ...result });
    } catch {
      // a result that cannot be cloned still answers, without its data
      try {
        post({ kind: "result", request_id: id, ok: false, error: "IFRAME_RESOLVE_FAILED" });
      } catch {
        // the frame is gone
      }
    }
  }

  const refuse = (id: string, error: string) => postResult(id, { ok: false, error });

  function cancel(id: string, code: string): void {
    const r = requests.get(id);
    if (!r || r.cancelled) return;
    r.cancelled = true;
    if (r.timer !== null) clearTimeout(r.timer);
    r.timer = null;
    refuse(id, code);
  }

  const cancelAll = (code: string) => {
    for (const id of [...requests.keys()]) cancel(id, code);
  };

  function deadline(): void {
    handshakeTimer = null;
    if (disposed || ready) return;
    nonce = "";
    status("handshake_timeout");
  }

  function handshake(): void {
    if (disposed) return;
    ready = false;
    if (handshakeTimer !== null) clearTimeout(handshakeTimer);
    handshakeTimer = null;
    try {
      nonce = makeNonce(cryptoSource);
    } catch {
      nonce = "";
      status("handshake_timeout");
      return;
    }
    status("awaiting_ack");
    handshakeTimer = setTimeout(deadline, handshakeMs);
    try {
      post({ kind: "init", version: PROTOCOL_VERSION, nonce, capabilities: [...names], commands: [...commands], route, identity });
    } catch {
      if (handshakeTimer !== null) clearTimeout(handshakeTimer);
      deadline();
    }
  }

  function allowed(command: string): boolean {
    if (!isRegisteredCommand(command, registry)) return false;
    if (isForbiddenFromFrame(command)) return false;
    return commands.some((c) => below(command, c));
  }

  function request(id: string, command: string, params: Record<string, unknown>): void {
    if (!ready) return refuse(id, "IFRAME_BRIDGE_NOT_READY");
    if (!allowed(command)) return refuse(id, "COMMAND_NOT_ALLOWED_FROM_IFRAME");
    if (requests.has(id)) return refuse(id, "DUPLICATE_REQUEST_ID");
    const m = measureParams(params);
    if (!m) return;
    if (m.too_long || m.json_bytes > JSON_MAX_BYTES || m.raw_bytes > RAW_MAX_BYTES) {
      return refuse(id, "IFRAME_PAYLOAD_TOO_LARGE");
    }
    if (requests.size >= MAX_IN_FLIGHT) return refuse(id, "IFRAME_BRIDGE_BUSY");
    if (rawInFlight + m.raw_bytes > RAW_IN_FLIGHT_MAX) return refuse(id, "IFRAME_BRIDGE_BINARY_BUSY");

    const rec: Request = { cancelled: false, raw: m.raw_bytes, timer: null };
    const ms = CREDENTIAL_COMMANDS.includes(command) ? CREDENTIAL_TIMEOUT_MS : requestMs;
    rec.timer = setTimeout(() => cancel(id, "IFRAME_REQUEST_TIMEOUT"), ms);
    requests.set(id, rec);
    rawInFlight += rec.raw;
    const current = () => requests.get(id) === rec && !rec.cancelled && !disposed;

    const finish = () => {
      if (requests.get(id) !== rec) return;
      if (rec.timer !== null) clearTimeout(rec.timer);
      requests.delete(id);
      rawInFlight -= rec.raw;
    };

    let call: Promise<unknown>;
    try {
      call = Promise.resolve(
        deps.resolve(command, params, {
          on_progress: (data) => {
            if (!current()) return;
            try {
              post({ kind: "progress", request_id: id, data });
            } catch {
              // progress is best effort
            }
          },
        }),
      );
    } catch (e) {
      call = Promise.reject(e);
    }
    call.then(
      (result) => {
        const live = current();
        finish();
        if (!live) return;
        postResult(id, answerOf(result));
      },
      (e) => {
        const live = current();
        finish();
        if (!live) return;
        const m = e instanceof Error ? e.message : "";
        postResult(id, { ok: false, error: CODE.test(m) ? m : "IFRAME_RESOLVE_FAILED" });
      },
    );
  }

  function onMessage(ev: MessageEventLike): void {
    try {
      if (disposed || ev.origin !== origin || ev.source !== frame.contentWindow || ev.source == null) return;
      const d = ev.data;
      if (d === null || typeof d !== "object" || Array.isArray(d)) return;
      if (ownValue(d, "channel") !== CHANNEL) return;
      const kind = ownValue(d, "kind");
      if (kind === "ready") {
        if (ownValue(d, "version") !== PROTOCOL_VERSION) return;
        cancelAll("IFRAME_HANDSHAKE_RESET");
        handshake();
      } else if (kind === "ack") {
        const n = ownValue(d, "nonce");
        if (ownValue(d, "version") !== PROTOCOL_VERSION || typeof n !== "string" || !NONCE.test(n)) return;
        if (!nonce || n !== nonce || ready) return;
        ready = true;
        nonce = "";
        if (handshakeTimer !== null) clearTimeout(handshakeTimer);
        handshakeTimer = null;
        status("ready");
      } else if (kind === "cancel") {
        const id = ownValue(d, "request_id");
        if (ready && typeof id === "string" && REQUEST_ID.test(id)) cancel(id, "IFRAME_REQUEST_CANCELLED");
      } else if (kind === "route") {
        const r = ownValue(d, "route");
        if (!ready || !validRoute(r)) return;
        route = r;
        try {
          options.on_route?.(r);
        } catch {
          // the screen's fault
        }
      } else if (kind === "resolve") {
        const id = ownValue(d, "request_id");
        const command = ownValue(d, "command");
        const params = ownValue(d, "params");
        if (typeof id !== "string" || !REQUEST_ID.test(id) || typeof command !== "string") return;
        if (params !== undefined && (params === null || typeof params !== "object" || Object.getPrototypeOf(params) !== Object.prototype)) {
          return;
        }
        request(id, command, (params as Record<string, unknown> | undefined) ?? {});
      }
    } catch {
      // nothing a frame sends may throw inside the page
    }
  }

  function onLoad(): void {
    if (disposed) return;
    cancelAll("IFRAME_NAVIGATED");
    handshake();
  }

  deps.win.addEventListener("message", onMessage);
  frame.addEventListener("load", onLoad);
  handshake();

  return {
    dispose() {
      if (disposed) return;
      cancelAll("IFRAME_BRIDGE_DISPOSED");
      disposed = true;
      ready = false;
      nonce = "";
      if (handshakeTimer !== null) clearTimeout(handshakeTimer);
      handshakeTimer = null;
      deps.win.removeEventListener("message", onMessage);
      frame.removeEventListener("load", onLoad);
      status("disposed");
    },
    send_route(next: string) {
      if (!validRoute(next)) fail("CDN_BRIDGE_ROUTE_INVALID");
      if (disposed) return;
      route = next;
      if (ready) {
        try {
          post({ kind: "route", route });
        } catch {
          // the frame is gone
        }
      }
    },
  };
}

function answerOf(result: unknown): Record<string, unknown> {
  if (result === null || typeof result !== "object" || !Object.prototype.hasOwnProperty.call(result, "ok")) {
    return { ok: false, error: "RESOLVE_NO_RESULT" };
  }
  const r = result as Record<string, unknown>;
  const out: Record<string, unknown> = { ok: r.ok === true, data: r.data };
  if (r.error !== undefined && r.error !== null) {
    out.error = typeof r.error === "string" && CODE.test(r.error) ? r.error : "IFRAME_RESOLVE_FAILED";
  }
  const s = r.upstream_status;
  if (typeof s === "number" && Number.isInteger(s) && s >= 100 && s <= 599) out.upstream_status = s;
  if (r.upstream_error !== undefined) out.upstream_error = r.upstream_error;
  return out;
}
