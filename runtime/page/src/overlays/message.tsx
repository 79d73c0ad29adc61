// The output message: its text sampled into particles that gather, shimmer,
// then scatter and fade.
import { useEffect, useRef } from "preact/hooks";
import type { Shell } from "../shell/app";

export const SAMPLE_PX = 3;
export const GATHER_MS = 800;
export const SHIMMER_MS = 2500;
const FADE_MS = 900;

interface Particle {
  x: number;
  y: number;
  tx: number;
  ty: number;
  vx: number;
  vy: number;
}

export function OutputMessage({ shell }: { shell: Shell }) {
  const text = shell.messageText.value;
  const canvas = useRef<HTMLCanvasElement>(null);
  useEffect(() => {
    const c = canvas.current;
    if (!text || !c) return;
    const ctx = c.getContext("2d");
    const w = (c.width = window.innerWidth);
    const h = (c.height = window.innerHeight);
    if (!ctx) {
      const t = setTimeout(() => (shell.messageText.value = null), GATHER_MS + SHIMMER_MS);
      return () => clearTimeout(t);
    }
    const size = Math.min(96, Math.max(28, (w * 1.6) / Math.max(8, text.length)));
    ctx.font = `600 ${size}px system-ui, sans-serif`;
    ctx.textAlign = "center";
    ctx.textBaseline = "middle";
    ctx.fillStyle = "#fff";
    ctx.fillText(text, w / 2, h / 2, w * 0.9);
    const img = ctx.getImageData(0, 0, w, h).data;
    const ps: Particle[] = [];
    for (let y = 0; y < h; y += SAMPLE_PX) {
      for (let x = 0; x < w; x += SAMPLE_PX) {
        if (img[(y * w + x) * 4 + 3] > 128) {
          const a = Math.random() * Math.PI * 2;
          const r = 100 + Math.random() * 200;
          ps.push({ x: x + Math.cos(a) * r, y: y + Math.sin(a) * r, tx: x, ty: y, vx: Math.cos(a), vy: Math.sin(a) });
        }
      }
    }
    const start = performance.now();
    let phase: "gather" | "shimmer" | "scatter" = "gather";
    let phaseAt = start;
    let raf = 0;
    const frame = (t: number) => {
      ctx.clearRect(0, 0, w, h);
      let arrived = 0;
      let alpha = 1;
      if (phase === "scatter") alpha = Math.max(0, 1 - (t - phaseAt) / FADE_MS);
      ctx.fillStyle = `rgba(236, 244, 255, ${alpha})`;
      for (const p of ps) {
        if (phase === "gather") {
          p.x += (p.tx - p.x) * 0.12;
          p.y += (p.ty - p.y) * 0.12;
          if (Math.abs(p.tx - p.x) < 1 && Math.abs(p.ty - p.y) < 1) arrived++;
        } else if (phase === "shimmer") {
          p.x = p.tx + Math.sin(t / 180 + p.ty) * 0.8;
          p.y = p.ty + Math.cos(t / 210 + p.tx) * 0.8;
        } else {
          p.x += p.vx * 4;
          p.y += p.vy * 4;
        }
        ctx.fillRect(p.x, p.y, 2, 2);
      }
      if (phase === "gather" && (arrived >= ps.length * 0.95 || t - start > GATHER_MS)) {
        phase = "shimmer";
        phaseAt = t;
      } else if (phase === "shimmer" && t - phaseAt > SHIMMER_MS) {
        phase = "scatter";
        phaseAt = t;
      } else if (phase === "scatter" && alpha <= 0) {
        shell.messageText.value = null;
        return;
      }
      raf = requestAnimationFrame(frame);
    };
    raf = requestAnimationFrame(frame);
    return () => cancelAnimationFrame(raf);
  }, [text]);
  if (!text) return null;
  return (
    <div class="output-message" role="status" aria-label={text}>
      <canvas ref={canvas} />
    </div>
  );
}
