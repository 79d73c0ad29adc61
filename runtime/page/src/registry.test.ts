import { describe, expect, it } from "vitest";
import builtinDocument from "@quorvel/command-registry";
import corpusText from "../../intents/lookup_corpus.json?raw";
import {
  channelPeer,
  commandRouteIs,
  findRegistryEntry,
  isRegisteredCommand,
  isRemoteCommand,
  pageRegistry,
  patternMatches,
  validateRegistry,
  type RegistryPattern,
} from "./registry";

// The runtime's one-byte route codes, which the shared corpus is written in.
const ROUTE_CODE: Record<string, number> = {
  diagnostic: 0,
  runtime: 1,
  faltren: 2,
  output: 3,
  runner: 4,
  stream: 5,
  native: 6,
  channel: 7,
  capabilities: 8,
};

type Doc = {
  version: unknown;
  max_command_length: unknown;
  commands: Record<string, unknown>[];
  patterns: Record<string, unknown>[];
  iframe_capabilities: Record<string, unknown>;
  iframe_front_capabilities?: unknown;
};

function copy(): Doc {
  return structuredClone(builtinDocument) as Doc;
}

function command(doc: Doc, text: string): Record<string, unknown> {
  const c = doc.commands.find((e) => e.command === text);
  if (!c) throw new Error(`no ${text} in the document`);
  return c;
}

function pattern(doc: Doc, name: string): Record<string, unknown> {
  const p = doc.patterns.find((e) => e.name === name);
  if (!p) throw new Error(`no pattern ${name} in the document`);
  return p;
}

function refusal(change: (doc: Doc) => unknown): string | null {
  const doc = copy();
  const replaced = change(doc);
  try {
    validateRegistry(replaced === undefined ? doc : replaced);
    return null;
  } catch (e) {
    return (e as Error).message;
  }
}

// What the page would tell the runtime's lookup: the route code, or 255.
function pageRoute(text: string): number {
  const entry = isRegisteredCommand(text) ? findRegistryEntry(text) : null;
  return entry ? ROUTE_CODE[entry.route] : 255;
}

describe("the built-in copy", () => {
  it("is the merged document of the native build", () => {
    expect(pageRegistry.max_command_length).toBe(160);
    expect(pageRegistry.commands).toHaveLength(116);
    expect(pageRegistry.patterns).toHaveLength(11);
    expect(Object.keys(pageRegistry.iframe_capabilities)).toHaveLength(30);
    expect(Object.keys(pageRegistry.iframe_front_capabilities)).toHaveLength(6);
    const roots = pattern(copy(), "service_get").roots as string[];
    expect(roots).toHaveLength(22);
    for (const p of pageRegistry.patterns.filter((q) => q.name.startsWith("service_"))) expect(p.roots).toEqual(roots);
  });

  it("is frozen all the way down and shares nothing with the document it came from", () => {
    const doc = copy();
    const reg = validateRegistry(doc);
    const frozen = [
      reg,
      reg.commands,
      reg.commands[0],
      reg.patterns,
      reg.patterns[5],
      reg.patterns[5].roots,
      reg.iframe_capabilities,
      reg.iframe_capabilities["runtime.device"],
      reg.iframe_front_capabilities,
      reg.iframe_front_capabilities.front1,
    ];
    for (const o of frozen) expect(Object.isFrozen(o)).toBe(true);
    expect(() => (reg.commands as unknown[]).push({})).toThrow(TypeError);

    doc.commands.length = 0;
    (doc.patterns[5].roots as string[]).push("evil");
    (doc.iframe_capabilities["runtime.device"] as string[]).push("get:vault/keyring");
    expect(reg.commands).toHaveLength(116);
    expect(findRegistryEntry("get:evil", reg)).toBeNull();
    expect(reg.iframe_capabilities["runtime.device"]).toEqual(["get:device/capabilities"]);
  });

  it("answers nothing for names an ordinary object would inherit", () => {
    for (const name of ["constructor", "toString", "__proto__", "hasOwnProperty"]) {
      expect(findRegistryEntry(name)).toBeNull();
      expect(channelPeer(name)).toBeNull();
      expect(pageRegistry.iframe_capabilities[name]).toBeUndefined();
      expect(pageRegistry.iframe_front_capabilities[name]).toBeUndefined();
    }
  });
});

describe("validation of a copy", () => {
  const cases: [string, (doc: Doc) => unknown, string | null][] = [
    ["not an object", () => [], "COMMAND_REGISTRY_INVALID_HEADER"],
    ["null", () => null, "COMMAND_REGISTRY_INVALID_HEADER"],
    ["version 2", (d) => void (d.version = 2), "COMMAND_REGISTRY_INVALID_HEADER"],
    ["version as text", (d) => void (d.version = "1"), "COMMAND_REGISTRY_INVALID_HEADER"],
    ["fractional limit", (d) => void (d.max_command_length = 160.5), "COMMAND_REGISTRY_INVALID_HEADER"],
    ["limit beyond safe integers", (d) => void (d.max_command_length = 2 ** 53), "COMMAND_REGISTRY_INVALID_HEADER"],
    ["limit 16 (the runtime accepts it)", (d) => void (d.max_command_length = 16), "COMMAND_REGISTRY_INVALID_LIMIT"],
    ["limit 513", (d) => void (d.max_command_length = 513), "COMMAND_REGISTRY_INVALID_LIMIT"],
    ["limit 512", (d) => void (d.max_command_length = 512), null],
    ["commands not an array", (d) => void (d.commands = {} as never), "COMMAND_REGISTRY_INVALID_COLLECTIONS"],
    ["patterns missing", (d) => void delete (d as Partial<Doc>).patterns, "COMMAND_REGISTRY_INVALID_COLLECTIONS"],
    ["iframe map an array", (d) => void (d.iframe_capabilities = [] as never), "COMMAND_REGISTRY_INVALID_COLLECTIONS"],
    ["fronts null", (d) => void (d.iframe_front_capabilities = null), "COMMAND_REGISTRY_INVALID_COLLECTIONS"],
    ["fronts absent", (d) => void delete d.iframe_front_capabilities, null],

    ["upper case (the runtime accepts it)", (d) => void (d.commands[3].command = "put:Input/event"), "COMMAND_REGISTRY_INVALID_COMMAND:3"],
    ["empty command", (d) => void (d.commands[2].command = ""), "COMMAND_REGISTRY_INVALID_COMMAND:2"],
    ["command not text", (d) => void (d.commands[0].command = 7), "COMMAND_REGISTRY_INVALID_COMMAND:0"],
    ["entry not an object", (d) => void (d.commands[1] = "get:x" as never), "COMMAND_REGISTRY_INVALID_COMMAND:1"],
    ["two dots", (d) => void (d.commands[0].command = "get:device..sync"), "COMMAND_REGISTRY_INVALID_COMMAND:0"],
    ["two slashes", (d) => void (d.commands[0].command = "get:device//sync"), "COMMAND_REGISTRY_INVALID_COMMAND:0"],
    ["blank inside", (d) => void (d.commands[0].command = "get:device sync"), "COMMAND_REGISTRY_INVALID_COMMAND:0"],
    ["trailing line feed", (d) => void (d.commands[0].command = "get:device/sync\n"), "COMMAND_REGISTRY_INVALID_COMMAND:0"],
    ["C1 control", (d) => void (d.commands[0].command = "get:device/\u0085sync"), "COMMAND_REGISTRY_INVALID_COMMAND:0"],
    ["question mark", (d) => void (d.commands[0].command = "get:device?sync"), "COMMAND_REGISTRY_INVALID_COMMAND:0"],
    ["longer than the limit", (d) => void (d.commands[0].command = "get:" + "a".repeat(157)), "COMMAND_REGISTRY_INVALID_COMMAND:0"],
    ["exactly the limit", (d) => void (d.commands[0].command = "get:" + "a".repeat(156)), null],
    ["repeated command", (d) => void d.commands.push({ ...d.commands[4] }), "COMMAND_REGISTRY_DUPLICATE_COMMAND:put:nfc/event"],
    ["unknown route", (d) => void (command(d, "get:vault/keyring").route = "remote"), "COMMAND_REGISTRY_INVALID_ROUTE:get:vault/keyring"],
    ["route before scope", (d) => void Object.assign(d.commands[0], { route: "x", scope: "x" }), "COMMAND_REGISTRY_INVALID_ROUTE:get:device/sync"],
    ["scope", (d) => void (d.commands[0].scope = "Stream"), "COMMAND_REGISTRY_INVALID_SCOPE:get:device/sync"],
    ["capability form", (d) => void (d.commands[0].capability = ".sync"), "COMMAND_REGISTRY_INVALID_CAPABILITY:get:device/sync"],
    ["capability upper case", (d) => void (d.commands[0].capability = "Runtime.sync"), "COMMAND_REGISTRY_INVALID_CAPABILITY:get:device/sync"],
    ["idempotency", (d) => void (d.commands[0].idempotency = "idempotent"), "COMMAND_REGISTRY_INVALID_IDEMPOTENCY:get:device/sync"],
    ["fallback", (d) => void delete d.commands[0].fallback, "COMMAND_REGISTRY_INVALID_FALLBACK:get:device/sync"],

    ["pattern not an object", (d) => void (d.patterns[2] = [] as never), "COMMAND_REGISTRY_INVALID_PATTERN:2"],
    ["pattern name form", (d) => void (pattern(d, "ask").name = "Ask"), "COMMAND_REGISTRY_INVALID_PATTERN:0"],
    ["prefix upper case", (d) => void (pattern(d, "ask").prefix = "Ask:"), "COMMAND_REGISTRY_INVALID_PATTERN:0"],
    ["prefix without its colon", (d) => void (pattern(d, "ask").prefix = "ask"), "COMMAND_REGISTRY_INVALID_PATTERN:0"],
    ["prefix with a digit", (d) => void (pattern(d, "ask").prefix = "ask2:"), "COMMAND_REGISTRY_INVALID_PATTERN:0"],
    ["colon inside the prefix", (d) => void (pattern(d, "ask").prefix = "a:sk:"), "COMMAND_REGISTRY_INVALID_PATTERN:0"],
    ["prefix of 33", (d) => void (pattern(d, "ask").prefix = "a".repeat(32) + ":"), "COMMAND_REGISTRY_INVALID_PATTERN:0"],
    ["prefix of 32", (d) => void (pattern(d, "ask").prefix = "a".repeat(31) + ":"), null],
    ["dot_path ending in a colon", (d) => void (pattern(d, "auth").prefix = "auth:"), "COMMAND_REGISTRY_INVALID_PATTERN:1"],
    ["path ending in a dot", (d) => void (pattern(d, "ask").prefix = "ask."), "COMMAND_REGISTRY_INVALID_PATTERN:0"],
    ["unknown syntax", (d) => void (pattern(d, "ask").syntax = "glob"), "COMMAND_REGISTRY_INVALID_PATTERN:0"],
    ["roots not an array", (d) => void (pattern(d, "ask").roots = null), "COMMAND_REGISTRY_INVALID_PATTERN:0"],
    ["allow_subpaths as text", (d) => void (pattern(d, "ask").allow_subpaths = "true"), "COMMAND_REGISTRY_INVALID_PATTERN:0"],
    [
      "same prefix under another name (the runtime accepts it)",
      (d) => void d.patterns.push({ ...pattern(d, "pair"), name: "pair_again" }),
      "COMMAND_REGISTRY_DUPLICATE_PATTERN:pair:",
    ],
    ["root upper case", (d) => void (pattern(d, "pair").roots = ["ble", "Bluetooth"]), "COMMAND_REGISTRY_INVALID_PATTERN_ROOT:pair"],
    ["root not text", (d) => void (pattern(d, "pair").roots = [1]), "COMMAND_REGISTRY_INVALID_PATTERN_ROOT:pair"],
    ["root_path without roots", (d) => void (pattern(d, "connect").roots = []), "COMMAND_REGISTRY_INVALID_PATTERN_ROOTS:connect"],
    ["path pattern with a root", (d) => void (pattern(d, "ask").roots = ["x"]), "COMMAND_REGISTRY_INVALID_PATTERN_ROOTS:ask"],
    ["pattern route", (d) => void (pattern(d, "ask").route = "channels"), "COMMAND_REGISTRY_INVALID_ROUTE:ask"],
    ["pattern fallback", (d) => void (pattern(d, "auth").fallback = "web"), "COMMAND_REGISTRY_INVALID_FALLBACK:auth"],

    [
      "channel without on/off",
      (d) => void (command(d, "get:share/inbox").route = "channel"),
      "COMMAND_REGISTRY_INVALID_CHANNEL:get:share/inbox",
    ],
    [
      "channel peer removed",
      (d) => void (d.commands = d.commands.filter((c) => c.command !== "off:input/event")),
      "COMMAND_REGISTRY_ASYMMETRIC_CHANNEL:on:input/event",
    ],
    [
      "peer of another scope",
      (d) => void (command(d, "off:nfc/event").scope = "runtime"),
      "COMMAND_REGISTRY_ASYMMETRIC_CHANNEL:on:nfc/event",
    ],
    [
      "peer of another capability",
      (d) => void (command(d, "on:runner/event").capability = "runtime.other"),
      "COMMAND_REGISTRY_ASYMMETRIC_CHANNEL:on:runner/event",
    ],
    [
      "peer not a subscription",
      (d) => void (command(d, "off:device/spatial").idempotency = "safe"),
      "COMMAND_REGISTRY_ASYMMETRIC_CHANNEL:on:device/spatial",
    ],
    [
      "peer on another route",
      (d) => void (command(d, "on:connect/event").route = "stream"),
      "COMMAND_REGISTRY_ASYMMETRIC_CHANNEL:off:connect/event",
    ],

    ["iframe key form", (d) => void (d.iframe_capabilities["Runtime.x"] = ["get:device/sync"]), "COMMAND_REGISTRY_INVALID_IFRAME_CAPABILITY:Runtime.x"],
    ["iframe list empty", (d) => void (d.iframe_capabilities["runtime.device"] = []), "COMMAND_REGISTRY_INVALID_IFRAME_CAPABILITY:runtime.device"],
    ["iframe list not an array", (d) => void (d.iframe_capabilities["runtime.device"] = "get:device/capabilities"), "COMMAND_REGISTRY_INVALID_IFRAME_CAPABILITY:runtime.device"],
    ["iframe command unknown", (d) => void (d.iframe_capabilities["runtime.input"] = ["put:input/evnt"]), "COMMAND_REGISTRY_UNKNOWN_IFRAME_COMMAND:runtime.input"],
    ["iframe command not text", (d) => void (d.iframe_capabilities["runtime.input"] = [null]), "COMMAND_REGISTRY_UNKNOWN_IFRAME_COMMAND:runtime.input"],
    ["iframe command by pattern", (d) => void (d.iframe_capabilities["runtime.input"] = ["get:svc07/deep/path"]), null],

    [
      "front lists service.auth",
      (d) => void ((d.iframe_front_capabilities as Record<string, unknown>).front2 = ["service.svc02", "service.auth"]),
      "COMMAND_REGISTRY_INVALID_FRONT_CAPABILITY:front2",
    ],
    ["front lists a runtime capability", (d) => void (d.iframe_front_capabilities = { front1: ["runtime.device"] }), "COMMAND_REGISTRY_INVALID_FRONT_CAPABILITY:front1"],
    ["front lists an unknown service", (d) => void (d.iframe_front_capabilities = { front1: ["service.svc99"] }), "COMMAND_REGISTRY_INVALID_FRONT_CAPABILITY:front1"],
    ["front repeats a capability", (d) => void (d.iframe_front_capabilities = { front1: ["vault.keyring", "vault.keyring"] }), "COMMAND_REGISTRY_INVALID_FRONT_CAPABILITY:front1"],
    ["front with nothing", (d) => void (d.iframe_front_capabilities = { front1: [] }), "COMMAND_REGISTRY_INVALID_FRONT_CAPABILITY:front1"],
    ["front name form", (d) => void (d.iframe_front_capabilities = { Front1: ["service.svc01"] }), "COMMAND_REGISTRY_INVALID_FRONT_CAPABILITY:Front1"],
    ["fronts an array", (d) => void (d.iframe_front_capabilities = []), "COMMAND_REGISTRY_INVALID_COLLECTIONS"],
  ];

  it.each(cases)("%s", (_name, change, code) => {
    expect(refusal(change)).toBe(code);
  });

  it("reports the first failure in document order", () => {
    const code = refusal((d) => {
      d.commands[5].command = "BAD";
      pattern(d, "ask").prefix = "bad";
      d.iframe_capabilities.x = [];
    });
    expect(code).toBe("COMMAND_REGISTRY_INVALID_COMMAND:5");
  });
});

describe("the matcher", () => {
  const corpus = JSON.parse(corpusText) as { cases: { command: string; route: number; note: string }[] };

  it.each(corpus.cases.map((c) => [JSON.stringify(c.command), c.note, c.command, c.route] as const))(
    "agrees with the runtime's lookup on %s (%s)",
    (_shown, _note, text, route) => {
      expect(pageRoute(text)).toBe(route);
    },
  );

  it("finds every command of the copy as itself", () => {
    for (const c of pageRegistry.commands) expect(findRegistryEntry(c.command)).toBe(c);
  });

  it("prefers the exact entry to a pattern", () => {
    const entry = findRegistryEntry("get:brindlow/state");
    expect(entry).toMatchObject({ command: "get:brindlow/state", route: "runtime" });
    expect(findRegistryEntry("get:brindlow/moradas")).toMatchObject({ name: "service_get", route: "stream" });
    expect(commandRouteIs("get:brindlow/state", "runtime")).toBe(true);
    expect(commandRouteIs("get:brindlow/state", "stream")).toBe(false);
  });

  it.each([
    ["auth.", false],
    ["ask:", false],
    ["get:auth", true],
    ["connect:ble", true],
    ["connect:wifi-direct/x", true],
    ["pair:wifi-direct", false],
    ["#signal-om", true],
    ["get:auth/" + "a".repeat(151), true],
    ["get:auth/" + "a".repeat(152), false],
  ] as const)("registers %s: %s", (text, registered) => {
    expect(isRegisteredCommand(text)).toBe(registered);
  });

  it("keeps the page's looser rule for later path segments", () => {
    // The runtime has no entry for these; it refuses them when they arrive.
    expect(isRegisteredCommand("ask:x/-y")).toBe(true);
    expect(isRegisteredCommand("auth.x._y")).toBe(true);
    expect(isRegisteredCommand("get:auth/-y")).toBe(false);
  });

  it.each([
    ["on:input/event", true],
    ["put:metric/client", true],
    ["get:svc03/x", true],
    ["get:vault/keyring", false],
    ["connect:ble", false],
    ["nothing:here", false],
  ] as const)("sends %s to the remote service: %s", (text, remote) => {
    expect(isRemoteCommand(text)).toBe(remote);
  });

  it("pairs channel commands", () => {
    expect(channelPeer("on:device/spatial")).toEqual({ action: "on", path: "device/spatial", peer: "off:device/spatial" });
    expect(channelPeer("off:input/event")).toEqual({ action: "off", path: "input/event", peer: "on:input/event" });
    for (const text of ["get:device/sync", "on:", "on:nothing", "ask:x"]) expect(channelPeer(text)).toBeNull();
  });

  it("never throws on what a frame might pass", () => {
    for (const bad of [undefined, null, 5, {}, ["get:auth"]] as unknown as string[]) {
      expect(findRegistryEntry(bad)).toBeNull();
      expect(isRegisteredCommand(bad)).toBe(false);
      expect(isRemoteCommand(bad)).toBe(false);
      expect(channelPeer(bad)).toBeNull();
    }
  });
});

describe("patternMatches", () => {
  const make = (over: Partial<RegistryPattern>): RegistryPattern => ({
    name: "p",
    prefix: "x:",
    syntax: "path",
    roots: [],
    allow_subpaths: true,
    route: "stream",
    scope: "stream",
    capability: "c",
    idempotency: "mutation",
    fallback: "none",
    ...over,
  });
  const rooted = make({ syntax: "root_path", roots: ["ble", "wifi-direct"] });
  const bareRoot = make({ syntax: "root_path", roots: ["ble"], allow_subpaths: false });
  const single = make({ allow_subpaths: false });
  const dotted = make({ prefix: "d.", syntax: "dot_path" });

  it.each([
    [rooted, "x:ble", true],
    [rooted, "x:ble/a/b", true],
    [rooted, "x:wifi-direct/9.z_", true],
    [rooted, "x:bl", false],
    [rooted, "x:ble/", false],
    [rooted, "x:ble/_a", false],
    [rooted, "x:ble/a.", true],
    [rooted, "x:ble//a", false],
    [rooted, "y:ble", false],
    [bareRoot, "x:ble", true],
    [bareRoot, "x:ble/a", false],
    [single, "x:a/b", true], // subpaths only count for root_path
    [single, "x:a/", false],
    [single, "x:/a", false],
    [single, "x:a..b", false],
    [single, "x:", false],
    [single, "x:A", false],
    [dotted, "d.a.b-c_d", true],
    [dotted, "d.a.", false],
    [dotted, "d.a..b", false],
    [dotted, "d.a/b", false],
    [dotted, "d.", false],
    [dotted, "d.-a", false],
  ] as const)("%#: %s", (p, text, expected) => {
    expect(patternMatches(text, p)).toBe(expected);
  });
});
