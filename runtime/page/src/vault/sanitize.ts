// Values made safe to keep: bounded in depth and size, redacted, and with the
// members whose names speak of secrets or personal data left out.
import { cut, redact } from "./redact";

const SECRET_WORDS = [
  "authorization", "password", "passphrase", "passcode", "secret", "credential", "cookie", "api key", "private key",
  "seed", "mnemonic", "signature", "signed url", "token", "session id", "device id", "user id", "email", "phone",
  "uri", "url", "path",
];

// Key names compared with "_", "-" and case taken out.
const squash = (s: string) => s.toLowerCase().replace(/[_-]/g, "");
const squashedWords = (words: readonly string[]) => words.map((w) => w.replace(/ /g, ""));
const SECRET_SQUASHED = squashedWords(SECRET_WORDS);

export function keyIsSecret(key: string, words: readonly string[] = SECRET_SQUASHED): boolean {
  const k = squash(key);
  return words.some((w) => k.includes(w));
}

export { squashedWords };

export const MAX_DEPTH = 4;

function errorLike(v: object): v is Error {
  return v instanceof Error;
}

function walk(v: unknown, depth: number, seen: Set<unknown>): unknown {
  switch (typeof v) {
    case "string":
      return redact(v, 480);
    case "number":
      return Number.isFinite(v) ? v : String(v);
    case "boolean":
      return v;
    case "bigint":
      return cut(v.toString(), 32);
    case "symbol":
      return "[SYMBOL]";
    case "function":
      return "[FUNCTION]";
    case "undefined":
      return null;
  }
  if (v === null) return null;
  const o = v as object;
  if (errorLike(o)) {
    const name = typeof o.name === "string" && o.name ? redact(o.name, 64) : "Error";
    const msg = typeof o.message === "string" && o.message ? redact(o.message, 320) : "sem mensagem";
    return { name, message: msg };
  }
  if (depth >= MAX_DEPTH) return "[DEPTH_LIMIT]";
  if (seen.has(o)) return "[CIRCULAR]";
  // Every object is walked once, so shared parts cannot multiply the work.
  seen.add(o);
  try {
    if (Array.isArray(o)) {
      const out: unknown[] = [];
      for (let i = 0; i < Math.min(o.length, 16); i++) {
        const d = Object.getOwnPropertyDescriptor(o, i);
        out.push(!d || !("value" in d) ? "[ACCESSOR_OR_HOLE]" : walk(d.value, depth + 1, seen));
      }
      return out;
    }
    const out: Record<string, unknown> = {};
    for (const key of Object.keys(o).sort().slice(0, 24)) {
      const k = redact(key, 64);
      const d = Object.getOwnPropertyDescriptor(o, key);
      if (keyIsSecret(key)) out[k] = "[REDACTED]";
      else if (!d || !("value" in d)) out[k] = "[ACCESSOR]";
      else out[k] = walk(d.value, depth + 1, seen);
    }
    return out;
  } catch {
    return "[UNAVAILABLE]";
  }
}

export function sanitizeValue(v: unknown): unknown {
  try {
    return walk(v, 0, new Set());
  } catch {
    return "[UNAVAILABLE]";
  }
}
