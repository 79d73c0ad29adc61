// Test-build page: round trips of native calls from the page, reported
// through the bridge for the benchmark to read. The page clock is coarse
// (1 ms), so calls are timed in batches and the median batch is divided.
import { bridge } from "./bridge";

const BATCH = 25;

async function run(): Promise<void> {
  const perCall: number[] = [];
  for (let b = 0; b < 20; b++) {
    const t0 = performance.now();
    for (let i = 0; i < BATCH; i++) {
      try {
        await bridge().invoke("resolve_intent", { payload: { command: "get:bench/ping" } });
      } catch {
        // the answer's content does not matter, its arrival does
      }
    }
    perCall.push((performance.now() - t0) / BATCH);
  }
  perCall.sort((a, b) => a - b);
  const at = (q: number) => Math.round(perCall[Math.floor(q * (perCall.length - 1))] * 1000) / 1000;
  bridge()
    .invoke("bench_report", { p50_ms: at(0.5), p90_ms: at(0.9), calls: perCall.length * BATCH, batch: BATCH })
    .catch(() => undefined);
}

void run();
