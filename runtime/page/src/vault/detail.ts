// Command results as short safe texts for the console's logs: only known keys
// survive, and nothing whose name speaks of secrets, addresses or free text.
import { cut } from "./redact";
import { keyIsSecret, sanitizeValue, squashedWords } from "./sanitize";

const DETAIL_SECRET = squashedWords([
  "authorization", "password", "passphrase", "passcode", "secret", "credential", "cookie", "api key", "private key",
  "seed", "mnemonic", "signature", "token", "signed url", "session id", "device id", "user id", "email", "phone",
  "uri", "url", "path", "text", "message", "body", "content", "display name", "source package",
]);
const KEY_FORM = /^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$/;
const CONTAINERS = ["capabilities", "permissions", "radios", "ostwicks", "input", "output", "communication", "power"];
const ALLOWED = new Set([
  "ok", "command", "source", "error", "code", "status", "supported", "permission", "started_at", "finished_at",
  "duration_ms", "details", "data", "snapshot", "bootstrap", "stage", "error_code", "retryable", "correlation_id",
  "version_name", "version_code", "build_id", "distribution_channel", "abi", "page_size", "build", "capabilities",
  "permissions", "radios", "ostwicks", "input", "output", "communication", "power", "type", "event", "kind", "action",
  "target", "state", "active", "enabled", "visible", "theme", "summon_active", "context_capture_active", "available",
  "bridge", "platform", "delivery", "delivery_error", "queued", "persisted", "durability", "duplicate", "raw_stored",
  "count", "remaining", "frames", "audio_chunks", "frame_index", "audio_chunk_index", "mime_type", "size_bytes",
  "storage", "items", "changes", "capability", "name", "unit", "confidence", "ephemeral", "no_polling", "cascade",
  "direct_native_access", "direct_network_access", "matched", "completed",
]);

function isPlainObject(v: unknown): v is Record<string, unknown> {
  return v !== null && typeof v === "object";
}

function walk(v: unknown, depth: number, seen: Set<unknown>, inContainer: boolean): unknown {
  if (!isPlainObject(v) || v instanceof Error) return sanitizeValue(v);
  if (depth >= 4) return "[DEPTH_LIMIT]";
  if (seen.has(v)) return "[CIRCULAR]";
  seen.add(v);
  if (Array.isArray(v)) return v.slice(0, 12).map((x) => walk(x, depth + 1, seen, false));
  const out: Record<string, unknown> = {};
  for (const key of Object.keys(v).sort().slice(0, 32)) {
    if (!KEY_FORM.test(key) || keyIsSecret(key, DETAIL_SECRET)) continue;
    if (!inContainer && !ALLOWED.has(key)) continue;
    const d = Object.getOwnPropertyDescriptor(v, key);
    if (!d || !("value" in d)) continue;
    const value = d.value;
    // Inside a container every key may stand, but only as a flat value.
    if (inContainer && isPlainObject(value)) continue;
    out[key] = walk(value, depth + 1, seen, CONTAINERS.includes(key));
  }
  return out;
}

export function sanitizeDetail(_tag: string, value: unknown, limit = 4096): string {
  let text: string;
  try {
    const safe = isPlainObject(value) && !(value instanceof Error) ? walk(value, 0, new Set(), false) : sanitizeValue(value);
    text = typeof safe === "string" ? safe : (JSON.stringify(safe, null, 2) ?? "null");
  } catch {
    text = "[UNAVAILABLE]";
  }
  return cut(text, limit);
}
