// Redaction of every text that enters an error record or the diagnostics log:
// no secret, address, path, e-mail or long identifier is kept. The order of the
// rules matters (addresses before paths, e-mails before long identifiers).

const NAME_WORDS = [
  "proxy authorization", "authorization", "password", "passphrase", "passcode", "secrets", "secret", "credentials",
  "credential", "set cookie", "cookie", "api key", "private key", "seed", "mnemonic", "signature", "signed url",
  "access token", "refresh token", "restore token", "crypto session", "session id", "device id", "user id", "email",
  "phone", "uri", "url", "path",
];
// Words may be joined by "_", "-" or nothing.
const NAMES = NAME_WORDS.map((n) => n.split(" ").join("[_-]?")).join("|");

const PRIVATE_KEY = /-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----[\s\S]*?(?:-----END [A-Z0-9 ]*PRIVATE KEY-----|$)/g;
const BEARER = /\bBearer\s+[A-Za-z0-9._~+/=-]+/gi;
const JWT = /\beyJ[A-Za-z0-9_-]{5,}\.[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}/g;
const NAMED = new RegExp(`(?<![A-Za-z0-9])(${NAMES})["']?\\s*[:=]\\s*(?:"[^"]*"|'[^']*'|[^\\s,;)\\]}]+)`, "gi");
const HTTP_URL = /\bhttps?:\/\/[^\s"'<>]+/gi;
const LOCAL_PATH =
  /\bfile:\/\/[^\s"'<>]*|\b[A-Za-z]:\\[^\s"'<>]*|\\\\[^\s"'<>]+|(?<![A-Za-z0-9_.-])\/(?:Users|home|data|storage|sdcard|var|tmp|private|mnt)(?![A-Za-z0-9_.-])[^\s"'<>]*/g;
const EMAIL = /[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}/g;
const UUID = /\b[0-9a-f]{8}-[0-9a-f]{4}-[1-5][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\b/gi;
const LONG_ID = /[A-Za-z0-9_-]{28,}/g;

function redactUrl(text: string): string {
  try {
    const u = new URL(text);
    let out = `${u.protocol}//${u.host}`;
    if (u.pathname !== "/" && u.pathname !== "") out += "/[REDACTED_PATH]";
    if (u.search.length > 1) out += "?[REDACTED_QUERY]";
    return out;
  } catch {
    return "[REDACTED_URL]";
  }
}

export function examinedLength(limit: number): number {
  return Math.min(8192, Math.max(1024, 4 * limit));
}

export function cut(text: string, limit: number): string {
  if (text.length <= limit) return text;
  if (limit <= 3) return text.slice(0, Math.max(0, limit));
  return text.slice(0, limit - 3) + "...";
}

export function redact(value: string, limit: number): string {
  let t = String(value).slice(0, examinedLength(limit)).replace(/\u0000/g, "");
  t = t.replace(PRIVATE_KEY, "[REDACTED_PRIVATE_KEY]");
  t = t.replace(BEARER, "Bearer [REDACTED]");
  t = t.replace(JWT, "[REDACTED_JWT]");
  t = t.replace(NAMED, (_m, name: string) => `${name}=[REDACTED]`);
  t = t.replace(HTTP_URL, redactUrl);
  t = t.replace(LOCAL_PATH, "[LOCAL_PATH]");
  t = t.replace(EMAIL, "[REDACTED_EMAIL]");
  t = t.replace(UUID, "[ID]");
  t = t.replace(LONG_ID, "[LONG_ID]");
  return cut(t, limit);
}
