// The page's view of the stream session: who is signed in as far as the page
// knows, and a generation that tells a late answer it belongs to an older one.
import { isObject } from "../shape";

export interface StreamSession {
  session_id: string;
  device_id: string;
  restore_token: string;
  crypto_session: string;
}

export const SESSION_BEARING: readonly string[] = [
  "session.restore",
  "auth.authenticate",
  "auth.register",
  "auth.login_password",
  "auth.recover_letter_complete",
  "auth.refresh",
];

const FIELD_CONTROL = /[\u0000-\u001f\u007f-\u009f]/;
const encoder = new TextEncoder();

function own(o: Record<string, unknown>, key: string): unknown {
  return Object.prototype.hasOwnProperty.call(o, key) ? o[key] : undefined;
}

function field(v: unknown): string | null {
  if (typeof v !== "string" || v.length === 0 || v !== v.trim() || FIELD_CONTROL.test(v)) return null;
  // Four UTF-16 units never take more than 12 bytes; only long texts are encoded.
  if (v.length > 1365 && encoder.encode(v).length > 4096) return null;
  return v;
}

function readFrom(o: Record<string, unknown>, command: string): StreamSession | null {
  let id = field(own(o, "session_id"));
  if (id === null && command !== "session.restore") id = field(own(o, "id"));
  const device = field(own(o, "device_id"));
  const token = field(own(o, "restore_token"));
  const crypto = field(own(o, "crypto_session"));
  if (id === null || device === null || token === null || crypto === null) return null;
  return { session_id: id, device_id: device, restore_token: token, crypto_session: crypto };
}

/** The session a carrier holds: the carrier itself, else its `data`, else its `session`. */
export function readSession(command: string, carrier: unknown): StreamSession | null {
  if (!isObject(carrier)) return null;
  const direct = readFrom(carrier, command);
  if (direct) return direct;
  for (const key of ["data", "session"]) {
    const inner = own(carrier, key);
    if (isObject(inner)) {
      const s = readFrom(inner, command);
      if (s) return s;
    }
  }
  return null;
}

function sameSession(a: StreamSession, b: StreamSession): boolean {
  return (
    a.session_id === b.session_id &&
    a.device_id === b.device_id &&
    a.restore_token === b.restore_token &&
    a.crypto_session === b.crypto_session
  );
}

export class SessionInvalidated extends Error {
  constructor() {
    super("STREAM_SESSION_INVALIDATED");
  }
}

export interface SessionState {
  readonly session_blocked: boolean;
  readonly session_generation: number;
  readonly session: StreamSession | null;
  commit_session(command: string, carrier: unknown): boolean;
  invalidate_session(): void;
  restore_failed(): void;
  // Settles with the operation, or rejects with STREAM_SESSION_INVALIDATED as
  // soon as the generation moves on; a late answer is then dropped.
  guard<T>(op: Promise<T>): Promise<T>;
}

export function createSessionState(): SessionState {
  let blocked = false;
  let generation = 0;
  let held: StreamSession | null = null;
  const pending = new Set<() => void>();

  function advance(): void {
    generation = generation >= Number.MAX_SAFE_INTEGER ? 0 : generation + 1;
    const rejects = [...pending];
    pending.clear();
    for (const reject of rejects) reject();
  }

  return {
    get session_blocked() {
      return blocked;
    },
    get session_generation() {
      return generation;
    },
    get session() {
      return held ? { ...held } : null;
    },
    commit_session(command, carrier) {
      const s = readSession(command, carrier);
      if (!s) return false;
      const changed = held !== null && !sameSession(held, s);
      held = s;
      blocked = false;
      if (changed) advance();
      return true;
    },
    invalidate_session() {
      held = null;
      blocked = true;
      advance();
    },
    restore_failed() {
      blocked = true;
      advance();
    },
    guard<T>(op: Promise<T>) {
      return new Promise<T>((resolve, reject) => {
        const cancel = () => reject(new SessionInvalidated());
        pending.add(cancel);
        op.then(
          (v) => {
            if (!pending.delete(cancel)) return;
            resolve(v);
          },
          (e) => {
            if (!pending.delete(cancel)) return;
            reject(e);
          },
        );
      });
    },
  };
}
