// The two shape checks every reader of native answers and page records uses.

export function isObject(v: unknown): v is Record<string, unknown> {
  return v !== null && typeof v === "object" && !Array.isArray(v);
}

// The form codes take on the wire.
export const CODE = /^[A-Z][A-Z0-9_]{2,63}$/;
