// The WebGPU painter: a 64-byte frame record, storage lists that only grow,
// particles and marks as instanced four-corner strips, and one timed pass
// every 500 ms where the adapter offers timestamps.
import { F, FRAME_FLOATS, LINK_FLOATS, MARK_FLOATS, PARTICLE_FLOATS } from './placement';
import { gpu_capacity } from './quality';
import { FIELD_DARK_RGB, type Painter, type Scene } from './scene';
import { field_wgsl } from './shader';
import { MAX_RUNNING, WAVE_FLOATS } from './waves';

// The DOM library here does not type WebGPU; the painter keeps to a few calls.
/* eslint-disable @typescript-eslint/no-explicit-any */
type GPU = any;

const MIN_BYTES = 4096;
const TIMING_EVERY_MS = 500;
const U = { UNIFORM: 0x40, STORAGE: 0x80, COPY_DST: 0x8, COPY_SRC: 0x4, MAP_READ: 0x1, QUERY_RESOLVE: 0x200 };

export interface GPUCanvasLike {
  width: number;
  height: number;
  getContext(kind: 'webgpu'): unknown;
}

export async function create_gpu_painter(canvas: GPUCanvasLike, gpu: GPU = (globalThis.navigator as GPU)?.gpu,
  now: () => number = () => performance.now()): Promise<Painter> {
  if (!gpu) throw new Error('WebGPU is not available');
  const adapter = (await gpu.requestAdapter({ powerPreference: 'high-performance' })) ?? (await gpu.requestAdapter());
  if (!adapter) throw new Error('no WebGPU adapter');
  const timestamps = adapter.features?.has?.('timestamp-query') === true;
  const device = await adapter.requestDevice(timestamps ? { requiredFeatures: ['timestamp-query'] } : {});
  let failure: unknown = null;
  device.lost.then((info: { message?: string }) => { failure ??= new Error('the GPU device was lost: ' + (info?.message ?? '')); });
  device.addEventListener?.('uncapturederror', (e: { error?: { message?: string } }) => { failure ??= new Error('the GPU rejected a command: ' + (e.error?.message ?? '')); });
  const context = canvas.getContext('webgpu') as GPU;
  if (!context) throw new Error('the canvas gave no WebGPU context');
  const format = gpu.getPreferredCanvasFormat();
  context.configure({ device, format, alphaMode: 'premultiplied' });

  device.pushErrorScope('validation');
  const module = device.createShaderModule({ code: field_wgsl() });
  const blend = { color: { srcFactor: 'one', dstFactor: 'one-minus-src-alpha' }, alpha: { srcFactor: 'one', dstFactor: 'one-minus-src-alpha' } };
  const pipeline = (vertex: string, fragment: string) => device.createRenderPipeline({
    layout: 'auto',
    vertex: { module, entryPoint: vertex },
    fragment: { module, entryPoint: fragment, targets: [{ format, blend }] },
    primitive: { topology: 'triangle-strip' },
  });
  const particle_pipeline = pipeline('particle_vertex', 'particle_fragment');
  const mark_pipeline = pipeline('mark_vertex', 'mark_fragment');
  const place_pipeline = device.createComputePipeline({ layout: 'auto', compute: { module, entryPoint: 'place_all' } });
  const compiled = await device.popErrorScope();
  if (compiled) throw new Error('the field shader did not compile: ' + compiled.message);

  const frame_buffer = device.createBuffer({ size: FRAME_FLOATS * 4, usage: U.UNIFORM | U.COPY_DST });
  const lists: Record<'links' | 'particles' | 'waves' | 'marks', { buffer: GPU; bytes: number }> = {
    links: { buffer: null, bytes: 0 }, particles: { buffer: null, bytes: 0 }, waves: { buffer: null, bytes: 0 }, marks: { buffer: null, bytes: 0 },
  };
  let groups: { particles: GPU; marks: GPU } | null = null;
  // Storage lists grow to 1.5 x the need, at least 4096 bytes, and never shrink.
  const grow = (name: keyof typeof lists, need: number): void => {
    const list = lists[name];
    if (list.buffer && list.bytes >= need) return;
    list.buffer?.destroy();
    list.bytes = Math.max(MIN_BYTES, Math.ceil(need * 1.5 / 16) * 16);
    list.buffer = device.createBuffer({ size: list.bytes, usage: U.STORAGE | U.COPY_DST | U.COPY_SRC });
    groups = null;
  };
  const frame_data = new Float32Array(FRAME_FLOATS);
  let link_data = new Float32Array(0);
  const wave_data = new Float32Array(MAX_RUNNING * 12);
  let particle_data = new Float32Array(0);

  const query = timestamps ? device.createQuerySet({ type: 'timestamp', count: 2 }) : null;
  const resolve = timestamps ? device.createBuffer({ size: 16, usage: U.QUERY_RESOLVE | U.COPY_SRC }) : null;
  const reading = timestamps ? device.createBuffer({ size: 16, usage: U.COPY_DST | U.MAP_READ }) : null;
  let reading_busy = false;
  let last_timing = -Infinity;
  let card: { ms: number; at: number } | null = null;

  function upload(scene: Scene): void {
    frame_data.set(scene.frame.subarray(0, FRAME_FLOATS));
    device.queue.writeBuffer(frame_buffer, 0, frame_data);
    grow('links', scene.link_count * LINK_FLOATS * 4);
    if (link_data.length < scene.link_count * LINK_FLOATS) link_data = new Float32Array(Math.ceil(scene.link_count * LINK_FLOATS * 1.5));
    for (let i = 0; i < scene.link_count * LINK_FLOATS; i++) link_data[i] = scene.links[i];
    if (scene.link_count > 0) device.queue.writeBuffer(lists.links.buffer, 0, link_data, 0, scene.link_count * LINK_FLOATS);
    const pbytes = scene.particle_count * PARTICLE_FLOATS * 4;
    const regrown = !lists.particles.buffer || lists.particles.bytes < pbytes;
    grow('particles', pbytes);
    if ((scene.particles_changed || regrown) && pbytes > 0) {
      if (particle_data.length < scene.particle_count * PARTICLE_FLOATS) particle_data = new Float32Array(scene.particle_count * PARTICLE_FLOATS);
      particle_data.set(scene.particles.subarray(0, scene.particle_count * PARTICLE_FLOATS));
      device.queue.writeBuffer(lists.particles.buffer, 0, particle_data, 0, scene.particle_count * PARTICLE_FLOATS);
    }
    grow('waves', MAX_RUNNING * 12 * 4);
    wave_data.fill(0);
    for (let i = 0; i < scene.wave_count * WAVE_FLOATS; i++) wave_data[i] = scene.waves[i];
    device.queue.writeBuffer(lists.waves.buffer, 0, wave_data);
    grow('marks', scene.mark_count * MARK_FLOATS * 4);
    if (scene.mark_count > 0) device.queue.writeBuffer(lists.marks.buffer, 0, scene.marks, 0, scene.mark_count * MARK_FLOATS);
    if (!groups) {
      const entry = (binding: number, buffer: GPU) => ({ binding, resource: { buffer } });
      groups = {
        particles: device.createBindGroup({ layout: particle_pipeline.getBindGroupLayout(0), entries: [
          entry(0, frame_buffer), entry(1, lists.links.buffer), entry(2, lists.particles.buffer), entry(3, lists.waves.buffer)] }),
        marks: device.createBindGroup({ layout: mark_pipeline.getBindGroupLayout(0), entries: [entry(0, frame_buffer), entry(4, lists.marks.buffer)] }),
      };
    }
  }

  function take_timing(): void {
    if (!reading || reading_busy) return;
    reading_busy = true;
    reading.mapAsync(1).then(() => {
      const t = new BigInt64Array(reading.getMappedRange().slice(0));
      reading.unmap();
      const ms = Number(t[1] - t[0]) / 1e6;
      if (ms >= 0 && ms <= 10000) card = { ms: card ? 0.8 * card.ms + 0.2 * ms : ms, at: now() };
    }).catch(() => {}).finally(() => { reading_busy = false; });
  }

  // The instance must outlive the painter, or mapping fails.
  const keep = { gpu, adapter };
  return {
    renderer: 'webgpu',
    ...({ keep } as object),
    adapter: String(adapter.info?.description || adapter.info?.vendor || 'webgpu'),
    capacity: gpu_capacity,
    card: () => card,
    draw(scene) {
      if (failure) throw failure;
      const w = Math.max(1, scene.frame[F.WIDTH] | 0);
      const h = Math.max(1, scene.frame[F.HEIGHT] | 0);
      if (canvas.width !== w) canvas.width = w;
      if (canvas.height !== h) canvas.height = h;
      upload(scene);
      const timed = query && !reading_busy && now() - last_timing >= TIMING_EVERY_MS;
      if (timed) last_timing = now();
      const encoder = device.createCommandEncoder();
      const clear = scene.transparent ? { r: 0, g: 0, b: 0, a: 0 } : { r: FIELD_DARK_RGB[0] / 255, g: FIELD_DARK_RGB[1] / 255, b: FIELD_DARK_RGB[2] / 255, a: 1 };
      const pass = encoder.beginRenderPass({
        colorAttachments: [{ view: context.getCurrentTexture().createView(), clearValue: clear, loadOp: 'clear', storeOp: 'store' }],
        ...(timed ? { timestampWrites: { querySet: query, beginningOfPassWriteIndex: 0, endOfPassWriteIndex: 1 } } : {}),
      });
      if (scene.particle_count > 0) {
        pass.setPipeline(particle_pipeline);
        pass.setBindGroup(0, groups!.particles);
        pass.draw(4, scene.particle_count);
      }
      if (scene.mark_count > 0) {
        pass.setPipeline(mark_pipeline);
        pass.setBindGroup(0, groups!.marks);
        pass.draw(4, scene.mark_count);
      }
      pass.end();
      if (timed) {
        encoder.resolveQuerySet(query, 0, 2, resolve, 0);
        encoder.copyBufferToBuffer(resolve, 0, reading, 0, 16);
      }
      device.queue.submit([encoder.finish()]);
      if (timed) take_timing();
    },
    async read_placement(scene) {
      upload(scene);
      const count = Math.max(1, scene.particle_count);
      const out = device.createBuffer({ size: count * 8, usage: U.STORAGE | U.COPY_SRC });
      const read = device.createBuffer({ size: count * 8, usage: U.COPY_DST | U.MAP_READ });
      const entry = (binding: number, buffer: GPU) => ({ binding, resource: { buffer } });
      const group = device.createBindGroup({ layout: place_pipeline.getBindGroupLayout(0), entries: [
        entry(0, frame_buffer), entry(1, lists.links.buffer), entry(2, lists.particles.buffer), entry(3, lists.waves.buffer), entry(5, out)] });
      const encoder = device.createCommandEncoder();
      const pass = encoder.beginComputePass();
      pass.setPipeline(place_pipeline);
      pass.setBindGroup(0, group);
      pass.dispatchWorkgroups(Math.ceil(count / 64));
      pass.end();
      encoder.copyBufferToBuffer(out, 0, read, 0, count * 8);
      device.queue.submit([encoder.finish()]);
      await device.queue.onSubmittedWorkDone();
      await read.mapAsync(1);
      const result = new Float32Array(read.getMappedRange().slice(0));
      read.unmap();
      out.destroy();
      read.destroy();
      return result.subarray(0, scene.particle_count * 2);
    },
    destroy() {
      device.destroy();
    },
  };
}
