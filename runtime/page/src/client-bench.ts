// Test-build page: what the command client adds to a native round trip, and
// what measuring a framed application's parameters costs next to one
// JSON.stringify. The page clock is coarse (1 ms), so work is timed in
// batches, the two sides interleaved, and the median batch divided.
import { bridge } from "./bridge";
import { holdsRaw, jsonBytes, measureParams } from "./frame/measure";
import { errorFacilities, pageClient } from "./page";

const COMMAND = "get:input/policy";
const BATCH = 25;
const ROUNDS = 20;

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor((xs.length - 1) / 2)];
const round = (x: number) => Math.round(x * 10000) / 10000;

async function timeBatch(fn: () => Promise<unknown>): Promise<number> {
  const t0 = performance.now();
  for (let i = 0; i < BATCH; i++) await fn();
  return (performance.now() - t0) / BATCH;
}

function timeSync(fn: () => unknown, n: number): number {
  const t0 = performance.now();
  for (let i = 0; i < n; i++) fn();
  return (performance.now() - t0) / n;
}

async function run(): Promise<void> {
  errorFacilities();
  const client = pageClient();
  const bare = () => bridge().invoke("resolve_intent", { payload: { command: COMMAND, params: null } }).catch(() => null);
  const resolved = () => client.api.resolve(COMMAND);
  await bare();
  await resolved();
  const bareMs: number[] = [];
  const resolveMs: number[] = [];
  for (let r = 0; r < ROUNDS; r++) {
    bareMs.push(await timeBatch(bare));
    resolveMs.push(await timeBatch(resolved));
  }

  // A 64 KiB object of the kind applications send: small records of texts and numbers.
  const params: Record<string, unknown> = { items: [] as unknown[] };
  let i = 0;
  while (JSON.stringify(params).length < 65_000) (params.items as unknown[]).push({ id: `item-${i}`, n: i++, text: "ação e reação", ok: true });
  const measureMs: number[] = [];
  const stringifyMs: number[] = [];
  const walkMs: number[] = [];
  const bytesMs: number[] = [];
  const text = JSON.stringify(params);
  for (let r = 0; r < ROUNDS; r++) {
    stringifyMs.push(timeSync(() => JSON.stringify(params), 50));
    measureMs.push(timeSync(() => measureParams(params), 50));
    walkMs.push(timeSync(() => holdsRaw(params, { left: 70_000 }), 50));
    bytesMs.push(timeSync(() => jsonBytes(text), 50));
  }
  const b = median(bareMs);
  const c = median(resolveMs);
  const s = median(stringifyMs);
  const m = median(measureMs);
  bridge()
    .invoke("client_bench_report", {
      command: COMMAND,
      bare_ms: round(b),
      resolve_ms: round(c),
      resolve_ratio: round(c / b),
      params_bytes: JSON.stringify(params).length,
      stringify_ms: round(s),
      measure_ms: round(m),
      measure_ratio: round(m / s),
      walk_ms: round(median(walkMs)),
      utf8_ms: round(median(bytesMs)),
      calls: ROUNDS * BATCH,
    })
    .catch(() => undefined);
}

void run();
