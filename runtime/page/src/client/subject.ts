// The page's one record of who is signed in, and the vetting of the sign-in
// ceremonies' answers that may set it.
import { isObject } from "../shape";

export interface Subject {
  identity_id: string;
  user_id: string;
  session_id: string;
  email?: string;
}

type SubjectListener = (subject: Subject | null) => void;

function own(o: Record<string, unknown>, key: string): unknown {
  return Object.prototype.hasOwnProperty.call(o, key) ? o[key] : undefined;
}

function trimmed(v: unknown): string {
  return typeof v === "string" ? v.trim() : "";
}

export function readSubject(value: unknown): Subject | null {
  if (!isObject(value)) return null;
  const data = own(value, "data");
  const base = isObject(data) ? data : value;
  const session = own(base, "session");
  const o = isObject(session) ? session : base;
  const identity = trimmed(own(o, "identity_id"));
  if (identity.length === 0) return null;
  const subject: Subject = {
    identity_id: identity,
    user_id: trimmed(own(o, "user_id")) || identity,
    session_id: trimmed(own(o, "session_id")) || "ses_shell",
  };
  const email = trimmed(own(o, "email"));
  if (email.length > 0) subject.email = email;
  return subject;
}

export interface SubjectStore {
  current(): Subject | null;
  set(value: unknown): Subject | null;
  clear(): void;
  subscribe(fn: SubjectListener): () => void;
}

export function createSubjectStore(onListenerError: (e: unknown) => void = () => {}): SubjectStore {
  let current: Subject | null = null;
  const listeners: SubjectListener[] = [];
  const tell = () => {
    const s = current ? { ...current } : null;
    for (const fn of [...listeners]) {
      try {
        fn(s ? { ...s } : null);
      } catch (e) {
        onListenerError(e);
      }
    }
  };
  return {
    current: () => (current ? { ...current } : null),
    set(value) {
      const s = readSubject(value);
      if (!s) return null;
      if (current && current.identity_id === s.identity_id && current.session_id === s.session_id) return { ...current };
      current = s;
      tell();
      return { ...s };
    },
    clear() {
      if (!current) return;
      current = null;
      tell();
    },
    subscribe(fn) {
      listeners.push(fn);
      return () => {
        const i = listeners.indexOf(fn);
        if (i >= 0) listeners.splice(i, 1);
      };
    },
  };
}

export const CEREMONY_COMMANDS: readonly string[] = ["auth.signup", "auth.login", "auth.recover", "auth.recover_complete"];

/** Whether an ok ceremony answer counts; a counting answer with a subject sets it. */
export function vetCeremony(
  store: SubjectStore,
  command: string,
  source: string,
  data: unknown,
  params: unknown,
): boolean {
  if (source !== "yin_yang_ceremony") return false;
  if (command === "auth.recover") return true;
  const subject = readSubject(data);
  if (!subject) return false;
  // The request's e-mail stands in for the one in the answer.
  const email = isObject(params) ? trimmed(own(params, "email")) : "";
  if (email.length > 0) subject.email = email;
  store.set(subject);
  return true;
}

// The page-side account commands and the sheets that answer them (the forms
// fill the slots); an empty slot answers like an unknown command.
export const LETTER_COMMANDS: readonly string[] = ["run:auth/letter-issue", "run:auth/letter-check"];
export const CREDENTIAL_COMMANDS: readonly string[] = ["run:auth/step-up", "run:auth/level-password", "run:auth/password-change"];
export const ACCOUNT_COMMANDS: readonly string[] = [...CREDENTIAL_COMMANDS, ...LETTER_COMMANDS];

export interface SheetAnswer {
  ok: boolean;
  command: string;
  source: string;
  data?: unknown;
  error?: string | null;
}

export type SheetFn = (command: string, params: Record<string, unknown>) => Promise<SheetAnswer> | SheetAnswer;

export interface AccountSheets {
  letter: SheetFn | null;
  credential: SheetFn | null;
}

export function createAccountSheets(): AccountSheets {
  return { letter: null, credential: null };
}

export async function answerAccount(
  sheets: AccountSheets,
  command: string,
  params: Record<string, unknown>,
): Promise<SheetAnswer> {
  const slot = LETTER_COMMANDS.includes(command) ? sheets.letter : CREDENTIAL_COMMANDS.includes(command) ? sheets.credential : null;
  if (!slot) return { ok: false, command, source: "shell_auth", error: "SHELL_AUTH_REQUEST_UNKNOWN" };
  return slot(command, params);
}
