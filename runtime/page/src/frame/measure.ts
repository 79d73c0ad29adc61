// What a framed application's parameters cost: their JSON text without raw
// bytes, and the raw bytes themselves. Parameters that cannot be serialised
// (a cycle, a big integer, too deep) cannot be measured.

export const JSON_MAX_BYTES = 65_536;
export const RAW_MAX_BYTES = 8 * 1024 * 1024;

export interface Measure {
  json_bytes: number;
  raw_bytes: number;
  // The text was too long to be worth encoding: over the limit in any case.
  too_long: boolean;
}

function rawSize(v: unknown): number | null {
  if (v === null || typeof v !== "object") return null;
  if (v instanceof ArrayBuffer) return v.byteLength;
  if (typeof SharedArrayBuffer !== "undefined" && v instanceof SharedArrayBuffer) return v.byteLength;
  if (ArrayBuffer.isView(v)) return v.byteLength;
  const o = v as { size?: unknown; arrayBuffer?: unknown };
  if (typeof o.size === "number" && typeof o.arrayBuffer === "function") return Math.max(0, o.size);
  return null;
}

export function utf8Length(text: string): number {
  let n = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c < 0x80) n += 1;
    else if (c < 0x800) n += 2;
    else if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length) {
      const d = text.charCodeAt(i + 1);
      if (d >= 0xdc00 && d <= 0xdfff) {
        n += 4;
        i++;
      } else n += 3;
    } else n += 3;
  }
  return n;
}

// Walking stops past this many values: more cannot fit in 64 KiB of JSON
// anyway, or there is a cycle; the slow path then decides.
const WALK_MAX = 70_000;

class WalkLimit extends Error {}

// Whether the value holds raw bytes anywhere (JSON.stringify would write a
// typed array out number by number, and an array buffer as "{}").
export function holdsRaw(v: unknown, budget: { left: number }): boolean {
  if (--budget.left < 0) throw new WalkLimit();
  const proto = Object.getPrototypeOf(v);
  // Plain records and lists, as structured cloning makes them, are walked;
  // anything else is asked whether it is raw bytes.
  if (proto === Array.prototype) {
    const list = v as unknown[];
    for (let i = 0; i < list.length; i++) {
      const x = list[i];
      if (x !== null && typeof x === "object" && holdsRaw(x, budget)) return true;
    }
    return false;
  }
  if (proto !== Object.prototype && proto !== null && rawSize(v) !== null) return true;
  const o = v as Record<string, unknown>;
  const keys = Object.keys(o);
  for (let i = 0; i < keys.length; i++) {
    const x = o[keys[i]];
    if (x !== null && typeof x === "object" && holdsRaw(x, budget)) return true;
  }
  return false;
}

const ASCII_RUNS = /[\u0000-\u007f]+/g;

// ASCII counts one byte a unit; only what is left is looked at one by one.
export function jsonBytes(text: string): number {
  const rest = text.replace(ASCII_RUNS, "");
  return text.length - rest.length + utf8Length(rest);
}

/** The measure of the parameters, or null when they cannot be measured. */
export function measureParams(params: unknown): Measure | null {
  let raw = 0;
  let text: string | undefined;
  let plain = false;
  try {
    plain = params === null || typeof params !== "object" || !holdsRaw(params, { left: WALK_MAX });
  } catch {
    // too many values, a cycle or too deep: the replacer's path decides
    plain = false;
  }
  try {
    text = plain
      ? JSON.stringify(params)
      : JSON.stringify(params, (_key, value) => {
          const size = rawSize(value);
          if (size === null) return value;
          raw += size;
          return undefined;
        });
  } catch {
    return null;
  }
  if (typeof text !== "string") text = "";
  if (text.length > JSON_MAX_BYTES) return { json_bytes: text.length, raw_bytes: raw, too_long: true };
  return { json_bytes: jsonBytes(text), raw_bytes: raw, too_long: false };
}
