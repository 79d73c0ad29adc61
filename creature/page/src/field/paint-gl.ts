// The WebGL 2 painter: one point per particle placed on the card, links in
// a float texture, waves as uniforms, marks as instanced quads.
import { F, FRAME_FLOATS, LINK_FLOATS, MARK_FLOATS, PARTICLE_FLOATS } from './placement';
import { gpu_capacity } from './quality';
import { FIELD_DARK_RGB, type Painter, type Scene } from './scene';
import { mark_fragment_glsl, mark_vertex_glsl, particle_fragment_glsl, particle_vertex_glsl } from './shader';
import { MAX_RUNNING, WAVE_FLOATS } from './waves';

export interface GLCanvasLike {
  width: number;
  height: number;
  getContext(kind: 'webgl2', options?: unknown): WebGL2RenderingContext | null;
  addEventListener?(kind: string, run: (e: Event) => void): void;
}

const TIMING_EVERY_MS = 500;

function compile(gl: WebGL2RenderingContext, vs: string, fs: string, feedback?: string[]): WebGLProgram {
  const program = gl.createProgram();
  for (const [kind, text] of [[gl.VERTEX_SHADER, vs], [gl.FRAGMENT_SHADER, fs]] as const) {
    const s = gl.createShader(kind)!;
    gl.shaderSource(s, text);
    gl.compileShader(s);
    if (!gl.getShaderParameter(s, gl.COMPILE_STATUS)) throw new Error('the field shader did not compile: ' + gl.getShaderInfoLog(s));
    gl.attachShader(program, s);
  }
  if (feedback) gl.transformFeedbackVaryings(program, feedback, gl.SEPARATE_ATTRIBS);
  gl.linkProgram(program);
  if (!gl.getProgramParameter(program, gl.LINK_STATUS)) throw new Error('the field shader did not compile: ' + gl.getProgramInfoLog(program));
  return program;
}

// The card's own name where the view tells it (WebKit masks RENDERER as "WebKit WebGL").
function card_name(gl: WebGL2RenderingContext): string {
  const info = gl.getExtension('WEBGL_debug_renderer_info') as { UNMASKED_RENDERER_WEBGL: number } | null;
  const unmasked = info ? gl.getParameter(info.UNMASKED_RENDERER_WEBGL) : null;
  return String(unmasked || gl.getParameter(gl.RENDERER) || 'webgl2');
}

// How long a lost context may take to come back before the canvas takes over.
const RESTORE_MS = 5000;

export function create_gl_painter(canvas: GLCanvasLike, now: () => number = () => performance.now(),
  log: (text: string, error?: unknown) => void = (t, e) => console.error(t, e ?? '')): Painter {
  const gl = canvas.getContext('webgl2', { alpha: true, premultipliedAlpha: true, antialias: false, preserveDrawingBuffer: true });
  if (!gl) throw new Error('WebGL 2 is not available');
  let inner = build(gl, canvas, now);
  let lost_at: number | null = null;
  canvas.addEventListener?.('webglcontextlost', (e) => {
    e.preventDefault();
    lost_at = now();
    log('[Brindlow] the GPU device was lost, asking for another:', (e as Event & { statusMessage?: string }).statusMessage ?? '');
  });
  // A restored context holds none of the old objects: build them again.
  canvas.addEventListener?.('webglcontextrestored', () => {
    try {
      inner = build(gl, canvas, now);
      lost_at = null;
    } catch (e) {
      log('[Brindlow] the field device could not be prepared:', e);
    }
  });
  return {
    renderer: 'webgl',
    get adapter() { return inner.adapter; },
    capacity: gpu_capacity,
    card: () => inner.card(),
    draw(scene) {
      if (lost_at !== null || gl.isContextLost()) {
        lost_at ??= now();
        // Waits for the context to come back; the canvas takes over after that.
        if (now() - lost_at > RESTORE_MS) throw new Error('the GPU device was lost and did not come back');
        return;
      }
      inner.draw(scene);
    },
    read_placement: (scene) => inner.read_placement!(scene),
    destroy: () => inner.destroy(),
  };
}

function build(gl: WebGL2RenderingContext, canvas: GLCanvasLike, now: () => number): Painter {

  const particles = compile(gl, particle_vertex_glsl(), particle_fragment_glsl(), ['v_place']);
  const marks = compile(gl, mark_vertex_glsl(), mark_fragment_glsl());
  const max_texture = gl.getParameter(gl.MAX_TEXTURE_SIZE) as number;
  const row_texels = Math.max(4, Math.min(4096, max_texture) - (Math.min(4096, max_texture) % 4));
  const per_row = row_texels / 4;

  const frame_buffer = gl.createBuffer()!;
  gl.bindBuffer(gl.UNIFORM_BUFFER, frame_buffer);
  gl.bufferData(gl.UNIFORM_BUFFER, FRAME_FLOATS * 4, gl.DYNAMIC_DRAW);
  for (const p of [particles, marks]) {
    const block = gl.getUniformBlockIndex(p, 'Frame');
    gl.uniformBlockBinding(p, block, 0);
  }
  const u_links = gl.getUniformLocation(particles, 'u_links');
  const u_row = gl.getUniformLocation(particles, 'u_row');
  const u_waves = gl.getUniformLocation(particles, 'u_waves');

  const link_texture = gl.createTexture()!;
  let texture_rows = 0;
  const particle_buffer = gl.createBuffer()!;
  let particle_bytes = 0;
  let particles_loaded = false;
  const mark_buffer = gl.createBuffer()!;
  let mark_bytes = 0;
  const particle_vao = gl.createVertexArray()!;
  gl.bindVertexArray(particle_vao);
  gl.bindBuffer(gl.ARRAY_BUFFER, particle_buffer);
  gl.enableVertexAttribArray(0);
  gl.vertexAttribPointer(0, 4, gl.FLOAT, false, PARTICLE_FLOATS * 4, 0);
  gl.enableVertexAttribArray(1);
  gl.vertexAttribPointer(1, 4, gl.FLOAT, false, PARTICLE_FLOATS * 4, 16);
  const mark_vao = gl.createVertexArray()!;
  gl.bindVertexArray(mark_vao);
  gl.bindBuffer(gl.ARRAY_BUFFER, mark_buffer);
  for (let k = 0; k < 3; k++) {
    gl.enableVertexAttribArray(k);
    gl.vertexAttribPointer(k, 4, gl.FLOAT, false, MARK_FLOATS * 4, 16 * k);
    gl.vertexAttribDivisor(k, 1);
  }
  gl.bindVertexArray(null);

  let link_data = new Float32Array(0);
  const frame_data = new Float32Array(FRAME_FLOATS);
  const wave_data = new Float32Array(MAX_RUNNING * 12);
  const timer = gl.getExtension('EXT_disjoint_timer_query_webgl2') as { TIME_ELAPSED_EXT: number; GPU_DISJOINT_EXT: number } | null;
  let query: WebGLQuery | null = null;
  let last_timing = -Infinity;
  let card: { ms: number; at: number } | null = null;

  function upload(scene: Scene): void {
    frame_data.set(scene.frame.subarray(0, FRAME_FLOATS));
    gl!.bindBuffer(gl!.UNIFORM_BUFFER, frame_buffer);
    gl!.bufferSubData(gl!.UNIFORM_BUFFER, 0, frame_data);
    gl!.bindBufferBase(gl!.UNIFORM_BUFFER, 0, frame_buffer);
    // Links: every frame, four texels each, rows of `per_row` links.
    const rows = Math.max(1, Math.ceil(scene.link_count / per_row));
    const need = rows * row_texels * 4;
    if (link_data.length < need) link_data = new Float32Array(Math.ceil(need * 1.5 / (row_texels * 4)) * row_texels * 4);
    link_data.set(scene.links.subarray(0, scene.link_count * LINK_FLOATS));
    gl!.activeTexture(gl!.TEXTURE0);
    gl!.bindTexture(gl!.TEXTURE_2D, link_texture);
    if (rows > texture_rows) {
      texture_rows = Math.max(rows, Math.ceil(texture_rows * 1.5));
      gl!.texImage2D(gl!.TEXTURE_2D, 0, gl!.RGBA32F, row_texels, texture_rows, 0, gl!.RGBA, gl!.FLOAT, null);
      gl!.texParameteri(gl!.TEXTURE_2D, gl!.TEXTURE_MIN_FILTER, gl!.NEAREST);
      gl!.texParameteri(gl!.TEXTURE_2D, gl!.TEXTURE_MAG_FILTER, gl!.NEAREST);
    }
    gl!.texSubImage2D(gl!.TEXTURE_2D, 0, 0, 0, row_texels, rows, gl!.RGBA, gl!.FLOAT, link_data, 0);
    // A fresh build (a restored context) holds no particles yet.
    if (scene.particles_changed || !particles_loaded) {
      particles_loaded = true;
      const bytes = scene.particle_count * PARTICLE_FLOATS * 4;
      gl!.bindBuffer(gl!.ARRAY_BUFFER, particle_buffer);
      if (bytes > particle_bytes || particle_bytes === 0) {
        particle_bytes = Math.max(4096, Math.ceil(bytes * 1.5));
        gl!.bufferData(gl!.ARRAY_BUFFER, particle_bytes, gl!.DYNAMIC_DRAW);
      }
      if (bytes > 0) gl!.bufferSubData(gl!.ARRAY_BUFFER, 0, scene.particles, 0, scene.particle_count * PARTICLE_FLOATS);
    }
    const mbytes = scene.mark_count * MARK_FLOATS * 4;
    gl!.bindBuffer(gl!.ARRAY_BUFFER, mark_buffer);
    if (mbytes > mark_bytes || mark_bytes === 0) {
      mark_bytes = Math.max(4096, Math.ceil(mbytes * 1.5));
      gl!.bufferData(gl!.ARRAY_BUFFER, mark_bytes, gl!.DYNAMIC_DRAW);
    }
    if (mbytes > 0) gl!.bufferSubData(gl!.ARRAY_BUFFER, 0, scene.marks, 0, scene.mark_count * MARK_FLOATS);
    wave_data.fill(0);
    for (let i = 0; i < scene.wave_count * WAVE_FLOATS; i++) wave_data[i] = scene.waves[i];
    gl!.useProgram(particles);
    gl!.uniform1i(u_links, 0);
    gl!.uniform1i(u_row, per_row);
    gl!.uniform4fv(u_waves, wave_data);
  }

  function poll_timing(): void {
    if (!timer || !query) return;
    if (!gl!.getQueryParameter(query, gl!.QUERY_RESULT_AVAILABLE)) return;
    const disjoint = gl!.getParameter(timer.GPU_DISJOINT_EXT);
    const ms = (gl!.getQueryParameter(query, gl!.QUERY_RESULT) as number) / 1e6;
    gl!.deleteQuery(query);
    query = null;
    if (disjoint || !(ms >= 0 && ms <= 10000)) return;
    card = { ms: card ? 0.8 * card.ms + 0.2 * ms : ms, at: now() };
  }

  return {
    renderer: 'webgl',
    adapter: card_name(gl),
    capacity: gpu_capacity,
    card: () => card,
    draw(scene) {
      const w = Math.max(1, scene.frame[F.WIDTH] | 0);
      const h = Math.max(1, scene.frame[F.HEIGHT] | 0);
      if (canvas.width !== w) canvas.width = w;
      if (canvas.height !== h) canvas.height = h;
      gl.viewport(0, 0, w, h);
      if (scene.transparent) gl.clearColor(0, 0, 0, 0);
      else gl.clearColor(FIELD_DARK_RGB[0] / 255, FIELD_DARK_RGB[1] / 255, FIELD_DARK_RGB[2] / 255, 1);
      gl.clear(gl.COLOR_BUFFER_BIT);
      upload(scene);
      poll_timing();
      const timing = timer && !query && now() - last_timing >= TIMING_EVERY_MS;
      if (timing) {
        query = gl.createQuery();
        gl.beginQuery(timer!.TIME_ELAPSED_EXT, query!);
        last_timing = now();
      }
      gl.enable(gl.BLEND);
      gl.blendFunc(gl.ONE, gl.ONE_MINUS_SRC_ALPHA);
      gl.useProgram(particles);
      gl.bindVertexArray(particle_vao);
      if (scene.particle_count > 0) gl.drawArrays(gl.POINTS, 0, scene.particle_count);
      if (scene.mark_count > 0) {
        gl.useProgram(marks);
        gl.bindVertexArray(mark_vao);
        gl.drawArraysInstanced(gl.TRIANGLE_STRIP, 0, 4, scene.mark_count);
      }
      gl.bindVertexArray(null);
      if (timing) gl.endQuery(timer!.TIME_ELAPSED_EXT);
      const error = gl.getError();
      if (error !== gl.NO_ERROR && error !== gl.CONTEXT_LOST_WEBGL) throw new Error('the GPU rejected a command: ' + error);
    },
    async read_placement(scene) {
      upload(scene);
      const count = scene.particle_count;
      const out = gl.createBuffer()!;
      gl.bindBuffer(gl.TRANSFORM_FEEDBACK_BUFFER, out);
      gl.bufferData(gl.TRANSFORM_FEEDBACK_BUFFER, Math.max(8, count * 8), gl.STREAM_READ);
      const tf = gl.createTransformFeedback();
      gl.bindTransformFeedback(gl.TRANSFORM_FEEDBACK, tf);
      gl.bindBufferBase(gl.TRANSFORM_FEEDBACK_BUFFER, 0, out);
      gl.useProgram(particles);
      gl.bindVertexArray(particle_vao);
      gl.enable(gl.RASTERIZER_DISCARD);
      gl.beginTransformFeedback(gl.POINTS);
      gl.drawArrays(gl.POINTS, 0, count);
      gl.endTransformFeedback();
      gl.disable(gl.RASTERIZER_DISCARD);
      gl.bindTransformFeedback(gl.TRANSFORM_FEEDBACK, null);
      gl.bindBufferBase(gl.TRANSFORM_FEEDBACK_BUFFER, 0, null);
      const result = new Float32Array(count * 2);
      gl.bindBuffer(gl.TRANSFORM_FEEDBACK_BUFFER, out);
      gl.getBufferSubData(gl.TRANSFORM_FEEDBACK_BUFFER, 0, result);
      gl.bindBuffer(gl.TRANSFORM_FEEDBACK_BUFFER, null);
      gl.deleteBuffer(out);
      gl.deleteTransformFeedback(tf);
      gl.bindVertexArray(null);
      return result;
    },
    destroy() {
      gl.getExtension('WEBGL_lose_context')?.loseContext();
    },
  };
}
