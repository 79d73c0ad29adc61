#!/usr/bin/env node
// An independent model of salience and pruning over a touched life, written apart from the units:
// the touch-only mind (field, prediction, blame, learning, rhythm, information, division and
// pruning) with the simulator's inputs: a touch every 20 s at one place, 93 steps of 160 ms per
// 14.88 s frame. Its own seeded draws stand in for the birth bytes and the noise. Prints, per
// seed, the births, the prunings and the lowest salience against the mean.
//
//   node tools/salience-model.mjs [hours] [seeds]
const hours = Number(process.argv[2] ?? 6);
const seeds = Number(process.argv[3] ?? 20);
function rng(seed) { let a = seed >>> 0; return () => { a = (a + 1831565813) | 0; let t = Math.imul(a ^ (a >>> 15), 1 | a); t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t; return ((t ^ (t >>> 14)) >>> 0) / 4294967296; }; }
const { tanh, exp, abs, sqrt, min, max } = Math;
function life(seed) {
  const r = rng(seed * 7919 + 1);
  const byte = () => Math.floor(r() * 256);
  let n = 12;
  const mat = (rows, cols, s) => Array.from({ length: rows }, () => Array.from({ length: cols }, () => (byte() / 127.5 - 1) * s));
  let field = Array.from({ length: n }, () => (byte() / 255 - 0.5) * 0.08);
  let C = mat(n, n, 0.17), IW = mat(n, 5, 0.22), A = mat(n, n, 0.14), K = mat(n, n, 0.12), OW = mat(5, n, 0.16);
  let nodes = Array.from({ length: n }, () => [(byte() / 255 - 0.5) * 0.2, (byte() / 255 - 0.5) * 0.2]);
  let bias = Array.from({ length: n }, () => (byte() / 127.5 - 1) * 0.05);
  for (let i = 0; i < n; i++) C[i][i] += 0.18;
  let gain = field.map(() => 1), act = field.map(() => 0.0625), sur = field.map(() => 0), sal = field.map(() => 0), ids = field.map((_, i) => i);
  let pace = 0.0625, steps = 0, fast = 0, slow = 0, unproc = 0, next_id = 12;
  const born = [], pruned = [], ratios = [];
  const STEPS = Math.floor(hours * 3600 / 14.88) * 93;
  let touch_at = -1e9, next_touch = 20000;
  for (let s = 0; s < STEPS; s++) {
    const now = (s + 1) * 160;
    const frame_end = Math.ceil((s + 1) / 93) * 14880;
    if (frame_end >= next_touch && (s % 93) === 0) { touch_at = frame_end - 14880 + 100; next_touch += 20000; }
    const prev = field;
    const trace = exp(-max(0, now - touch_at) / 4200);
    const m = prev.reduce((a, b) => a + b, 0) / n;
    const input = [trace, 0.05 * trace, -0.02 * trace, m, sqrt(prev.reduce((a, b) => a + b * b, 0) / n)];
    const at = new Array(n), neu = new Array(n);
    for (let i = 0; i < n; i++) { let x = 0; for (let j = 0; j < n; j++) x += A[i][j] * prev[j]; at[i] = tanh(x); }
    for (let i = 0; i < n; i++) {
      let sens = 0; for (let k = 0; k < 5; k++) sens += IW[i][k] * input[k];
      let me = 0, as = 0; for (let j = 0; j < n; j++) { me += C[i][j] * prev[j]; as += K[i][j] * prev[j] * at[j]; }
      const d2 = (nodes[i][0] - 0.1) ** 2 + (nodes[i][1] - 0.05) ** 2;
      const touch = 0.9 * 0.964 * trace * exp(-d2 / 0.0036);
      const noise = byte() / 127.5 - 1;
      const drive = sens + 0.26 * at[i] + 0.48 * tanh(me) + 0.26 * tanh(as) + touch + 0.08 * noise;
      neu[i] = tanh(gain[i] * drive + bias[i]);
    }
    const err = [];
    for (let q = 0; q < 5; q++) { let x = 0; for (let i = 0; i < n; i++) x += OW[q][i] * neu[i]; err.push(input[q] - tanh(x)); }
    const blame = neu.map((v, i) => { let x = 0; for (let q = 0; q < 5; q++) x += OW[q][i] * err[q]; return (1 - v * v) * x; });
    const KEEP = 1 - 0.000001;
    for (let q = 0; q < 5; q++) for (let i = 0; i < n; i++) OW[q][i] = OW[q][i] * KEEP + 0.018 * err[q] * neu[i];
    for (let i = 0; i < n; i++) {
      for (let k = 0; k < 5; k++) IW[i][k] = IW[i][k] * KEEP + 0.018 * 0.22 * blame[i] * input[k];
      for (let j = 0; j < n; j++) {
        A[i][j] = A[i][j] * KEEP + 0.018 * 0.16 * blame[i] * prev[j];
        C[i][j] = C[i][j] * KEEP + 0.018 * 0.34 * blame[i] * prev[j];
        K[i][j] = K[i][j] * KEEP + 0.018 * 0.12 * blame[i] * prev[j] * at[j];
      }
    }
    const own = sqrt(0.0625 * pace);
    let am = 0;
    for (let i = 0; i < n; i++) {
      act[i] += (neu[i] * neu[i] - act[i]) * 0.005; am += act[i];
      gain[i] = min(8, max(0.6, gain[i] * exp(0.02 * (own - act[i]))));
      sur[i] += (abs(blame[i]) - sur[i]) * 0.02;
      let w = 0; for (let q = 0; q < 5; q++) w += abs(OW[q][i]);
      sal[i] += (abs(neu[i]) * w - sal[i]) * 0.001;
    }
    pace += (am / n - pace) / (steps + 1);
    if (trace > 0.02) {
      const absorbed = (abs(err[0]) + abs(err[1]) + abs(err[2])) / 3;
      fast += (absorbed - fast) * 0.02; slow += (absorbed - slow) * 0.002;
      const progress = slow > 0 ? (slow - fast) / slow : 1;
      if (progress < 0.03) unproc += absorbed;
    }
    field = neu; steps += 1;
    const mean = sal.reduce((a, b) => a + b, 0) / n;
    if (steps % 500 === 0) ratios.push(min(...sal) / mean);
    if (unproc >= n * 60 && n < 128) {
      // Division: the most surprised neuron with its strongest partner.
      let p = 0; for (let i = 1; i < n; i++) if (sur[i] > sur[p]) p = i;
      let u = p === 0 ? 1 : 0; const bond = (x) => abs(C[p][x]) + abs(C[x][p]);
      for (let x = 0; x < n; x++) if (x !== p && x !== u && bond(x) > bond(u)) u = x;
      const j = () => (r() * 2 - 1) * 0.03;
      for (const M of [A, C, K]) { for (let i = 0; i < n; i++) M[i].push(M[i][p] + j()); M.push(M[p].map((v) => v + j())); }
      C[n][n] = C[p][p];
      IW.push(IW[p].map((v) => v + j()));
      for (let q = 0; q < 5; q++) OW[q].push(OW[q][p] / 2 + j());
      field = field.concat([field[p] + j()]); gain.push(gain[p]); bias.push(bias[p] + j()); act.push(act[p]);
      sur.push(0); sur[p] /= 2; sal.push(sal[p]); nodes.push([nodes[p][0] + (r() - 0.5) * 0.02, nodes[p][1] + (r() - 0.5) * 0.02]);
      born.push([steps, next_id, ids[p], ids[u]]); ids.push(next_id++); n += 1; unproc = 0;
    } else if (n > 12 && steps % 500 === 0) {
      let lo = 0, sum = 0; for (let i = 0; i < n; i++) { sum += sal[i]; if (sal[i] < sal[lo]) lo = i; }
      if (sum / n > 0 && sal[lo] < (sum / n) * 0.08) {
        const cut = (v) => v.filter((_, i) => i !== lo);
        for (const M of [A, C, K]) { const X = cut(M).map(cut); M.length = 0; M.push(...X); }
        IW = cut(IW); OW = OW.map(cut); field = cut(field); gain = cut(gain); bias = cut(bias); act = cut(act); sur = cut(sur);
        pruned.push([steps, ids[lo]]); sal = cut(sal); ids = cut(ids); nodes = cut(nodes); n -= 1;
      }
    }
  }
  return { born, pruned, n, lowest: min(...ratios), last: ratios[ratios.length - 1], hourly: [1,2,3,4,5,6].map((h) => ratios[Math.floor(h * 3600 / 0.16 / 500) - 1]).map((x) => x === undefined ? "-" : x.toFixed(3)).join(" ") };
}
for (let seed = 1; seed <= seeds; seed++) {
  const o = life(seed);
  console.log(`seed ${seed}: born ${o.born.length} pruned ${o.pruned.length} neurons ${o.n}; lowest salience / mean ${o.lowest.toFixed(3)}, at the end ${o.last.toFixed(3)}; hourly ${o.hourly}; born ${JSON.stringify(o.born)} pruned ${JSON.stringify(o.pruned)}`);
}
