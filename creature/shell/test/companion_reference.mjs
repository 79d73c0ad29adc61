// Replays the scripted run that companion_script_tool prints (body reports,
// pushes with every step's dt, recorded random draws, an egg's timeline) with
// the written rules of the body box, the drift, the resting places and the egg
// motion, and compares: floats within 1e-12, pixels and flags exactly. Reads
// the JSON on stdin; exits 1 on any difference.
import { readFileSync } from "node:fs";

const run = JSON.parse(readFileSync(0, "utf8"));
const problems = [];
const bad = (what) => problems.push(what);
const near = (ours, theirs, what) => {
  if (!(Math.abs(ours - theirs) <= 1e-12)) bad(`${what}: reference ${ours}, tool ${theirs}`);
};
const equal = (ours, theirs, what) => {
  if (ours !== theirs) bad(`${what}: reference ${ours}, tool ${theirs}`);
};

// Nearest integer, halves away from zero (Math.round sends -2.5 to -2).
function roundAway(v) {
  const a = Math.abs(v);
  let f = Math.floor(a);
  if (a - f >= 0.5) f += 1;
  return v < 0 ? -f : f;
}
// Integer division of integers, truncating toward zero.
const quot = (a, b) => Math.trunc(a / b);
const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

// ---- body box ----------------------------------------------------------
function bodyBox() {
  return { body: 0, box: 0, shape: 0, looseSince: null };
}
function settle(b, now) {
  const base = roundAway(1.12 * Math.max(b.body, 160));
  const target = roundAway(1.4 * base);
  let boxChanged = false;
  if (b.box < base) {
    b.box = target;
    b.looseSince = null;
    boxChanged = true;
  } else if (target >= 0.6 * b.box) {
    b.looseSince = null;
  } else if (b.looseSince === null) {
    b.looseSince = now;
  } else if (now - b.looseSince >= 30) {
    b.box = target;
    b.looseSince = null;
    boxChanged = true;
  }
  if (!boxChanged && b.shape !== 0 && Math.abs(base - b.shape) <= 0.03 * b.shape) return [false, false];
  b.shape = base;
  return [boxChanged, true];
}

{
  const b = bodyBox();
  for (const r of run.settle) {
    b.body = r.body;
    const [boxChanged, shapeChanged] = settle(b, r.at);
    const at = `settle body ${r.body} at ${r.at} s`;
    equal(boxChanged, r.box_changed, `${at}: box changed`);
    equal(shapeChanged, r.shape_changed, `${at}: shape changed`);
    equal(b.box, r.box, `${at}: box`);
    equal(b.shape, r.shape, `${at}: shape`);
  }
  // The figures every reader of the rules knows by heart.
  const fresh = bodyBox();
  settle(fresh, 0);
  equal(fresh.box, 251, "no report: box");
  equal(fresh.shape, 179, "no report: shape");
}

// ---- drift --------------------------------------------------------------
function axis(p, v, u, h, dt) {
  if (Math.abs(p) >= 0.95 && p * (u - h) > 0) h += (1 - Math.exp(-dt / 3)) * (u - h);
  else h += ((u - h) * dt) / 300;
  const a = 1.2 * (0.1 * Math.tanh((u - h) / 0.1)) - 0.03 * p;
  let v2 = clamp((v + a * dt) * Math.exp(-0.5 * dt), -0.12, 0.12);
  let p2 = p + dt * v2;
  if (p2 > 1 || p2 < -1) {
    p2 = p2 > 0 ? 1 : -1;
    if (p2 * v2 > 0) v2 = 0;
  }
  return [p2, v2, h];
}
function feel(d, px, py) {
  if (!Number.isFinite(px) || !Number.isFinite(py)) return;
  d.pushX = px;
  d.pushY = py;
  if (!d.felt) {
    d.urgeX = d.habitX = px;
    d.urgeY = d.habitY = py;
    d.felt = true;
  }
}
function step(d, dt) {
  if (dt <= 0) return;
  dt = Math.min(dt, 0.25);
  const k = Math.exp(-dt / 1.2);
  d.urgeX += (d.pushX - d.urgeX) * (1 - k);
  d.urgeY += (d.pushY - d.urgeY) * (1 - k);
  [d.x, d.vx, d.habitX] = axis(d.x, d.vx, d.urgeX, d.habitX, dt);
  [d.y, d.vy, d.habitY] = axis(d.y, d.vy, d.urgeY, d.habitY, dt);
}
function origin(work, box, d) {
  const w = work.width, h = work.height;
  return [
    roundAway(work.x + w / 2 + Math.max(0, (w - box) / 2) * d.x - box / 2),
    roundAway(work.y + h / 2 + Math.max(0, (h - box) / 2) * d.y - box / 2),
  ];
}

{
  const d = { x: 0, y: 0, vx: 0, vy: 0, pushX: 0, pushY: 0, urgeX: 0, urgeY: 0, habitX: 0, habitY: 0, felt: false };
  // Non-finite pushes leave a fresh drift unfelt.
  feel(d, NaN, 0);
  feel(d, 0, Infinity);
  equal(d.felt, false, "non-finite push felt");
  const samples = new Map(run.drift.map((s) => [s.step, s]));
  let n = 0, checked = 0, edge = 0, small = 0;
  for (const part of run.drift_script) {
    feel(d, part.push[0], part.push[1]);
    for (const dt of part.dts) {
      step(d, dt);
      const s = samples.get(n);
      if (s) {
        checked++;
        const at = `drift step ${n}`;
        for (const [mine, theirs] of [["x", "x"], ["y", "y"], ["vx", "vx"], ["vy", "vy"], ["urgeX", "urge_x"],
          ["urgeY", "urge_y"], ["habitX", "habit_x"], ["habitY", "habit_y"]]) near(d[mine], s[theirs], `${at}: ${theirs}`);
        const [left, top] = origin(run.drift_work, run.drift_box, d);
        equal(left, s.left, `${at}: left`);
        equal(top, s.top, `${at}: top`);
        const [sl, st] = origin(run.drift_small, run.drift_box, d);
        equal(sl, s.small_left, `${at}: left in a narrow work area`);
        equal(st, s.small_top, `${at}: top in a narrow work area`);
        if (Math.abs(d.x) === 1 || Math.abs(d.y) === 1) edge++;
        if (d.x !== 0 || d.y !== 0) small++;
      }
      n++;
    }
  }
  equal(checked, run.drift.length, "drift samples matched to a step");
  // The script must reach an edge and move off the centre, or it shows little.
  if (edge === 0) bad("the drift script never reaches an edge");
  if (small === 0) bad("the drift script never leaves the centre");
  // A work area narrower than the box keeps the body centred on both axes.
  const w = run.drift_small;
  const centred = [roundAway(w.x + w.width / 2 - run.drift_box / 2), roundAway(w.y + w.height / 2 - run.drift_box / 2)];
  for (const s of run.drift) {
    equal(s.small_left, centred[0], `narrow work area centred at step ${s.step}: left`);
    equal(s.small_top, centred[1], `narrow work area centred at step ${s.step}: top`);
  }
}

// ---- resting places -----------------------------------------------------
// The tool's random source is replayed from its record; the reference checks
// that each draw asks for the range the rules name, in the rules' order.
function spot(side, work, box, left, others, draws) {
  let next = 0;
  const random = (n, what) => {
    const d = draws[next++];
    if (!d) { bad(`${what}: draw ${next} missing`); return 0; }
    equal(d[0], n, `${what}: draw ${next} range`);
    if (!(d[1] >= 0 && d[1] < Math.max(n, 1))) bad(`${what}: draw ${next} value ${d[1]} outside [0, ${n})`);
    return d[1];
  };
  const what = `spot side ${side} left ${left}`;
  const lift = random(quot(side, 10) < 2 ? 1 : quot(side, 10), what);
  const sign = random(2, what);
  const spread = quot(side, 3) < 2 ? 1 : quot(side, 3);
  const centre = quot(box, 2) + left - quot(side, 2);
  const right = work.x + work.width;
  const maxX = right - side;
  const gap = quot(4 * side, 5);
  let x = null;
  for (let i = 0; i < 64 && x === null; i++) {
    const k = i === 0 ? 0 : i % 2 === 1 ? -quot(i + 1, 2) : quot(i + 1, 2);
    const c = clamp(centre + random(spread, what) + k * (1 - 2 * sign) * side - quot(side, 6), work.x, maxX);
    if (!others.some((o) => !o.leaving && Math.abs(o.x - c) < gap)) x = c;
  }
  if (x === null) x = clamp(centre + random(spread, what) - quot(side, 6), work.x, maxX);
  equal(next, draws.length, `${what}: draws taken`);
  return [x, work.y + work.height - side - lift];
}

{
  const shown = [];
  for (const s of run.spots) {
    const at = `spot ${shown.length}`;
    const others = s.others.map((o) => `${o.x}${o.leaving ? " leaving" : ""}`).join(", ");
    equal(others, shown.map((o) => `${o.x}${o.leaving ? " leaving" : ""}`).join(", "), `${at}: eggs already resting`);
    const [x, y] = spot(s.side, run.spot_work, run.spot_box, s.left, s.others, s.draws);
    equal(x, s.x, `${at}: x`);
    equal(y, s.y, `${at}: y`);
    shown.push({ x: s.x, leaving: shown.length % 4 === 3 });
  }
  // Eggs that stay rest at least four fifths of a side apart when there is room.
  const staying = run.spots.filter((s, i) => s.side === 96 && i % 4 !== 3 && i < 8);
  for (let i = 0; i < staying.length; i++)
    for (let j = 0; j < i; j++)
      if (Math.abs(staying[i].x - staying[j].x) < quot(4 * 96, 5)) bad(`eggs ${j} and ${i} rest too close`);
}

// ---- egg motion ---------------------------------------------------------
function place(egg, ms, picked, leavingMs) {
  let x = egg.rest_x, y = egg.rest_y, a = 1;
  const t = ms / 1000;
  if (t < 0) a = 0;
  else if (t < 1.1) {
    const c = t / 1.1;
    x = egg.from_x + (1 - (1 - c) ** 2) * (egg.rest_x - egg.from_x);
    const d = egg.rest_y - egg.from_y;
    const H = Math.max(2.5 * egg.side, 0.45 * Math.abs(d));
    y = c * d * c + egg.from_y - 4 * H * c * (1 - c);
    a = Math.min(1, c / 0.12);
  } else if (t < 1.48) {
    const c = (t - 1.1) / 0.38;
    y = egg.rest_y - 0.28 * egg.side * Math.abs(Math.sin(2 * Math.PI * c)) * (1 - c);
    a = 1;
  }
  if (leavingMs !== null) {
    const b = (ms - leavingMs) / 520;
    if (b >= 1) return { finished: true };
    if (picked) y -= 0.6 * egg.side * b;
    a *= 1 - b;
  }
  return { finished: false, x: roundAway(x), y: roundAway(y), alpha: roundAway(255 * a) };
}

{
  const egg = run.motion_egg;
  let finished = 0;
  for (const m of run.motion) {
    const leavingMs = m.ms > egg.leaving_ms ? egg.leaving_ms : null;
    equal(m.leaving_from === -1 ? null : m.leaving_from, leavingMs, `motion at ${m.ms} ms: leaving`);
    const p = place(egg, m.ms, m.picked, leavingMs);
    const at = `motion at ${m.ms} ms${m.picked ? " (picked)" : ""}`;
    equal(p.finished, m.finished, `${at}: finished`);
    if (p.finished) { finished++; continue; }
    equal(p.x, m.x, `${at}: x`);
    equal(p.y, m.y, `${at}: y`);
    equal(p.alpha, m.alpha, `${at}: alpha`);
  }
  if (finished === 0) bad("the motion script never finishes an egg");
}

for (const p of problems.slice(0, 30)) console.log("FAIL " + p);
if (problems.length > 30) console.log(`... and ${problems.length - 30} more`);
console.log(problems.length ? `${problems.length} differences` : "reference agrees");
process.exit(problems.length ? 1 : 0);
