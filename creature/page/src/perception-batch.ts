// A bounded queue of recent observations: the oldest is dropped when full.
export function create_perception_batch<T = unknown>(limit: number) {
  if (!Number.isInteger(limit) || limit < 1) throw new Error('BRINDLOW_PERCEPTION_LIMIT');
  const ring: T[] = new Array(limit);
  let oldest = 0;
  let count = 0;
  return {
    push(value: T) {
      if (count === limit) {
        ring[oldest] = value;
        oldest = (oldest + 1) % limit;
      } else {
        ring[(oldest + count) % limit] = value;
        count += 1;
      }
    },
    take(): T[] {
      const out: T[] = [];
      for (let i = 0; i < count; i++) out.push(ring[(oldest + i) % limit]);
      ring.fill(undefined as T);
      oldest = 0;
      count = 0;
      return out;
    },
    clear() {
      ring.fill(undefined as T);
      oldest = 0;
      count = 0;
    },
    pending: () => count,
  };
}
export type PerceptionBatch<T = unknown> = ReturnType<typeof create_perception_batch<T>>;
