import { describe, expect, it } from "vitest";
import fixturesText from "../../intents/native_result_fixtures.json?raw";
import { checkNativeResult, NATIVE_INTENT_RESULT_INVALID } from "./native-result";

type Answer = Record<string, unknown>;

// Answers written by the runtime's own NativeResult writer.
const fixtures = JSON.parse(fixturesText) as Answer[];

const success: Answer = { ok: true, command: "get:vault/keyring", source: "native_resolver", data: { a: 1 }, error: null };
const failure: Answer = { ok: false, command: "get:vault/keyring", source: "native_resolver", data: null, error: "VAULT_SEAL" };

function accepted(answer: unknown, command = "get:vault/keyring"): boolean {
  try {
    checkNativeResult(answer, command);
    return true;
  } catch (e) {
    expect((e as Error).message).toBe(NATIVE_INTENT_RESULT_INVALID);
    return false;
  }
}

describe("answers from the runtime's writer", () => {
  it("covers every answer shape the runtime writes", () => {
    const keys = new Set(fixtures.flatMap((f) => Object.keys(f)));
    for (const k of ["delivery", "delivery_error", "upstream_status", "upstream_error"]) expect(keys).toContain(k);
    expect(fixtures.some((f) => f.ok === true)).toBe(true);
    expect(fixtures.some((f) => f.ok === false)).toBe(true);
  });

  it.each(fixtures.map((f) => [f.command as string, f] as const))("accepts %s", (command, f) => {
    expect(checkNativeResult(f, command)).toBe(f);
  });

  it.each(fixtures.map((f) => [f.command as string, f] as const))("refuses %s for another command", (command, f) => {
    expect(accepted(f, command + "/x")).toBe(false);
  });
});

describe("the answer check", () => {
  const cases: [string, unknown, boolean][] = [
    ["a success", success, true],
    ["a failure", failure, true],
    ["members absent rather than null", { ok: true, command: "get:vault/keyring", source: "native_resolver" }, true],
    ["an array", [success], false],
    ["null", null, false],
    ["a text", JSON.stringify(success), false],
    ["ok as text", { ...success, ok: "true" }, false],
    ["ok missing", { ...success, ok: undefined }, false],
    ["command missing", { ...success, command: undefined }, false],
    ["source upper case", { ...success, source: "Native_resolver" }, false],
    ["source starting with a digit", { ...success, source: "1native" }, false],
    ["source empty", { ...success, source: "" }, false],
    ["source of 64", { ...success, source: "a".repeat(64) }, true],
    ["source of 65", { ...success, source: "a".repeat(65) }, false],
    ["source with a blank", { ...success, source: "native resolver" }, false],
    ["ok with an error", { ...success, error: "VAULT_SEAL" }, false],
    ["ok with an empty error", { ...success, error: "" }, false],
    ["failure without an error", { ...failure, error: null }, false],
    ["failure with an empty error", { ...failure, error: "" }, false],
    ["failure with a non-text error", { ...failure, error: { code: "X" } }, false],
    ["failure with a line feed", { ...failure, error: "VAULT_SEAL\nforged" }, false],
    ["failure with DEL", { ...failure, error: "VAULT\u007fSEAL" }, false],
    ["failure with a C1 character", { ...failure, error: "VAULT\u0085SEAL" }, true],
    ["failure with a detail", { ...failure, error: "STREAM_INTENT_REJECTED: quota" }, true],
    ["failure with data", { ...failure, data: {} }, false],
    ["failure with data false", { ...failure, data: false }, false],

    ["delivery complete", { ...success, delivery: "complete" }, true],
    ["delivery complete with an error", { ...success, delivery: "complete", delivery_error: "X_Y" }, false],
    ["delivery deferred without an error", { ...success, delivery: "deferred" }, false],
    ["delivery deferred", { ...success, delivery: "deferred", delivery_error: "OUTBOX_FULL" }, true],
    ["delivery quarantined", { ...success, delivery: "quarantined", delivery_error: "ABC" }, true],
    ["delivery degraded", { ...failure, delivery: "degraded", delivery_error: "EMIT_FAILED" }, true],
    ["delivery unknown", { ...success, delivery: "partial", delivery_error: "ABC" }, false],
    ["delivery not text", { ...success, delivery: 1, delivery_error: "ABC" }, false],
    ["delivery error without delivery", { ...success, delivery: null, delivery_error: "ABC" }, false],
    ["delivery error too short", { ...success, delivery: "deferred", delivery_error: "AB" }, false],
    ["delivery error of 64", { ...success, delivery: "deferred", delivery_error: "A".repeat(64) }, true],
    ["delivery error of 65", { ...success, delivery: "deferred", delivery_error: "A".repeat(65) }, false],
    ["delivery error lower case", { ...success, delivery: "deferred", delivery_error: "Outbox_full" }, false],
    ["delivery error with a detail", { ...success, delivery: "deferred", delivery_error: "OUTBOX: full" }, false],

    ["upstream status 423", { ...failure, upstream_status: 423 }, true],
    ["upstream status 100", { ...success, upstream_status: 100 }, true],
    ["upstream status 599", { ...success, upstream_status: 599 }, true],
    ["upstream status 99", { ...success, upstream_status: 99 }, false],
    ["upstream status 600", { ...success, upstream_status: 600 }, false],
    ["upstream status fractional", { ...success, upstream_status: 200.5 }, false],
    ["upstream status as text", { ...success, upstream_status: "200" }, false],
    ["upstream status null", { ...success, upstream_status: null }, true],
    ["upstream error", { ...failure, upstream_error: { code: "RATE_LIMITED", retry_after: 5 } }, true],
    ["upstream error without code", { ...failure, upstream_error: { retry_after: 5 } }, false],
    ["upstream error code not text", { ...failure, upstream_error: { code: 429 } }, false],
    ["upstream error an array", { ...failure, upstream_error: [{ code: "X" }] }, false],
    ["upstream error a text", { ...failure, upstream_error: "RATE_LIMITED" }, false],
    ["upstream error null", { ...failure, upstream_error: null }, true],
  ];

  it.each(cases)("%s", (_name, answer, ok) => {
    expect(accepted(answer)).toBe(ok);
  });

  it("reads only the answer's own members", () => {
    const inherited = Object.create({ ok: true, command: "get:vault/keyring", source: "native_resolver" });
    expect(accepted(inherited)).toBe(false);
    // A member named __proto__ in the JSON text is data, not a prototype.
    expect(accepted(JSON.parse('{"__proto__":{"error":"X"},"ok":true,"command":"get:vault/keyring","source":"a"}'))).toBe(true);
  });
});
