// The page's check of the runtime's answer to resolve_intent. An answer that
// breaks any rule is refused whole: the caller gets a failure rather than a
// half-trusted result.
import { isObject, CODE as CODE_FORM } from "./shape";

export const NATIVE_INTENT_RESULT_INVALID = "NATIVE_INTENT_RESULT_INVALID";

export type Delivery = "complete" | "deferred" | "quarantined" | "degraded";

export interface NativeResult {
  ok: boolean;
  command: string;
  source: string;
  data?: unknown;
  error?: string | null;
  delivery?: Delivery | null;
  delivery_error?: string | null;
  upstream_status?: number | null;
  upstream_error?: ({ code: string } & Record<string, unknown>) | null;
}

const SOURCE_FORM = /^[a-z][a-z0-9._-]{0,63}$/;
const CONTROL = /[\u0000-\u001f\u007f]/;
const DELIVERIES: readonly string[] = ["complete", "deferred", "quarantined", "degraded"];

// Absent and null mean the same; only own members count.
function member(o: Record<string, unknown>, key: string): unknown {
  return Object.prototype.hasOwnProperty.call(o, key) ? (o[key] ?? null) : null;
}

function valid(answer: unknown, command: string): boolean {
  if (!isObject(answer)) return false;
  const ok = member(answer, "ok");
  const source = member(answer, "source");
  if (typeof ok !== "boolean" || member(answer, "command") !== command) return false;
  if (typeof source !== "string" || !SOURCE_FORM.test(source)) return false;

  const error = member(answer, "error");
  if (ok) {
    if (error !== null) return false;
  } else if (typeof error !== "string" || error.length === 0 || CONTROL.test(error) || member(answer, "data") !== null) {
    return false;
  }

  const delivery = member(answer, "delivery");
  const deliveryError = member(answer, "delivery_error");
  if (delivery === null || delivery === "complete") {
    if (deliveryError !== null) return false;
  } else if (typeof delivery !== "string" || !DELIVERIES.includes(delivery)) {
    return false;
  } else if (typeof deliveryError !== "string" || !CODE_FORM.test(deliveryError)) {
    return false;
  }

  const status = member(answer, "upstream_status");
  if (status !== null && !(Number.isInteger(status) && (status as number) >= 100 && (status as number) <= 599)) {
    return false;
  }
  const upstreamError = member(answer, "upstream_error");
  return upstreamError === null || (isObject(upstreamError) && typeof member(upstreamError, "code") === "string");
}

/** Answers the runtime's answer as a NativeResult, or throws NATIVE_INTENT_RESULT_INVALID. */
export function checkNativeResult(answer: unknown, command: string): NativeResult {
  if (!valid(answer, command)) throw new Error(NATIVE_INTENT_RESULT_INVALID);
  return answer as unknown as NativeResult;
}
