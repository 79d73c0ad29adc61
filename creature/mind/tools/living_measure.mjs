// One measure of the creature's step, shared by the Node benchmark and its
// Chromium worker: steps per second of `live` against the plain loop, and the
// median and best cost of a 93-step frame with the form (`flush` ends each
// frame's writes where there is storage, and is also timed alone), each against
// the plain loop of its steps.

// The creature a bench worker lives: the engine built from its text over a store held in the
// worker's memory, its door, and the flush that ends a frame's writes.
export async function open_bench_creature(kit, declare_creature, { engine_text, texts, code, key, lineage }) {
  const create = kit.module_of(engine_text);
  const map = new Map();
  const store = { pick: (k) => map.get(k) ?? null, put: (k, v) => { map.set(k, v); }, list: () => map.entries(), keys: () => map.keys(), remove: (k) => map.delete(k) };
  const engine = await new Promise((r) => create(code, self.crypto, store, false, { seed: 'ab'.repeat(32), lineage, keys: { BRINDLOW_API_KEY: key } })(r));
  const door = declare_creature(kit, engine, key, (x) => texts[x]);
  const tag = Object.assign([key], { raw: [key] });
  return { door, flush: () => engine(tag).__database.__flush() };
}

// Lives a whole plan the way the guardian does: a call that stops at a change (a prune every
// 500 steps) is followed by one for the steps it left, with the step's time set at 160 ms so no
// growth is asked for and the size measured stays. The change itself is not carried out.
// Answers the milliseconds spent inside `live` itself, without writing its plans' texts.
export function live_whole(door, plan) {
  let rest = plan;
  let inside = 0;
  for (;;) {
    const text = JSON.stringify(rest);
    const t = performance.now();
    const answer = door.call('live', text);
    inside += performance.now() - t;
    const { lived } = JSON.parse(answer);
    // A change ends the step it is found in, so every call lives at least one.
    if (!(lived >= 1)) throw new Error('live lived no step');
    if (lived >= rest.times.length) return inside;
    rest = { ...rest, times: rest.times.slice(lived), noise: rest.noise.slice(lived), took: 160, trying: true };
  }
}

// The measured creature: conceived from fixed bytes and, with `reshape`, adopted at n neurons with
// fresh weights. Answers its plans: k steps of 160 ms after the last, each with its noise row.
export function bench_creature(door, n, reshape = true) {
  const T0 = Date.UTC(2026, 0, 5, 9);
  door.make('bench');
  door.call('conceive', JSON.stringify({ identity: 'bench', now: T0, bytes: Array.from({ length: 632 }, (_, i) => (i * 13 + 7) % 256), pena: null, birth: null }));
  const row = (k, f) => Array.from({ length: k }, (_, i) => f(i));
  const m = JSON.parse(door.call('dump'));
  if (reshape) {
    Object.assign(m, { field: row(n, (i) => Math.sin(i) * 0.05), units: row(n, (i) => i), next_unit: n, neurons: row(n, (i) => ({ id: i, parents: ['memory_gene'], hue: i * 3 })),
      geometry: { nodes: row(n, (i) => ({ x: Math.cos(i) * 0.1, y: Math.sin(i) * 0.1, vx: 0, vy: 0 })) }, stroke: undefined, motor: undefined,
      input_weights: undefined, attention_weights: undefined, coupling: undefined, consolidation_weights: undefined, output_weights: undefined });
    door.call('adopt', JSON.stringify(m));
  }
  let now = T0;
  const plan = (k, extra = {}) => {
    const times = row(k, (i) => now + 160 * (i + 1));
    now = times[k - 1];
    let seed = 7;
    const noise = times.map(() => row(n, () => { seed = (seed * 16807) % 2147483647; return seed / 1073741823.5 - 1; }));
    return { times, noise, voice: true, took: 40, trying: true, ...extra };
  };
  return { plan, now: () => now };
}

export async function measure_living(door, n, plain_steps, { reshape = true, flush = async () => {} } = {}) {
  const { plan, now } = bench_creature(door, n, reshape);
  const state = JSON.parse(door.call('dump'));
  door.call('feel', JSON.stringify({ x: 0.1, y: 0.1, fx: 0.02, fy: 0.01, at: now() }));
  // A whole plan first for each, so both are measured in their engines' optimised code: the
  // step's body is large, and its optimised form can come only after some hundreds of steps.
  live_whole(door, plan(1000));
  const warm = plan(1000);
  plain_steps(JSON.parse(JSON.stringify(state)), warm.times, warm.noise);
  // Three plans of 1,000 steps, each followed by the plain loop; the medians of both.
  const rates = [];
  const plain_rates = [];
  let t;
  for (let k = 0; k < 3; k++) {
    const big = plan(1000);
    // The plan's text is the caller's work: only the time inside `live` counts.
    rates.push(1000 / (live_whole(door, big) / 1000));
    t = performance.now();
    plain_steps(state, big.times, big.noise);
    plain_rates.push(1000 / ((performance.now() - t) / 1000));
  }
  const median = (v) => v.slice().sort((a, b) => a - b)[v.length >> 1];
  const ours = median(rates);
  const js = median(plain_rates);
  await flush();
  // Frames as the page lives them: the form is drawn in each, so the first ones, which warm
  // the form up, are not counted.
  for (let f = 0; f < 12; f++) {
    live_whole(door, plan(93, { form: true }));
    await flush();
  }
  // Each frame is followed by the plain loop of its 93 steps, so their ratio holds while the
  // machine's load moves both.
  const frames = [];
  const flushes = [];
  const plains = [];
  for (let f = 0; f < 15; f++) {
    const p = plan(93, { form: true });
    t = performance.now();
    live_whole(door, p);
    const lived = performance.now();
    await flush();
    const end = performance.now();
    frames.push(end - t);
    flushes.push(end - lived);
    t = performance.now();
    plain_steps(state, p.times, p.noise);
    plains.push(performance.now() - t);
  }
  // The usual frame: one or two steps since the last, the form and the flush.
  const small = [];
  for (let f = 0; f < 9; f++) {
    t = performance.now();
    live_whole(door, plan(2, { form: true }));
    await flush();
    small.push(performance.now() - t);
  }
  const ratios = frames.map((v, i) => v / plains[i]);
  return { ours, js, frame: median(frames), best: Math.min(...frames), flush: median(flushes), flush_best: Math.min(...flushes),
    plain: median(plains), ratio: median(ratios), ratio_best: Math.min(...ratios), small: median(small) };
}
