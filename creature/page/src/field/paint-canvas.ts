// The 2D canvas painter: the field's placement on the processor, one path
// of discs per link for its ordinary particles and one for its accents.
import { F, L, LINK_FLOATS, MARK_FLOATS, PARTICLE_FLOATS, P, new_placed, place_particle } from './placement';
import { canvas_capacity, type Machine } from './quality';
import { FIELD_DARK, type Painter, type Scene } from './scene';

export interface Canvas2DLike {
  width: number;
  height: number;
  getContext(kind: '2d', options?: unknown): CanvasRenderingContext2D | null;
}

export function create_canvas_painter(canvas: Canvas2DLike, machine: Machine = {}): Painter {
  const ctx = canvas.getContext('2d', { alpha: true });
  if (!ctx) throw new Error('BRINDLOW_CANVAS_UNAVAILABLE');
  const placed = new_placed();
  // Per link, the index of its first particle and the count (particles are
  // handed over link by link).
  let starts = new Int32Array(64);

  function hsla(h: number, s: number, l: number, a: number): string {
    return `hsla(${h.toFixed(2)},${s.toFixed(2)}%,${l.toFixed(2)}%,${Math.max(0, Math.min(1, a)).toFixed(4)})`;
  }

  function draw_marks(scene: Scene): void {
    const m = scene.marks;
    for (let i = 0; i < scene.mark_count; i++) {
      const o = i * MARK_FLOATS;
      const [x, y, radius, width, r, g, b, a, glow] = [m[o], m[o + 1], m[o + 2], m[o + 3], m[o + 4], m[o + 5], m[o + 6], m[o + 7], m[o + 8]];
      if (!(a > 0) || !(radius > 0)) continue;
      const colour = (k: number) => `rgba(${r | 0},${g | 0},${b | 0},${(a * k).toFixed(4)})`;
      if (width > 0) {
        ctx!.beginPath();
        ctx!.arc(x, y, radius, 0, 2 * Math.PI);
        ctx!.lineWidth = width;
        ctx!.strokeStyle = colour(1);
        ctx!.stroke();
      } else {
        ctx!.beginPath();
        ctx!.arc(x, y, radius, 0, 2 * Math.PI);
        ctx!.fillStyle = colour(1);
        ctx!.fill();
      }
      if (glow > 0) {
        const outer = radius + 2.5 * glow;
        const grad = ctx!.createRadialGradient(x, y, radius, x, y, outer);
        grad.addColorStop(0, colour(1));
        grad.addColorStop(0.28, colour(0.6));
        grad.addColorStop(0.56, colour(0.14));
        grad.addColorStop(1, colour(0));
        ctx!.beginPath();
        ctx!.arc(x, y, outer, 0, 2 * Math.PI);
        ctx!.arc(x, y, radius, 0, 2 * Math.PI, true);
        ctx!.fillStyle = grad;
        ctx!.fill();
      }
    }
  }

  return {
    renderer: 'canvas',
    adapter: 'canvas 2d',
    capacity: (pixels) => canvas_capacity(pixels, machine),
    card: () => null,
    draw(scene) {
      const f = scene.frame;
      const w = Math.max(1, f[F.WIDTH] | 0);
      const h = Math.max(1, f[F.HEIGHT] | 0);
      if (canvas.width !== w) canvas.width = w;
      if (canvas.height !== h) canvas.height = h;
      ctx.setTransform(1, 0, 0, 1, 0, 0);
      ctx.globalCompositeOperation = 'source-over';
      if (scene.transparent) ctx.clearRect(0, 0, w, h);
      else {
        ctx.fillStyle = FIELD_DARK;
        ctx.fillRect(0, 0, w, h);
      }
      const links = scene.links;
      const parts = scene.particles;
      if (starts.length < scene.link_count + 1) starts = new Int32Array(scene.link_count * 2 + 1);
      starts.fill(-1, 0, scene.link_count + 1);
      for (let i = scene.particle_count - 1; i >= 0; i--) starts[parts[i * PARTICLE_FLOATS + P.LINK] | 0] = i;
      const mouth = f[F.MOUTH_RX] > 0 && f[F.MOUTH_RY] > 0;
      if (mouth) {
        ctx.save();
        ctx.beginPath();
        ctx.rect(0, 0, w, h);
        ctx.ellipse(f[F.MOUTH_X], f[F.MOUTH_Y], f[F.MOUTH_RX], f[F.MOUTH_RY], 0, 0, 2 * Math.PI);
        ctx.clip('evenodd');
      }
      const saturation = f[F.SATURATION];
      for (let link = 0; link < scene.link_count; link++) {
        const first = starts[link];
        if (first < 0) continue;
        const l = link * LINK_FLOATS;
        if (!(links[l + L.OPACITY] > 0)) continue;
        for (const accent of [false, true]) {
          let any = false;
          let hue = 0;
          let light = 0;
          let alpha = 0;
          ctx.beginPath();
          for (let i = first; i < scene.particle_count && (parts[i * PARTICLE_FLOATS + P.LINK] | 0) === link; i++) {
            place_particle(f, links, parts, i * PARTICLE_FLOATS, scene.waves, placed);
            if (!placed.shown || placed.accent !== accent) continue;
            const r = placed.size / 2;
            ctx.moveTo(placed.x + r, placed.y);
            ctx.arc(placed.x, placed.y, r, 0, 2 * Math.PI);
            any = true;
            hue = placed.hue;
            light = placed.light;
            alpha = placed.alpha;
          }
          if (!any) continue;
          ctx.fillStyle = hsla(hue, saturation, light, alpha);
          ctx.fill();
        }
      }
      if (mouth) ctx.restore();
      draw_marks(scene);
    },
    destroy() {},
  };
}
