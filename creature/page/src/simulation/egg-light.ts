// One egg's light: a cycle of frames drawn from its being id and tones, the
// same egg on every screen. Every motion turns a whole number of times per
// cycle, so the last frame runs into the first without a seam.

type Tones = ReadonlyArray<ReadonlyArray<number>> | null | undefined;

export const GRAINS = 23;
export const NODULES = 6;
export const OUTLINE_POINTS = 120;
export const SCALES_ACROSS = 7;
export const SCALE_ROWS = 11;
const TAU = 2 * Math.PI;

export interface Nodule { angle: number; size: number; pulses: number; phase: number }
export interface EggLook { shell_hue: number; light_hue: number; grain: number[]; phase: number; nodules: Nodule[] }

// The hex pairs of the id after "egg_"; anything else draws from the single byte 7.
export function egg_seed(being_id: unknown): Uint8Array {
  const hex = typeof being_id === 'string' && being_id.startsWith('egg_') ? being_id.slice(4) : '';
  if (!hex || hex.length % 2 !== 0 || !/^[0-9a-fA-F]+$/.test(hex)) return Uint8Array.of(7);
  const out = new Uint8Array(hex.length / 2);
  for (let i = 0; i < out.length; i++) out[i] = parseInt(hex.slice(2 * i, 2 * i + 2), 16);
  return out;
}

export const egg_draw = (seed: Uint8Array, k: number) => (seed[k % seed.length] ^ ((73 * k + 151 * (k >> 5)) % 256)) / 255;

const first_of = (tones: Tones, pair: number, fallback: number) => {
  const v = tones?.[pair]?.[0];
  return typeof v === 'number' && Number.isFinite(v) ? v : fallback;
};

export function egg_look(being_id: unknown, tones?: Tones): EggLook {
  const seed = egg_seed(being_id);
  let k = 0;
  const draw = () => egg_draw(seed, k++);
  const grain = Array.from({ length: GRAINS }, draw);
  const phase = draw();
  const nodules = Array.from({ length: NODULES }, () => {
    const a = draw();
    const s = draw();
    const p = draw();
    return { angle: (0.9 * a - 0.2) * Math.PI, size: 0.04 + 0.035 * s, pulses: p < 0.5 ? 1 : 2, phase: draw() };
  });
  return { shell_hue: first_of(tones, 0, 196), light_hue: first_of(tones, 3, 8), grain, phase, nodules };
}

// The egg's outline at a phase of its cycle, in pixels of a square of `side`.
export function egg_outline(look: EggLook, side: number, phase: number): Float64Array {
  const cx = side / 2;
  const cy = 0.54 * side;
  const breath = 1 + 0.024 * Math.sin(TAU * (phase + look.phase));
  const out = new Float64Array(2 * OUTLINE_POINTS);
  for (let j = 0; j < OUTLINE_POINTS; j++) {
    const a = (TAU * j) / OUTLINE_POINTS;
    const up = Math.sin(a) < 0;
    const wobble = 1 + 0.014 * Math.sin(3 * a + TAU * (2 * phase + look.grain[j % GRAINS]));
    const f = breath * wobble;
    out[2 * j] = cx + Math.cos(a) * 0.22 * side * f;
    out[2 * j + 1] = cy + Math.sin(a) * (up ? 0.33 : 0.26) * side * f;
  }
  return out;
}

const hsla = (h: number, s: number, l: number, a: number) =>
  `hsla(${(((h % 360) + 360) % 360).toFixed(1)},${s}%,${l}%,${Math.max(0, Math.min(1, a)).toFixed(3)})`;

// Frame `phase` (0..1) of the egg on a 2D context of side x side pixels.
export function draw_egg(g: CanvasRenderingContext2D, look: EggLook, side: number, phase: number): void {
  const cx = side / 2;
  const cy = 0.54 * side;
  const wave = (n: number, at: number) => Math.sin(TAU * (n * phase + at));
  const outline = egg_outline(look, side, phase);
  const trace = () => {
    g.beginPath();
    g.moveTo(outline[0], outline[1]);
    for (let j = 1; j < OUTLINE_POINTS; j++) g.lineTo(outline[2 * j], outline[2 * j + 1]);
    g.closePath();
  };
  const light = look.light_hue;
  const shell = look.shell_hue;
  g.clearRect(0, 0, side, side);
  g.save();

  // The halo leaking around the shell.
  const halo = g.createRadialGradient(cx, cy, 0.18 * side, cx, cy, 0.5 * side);
  halo.addColorStop(0, hsla(light, 90, 60, 0.28 + 0.06 * wave(1, look.phase)));
  halo.addColorStop(1, hsla(light, 90, 60, 0));
  g.fillStyle = halo;
  g.fillRect(0, 0, side, side);

  // The inside, dark at the centre and lighter toward the rim.
  trace();
  const inside = g.createRadialGradient(cx, cy, 0, cx, cy, 0.33 * side);
  inside.addColorStop(0, hsla(shell, 45, 7, 1));
  inside.addColorStop(0.7, hsla(shell, 50, 16, 1));
  inside.addColorStop(1, hsla(light, 70, 42, 1));
  g.fillStyle = inside;
  g.fill();

  // Scales: dark plates over the inner light, each row offset by half a
  // scale, fainter where the shell turns away.
  g.save();
  trace();
  g.clip();
  const w = (2 * 0.22 * side) / SCALES_ACROSS;
  const h = ((0.33 + 0.26) * side) / SCALE_ROWS;
  const top = cy - 0.33 * side;
  for (let row = 0; row < SCALE_ROWS; row++) {
    const y = top + (row + 0.5) * h;
    const ry = (y < cy ? 0.33 : 0.26) * side;
    for (let col = -1; col <= SCALES_ACROSS; col++) {
      const x = cx - 0.22 * side + (col + (row % 2 ? 1 : 0.5)) * w;
      const nx = (x - cx) / (0.22 * side);
      const ny = (y - cy) / ry;
      const facing = 1 - nx * nx - ny * ny;
      if (facing <= 0) continue;
      const depth = Math.sqrt(facing);
      const grain = look.grain[(row * (SCALES_ACROSS + 2) + col + 1) % GRAINS];
      g.beginPath();
      g.ellipse(x, y, 0.42 * w * (0.6 + 0.4 * depth), 0.44 * h, 0, 0, TAU);
      g.fillStyle = hsla(shell, 35, 5 + 8 * grain, 0.55 + 0.4 * depth);
      g.fill();
      g.lineWidth = Math.max(0.5, 0.012 * side);
      g.strokeStyle = hsla(light, 90, 65, (0.08 + 0.12 * depth) * (0.8 + 0.2 * wave(1, grain)));
      g.stroke();
    }
  }
  g.restore();

  // The glowing nodules near the rim.
  g.globalCompositeOperation = 'lighter';
  for (const n of look.nodules) {
    const rx = 0.22 * side * 0.82;
    const ry = (Math.sin(n.angle) < 0 ? 0.33 : 0.26) * side * 0.82;
    const x = cx + Math.cos(n.angle) * rx;
    const y = cy + Math.sin(n.angle) * ry;
    const r = n.size * side;
    const glow = 0.5 + 0.5 * wave(n.pulses, n.phase);
    const spot = g.createRadialGradient(x, y, 0, x, y, r);
    spot.addColorStop(0, hsla(light, 100, 75, 0.35 + 0.6 * glow));
    spot.addColorStop(1, hsla(light, 100, 60, 0));
    g.fillStyle = spot;
    g.fillRect(x - r, y - r, 2 * r, 2 * r);
  }

  // The lit membrane at the edge: an outer glow, then a thin hot line.
  trace();
  g.lineWidth = 0.035 * side;
  g.strokeStyle = hsla(light, 95, 60, 0.22 + 0.05 * wave(1, look.phase));
  g.stroke();
  g.lineWidth = Math.max(0.75, 0.008 * side);
  g.strokeStyle = hsla(light, 100, 85, 0.85);
  g.stroke();
  g.restore();
}

// The cycle of `count` frames on canvases made by `make`.
export function egg_frames(make: () => HTMLCanvasElement, look: EggLook, side: number, count: number): HTMLCanvasElement[] {
  const out: HTMLCanvasElement[] = [];
  for (let i = 0; i < count; i++) {
    const c = make();
    c.width = side;
    c.height = side;
    const g = c.getContext('2d');
    if (!g) throw new Error('this page cannot draw an egg');
    draw_egg(g, look, side, i / count);
    out.push(c);
  }
  return out;
}

// A canvas's PNG without its data-URL prefix.
export const png_of = (c: HTMLCanvasElement) => c.toDataURL('image/png').replace(/^data:image\/png;base64,/, '');
