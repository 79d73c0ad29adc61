// Test-build page: for each quality step, the aurora's draw cost (draws plus
// one 1-pixel readback, batched) and the frame interval while it runs, and the
// frame interval with the stage off; reported through the bridge.
import { bridge } from "./bridge";
import { createAuroraRenderer, startStage, EIGHT_COLOURS } from "./stage/aurora";
import { QUALITY_STEPS } from "./stage/quality";

const DRAWS = 6;
const BATCHES = 5;
const FRAMES = 24;

const median = (xs: number[]) => {
  const s = [...xs].sort((a, b) => a - b);
  return Math.round(s[Math.floor(s.length / 2)] * 100) / 100;
};

function frameInterval(tick: (t: number) => void): Promise<number> {
  return new Promise((done) => {
    const gaps: number[] = [];
    let last = 0;
    const f = (t: number) => {
      if (last > 0) gaps.push(t - last);
      last = t;
      tick(t);
      if (gaps.length >= FRAMES) done(median(gaps));
      else requestAnimationFrame(f);
    };
    requestAnimationFrame(f);
  });
}

async function run(): Promise<void> {
  const canvas = document.getElementById("stage") as HTMLCanvasElement;
  const off = await frameInterval(() => undefined);
  const gl = canvas.getContext("webgl2", { antialias: false, alpha: false });
  if (!gl) {
    await bridge().invoke("stage_bench_report", { webgl2: false, off_ms: off }).catch(() => undefined);
    return;
  }
  const renderer = createAuroraRenderer(gl);
  const colours: [[number, number, number], [number, number, number]] = [EIGHT_COLOURS[0], EIGHT_COLOURS[1]];
  const px = new Uint8Array(4);
  const steps = [];
  for (let i = 0; i < QUALITY_STEPS.length; i++) {
    const q = QUALITY_STEPS[i];
    const w = Math.max(1, Math.round(canvas.clientWidth * q.scale));
    const h = Math.max(1, Math.round(canvas.clientHeight * q.scale));
    canvas.width = w;
    canvas.height = h;
    renderer.draw(i, w, h, 0, colours, 0);
    gl.readPixels(0, 0, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, px);
    const costs: number[] = [];
    for (let b = 0; b < BATCHES; b++) {
      const t0 = performance.now();
      for (let d = 0; d < DRAWS; d++) renderer.draw(i, w, h, b + d / DRAWS, colours, 0);
      gl.readPixels(0, 0, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, px);
      costs.push((performance.now() - t0) / DRAWS);
    }
    const interval = await frameInterval((t) => renderer.draw(i, w, h, t / 1000, colours, 0));
    steps.push({ name: q.name, draw_ms: median(costs), frame_ms: interval, width: w, height: h });
  }
  // The cheapest step drawn on every other frame only.
  const last = QUALITY_STEPS.length - 1;
  let n = 0;
  const thin_ms = await frameInterval((t) => {
    if (n++ % 2 === 0) renderer.draw(last, canvas.width, canvas.height, t / 1000, colours, 0);
  });
  // A changed frame that draws nothing (the canvas only cleared): what the
  // view pays to show any canvas update over the whole window.
  const clear_ms = await frameInterval((t) => {
    gl.clearColor((t / 1000) % 1, 0, 0, 1);
    gl.clear(gl.COLOR_BUFFER_BIT);
  });
  // The stage itself, once its controller settled (or after a bound of frames).
  let settledAt = 0;
  const stage = startStage({
    canvas,
    win: window,
    log_info: () => undefined,
    target: () => colours,
  });
  await new Promise<void>((done) => {
    let frames = 0;
    let quality = "";
    let same = 0;
    const f = () => {
      const q = canvas.dataset.quality ?? "";
      same = q === quality ? same + 1 : 0;
      quality = q;
      // Two settled windows (45 frames each) without a change.
      if (same >= 2 * 45 + 6 || ++frames > 900) return done();
      requestAnimationFrame(f);
    };
    requestAnimationFrame(f);
  });
  settledAt = await frameInterval(() => undefined);
  const settled = { name: stage.quality(), frame_ms: settledAt };
  stage.destroy();
  await bridge().invoke("stage_bench_report", { webgl2: true, off_ms: off, steps, thin_ms, clear_ms, settled }).catch(() => undefined);
}

void run();
