// The flat lists a painter draws from, in device pixels and field seconds.
import { FRAME_FLOATS, LINK_FLOATS, MARK_FLOATS, PARTICLE_FLOATS } from './placement';
import { MAX_RUNNING, WAVE_FLOATS } from './waves';

export type Renderer = 'webgpu' | 'webgl' | 'canvas';

export interface Scene {
  frame: Float64Array;
  links: Float64Array;
  link_count: number;
  particles: Float32Array;
  particle_count: number;
  // Set when the particle list changed since the painter last took it.
  particles_changed: boolean;
  marks: Float32Array;
  mark_count: number;
  waves: Float64Array;
  wave_count: number;
  // Companion mode clears transparent, window mode to the dark field.
  transparent: boolean;
}

export function create_scene(): Scene {
  return {
    frame: new Float64Array(FRAME_FLOATS),
    links: new Float64Array(64 * LINK_FLOATS),
    link_count: 0,
    particles: new Float32Array(1024 * PARTICLE_FLOATS),
    particle_count: 0,
    particles_changed: true,
    marks: new Float32Array(128 * MARK_FLOATS),
    mark_count: 0,
    waves: new Float64Array(MAX_RUNNING * WAVE_FLOATS),
    wave_count: 0,
    transparent: false,
  };
}

// Grows a list to hold `need` floats, keeping what it holds.
export function room<T extends Float32Array | Float64Array>(list: T, need: number): T {
  if (list.length >= need) return list;
  const grown = new (list.constructor as { new (n: number): T })(Math.max(need, Math.ceil(list.length * 1.5)));
  grown.set(list);
  return grown;
}

export interface Painter {
  readonly renderer: Renderer;
  readonly adapter: string;
  // Particles the painter can afford over `pixels` device pixels.
  capacity(pixels: number): number;
  // Throws when the painter can no longer draw.
  draw(scene: Scene): void;
  // The card's smoothed time per timed pass, in ms, with when it was taken.
  card(): { ms: number; at: number } | null;
  // The particles' placed points (x, y per particle), read from where the
  // painter places them.
  read_placement?(scene: Scene): Promise<Float32Array>;
  destroy(): void;
}

export const FIELD_DARK = '#040406';
export const FIELD_DARK_RGB = [4, 4, 6] as const;
export const LIGHT_RGB = [244, 239, 226] as const;
