// What a few large texts were already worked out to (their UTF-8, their digest), kept so the
// next use of the same text takes it instead of working it out again: each is handed out once,
// and at most 64 texts are held. Only texts of 8,192 characters or more are worth keeping.
const KEPT_FROM = 8192;
const KEPT_MAX = 64;

export interface KeptOnce<T> {
  keep(text: string, value: T): void;
  take(text: string): T | undefined;
}

export function kept_once<T>(): KeptOnce<T> {
  const kept = new Map<string, T>();
  return {
    keep(text, value) {
      if (text.length < KEPT_FROM) return;
      kept.delete(text);
      if (kept.size >= KEPT_MAX) kept.delete(kept.keys().next().value as string);
      kept.set(text, value);
    },
    take(text) {
      if (text.length < KEPT_FROM) return undefined;
      const value = kept.get(text);
      if (value !== undefined) kept.delete(text);
      return value;
    },
  };
}
