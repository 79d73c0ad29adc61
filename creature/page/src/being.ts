// The few constants the page takes from the mind.
export const STEP_MS = 160;
export const VOICE_AUDIBLE = 0.55;
export const KNOWN_SCHEMAS: readonly string[] = Object.freeze([
  'quorvel.brindlow.memory.v1',
  'quorvel.brindlow.memory.v2',
  'quorvel.brindlow.memory.v3',
  'quorvel.brindlow.memory.v4',
  'quorvel.brindlow.memory.v6',
]);

let cached_size = -1;
let cached_pairs: ReadonlyArray<readonly [number, number]> = Object.freeze([]);

// Every pair of unit indexes, left before right, cached for the last size.
// `units` is the unit count or the list of units.
export function edge_pairs(units: number | ArrayLike<unknown>): ReadonlyArray<readonly [number, number]> {
  const size = typeof units === 'number' ? units : units?.length;
  const n = Number.isInteger(size) && (size as number) > 0 ? (size as number) : 0;
  if (n === cached_size) return cached_pairs;
  const pairs: Array<readonly [number, number]> = [];
  for (let a = 0; a < n; a++) for (let b = a + 1; b < n; b++) pairs.push(Object.freeze([a, b] as const));
  cached_size = n;
  cached_pairs = Object.freeze(pairs);
  return cached_pairs;
}
