// The command text as the page accepts it. Every command of the page passes
// here first, so a text that could mean two things to the runtime never leaves.
import { isRegisteredCommand, pageRegistry, type PageRegistry } from "../registry";

export class ResolveCommandError extends Error {
  constructor(code: string) {
    super(code);
    this.name = "ResolveCommandError";
  }
}

export interface NormalizedCommand {
  raw: string;
  prefix: string;
  path: string;
  normalized: string;
}

export const VERBS: readonly string[] = [
  "get", "head", "post", "put", "patch", "delete", "run", "on", "off", "ask", "connect", "pair", "disconnect",
];

// White space, C0 and C1 controls and DEL.
const NOT_ALLOWED = /[\s\u0000-\u001f\u007f-\u009f]/;

function fail(code: string): never {
  throw new ResolveCommandError(code);
}

function registered(text: string, registry: PageRegistry): void {
  if (!isRegisteredCommand(text, registry)) fail("COMMAND_NOT_REGISTERED");
}

export function normalizeCommand(raw: unknown, registry: PageRegistry = pageRegistry): NormalizedCommand {
  if (typeof raw !== "string" || raw.length === 0) fail("INVALID_COMMAND");
  if (raw.length > registry.max_command_length) fail("COMMAND_TOO_LONG");
  if (raw !== raw.trim() || NOT_ALLOWED.test(raw)) fail("COMMAND_NOT_ALLOWED");
  if (raw !== raw.toLowerCase()) fail("COMMAND_NOT_ALLOWED");
  if (/^https?:\/\//i.test(raw)) fail("COMMAND_NOT_ALLOWED");
  if (raw.includes("..") || raw.includes("//")) fail("COMMAND_NOT_ALLOWED");

  if (raw.startsWith("#")) {
    registered(raw, registry);
    return { raw, prefix: "#", path: raw.slice(1), normalized: raw };
  }
  const dot = raw.indexOf(".");
  const colon = raw.indexOf(":");
  // A dot inside the path of a verb command ("get:x/v1.2") is not a dotted prefix.
  if (dot > 0 && (colon < 0 || dot < colon)) {
    const prefix = raw.slice(0, dot);
    const path = raw.slice(dot + 1);
    if (prefix !== "auth" && prefix !== "session") fail("UNKNOWN_PREFIX");
    if (path.length === 0 || path.startsWith("/")) fail("INVALID_COMMAND");
    registered(raw, registry);
    return { raw, prefix, path, normalized: `${prefix}.${path}` };
  }
  if (colon <= 0) fail("UNKNOWN_PREFIX");
  const prefix = raw.slice(0, colon);
  const path = raw.slice(colon + 1);
  if (!VERBS.includes(prefix)) fail("UNKNOWN_PREFIX");
  if (path.length === 0 || path.startsWith("/")) fail("INVALID_COMMAND");
  registered(raw, registry);
  return { raw, prefix, path, normalized: `${prefix}:${path}` };
}
