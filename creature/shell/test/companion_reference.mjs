// Recomputes a scripted run of the companion's and the eggs' math (printed as
// JSON by companion_script_tool) from the written rules, and compares: floats
// within 1e-12, pixels exactly.
import { readFileSync } from "node:fs";

const run = JSON.parse(readFileSync(0, "utf8"));
let failures = 0;
const fail = (what) => { failures++; if (failures < 20) console.log("FAIL " + what); };
// Halves away from zero (Math.round takes -2.5 to -2).
const round = (v) => Math.sign(v) * Math.floor(Math.abs(v) + 0.5);
const idiv = (a, b) => Math.trunc(a / b);
const close = (a, b, what) => { if (!(Math.abs(a - b) <= 1e-12)) fail(`${what}: ${a} vs ${b}`); };
const same = (a, b, what) => { if (JSON.stringify(a) !== JSON.stringify(b)) fail(`${what}: ${JSON.stringify(a)} vs ${JSON.stringify(b)}`); };

// The body box.
{
  let box = 0, shape = 0, loose = null;
  for (const r of run.settle) {
    const base = round(1.12 * Math.max(r.body, 160));
    const target = round(1.4 * base);
    let grew = false;
    if (box < base) { box = target; loose = null; grew = true; }
    else if (target >= 0.6 * box) loose = null;
    else if (loose === null) loose = r.at;
    else if (r.at - loose >= 30) { box = target; loose = null; grew = true; }
    let reshaped = true;
    if (!grew && shape !== 0 && Math.abs(base - shape) <= 0.03 * shape) reshaped = false;
    else shape = base;
    same([grew, reshaped, box, shape], [r.box_changed, r.shape_changed, r.box, r.shape], `settle at ${r.at}`);
  }
}

// The drift.
{
  const axis = (p, v, u, h, dt) => {
    if (Math.abs(p) >= 0.95 && p * (u - h) > 0) h += (1 - Math.exp(-dt / 3)) * (u - h);
    else h += ((u - h) * dt) / 300;
    const a = 1.2 * (0.1 * Math.tanh((u - h) / 0.1)) - 0.03 * p;
    let v2 = Math.min(0.12, Math.max(-0.12, (v + a * dt) * Math.exp(-0.5 * dt)));
    let p2 = p + dt * v2;
    if (p2 > 1 || p2 < -1) {
      p2 = Math.sign(p2);
      if (p2 * v2 > 0) v2 = 0;
    }
    return [p2, v2, h];
  };
  const d = { x: 0, y: 0, vx: 0, vy: 0, px: 0, py: 0, ux: 0, uy: 0, hx: 0, hy: 0, felt: false };
  const pushes = [[0, 0], [0.4, -0.2], [0.9, 0.9], [-1, 0.3]];
  let n = 0, k = 0;
  for (const [px, py] of pushes) {
    d.px = px; d.py = py;
    if (!d.felt) { d.ux = d.hx = px; d.uy = d.hy = py; d.felt = true; }
    for (let i = 0; i < 900; i++, n++) {
      let dt = n % 97 === 0 ? 3.0 : n % 13 === 0 ? 0.0 : 1 / 60 + (n % 7) * 0.001;
      const told = dt;
      if (dt > 0) {
        dt = Math.min(dt, 0.25);
        const f = Math.exp(-dt / 1.2);
        d.ux += (d.px - d.ux) * (1 - f);
        d.uy += (d.py - d.uy) * (1 - f);
        [d.x, d.vx, d.hx] = axis(d.x, d.vx, d.ux, d.hx, dt);
        [d.y, d.vy, d.hy] = axis(d.y, d.vy, d.uy, d.hy, dt);
      }
      if (i % 30 === 0) {
        const r = run.drift[k++];
        close(r.dt, told, `dt ${n}`);
        for (const [name, mine] of [["x", d.x], ["y", d.y], ["vx", d.vx], ["vy", d.vy], ["urge_x", d.ux],
                                    ["urge_y", d.uy], ["habit_x", d.hx], ["habit_y", d.hy]])
          close(r[name], mine, `${name} at step ${n}`);
        const w = 1920, h = 1040, B = 251;
        const left = round(0 + w / 2 + Math.max(0, (w - B) / 2) * d.x - B / 2);
        const top = round(0 + h / 2 + Math.max(0, (h - B) / 2) * d.y - B / 2);
        same([r.left, r.top], [left, top], `origin at step ${n}`);
      }
    }
  }
  same(run.drift_steps, n, "steps");
  same(run.drift.length, k, "drift samples");
}

// Resting places, replaying the draws the run took.
for (const s of run.spots) {
  const draws = s.draws.slice();
  const random = (n) => {
    const [asked, got] = draws.shift() ?? [null, null];
    same(asked, n, `draw bound for side ${s.side}`);
    return got;
  };
  const side = s.side, work = { left: 0, right: 1920, bottom: 1040 }, box = 251;
  const lift = random(idiv(side, 10) < 2 ? 1 : idiv(side, 10));
  const sign = random(2);
  const spread = idiv(side, 3) < 2 ? 1 : idiv(side, 3);
  const centre = idiv(box, 2) + s.left - idiv(side, 2);
  const maxX = work.right - side;
  const clampX = (x) => Math.max(work.left, Math.min(x, maxX));
  let x = null;
  for (let i = 0; i < 64 && x === null; i++) {
    const k = i === 0 ? 0 : i % 2 === 1 ? -idiv(i + 1, 2) : idiv(i + 1, 2);
    const c = clampX(centre + random(spread) + k * (1 - 2 * sign) * side - idiv(side, 6));
    if (!s.others.some((o) => !o.leaving && Math.abs(o.x - c) < idiv(4 * side, 5))) x = c;
  }
  if (x === null) x = clampX(centre + random(spread) - idiv(side, 6));
  same([s.x, s.y], [x, work.bottom - side - lift], `spot of side ${side}`);
  same(draws.length, 0, "draws left over");
}

// The egg's motion.
for (const m of run.motion) {
  const side = 96, fromX = 900, fromY = 450, restX = 1100, restY = 940;
  let x = restX, y = restY, a = 1;
  const t = m.ms / 1000;
  if (t < 0) a = 0;
  else if (t < 1.1) {
    const c = t / 1.1;
    x = fromX + (1 - (1 - c) ** 2) * (restX - fromX);
    const d = restY - fromY;
    const H = Math.max(2.5 * side, 0.45 * Math.abs(d));
    y = c * d * c + fromY - 4 * H * c * (1 - c);
    a = Math.min(1, c / 0.12);
  } else if (t < 1.48) {
    const c = (t - 1.1) / 0.38;
    y = restY - 0.28 * side * Math.abs(Math.sin(2 * Math.PI * c)) * (1 - c);
  }
  let finished = false;
  if (m.leaving_from >= 0) {
    const b = (m.ms - m.leaving_from) / 520;
    if (b >= 1) finished = true;
    else {
      if (m.picked) y -= 0.6 * side * b;
      a *= 1 - b;
    }
  }
  if (finished) same(m.finished, true, `finished at ${m.ms}`);
  else same([m.x, m.y, m.alpha, m.finished], [round(x), round(y), round(255 * a), false], `egg at ${m.ms} ms`);
}

console.log(failures ? `FAIL ${failures}` : "PASS");
process.exit(failures ? 1 : 0);
