// Which painter draws the field: WebGPU, WebGL 2, then the 2D canvas,
// switching only down, each on a fresh canvas laid over the last (a canvas that holds a GL
// context cannot give a 2D one).
import { create_canvas_painter } from './paint-canvas';
import { create_gl_painter } from './paint-gl';
import { create_gpu_painter } from './paint-gpu';
import type { Machine } from './quality';
import type { Painter, Renderer } from './scene';

export type PaintChoice = 'webgl' | 'canvas' | null;

export function paint_choice(search: string): PaintChoice {
  const v = new URLSearchParams(search).get('paint');
  return v === 'canvas' || v === 'webgl' ? v : null;
}

function machine_of(nav: Partial<Navigator> & { deviceMemory?: number }): Machine {
  return { cores: nav.hardwareConcurrency, memory_gb: nav.deviceMemory };
}

export interface PainterList {
  painters: Array<() => Promise<Painter>>;
  kinds: Renderer[];
}

export function painters_for(first: HTMLCanvasElement, search: string): PainterList {
  let current: HTMLCanvasElement | null = null;
  // The first painter takes the page's canvas; later ones a new canvas over it.
  const canvas_for = (): HTMLCanvasElement => {
    if (current === null) {
      current = first;
      return first;
    }
    const next = document.createElement('canvas');
    next.id = first.id + '_' + (first.parentElement?.querySelectorAll('canvas').length ?? 1);
    next.className = first.className;
    next.setAttribute('style', first.getAttribute('style') ?? '');
    next.style.position = 'fixed';
    next.style.inset = '0';
    next.style.width = '100vw';
    next.style.height = '100vh';
    next.style.pointerEvents = 'none';
    current.style.opacity = '0';
    // The page hides its canvas while the life lies elsewhere: the one laid over it hides with it.
    next.hidden = first.hidden;
    if (typeof MutationObserver === 'function') {
      new MutationObserver(() => { next.hidden = first.hidden; }).observe(first, { attributes: true, attributeFilter: ['hidden'] });
    }
    current.insertAdjacentElement('afterend', next);
    current = next;
    return next;
  };
  const machine = machine_of(navigator as Navigator & { deviceMemory?: number });
  const gl = async () => create_gl_painter(canvas_for());
  const canvas = async () => create_canvas_painter(canvas_for(), machine);
  const choice = paint_choice(search);
  if (choice === 'canvas') return { painters: [canvas], kinds: ['canvas'] };
  if (choice === 'webgl' || !(navigator as Navigator & { gpu?: unknown }).gpu) return { painters: [gl, canvas], kinds: ['webgl', 'canvas'] };
  const gpu = async () => create_gpu_painter(canvas_for() as unknown as HTMLCanvasElement);
  return { painters: [gpu, gl, canvas], kinds: ['webgpu', 'webgl', 'canvas'] };
}
