// The page's error vault: a bounded, redacted list of what went wrong, kept in
// local storage across page loads, so a failure nobody saw can be read later.
import { redact } from "./redact";
import { sanitizeValue } from "./sanitize";
import { isObject, CODE } from "../shape";

export const VAULT_KEY = "quorvel_runtime_error_vault_v2";
export const LEGACY_KEY = "quorvel_runtime_error_vault_v1";
export const RECENT_KEPT = 24;
export const READ_BACK_MAX = 96;
export const PERSISTED_MAX = 32_768;
export const TOTAL_MAX = 1_000_000;
export const MAX_AGE_MS = 7 * 24 * 3600 * 1000;
export const MAX_FUTURE_MS = 5 * 60 * 1000;

export interface ErrorRecord {
  id: string;
  ts: number;
  origin: string;
  message: string;
  cause: string | null;
  stack: string | null;
  fatal: boolean;
  code: string;
}

export interface VaultSnapshot {
  first: ErrorRecord | null;
  last: ErrorRecord | null;
  recent: ErrorRecord[];
  total: number;
}

export interface StorageLike {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

const ID_FORM = /^err_[A-Za-z0-9_:.-]{1,48}$/;
const NAMED_ERRORS = ["Error", "TypeError", "RangeError", "ReferenceError", "SyntaxError", "URIError", "EvalError", "AggregateError"];
const NAMED_ORIGINS = ["window.error", "unhandledrejection", "resource", "mount", "manual"];

const codeWord = (s: string) => s.toUpperCase().replace(/[^A-Z0-9]/g, "_");
const limit64 = (s: string) => s.slice(0, 64);

function isErrorObject(e: unknown): e is Error {
  return e instanceof Error || (isObject(e) && typeof e.message === "string" && typeof e.name === "string");
}

function textOf(e: unknown, limit: number): string {
  if (isErrorObject(e)) return redact(`${e.name || "Error"}: ${e.message}`, limit);
  if (typeof e === "string") return redact(e, limit);
  let json: string | undefined;
  try {
    json = JSON.stringify(sanitizeValue(e));
  } catch {
    json = undefined;
  }
  return redact(json ?? String(e), limit);
}

export function deriveCode(message: string, error: unknown, origin: string): string {
  const bare = isErrorObject(error) ? error.message : typeof error === "string" ? error : message;
  if (CODE.test(bare)) return bare;
  if (CODE.test(message)) return message;
  if (isErrorObject(error)) {
    return NAMED_ERRORS.includes(error.name) ? limit64(`RUNTIME_${codeWord(error.name)}`) : "RUNTIME_ERROR";
  }
  if (NAMED_ORIGINS.includes(origin)) return limit64(`RUNTIME_${codeWord(origin)}`);
  return "RUNTIME_ERROR";
}

function causeOf(e: unknown): string | null {
  const links: string[] = [];
  let c: unknown = isObject(e) || e instanceof Error ? (e as { cause?: unknown }).cause : undefined;
  for (let i = 0; i < 4 && c !== undefined && c !== null; i++) {
    links.push(textOf(c, 320));
    c = isObject(c) || c instanceof Error ? (c as { cause?: unknown }).cause : undefined;
  }
  return links.length ? redact(links.join(" <- "), 320) : null;
}

export interface VaultOptions {
  storage: () => StorageLike | null;
  now?: () => number;
}

export interface ErrorVault {
  record_error(origin: string, error: unknown, fatal?: boolean): ErrorRecord;
  error_snapshot(): VaultSnapshot;
  on_error_vault(fn: (s: VaultSnapshot) => void): () => void;
  clear_error_vault(): void;
  // Removes the older layout and reads the stored vault back.
  load(): void;
  // Told of every new record (the diagnostics log forwards them).
  on_record(fn: (r: ErrorRecord) => void): () => void;
}

function copy(r: ErrorRecord | null): ErrorRecord | null {
  return r ? { ...r } : null;
}

export function createErrorVault(opts: VaultOptions): ErrorVault {
  const now = opts.now ?? Date.now;
  let first: ErrorRecord | null = null;
  let last: ErrorRecord | null = null;
  let recent: ErrorRecord[] = [];
  let total = 0;
  let seq = 0;
  const listeners = new Set<(s: VaultSnapshot) => void>();
  const recordListeners = new Set<(r: ErrorRecord) => void>();

  const snapshot = (): VaultSnapshot => ({ first: copy(first), last: copy(last), recent: recent.map((r) => ({ ...r })), total });

  function tell(): void {
    for (const fn of [...listeners]) {
      try {
        fn(snapshot());
      } catch {
        // a listener's fault is its own
      }
    }
  }

  function storage(): StorageLike | null {
    try {
      return opts.storage();
    } catch {
      return null;
    }
  }

  function persist(): void {
    const s = storage();
    if (!s) return;
    try {
      const keep = { first: copy(first), last: copy(last), recent: recent.map((r) => ({ ...r })), total };
      const text = () => JSON.stringify({ version: 2, saved_at: now(), vault: keep });
      let t = text();
      while (t.length > PERSISTED_MAX && keep.recent.length > 0) {
        keep.recent.pop();
        t = text();
      }
      for (const field of ["stack", "cause"] as const) {
        if (t.length <= PERSISTED_MAX) break;
        if (keep.first) keep.first[field] = null;
        if (keep.last) keep.last[field] = null;
        t = text();
      }
      s.setItem(VAULT_KEY, t);
    } catch {
      // a failed write leaves the vault in memory only
    }
  }

  function makeRecord(origin: string, error: unknown, fatal: boolean): ErrorRecord {
    const ts = now();
    seq = (seq + 1) % 1_000_000;
    const o = redact(typeof origin === "string" && origin ? origin : "manual", 80);
    const message = textOf(error, 320);
    const stackRaw = isErrorObject(error) && typeof error.stack === "string" ? error.stack : null;
    return {
      id: `err_${Math.max(0, Math.floor(ts)).toString(36)}_${seq.toString(36)}`,
      ts,
      origin: o,
      message,
      cause: causeOf(error),
      stack: stackRaw ? redact(stackRaw, 1800) : null,
      fatal: fatal === true,
      code: deriveCode(message, error, o),
    };
  }

  function add(r: ErrorRecord): void {
    if (!first) first = r;
    last = r;
    recent = [r, ...recent.filter((x) => x.id !== r.id)].slice(0, RECENT_KEPT);
    total = Math.min(TOTAL_MAX, total + 1);
    persist();
    tell();
    for (const fn of [...recordListeners]) {
      try {
        fn({ ...r });
      } catch {
        // forwarding never feeds back into the vault
      }
    }
  }

  function normalizeRecord(v: unknown, t: number): ErrorRecord | null {
    if (!isObject(v)) return null;
    const ts = v.ts;
    if (typeof ts !== "number" || !Number.isInteger(ts) || ts < t - MAX_AGE_MS || ts > t + MAX_FUTURE_MS) return null;
    const origin = typeof v.origin === "string" && v.origin ? redact(v.origin, 80) : "legacy";
    const message = typeof v.message === "string" && v.message ? redact(v.message, 320) : "RuntimeError: [REDACTED]";
    const id = typeof v.id === "string" && ID_FORM.test(v.id) ? v.id : `err_legacy_${ts.toString(36)}`;
    const code = typeof v.code === "string" && CODE.test(v.code) ? v.code : deriveCode(message, message, origin);
    return {
      id,
      ts,
      origin,
      message,
      cause: typeof v.cause === "string" ? redact(v.cause, 320) : null,
      stack: typeof v.stack === "string" ? redact(v.stack, 1800) : null,
      fatal: v.fatal === true,
      code,
    };
  }

  function load(): void {
    const s = storage();
    if (!s) return;
    let text: string | null;
    try {
      text = s.getItem(VAULT_KEY);
    } catch {
      return;
    }
    if (text === null) return;
    const drop = () => {
      try {
        s.removeItem(VAULT_KEY);
      } catch {
        // nothing more to do: the vault starts empty
      }
    };
    if (typeof text !== "string" || text.length > PERSISTED_MAX) return drop();
    let doc: unknown;
    try {
      doc = JSON.parse(text);
    } catch {
      return drop();
    }
    if (!isObject(doc) || doc.version !== 2 || !isObject(doc.vault)) return drop();
    const v = doc.vault;
    const t = now();
    const seen = new Set<string>();
    const list: ErrorRecord[] = [];
    for (const raw of (Array.isArray(v.recent) ? v.recent : []).slice(0, READ_BACK_MAX)) {
      const r = normalizeRecord(raw, t);
      if (!r || seen.has(r.id)) continue;
      seen.add(r.id);
      list.push(r);
    }
    recent = list.slice(0, RECENT_KEPT);
    const byTime = [...recent].sort((a, b) => a.ts - b.ts);
    first = normalizeRecord(v.first, t) ?? byTime[0] ?? null;
    last = normalizeRecord(v.last, t) ?? byTime[byTime.length - 1] ?? null;
    const stored = typeof v.total === "number" && Number.isFinite(v.total) ? Math.floor(v.total) : 0;
    total = Math.min(TOTAL_MAX, Math.max(stored, recent.length, 0));
    persist();
    tell();
  }

  return {
    record_error(origin, error, fatal = false) {
      let r: ErrorRecord;
      try {
        r = makeRecord(origin, error, fatal);
      } catch {
        const ts = now();
        seq = (seq + 1) % 1_000_000;
        r = {
          id: `err_${Math.max(0, Math.floor(ts)).toString(36)}_${seq.toString(36)}`,
          ts,
          origin: "manual",
          message: "RuntimeError: [UNAVAILABLE]",
          cause: null,
          stack: null,
          fatal: fatal === true,
          code: "RUNTIME_ERROR",
        };
      }
      try {
        add(r);
      } catch {
        // recording never throws
      }
      return { ...r };
    },
    error_snapshot: snapshot,
    on_error_vault(fn) {
      listeners.add(fn);
      return () => void listeners.delete(fn);
    },
    clear_error_vault() {
      first = null;
      last = null;
      recent = [];
      total = 0;
      tell();
      const s = storage();
      try {
        s?.removeItem(VAULT_KEY);
        s?.removeItem(LEGACY_KEY);
      } catch {
        throw new Error("ERROR_VAULT_PERSISTED_PURGE_FAILED");
      }
    },
    load,
    on_record(fn) {
      recordListeners.add(fn);
      return () => void recordListeners.delete(fn);
    },
  };
}
