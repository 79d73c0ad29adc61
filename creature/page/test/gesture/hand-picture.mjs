// Pictures of a hand for the camera: the open hand mesh of the WebXR input
// profiles' assets ("generic-hand", right hand, in its bind pose), drawn in
// skin tones with a z-buffer and simple light, then turned to point where asked.
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);

export function load_hand(side = 'right') {
  const path = require.resolve(`@webxr-input-profiles/assets/dist/profiles/generic-hand/${side}.glb`);
  const b = readFileSync(path);
  const json = JSON.parse(b.toString('utf8', 20, 20 + b.readUInt32LE(12)));
  const bin = 20 + b.readUInt32LE(12) + 8;
  const read = (index, Type) => {
    const a = json.accessors[index];
    const v = json.bufferViews[a.bufferView];
    const width = { SCALAR: 1, VEC2: 2, VEC3: 3, VEC4: 4 }[a.type];
    const start = bin + (v.byteOffset ?? 0) + (a.byteOffset ?? 0);
    return new Type(b.buffer.slice(b.byteOffset + start, b.byteOffset + start + a.count * width * Type.BYTES_PER_ELEMENT));
  };
  const prim = json.meshes[0].primitives[0];
  return { positions: read(prim.attributes.POSITION, Float32Array), normals: read(prim.attributes.NORMAL, Float32Array),
    indices: read(prim.indices, Uint16Array) };
}

// One RGB frame: the hand seen from its palm side, its fingers toward
// `angle` (radians, 0 = up on the screen, clockwise), its centre at (cx, cy)
// as fractions of the frame, `size` its length as a fraction of the height.
export function draw_hand(hand, { width = 320, height = 240, angle = 0, cx = 0.5, cy = 0.5, size = 0.7 } = {}) {
  const rgb = Buffer.alloc(width * height * 3);
  // A dim, slightly graded wall behind the hand.
  for (let y = 0; y < height; y++) for (let x = 0; x < width; x++) {
    const o = (y * width + x) * 3;
    rgb[o] = 70 + (y * 40) / height;
    rgb[o + 1] = 80 + (x * 30) / width;
    rgb[o + 2] = 95;
  }
  if (!hand) return rgb;
  const { positions: p, normals: n, indices } = hand;
  // The mesh's fingers run toward -y and its palm faces +x: the screen shows (z, -y).
  let miny = Infinity;
  let maxy = -Infinity;
  let minz = Infinity;
  let maxz = -Infinity;
  for (let i = 0; i < p.length; i += 3) {
    miny = Math.min(miny, p[i + 1]);
    maxy = Math.max(maxy, p[i + 1]);
    minz = Math.min(minz, p[i + 2]);
    maxz = Math.max(maxz, p[i + 2]);
  }
  const scale = (size * height) / (maxy - miny);
  const my = (miny + maxy) / 2;
  const mz = (minz + maxz) / 2;
  const c = Math.cos(angle);
  const s = Math.sin(angle);
  const count = p.length / 3;
  const sx = new Float32Array(count);
  const sy = new Float32Array(count);
  const depth = new Float32Array(count);
  const light = new Float32Array(count);
  for (let v = 0; v < count; v++) {
    // Up on the screen is the fingers' way (-y in the mesh).
    const u = (p[3 * v + 2] - mz) * scale;
    const w = (p[3 * v + 1] - my) * scale;
    sx[v] = cx * width + u * c - w * s;
    sy[v] = cy * height + u * s + w * c;
    depth[v] = p[3 * v];
    const lit = Math.max(0, 0.55 * n[3 * v] + 0.35 * -n[3 * v + 1] + 0.25 * n[3 * v + 2]);
    light[v] = 0.45 + 0.6 * lit;
  }
  const zbuf = new Float32Array(width * height).fill(-Infinity);
  for (let t = 0; t < indices.length; t += 3) {
    const [a, b2, d] = [indices[t], indices[t + 1], indices[t + 2]];
    const x0 = Math.max(0, Math.floor(Math.min(sx[a], sx[b2], sx[d])));
    const x1 = Math.min(width - 1, Math.ceil(Math.max(sx[a], sx[b2], sx[d])));
    const y0 = Math.max(0, Math.floor(Math.min(sy[a], sy[b2], sy[d])));
    const y1 = Math.min(height - 1, Math.ceil(Math.max(sy[a], sy[b2], sy[d])));
    const area = (sx[b2] - sx[a]) * (sy[d] - sy[a]) - (sx[d] - sx[a]) * (sy[b2] - sy[a]);
    if (area === 0) continue;
    for (let y = y0; y <= y1; y++) for (let x = x0; x <= x1; x++) {
      const px = x + 0.5;
      const py = y + 0.5;
      const w0 = ((sx[b2] - px) * (sy[d] - py) - (sx[d] - px) * (sy[b2] - py)) / area;
      const w1 = ((sx[d] - px) * (sy[a] - py) - (sx[a] - px) * (sy[d] - py)) / area;
      const w2 = 1 - w0 - w1;
      if (w0 < 0 || w1 < 0 || w2 < 0) continue;
      const z = w0 * depth[a] + w1 * depth[b2] + w2 * depth[d];
      const i = y * width + x;
      if (z <= zbuf[i]) continue;
      zbuf[i] = z;
      const l = w0 * light[a] + w1 * light[b2] + w2 * light[d];
      rgb[3 * i] = Math.min(255, 225 * l);
      rgb[3 * i + 1] = Math.min(255, 170 * l);
      rgb[3 * i + 2] = Math.min(255, 140 * l);
    }
  }
  return rgb;
}

// A raw video file for a browser's fake camera (YUV4MPEG2, 4:2:0, BT.601):
// each picture is shown for its count of frames.
export function y4m(pictures, { width = 320, height = 240, fps = 15 } = {}) {
  const parts = [Buffer.from(`YUV4MPEG2 W${width} H${height} F${fps}:1 Ip A1:1 C420jpeg\n`)];
  for (const [rgb, count] of pictures) {
    const frame = Buffer.alloc((width * height * 3) / 2);
    const u = width * height;
    const v = u + u / 4;
    for (let y = 0; y < height; y++) for (let x = 0; x < width; x++) {
      const o = (y * width + x) * 3;
      frame[y * width + x] = Math.round(0.299 * rgb[o] + 0.587 * rgb[o + 1] + 0.114 * rgb[o + 2]);
    }
    for (let y = 0; y < height; y += 2) for (let x = 0; x < width; x += 2) {
      let r = 0;
      let g = 0;
      let b = 0;
      for (const [dx, dy] of [[0, 0], [1, 0], [0, 1], [1, 1]]) {
        const o = ((y + dy) * width + x + dx) * 3;
        r += rgb[o] / 4;
        g += rgb[o + 1] / 4;
        b += rgb[o + 2] / 4;
      }
      const i = (y / 2) * (width / 2) + x / 2;
      frame[u + i] = Math.max(0, Math.min(255, Math.round(128 - 0.168736 * r - 0.331264 * g + 0.5 * b)));
      frame[v + i] = Math.max(0, Math.min(255, Math.round(128 + 0.5 * r - 0.418688 * g - 0.081312 * b)));
    }
    for (let k = 0; k < count; k++) parts.push(Buffer.from('FRAME\n'), frame);
  }
  return Buffer.concat(parts);
}

// The open hand pointing to each side in turn and moved toward it (left, up,
// right, down: the order the calibration asks for), each pose held `hold`
// frames with an empty `gap` between poses.
export const SIDES = [['si', -Math.PI / 2, -1, 0], ['ps', 0, 0, -1], ['ga', Math.PI / 2, 1, 0], ['om', Math.PI, 0, 1]];
export function hand_video(hand, { hold = 60, gap = 15, fps = 15 } = {}) {
  const empty = draw_hand(null);
  const pictures = [];
  for (const [, angle, dx, dy] of SIDES) {
    pictures.push([draw_hand(hand, { angle, cx: 0.5 + 0.12 * dx, cy: 0.5 + 0.12 * dy, size: 0.62 }), hold], [empty, gap]);
  }
  return y4m(pictures, { fps });
}
export const empty_video = ({ fps = 15 } = {}) => y4m([[draw_hand(null), 30]], { fps });

// One picture as PNG (ImageMagick reads the raw frame from its input).
export const png_of = (rgb, width = 320, height = 240) =>
  execFileSync('convert', ['ppm:-', 'png:-'], { input: Buffer.concat([Buffer.from(`P6\n${width} ${height}\n255\n`), rgb]), maxBuffer: 1 << 24 });

// The video's pictures for a page's own camera: [name, png, frames] in order.
export function camera_pictures(hand, { hold = 60, gap = 15 } = {}) {
  const empty = png_of(draw_hand(null));
  return SIDES.flatMap(([name, angle, dx, dy]) => [
    [name, png_of(draw_hand(hand, { angle, cx: 0.5 + 0.12 * dx, cy: 0.5 + 0.12 * dy, size: 0.62 })), hold], ['empty', empty, gap]]);
}
