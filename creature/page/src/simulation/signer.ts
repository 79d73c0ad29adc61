// The page's side of the signing worker: one worker, requests by id.
type WorkerLike = { postMessage(m: unknown): void; onmessage: ((e: MessageEvent) => void) | null; terminate?(): void };

export function create_signer(seed: string, make_worker: () => WorkerLike) {
  let worker: WorkerLike | null = null;
  let next = 0;
  const waiting = new Map<number, { resolve: (s: string) => void; reject: (e: Error) => void }>();
  const ensure = () => {
    if (worker) return worker;
    worker = make_worker();
    worker.onmessage = (e: MessageEvent) => {
      const w = waiting.get(e.data?.id);
      if (!w) return;
      waiting.delete(e.data.id);
      if (typeof e.data.signature === 'string') w.resolve(e.data.signature);
      else w.reject(new Error(e.data.error ?? 'BRINDLOW_SIGNATURE_FAILED'));
    };
    return worker;
  };
  return {
    sign(value: unknown): Promise<string> {
      const id = ++next;
      return new Promise((resolve, reject) => {
        waiting.set(id, { resolve, reject });
        ensure().postMessage({ id, seed, value });
      });
    },
    close() {
      worker?.terminate?.();
      worker = null;
      for (const w of waiting.values()) w.reject(new Error('BRINDLOW_SIMULATION_CLOSED'));
      waiting.clear();
    },
  };
}
