// The stage: a full-window WebGL 2 aurora of domain-warped value noise. Its
// quality step follows the measured frame time; it pauses while covered or
// hidden, and keeps its last frame while the page is at rest; without WebGL 2
// it draws nothing ("ausente").
import { QUALITY_STEPS, QualityController, thinDraws, type QualityChange } from "./quality";
import type { RestSignal } from "./rest";

export type Rgb = [number, number, number];

export const EIGHT_COLOURS: readonly Rgb[] = [
  [0.32, 0.9, 0.76],
  [0.35, 0.55, 1.0],
  [0.7, 0.4, 1.0],
  [1.0, 0.42, 0.66],
  [1.0, 0.62, 0.3],
  [0.95, 0.9, 0.35],
  [0.45, 0.95, 0.45],
  [0.3, 0.8, 0.95],
];
export const DIRECTION_COLOURS: Record<"si" | "ps" | "ga" | "om", Rgb> = {
  si: [0.35, 0.55, 1.0],
  ps: [0.32, 0.9, 0.76],
  ga: [1.0, 0.55, 0.3],
  om: [0.75, 0.4, 1.0],
};
export const EASE = 0.045;
export const PULSE_ADD = 0.55;
export const PULSE_MAX = 1.5;
export const PULSE_DECAY = 0.94;

const VERTEX = `#version 300 es
in vec2 p;
void main() { gl_Position = vec4(p, 0.0, 1.0); }`;

function fragment(warp: number, octaves: number): string {
  return `#version 300 es
precision highp float;
uniform vec2 res;
uniform float t;
uniform vec3 c0;
uniform vec3 c1;
uniform float pulse;
out vec4 o;
float h(vec2 p) { return fract(sin(dot(p, vec2(127.1, 311.7))) * 43758.5453); }
float n(vec2 p) {
  vec2 i = floor(p), f = fract(p);
  vec2 u = f * f * (3.0 - 2.0 * f);
  return mix(mix(h(i), h(i + vec2(1, 0)), u.x), mix(h(i + vec2(0, 1)), h(i + vec2(1, 1)), u.x), u.y);
}
float fbm(vec2 p) {
  float v = 0.0, a = 0.5;
  for (int k = 0; k < ${octaves}; k++) { v += a * n(p); p = p * 2.03 + 17.0; a *= 0.5; }
  return v;
}
void main() {
  vec2 uv = gl_FragCoord.xy / res;
  vec2 p = uv * vec2(res.x / res.y, 1.0) * 2.2;
  float s = t * 0.05;
  vec2 q = p;
  ${Array.from({ length: warp }, (_, i) => `q = p + 1.6 * vec2(fbm(q + vec2(${i * 3}.1, s)), fbm(q + vec2(s, ${i * 5}.7)));`).join("\n  ")}
  float v = fbm(q + vec2(s * 0.7, -s));
  float band = smoothstep(0.25, 0.95, v) * (0.55 + 0.45 * uv.y);
  vec3 col = mix(vec3(0.012, 0.014, 0.03), mix(c0, c1, v), band * (0.55 + 0.3 * pulse));
  o = vec4(col, 1.0);
}`;
}

export interface AuroraRenderer {
  draw(step: number, w: number, h: number, seconds: number, colours: [Rgb, Rgb], pulse: number): void;
}

/** One compiled program per quality step, made on first use. */
export function createAuroraRenderer(gl: WebGL2RenderingContext): AuroraRenderer {
  const programs = new Map<number, { prog: WebGLProgram; u: Record<string, WebGLUniformLocation | null> }>();
  const buffer = gl.createBuffer();
  gl.bindBuffer(gl.ARRAY_BUFFER, buffer);
  gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, -1, 3, -1, -1, 3]), gl.STATIC_DRAW);

  function program(step: number) {
    let p = programs.get(step);
    if (p) return p;
    const q = QUALITY_STEPS[step];
    const compile = (type: number, src: string) => {
      const s = gl.createShader(type)!;
      gl.shaderSource(s, src);
      gl.compileShader(s);
      return s;
    };
    const prog = gl.createProgram()!;
    gl.attachShader(prog, compile(gl.VERTEX_SHADER, VERTEX));
    gl.attachShader(prog, compile(gl.FRAGMENT_SHADER, fragment(q.warp, q.octaves)));
    gl.bindAttribLocation(prog, 0, "p");
    gl.linkProgram(prog);
    const u: Record<string, WebGLUniformLocation | null> = {};
    for (const name of ["res", "t", "c0", "c1", "pulse"]) u[name] = gl.getUniformLocation(prog, name);
    p = { prog, u };
    programs.set(step, p);
    return p;
  }

  return {
    draw(step, w, h, seconds, colours, pulse) {
      const p = program(step);
      gl.viewport(0, 0, w, h);
      gl.useProgram(p.prog);
      gl.bindBuffer(gl.ARRAY_BUFFER, buffer);
      gl.enableVertexAttribArray(0);
      gl.vertexAttribPointer(0, 2, gl.FLOAT, false, 0, 0);
      gl.uniform2f(p.u.res, w, h);
      gl.uniform1f(p.u.t, seconds);
      gl.uniform3fv(p.u.c0, colours[0]);
      gl.uniform3fv(p.u.c1, colours[1]);
      gl.uniform1f(p.u.pulse, pulse);
      gl.drawArrays(gl.TRIANGLES, 0, 3);
    },
  };
}

export interface StageDeps {
  canvas: HTMLCanvasElement;
  win: Window;
  log_info(origin: string, message: string): void;
  target(now: number): [Rgb, Rgb];
  rest?: RestSignal;
}

export interface Stage {
  quality(): string;
  pulse(): void;
  setPaused(paused: boolean): void;
  destroy(): void;
}

export function startStage(deps: StageDeps): Stage {
  const { canvas, win } = deps;
  const gl = canvas.getContext("webgl2", { antialias: false, alpha: false, preserveDrawingBuffer: false }) as WebGL2RenderingContext | null;
  if (!gl) {
    canvas.dataset.quality = "ausente";
    return { quality: () => "ausente", pulse() {}, setPaused() {}, destroy() {} };
  }
  const renderer = createAuroraRenderer(gl);
  const controller = new QualityController((c: QualityChange) =>
    deps.log_info("stage.aurora", `${c.name} (${c.step}) escala ${c.scale} média ${c.mean_ms} ms`),
  );
  canvas.dataset.quality = controller.current.name;
  let shown: [Rgb, Rgb] = deps.target(performance.now());
  let pulse = 0;
  let paused = false;
  let raf = 0;
  let last = 0;
  // Once thinned, the faster frames it brings must not undo it: only a step change does.
  let thin = false;
  let odd = false;
  const start = performance.now();
  let w = 1;
  let h = 1;
  let drawn = false;
  // At rest the last frame stays on screen; a stage started at rest draws its first one.
  const still = () => drawn && deps.rest?.resting === true;

  // Setting a canvas's size reallocates and clears it: only when the window or the step changes.
  function size(): void {
    const q = controller.current;
    w = Math.max(1, Math.round(canvas.clientWidth * q.scale));
    h = Math.max(1, Math.round(canvas.clientHeight * q.scale));
    if (canvas.width !== w || canvas.height !== h) {
      canvas.width = w;
      canvas.height = h;
    }
  }

  function draw(now: number): void {
    renderer.draw(controller.step, w, h, (now - start) / 1000, shown, pulse);
    drawn = true;
  }

  function frame(now: number): void {
    raf = 0;
    if (paused || still()) return;
    if (last > 0 && controller.frame(Math.min(1000, now - last))) {
      canvas.dataset.quality = controller.current.name;
      thin = false;
      size();
    }
    if (!thin && thinDraws(controller)) {
      thin = true;
      deps.log_info("stage.aurora", `${controller.current.name}: um quadro em dois, média ${Math.round(controller.mean_ms * 10) / 10} ms`);
    }
    last = now;
    // Colours and pulse move on every frame, drawn or not: thinning keeps their pace.
    const target = deps.target(now);
    shown = shown.map((c, i) => c.map((v, k) => v + (target[i][k] - v) * EASE) as Rgb) as [Rgb, Rgb];
    pulse *= PULSE_DECAY;
    odd = !odd;
    if (!thin || odd) draw(now);
    if (!still()) raf = win.requestAnimationFrame(frame);
  }

  const halt = () => {
    if (raf) win.cancelAnimationFrame(raf);
    raf = 0;
  };
  const resume = () => {
    if (paused || raf !== 0 || still()) return;
    // The first frame after a pause measures nothing.
    last = 0;
    raf = win.requestAnimationFrame(frame);
  };
  const onVisibility = () => {
    if (win.document.visibilityState === "hidden") halt();
    else resume();
  };
  // The resize wakes the page, so the next frame draws at the new size.
  const onResize = () => size();
  win.document.addEventListener("visibilitychange", onVisibility);
  win.addEventListener("resize", onResize);
  const offRest =
    deps.rest?.subscribe((resting) => {
      if (!resting) resume();
      else if (still()) halt();
    }) ?? (() => undefined);
  size();
  resume();

  return {
    quality: () => controller.current.name,
    pulse() {
      pulse = Math.min(PULSE_MAX, pulse + PULSE_ADD);
      deps.rest?.wake();
    },
    setPaused(v) {
      paused = v;
      if (v) halt();
      else resume();
    },
    destroy() {
      paused = true;
      halt();
      offRest();
      win.document.removeEventListener("visibilitychange", onVisibility);
      win.removeEventListener("resize", onResize);
    },
  };
}
