// The account forms' shared rules: e-mail, e-mail code, passwords by rule,
// the recovery phrase (counted and sent in its NFKC form) and the pt-BR times.
import { isObject } from "../shape";
export { isObject } from "../shape";

export const EMAIL = /^[^\s@]+@[^\s@]+\.[^\s@]{2,}$/;
export const CODE6 = /^[0-9]{6}$/;

export const isEmail = (v: string): boolean => EMAIL.test(v.trim());
export const isEmailCode = (v: string): boolean => CODE6.test(v.trim());

export type PasswordRule = { kind: "mixed"; min: number } | { kind: "digits"; min: number; max: number };
export type PasswordCheck = "ok" | "required" | "too_short" | "letter_and_digit" | "digits";

export const SIGN_IN_RULE: PasswordRule = { kind: "mixed", min: 8 };

export function checkPassword(value: string, rule: PasswordRule = SIGN_IN_RULE): PasswordCheck {
  if (value.length === 0) return "required";
  const length = [...value].length;
  if (rule.kind === "digits") {
    if (!/^[0-9]+$/.test(value)) return "digits";
    return length < rule.min || length > rule.max ? "too_short" : "ok";
  }
  if (length < rule.min) return "too_short";
  if (!/[A-Za-z]/.test(value) || !/[0-9]/.test(value) || /\s/.test(value)) return "letter_and_digit";
  return "ok";
}

export function ruleText(rule: PasswordRule): string {
  if (rule.kind === "mixed") return `${rule.min} caracteres ou mais, com letra e número, sem espaço`;
  return rule.min === rule.max ? `${rule.min} dígitos` : `${rule.min} a ${rule.max} dígitos`;
}

export const SIGN_IN_RULE_TEXT = ruleText(SIGN_IN_RULE);
export const PHRASE_MIN = 12;

export function normalize_phrase(v: string): string {
  return v.normalize("NFKC");
}

export function phraseLongEnough(v: string): boolean {
  return [...normalize_phrase(v)].length >= PHRASE_MIN;
}

/** Two-digit day, month, hour and minute, as pt-BR writes them ("16/12 08:05"); empty when unknown. */
export function ptDate(v: unknown): string {
  if (typeof v !== "string" && typeof v !== "number") return "";
  const d = new Date(v);
  if (Number.isNaN(d.getTime())) return "";
  const two = (n: number) => String(n).padStart(2, "0");
  return `${two(d.getDate())}/${two(d.getMonth() + 1)} ${two(d.getHours())}:${two(d.getMinutes())}`;
}

/** Lower-case hexadecimal SHA-256 of a text's UTF-8 bytes. */
export async function sha256Hex(text: string): Promise<string> {
  const digest = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(text));
  return [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, "0")).join("");
}

/** The code of a failed answer: the service's own code when it sent one, else the error, else the fallback. */
export function upstreamCode(r: { error?: string | null; upstream_error?: unknown }, fallback: string): string {
  const up = r.upstream_error;
  if (isObject(up) && typeof up.code === "string" && up.code.length > 0) return up.code;
  return typeof r.error === "string" && r.error.length > 0 ? r.error : fallback;
}

/** A minimal observable state: snapshots for views, listeners told on each change. */
export interface Store<S> {
  snapshot(): S;
  subscribe(fn: (s: S) => void): () => void;
}

export function createState<S extends object>(initial: S) {
  let state = initial;
  const listeners = new Set<(s: S) => void>();
  return {
    get: () => state,
    set(patch: Partial<S>) {
      state = { ...state, ...patch };
      for (const fn of [...listeners]) {
        try {
          fn(state);
        } catch {
          // a view's fault never breaks the sheet
        }
      }
    },
    subscribe(fn: (s: S) => void) {
      listeners.add(fn);
      return () => listeners.delete(fn);
    },
  };
}

export interface Answer {
  ok: boolean;
  command: string;
  source: string;
  data?: unknown;
  error?: string | null;
  upstream_status?: number | null;
  upstream_error?: unknown;
}

export type Run = (command: string, params?: unknown) => Promise<Answer>;
