// World codes as the page meets them: a public code in a failure's text, or
// a "brindlow_…" detail of the runtime's unavailable code (the runtime writes
// a remote code in lower case).
const PUBLIC = /\bBRINDLOW_[A-Z][A-Z0-9_]*/;
const DETAIL = /\bBRINDLOW_RUNTIME_UNAVAILABLE:(brindlow_[a-z_]{1,32})\b/;

export function text_of(error: unknown): string {
  if (typeof error === 'string') return error;
  const e = error as { __message?: unknown; message?: unknown } | null;
  if (e && typeof e.__message === 'string') return e.__message;
  if (e && typeof e.message === 'string') return e.message;
  return String(error);
}

export function world_code(error: unknown): string | null {
  const text = text_of(error);
  const detail = DETAIL.exec(text);
  if (detail) return detail[1].toUpperCase();
  const found = PUBLIC.exec(text);
  return found ? found[0] : null;
}

export const fail = (code: string): never => {
  throw new Error(code);
};
