// Shared by the benchmark and the frame profile; self-contained, since the benchmark
// also hands its text to a page worker.
// The plain-JavaScript loop of one step's mind (touch, sensory, attention, memory,
// association, drive, predictions, blame, learning, rhythm, information) over the
// same state and noise, as the reference for what the compiled step costs.
export function plain_steps(m, times, noise) {
  const n = m.field.length;
  const iw = m.input_weights; const att = m.attention_weights; const mem = m.coupling; const asc = m.consolidation_weights; const ow = m.output_weights;
  const field = m.field.slice(); const gains = m.gains.slice(); const biases = m.biases; const act = m.activity.slice(); const us = m.unit_surprise.slice();
  const sal = m.salience.slice(); let pace = m.pace; let fast = m.information_fast; let slow = m.information_slow; let un = m.unprocessed; let steps = m.steps;
  const lc = m.last_contact; const nodes = m.geometry.nodes;
  const a = new Array(n).fill(0); const sens = new Array(n).fill(0); const memo = new Array(n).fill(0); const fresh = new Array(n).fill(0); const blame = new Array(n).fill(0);
  const input = [0, 0, 0, 0, 0]; const terr = [0, 0, 0, 0, 0];
  for (let s = 0; s < times.length; s++) {
    const prev = field.slice();
    const trace = Math.exp(-Math.max(0, times[s] - lc.at) / 4200);
    let mean = 0; let sq = 0;
    for (let i = 0; i < n; i++) { mean += prev[i]; sq += prev[i] * prev[i]; }
    input[0] = trace; input[1] = lc.x * trace; input[2] = lc.y * trace; input[3] = mean / n; input[4] = Math.sqrt(sq / n);
    for (let i = 0; i < n; i++) {
      const wi = iw[i];
      sens[i] = wi[0] * input[0] + wi[1] * input[1] + wi[2] * input[2] + wi[3] * input[3] + wi[4] * input[4];
      let x = 0; let y = 0;
      for (let j = 0; j < n; j++) { x += att[i][j] * prev[j]; y += mem[i][j] * prev[j]; }
      a[i] = Math.tanh(x); memo[i] = Math.tanh(y);
    }
    for (let i = 0; i < n; i++) {
      let z = 0;
      for (let j = 0; j < n; j++) z += asc[i][j] * prev[j] * a[j];
      const dx = nodes[i].x - lc.fx; const dy = nodes[i].y - lc.fy;
      const touch = 0.9 * trace * Math.exp(-(dx * dx + dy * dy) / 0.0036);
      fresh[i] = Math.tanh(gains[i] * (sens[i] + 0.26 * a[i] + 0.48 * memo[i] + 0.26 * Math.tanh(z) + touch + 0.08 * noise[s][i]) + biases[i]);
    }
    for (let r = 0; r < 5; r++) { let x = 0; for (let i = 0; i < n; i++) x += ow[r][i] * fresh[i]; terr[r] = input[r] - Math.tanh(x); }
    for (let i = 0; i < n; i++) { let b = 0; for (let r = 0; r < 5; r++) b += ow[r][i] * terr[r]; blame[i] = (1 - fresh[i] * fresh[i]) * b; }
    for (let r = 0; r < 5; r++) for (let i = 0; i < n; i++) ow[r][i] = ow[r][i] * (1 - 1e-6) + 0.018 * terr[r] * fresh[i];
    for (let i = 0; i < n; i++) {
      const b = blame[i];
      for (let c = 0; c < 5; c++) iw[i][c] = iw[i][c] * (1 - 1e-6) + 0.018 * 0.22 * b * input[c];
      const ra = att[i]; const rm = mem[i]; const rc = asc[i];
      for (let j = 0; j < n; j++) {
        ra[j] = ra[j] * (1 - 1e-6) + 0.018 * 0.16 * b * prev[j];
        rm[j] = rm[j] * (1 - 1e-6) + 0.018 * 0.34 * b * prev[j];
        rc[j] = rc[j] * (1 - 1e-6) + 0.018 * 0.12 * b * prev[j] * a[j];
      }
    }
    const own = Math.sqrt(0.0625 * pace); let am = 0;
    for (let i = 0; i < n; i++) {
      act[i] += (fresh[i] * fresh[i] - act[i]) * 0.005; am += act[i];
      gains[i] = Math.min(8, Math.max(0.6, gains[i] * Math.exp(0.02 * (own - act[i]))));
      us[i] += (Math.abs(blame[i]) - us[i]) * 0.02;
      let wo = 0; for (let r = 0; r < 5; r++) wo += Math.abs(ow[r][i]);
      sal[i] += (Math.abs(fresh[i]) * wo - sal[i]) * 0.001;
    }
    pace += (am / n - pace) / (steps + 1);
    if (trace > 0.02) {
      const absorbed = (Math.abs(terr[0]) + Math.abs(terr[1]) + Math.abs(terr[2])) / 3;
      fast += (absorbed - fast) * 0.02; slow += (absorbed - slow) * 0.002;
      if ((slow > 0 ? (slow - fast) / slow : 1) < 0.03) un += absorbed;
    }
    for (let i = 0; i < n; i++) field[i] = fresh[i];
    steps += 1;
  }
  return field[0] + un;
}
