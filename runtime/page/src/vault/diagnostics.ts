// The diagnostics log: recent entries in memory, each also sent to the runtime
// as "put:diagnostics/log", one send at a time. The answer is ignored, and
// nothing on this path records errors, so a failing send cannot feed itself.
import { redact } from "./redact";
import type { ErrorRecord } from "./error-vault";
import { CODE } from "../shape";

export const LOG_ENTRIES_KEPT = 200;

export interface WebError {
  class: "WebError";
  code: string | null;
  message: string;
  causes: { class: "WebError"; code: null; message: string }[];
  stack: string | null;
}

export interface LogEntry {
  at_ms: number;
  level: "error" | "info";
  origin: string;
  status: null;
  message: string | null;
  error: WebError | null;
}

export interface DiagnosticsOptions {
  send(params: Record<string, unknown>): Promise<unknown>;
  now?: () => number;
  clock?: () => number;
}

export interface DiagnosticsLog {
  log_entry(level: "error" | "info", origin: string, message: string | null, error?: WebError | null): void;
  log_info(origin: string, message: string): void;
  from_record(r: ErrorRecord): void;
  snapshot(): Record<string, unknown>;
}

export function webError(r: ErrorRecord): WebError {
  return {
    class: "WebError",
    code: CODE.test(r.code) ? r.code : null,
    message: redact(r.message, 320),
    causes: r.cause ? [{ class: "WebError", code: null, message: redact(r.cause, 320) }] : [],
    stack: r.stack ? redact(r.stack, 1200) : null,
  };
}

export function createDiagnosticsLog(opts: DiagnosticsOptions): DiagnosticsLog {
  const now = opts.now ?? Date.now;
  const clock = opts.clock ?? (() => (typeof performance !== "undefined" ? performance.now() : now()));
  const startedAt = now();
  const startClock = clock();
  const entries: LogEntry[] = [];
  let dropped = 0;
  let sending = false;

  function forward(e: LogEntry): void {
    if (sending) return;
    sending = true;
    let p: Promise<unknown>;
    try {
      p = Promise.resolve(opts.send({ level: e.level, origin: e.origin, message: e.message ?? "", error: e.error }));
    } catch {
      p = Promise.resolve();
    }
    p.then(
      () => (sending = false),
      () => (sending = false),
    );
  }

  function log_entry(level: "error" | "info", origin: string, message: string | null, error: WebError | null = null) {
    const e: LogEntry = {
      at_ms: Math.max(0, Math.round(clock() - startClock)),
      level: level === "error" ? "error" : "info",
      origin: redact(String(origin), 80),
      status: null,
      message: message === null ? null : redact(String(message), 320),
      error,
    };
    entries.push(e);
    if (entries.length > LOG_ENTRIES_KEPT) {
      entries.splice(0, entries.length - LOG_ENTRIES_KEPT);
      dropped++;
    }
    forward(e);
  }

  return {
    log_entry,
    log_info: (origin, message) => log_entry("info", origin, message),
    from_record: (r) => log_entry("error", r.origin, r.message, webError(r)),
    snapshot: () => ({
      version: 1,
      source: "web_log",
      storage_status: "LOG_STORAGE_MEMORY_ONLY",
      previous: null,
      current: {
        id: `run_${startedAt.toString(36)}`,
        started_at: startedAt,
        sealed: false,
        dropped,
        device: {},
        entries: entries.map((x) => ({ ...x })),
      },
    }),
  };
}
