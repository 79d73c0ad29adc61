// The page's copy of the command registry and its matcher. The document is the
// very text the runtime embeds (merged with the deployment at build time); the
// page checks it more strictly than the runtime does, freezes it, and answers
// its own questions about commands before anything is sent. The runtime looks
// every command up again, so where the two disagree the runtime wins.
import builtinDocument from "@quorvel/command-registry";

export const ROUTES = [
  "diagnostic",
  "runtime",
  "faltren",
  "output",
  "runner",
  "stream",
  "native",
  "channel",
  "capabilities",
] as const;
export const SCOPES = ["android", "runtime", "stream"] as const;
export const IDEMPOTENCIES = ["safe", "state_read", "state_set", "subscription", "mutation", "fail_closed"] as const;
export const FALLBACKS = [
  "web_capabilities",
  "web_diagnostic",
  "web_runtime",
  "web_output",
  "encrypted_outbox",
  "native_only",
  "none",
] as const;
export const SYNTAXES = ["path", "dot_path", "root_path"] as const;

export type Route = (typeof ROUTES)[number];
export type Scope = (typeof SCOPES)[number];
export type Idempotency = (typeof IDEMPOTENCIES)[number];
export type Fallback = (typeof FALLBACKS)[number];
export type Syntax = (typeof SYNTAXES)[number];

interface Descriptive {
  readonly route: Route;
  readonly scope: Scope;
  readonly capability: string;
  readonly idempotency: Idempotency;
  readonly fallback: Fallback;
}

export interface RegistryCommand extends Descriptive {
  readonly command: string;
}

export interface RegistryPattern extends Descriptive {
  readonly name: string;
  readonly prefix: string;
  readonly syntax: Syntax;
  readonly roots: readonly string[];
  readonly allow_subpaths: boolean;
}

export type RegistryEntry = RegistryCommand | RegistryPattern;

export interface PageRegistry {
  readonly version: 1;
  readonly max_command_length: number;
  readonly commands: readonly RegistryCommand[];
  readonly patterns: readonly RegistryPattern[];
  readonly iframe_capabilities: Readonly<Record<string, readonly string[]>>;
  readonly iframe_front_capabilities: Readonly<Record<string, readonly string[]>>;
}

export interface ChannelPeer {
  readonly action: "on" | "off";
  readonly path: string;
  readonly peer: string;
}

type Doc = Record<string, unknown>;

const CAPABILITY_FORM = /^[a-z0-9][a-z0-9._-]*$/;
const COMMAND_CHARS = /^[a-z0-9#._:/-]+$/;
const PREFIX_FORM = /^[a-z.-]*[:.]$/;
const DOT_REMAINDER = /^[a-z0-9][a-z0-9._-]*$/;
const PATH_REMAINDER = /^[a-z0-9][a-z0-9._/-]*$/;
const CHANNEL_FORM = /^(on|off):(.+)$/;

// Exact matches go through a Map: a plain object would answer "constructor".
const commandIndex = new WeakMap<PageRegistry, ReadonlyMap<string, RegistryCommand>>();

function isObject(v: unknown): v is Doc {
  return v !== null && typeof v === "object" && !Array.isArray(v);
}

// Only the document's own members count, never inherited ones.
function own(o: Doc, key: string): unknown {
  return Object.prototype.hasOwnProperty.call(o, key) ? o[key] : undefined;
}

function oneOf<T extends string>(set: readonly T[], v: unknown): v is T {
  return typeof v === "string" && (set as readonly string[]).includes(v);
}

function isCapabilityForm(v: unknown): v is string {
  return typeof v === "string" && CAPABILITY_FORM.test(v);
}

function refuse(code: string, item?: string | number): never {
  throw new Error(item === undefined ? code : `${code}:${item}`);
}

function descriptive(o: Doc, item: string): Descriptive {
  const route = own(o, "route");
  if (!oneOf(ROUTES, route)) refuse("COMMAND_REGISTRY_INVALID_ROUTE", item);
  const scope = own(o, "scope");
  if (!oneOf(SCOPES, scope)) refuse("COMMAND_REGISTRY_INVALID_SCOPE", item);
  const capability = own(o, "capability");
  if (!isCapabilityForm(capability)) refuse("COMMAND_REGISTRY_INVALID_CAPABILITY", item);
  const idempotency = own(o, "idempotency");
  if (!oneOf(IDEMPOTENCIES, idempotency)) refuse("COMMAND_REGISTRY_INVALID_IDEMPOTENCY", item);
  const fallback = own(o, "fallback");
  if (!oneOf(FALLBACKS, fallback)) refuse("COMMAND_REGISTRY_INVALID_FALLBACK", item);
  return { route, scope, capability, idempotency, fallback };
}

function validCommandText(v: unknown, max: number): v is string {
  return (
    typeof v === "string" &&
    v.length > 0 &&
    v.length <= max &&
    v === v.toLowerCase() &&
    COMMAND_CHARS.test(v) &&
    !v.includes("..") &&
    !v.includes("//")
  );
}

function readCommands(list: unknown[], max: number): Map<string, RegistryCommand> {
  const index = new Map<string, RegistryCommand>();
  list.forEach((raw, i) => {
    const text = isObject(raw) ? own(raw, "command") : undefined;
    if (!isObject(raw) || !validCommandText(text, max)) refuse("COMMAND_REGISTRY_INVALID_COMMAND", i);
    if (index.has(text)) refuse("COMMAND_REGISTRY_DUPLICATE_COMMAND", text);
    index.set(text, Object.freeze({ command: text, ...descriptive(raw, text) }));
  });
  return index;
}

function readPatterns(list: unknown[]): RegistryPattern[] {
  const prefixes = new Set<string>();
  return list.map((raw, i) => {
    if (!isObject(raw)) refuse("COMMAND_REGISTRY_INVALID_PATTERN", i);
    const name = own(raw, "name");
    const prefix = own(raw, "prefix");
    const syntax = own(raw, "syntax");
    const roots = own(raw, "roots");
    const allowSubpaths = own(raw, "allow_subpaths");
    if (
      !isCapabilityForm(name) ||
      typeof prefix !== "string" ||
      prefix.length < 1 ||
      prefix.length > 32 ||
      prefix !== prefix.toLowerCase() ||
      !PREFIX_FORM.test(prefix) ||
      !oneOf(SYNTAXES, syntax) ||
      prefix.endsWith(".") !== (syntax === "dot_path") ||
      !Array.isArray(roots) ||
      typeof allowSubpaths !== "boolean"
    ) {
      refuse("COMMAND_REGISTRY_INVALID_PATTERN", i);
    }
    if (prefixes.has(prefix)) refuse("COMMAND_REGISTRY_DUPLICATE_PATTERN", prefix);
    prefixes.add(prefix);
    if (!roots.every(isCapabilityForm)) refuse("COMMAND_REGISTRY_INVALID_PATTERN_ROOT", name);
    if ((syntax === "root_path") !== roots.length > 0) refuse("COMMAND_REGISTRY_INVALID_PATTERN_ROOTS", name);
    return Object.freeze({
      name,
      prefix,
      syntax,
      roots: Object.freeze([...roots]),
      allow_subpaths: allowSubpaths,
      ...descriptive(raw, name),
    });
  });
}

function checkChannels(index: ReadonlyMap<string, RegistryCommand>): void {
  for (const entry of index.values()) {
    if (entry.route !== "channel") continue;
    const m = CHANNEL_FORM.exec(entry.command);
    if (!m) refuse("COMMAND_REGISTRY_INVALID_CHANNEL", entry.command);
    if (!pairedPeer(index, entry, m[1] === "on" ? "off" : "on", m[2])) {
      refuse("COMMAND_REGISTRY_ASYMMETRIC_CHANNEL", entry.command);
    }
  }
}

function pairedPeer(
  index: ReadonlyMap<string, RegistryCommand>,
  entry: RegistryCommand,
  verb: "on" | "off",
  path: string,
): RegistryCommand | null {
  const peer = index.get(`${verb}:${path}`);
  const paired =
    peer !== undefined &&
    peer.route === "channel" &&
    peer.scope === entry.scope &&
    peer.capability === entry.capability &&
    peer.idempotency === "subscription";
  return paired ? peer : null;
}

function readIframeCapabilities(
  raw: Doc,
  index: ReadonlyMap<string, RegistryCommand>,
  patterns: readonly RegistryPattern[],
): Record<string, readonly string[]> {
  const out: Record<string, readonly string[]> = Object.create(null);
  for (const key of Object.keys(raw)) {
    const list = raw[key];
    if (!isCapabilityForm(key) || !Array.isArray(list) || list.length === 0) {
      refuse("COMMAND_REGISTRY_INVALID_IFRAME_CAPABILITY", key);
    }
    for (const c of list) {
      const known = typeof c === "string" && (index.has(c) || patterns.some((p) => patternMatches(c, p)));
      if (!known) refuse("COMMAND_REGISTRY_UNKNOWN_IFRAME_COMMAND", key);
    }
    out[key] = Object.freeze([...(list as string[])]);
  }
  return Object.freeze(out);
}

function readFrontCapabilities(
  raw: unknown,
  iframe: Readonly<Record<string, readonly string[]>>,
): Record<string, readonly string[]> {
  const out: Record<string, readonly string[]> = Object.create(null);
  if (raw === undefined) return Object.freeze(out);
  if (!isObject(raw)) refuse("COMMAND_REGISTRY_INVALID_COLLECTIONS");
  for (const key of Object.keys(raw)) {
    const list = raw[key];
    const valid =
      isCapabilityForm(key) &&
      Array.isArray(list) &&
      list.length > 0 &&
      new Set(list).size === list.length &&
      list.every(
        (c) =>
          typeof c === "string" &&
          (c.startsWith("service.") || c === "vault.keyring") &&
          c !== "service.auth" &&
          Object.prototype.hasOwnProperty.call(iframe, c),
      );
    if (!valid) refuse("COMMAND_REGISTRY_INVALID_FRONT_CAPABILITY", key);
    out[key] = Object.freeze([...(list as string[])]);
  }
  return Object.freeze(out);
}

/** Checks a registry document and answers its frozen copy; throws an Error whose message is the code. */
export function validateRegistry(doc: unknown): PageRegistry {
  if (!isObject(doc) || own(doc, "version") !== 1 || !Number.isSafeInteger(own(doc, "max_command_length"))) {
    refuse("COMMAND_REGISTRY_INVALID_HEADER");
  }
  const max = own(doc, "max_command_length") as number;
  if (max < 32 || max > 512) refuse("COMMAND_REGISTRY_INVALID_LIMIT");
  const commands = own(doc, "commands");
  const patterns = own(doc, "patterns");
  const iframe = own(doc, "iframe_capabilities");
  if (!Array.isArray(commands) || !Array.isArray(patterns) || !isObject(iframe)) {
    refuse("COMMAND_REGISTRY_INVALID_COLLECTIONS");
  }

  const index = readCommands(commands, max);
  const patternList = Object.freeze(readPatterns(patterns));
  checkChannels(index);
  const iframeCapabilities = readIframeCapabilities(iframe, index, patternList);
  const frontCapabilities = readFrontCapabilities(own(doc, "iframe_front_capabilities"), iframeCapabilities);

  const registry: PageRegistry = Object.freeze({
    version: 1,
    max_command_length: max,
    commands: Object.freeze([...index.values()]),
    patterns: patternList,
    iframe_capabilities: iframeCapabilities,
    iframe_front_capabilities: frontCapabilities,
  });
  commandIndex.set(registry, index);
  return registry;
}

/** The built-in copy, checked once when the script starts; a faulty copy stops the script. */
export const pageRegistry: PageRegistry = validateRegistry(builtinDocument);

function indexOf(registry: PageRegistry): ReadonlyMap<string, RegistryCommand> {
  let index = commandIndex.get(registry);
  if (!index) {
    index = new Map(registry.commands.map((c) => [c.command, c]));
    commandIndex.set(registry, index);
  }
  return index;
}

/** Whether the command is one that the pattern describes. */
export function patternMatches(command: string, pattern: RegistryPattern): boolean {
  if (typeof command !== "string" || !command.startsWith(pattern.prefix)) return false;
  const rest = command.slice(pattern.prefix.length);
  if (rest.length === 0 || rest.includes("..")) return false;
  if (pattern.syntax === "dot_path") return DOT_REMAINDER.test(rest) && !rest.endsWith(".");
  if (!PATH_REMAINDER.test(rest) || rest.includes("//") || rest.endsWith("/")) return false;
  if (pattern.syntax === "path") return true;
  const [root, ...more] = rest.split("/");
  if (!pattern.roots.includes(root)) return false;
  if (!pattern.allow_subpaths && more.length > 0) return false;
  return more.every(isCapabilityForm);
}

/** The exact entry of the command, else the first pattern that matches it, else null. */
export function findRegistryEntry(command: string, registry: PageRegistry = pageRegistry): RegistryEntry | null {
  if (typeof command !== "string") return null;
  return indexOf(registry).get(command) ?? registry.patterns.find((p) => patternMatches(command, p)) ?? null;
}

export function isRegisteredCommand(command: string, registry: PageRegistry = pageRegistry): boolean {
  return (
    typeof command === "string" &&
    command.length <= registry.max_command_length &&
    findRegistryEntry(command, registry) !== null
  );
}

export function commandRouteIs(command: string, route: Route, registry: PageRegistry = pageRegistry): boolean {
  return findRegistryEntry(command, registry)?.route === route;
}

export function isRemoteCommand(command: string, registry: PageRegistry = pageRegistry): boolean {
  const route = findRegistryEntry(command, registry)?.route;
  return route === "stream" || route === "channel";
}

/** For an "on:"/"off:" channel command with a proper peer: its action, path and the peer's text. */
export function channelPeer(command: string, registry: PageRegistry = pageRegistry): ChannelPeer | null {
  if (typeof command !== "string") return null;
  const index = indexOf(registry);
  const entry = index.get(command);
  const m = entry?.route === "channel" ? CHANNEL_FORM.exec(command) : null;
  if (!entry || !m) return null;
  const action = m[1] as "on" | "off";
  const peer = pairedPeer(index, entry, action === "on" ? "off" : "on", m[2]);
  return peer ? { action, path: m[2], peer: peer.command } : null;
}
