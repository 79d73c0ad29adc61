// Alarm answers: the exact parameters the page may send, and what proves the
// answer was kept (a durable receipt, or the service's confirming frame).
import { isObject } from "../shape";

export interface AlarmParams {
  action_id: string;
  request_id: string;
  section: "si" | "ps" | "ga" | "om";
  source: "action_alarm" | "android_action_alarm";
  ts: number;
}

export const ALARM_COMMAND = "put:alarm/response";
export const RECEIPT_WAIT_MS = 500;
export const ALARM_FUTURE_MS = 300_000;
// Bus events the client emits for every alarm answer sent through it, whoever sent it.
export const ALARM_RECEIPT_EVENT = "action_alarm_receipt";
export const ALARM_FAILURE_EVENT = "action_alarm_response_failed";
// Answers whose confirmation missed the wait, still listened for (oldest dropped).
export const LATE_WAITERS_MAX = 16;

export interface AlarmReceipt {
  action_id: string;
  request_id: string;
  section: AlarmParams["section"];
  outbox_id: string;
  durability: "local_outbox" | "authoritative_remote";
}

export interface AlarmFailure {
  action_id: string;
  request_id: string;
  section: AlarmParams["section"];
  error: string;
}

const IDENT = /^[A-Za-z0-9._:-]{1,160}$/;
const KEYS = ["action_id", "request_id", "section", "source", "ts"];
const SECTIONS = ["si", "ps", "ga", "om"];
const SOURCES = ["action_alarm", "android_action_alarm"];

function own(o: Record<string, unknown>, key: string): unknown {
  return Object.prototype.hasOwnProperty.call(o, key) ? o[key] : undefined;
}

const isIdent = (v: unknown): v is string => typeof v === "string" && IDENT.test(v);

export function isAlarmParams(v: unknown, now: number): v is AlarmParams {
  if (!isObject(v) || Object.getPrototypeOf(v) !== Object.prototype) return false;
  const keys = Object.keys(v);
  if (keys.length !== KEYS.length || !KEYS.every((k) => keys.includes(k))) return false;
  const ts = own(v, "ts");
  return (
    isIdent(own(v, "action_id")) &&
    own(v, "request_id") === own(v, "action_id") &&
    SECTIONS.includes(own(v, "section") as string) &&
    SOURCES.includes(own(v, "source") as string) &&
    typeof ts === "number" &&
    Number.isSafeInteger(ts) &&
    ts > 0 &&
    ts <= now + ALARM_FUTURE_MS
  );
}

function sameAnswer(d: Record<string, unknown>, p: AlarmParams): boolean {
  return (
    own(d, "action_id") === p.action_id &&
    own(d, "request_id") === p.request_id &&
    own(d, "section") === p.section &&
    isIdent(own(d, "outbox_id"))
  );
}

export function isDurableReceipt(data: unknown, p: AlarmParams): boolean {
  if (!isObject(data)) return false;
  const durability = own(data, "durability");
  return (
    own(data, "persisted") === true &&
    (durability === "local_outbox" || durability === "authoritative_remote") &&
    sameAnswer(data, p)
  );
}

/** Whether a stream frame is the service's authoritative confirmation of this answer. */
export function confirmsAlarm(frame: unknown, p: AlarmParams): boolean {
  if (!isObject(frame)) return false;
  if (own(frame, "type") !== "intent.response" || own(frame, "ok") !== true || own(frame, "authoritative") !== true) {
    return false;
  }
  const names = ["command", "intent"].filter((k) => own(frame, k) !== undefined);
  if (names.length === 0 || !names.every((k) => own(frame, k) === ALARM_COMMAND)) return false;
  const rec = own(frame, "reconciliation");
  if (!isObject(rec) || own(rec, "authoritative") !== true) return false;
  const version = own(rec, "version");
  if (typeof version !== "string" || version.trim().length === 0 || !Array.isArray(own(rec, "changes"))) return false;
  const data = own(frame, "data");
  return isObject(data) && sameAnswer(data, p);
}

export interface AlarmWaiter {
  params: AlarmParams;
  confirmed: boolean;
  // The confirming frame's outbox row, once confirmed.
  outbox_id: string | null;
  // Resolves true once confirmed; false when the wait ends first.
  wait(ms: number): Promise<boolean>;
  offer(frame: unknown): void;
}

export function createAlarmWaiter(params: AlarmParams): AlarmWaiter {
  let settle: ((v: boolean) => void) | null = null;
  const w: AlarmWaiter = {
    params,
    confirmed: false,
    outbox_id: null,
    offer(frame) {
      if (w.confirmed || !confirmsAlarm(frame, params)) return;
      w.confirmed = true;
      w.outbox_id = (frame as { data: { outbox_id: string } }).data.outbox_id;
      settle?.(true);
    },
    wait(ms) {
      if (w.confirmed) return Promise.resolve(true);
      return new Promise<boolean>((resolve) => {
        const timer = setTimeout(() => {
          settle = null;
          resolve(false);
        }, ms);
        settle = (v) => {
          clearTimeout(timer);
          settle = null;
          resolve(v);
        };
      });
    },
  };
  return w;
}

export function receiptOf(p: AlarmParams, outbox_id: string, durability: AlarmReceipt["durability"]): AlarmReceipt {
  return { action_id: p.action_id, request_id: p.request_id, section: p.section, outbox_id, durability };
}

/** The receipt an ok answer proves: its own durable data, or the service's confirming frame. */
export function receiptFromResult(data: unknown, p: AlarmParams, w: AlarmWaiter): AlarmReceipt | null {
  if (isDurableReceipt(data, p)) {
    const d = data as { outbox_id: string; durability: AlarmReceipt["durability"] };
    return receiptOf(p, d.outbox_id, d.durability);
  }
  return w.confirmed && w.outbox_id ? receiptOf(p, w.outbox_id, "authoritative_remote") : null;
}
