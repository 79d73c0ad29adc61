// Builds the hand landmarker's task file from the two hand models the pinned
// "@mediapipe/hands" package carries: the palm detector (inside its packed
// assets) and the landmark model. Their bytes are checked against the digests
// below, each model gets the metadata the vision tasks read (its input image's
// normalisation: float pixels 0..1), and both go into one stored zip under the
// names the hand landmarker looks for.
//
//   node tools/hand-landmarker.mjs --out FILE
import { createHash } from 'node:crypto';
import { readFileSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

export const HANDS_VERSION = '0.4.1675469240';
const PALM_FILE = '/third_party/mediapipe/modules/palm_detection/palm_detection_full.tflite';
export const MODELS = {
  hand_detector: { sha256: '2f25e740121983f68ffc05f99991d524dc0ea812134f6316a26125816941ee85' },
  hand_landmarks_detector: { sha256: '8c026882c9ec059ce0f8e75266bee5a9a23c341a40e0000df755374d3d1b9b68' },
};

const sha256 = (b) => createHash('sha256').update(b).digest('hex');

// The two source models, read from the package and checked.
export function hand_models(hands_dir) {
  const pkg = JSON.parse(readFileSync(join(hands_dir, 'package.json'), 'utf8'));
  if (pkg.version !== HANDS_VERSION) throw new Error(`@mediapipe/hands is ${pkg.version}, the hand models are pinned to ${HANDS_VERSION}`);
  const loader = readFileSync(join(hands_dir, 'hands_solution_packed_assets_loader.js'), 'utf8');
  const at = loader.indexOf(JSON.stringify(PALM_FILE).slice(0, -1));
  const span = at < 0 ? null : /"start":\s*(\d+),\s*"end":\s*(\d+)/.exec(loader.slice(at));
  if (!span) throw new Error('the packed assets list no palm detector');
  const packed = readFileSync(join(hands_dir, 'hands_solution_packed_assets.data'));
  const models = {
    hand_detector: packed.subarray(Number(span[1]), Number(span[2])),
    hand_landmarks_detector: readFileSync(join(hands_dir, 'hand_landmark_full.tflite')),
  };
  for (const [name, bytes] of Object.entries(models)) {
    const got = sha256(bytes);
    if (got !== MODELS[name].sha256) throw new Error(`${name}: sha256 ${got} is not the pinned package's model`);
  }
  return models;
}

// A small flatbuffer writer laid out front to back: every table, vector and
// string comes after whatever refers to it, so each offset points forward.
// Nodes: {table: [field...]} with fields {u8|u32: n} or {ref: node} (holes
// allowed), {string}, {floats}, {refs: [node]}, {bytes, align}, {external: n}
// (an absolute position resolved by the caller through `externals`).
class Writer {
  constructor() {
    this.buf = Buffer.alloc(1 << 12);
    this.len = 0;
    this.externals = [];
  }
  room(n) {
    if (this.len + n <= this.buf.length) return;
    const next = Buffer.alloc(Math.max(this.buf.length * 2, this.len + n));
    this.buf.copy(next, 0, 0, this.len);
    this.buf = next;
  }
  pad(align, phase = 0) {
    while ((this.len + phase) % align) this.put_u8(0);
  }
  put_u8(v) { this.room(1); this.buf.writeUInt8(v, this.len); this.len += 1; }
  put_u16(v) { this.room(2); this.buf.writeUInt16LE(v, this.len); this.len += 2; }
  put_u32(v) { this.room(4); this.buf.writeUInt32LE(v, this.len); this.len += 4; }
  put_f32(v) { this.room(4); this.buf.writeFloatLE(v, this.len); this.len += 4; }
  slot() { this.pad(4); const at = this.len; this.put_u32(0); return at; }
  link(slot, node) {
    if (node.external !== undefined) return void this.externals.push({ slot, target: node.external });
    this.buf.writeUInt32LE(this.node(node) - slot, slot);
  }
  node(n) {
    if (n.string !== undefined) {
      const b = Buffer.from(n.string, 'utf8');
      this.pad(4);
      const at = this.len;
      this.put_u32(b.length);
      this.room(b.length + 1);
      b.copy(this.buf, this.len);
      this.len += b.length;
      this.put_u8(0);
      return at;
    }
    if (n.floats) {
      this.pad(4);
      const at = this.len;
      this.put_u32(n.floats.length);
      for (const f of n.floats) this.put_f32(f);
      return at;
    }
    if (n.bytes) {
      // The length sits just before the aligned data.
      this.pad(n.align ?? 4, 4);
      const at = this.len;
      this.put_u32(n.bytes.length);
      this.room(n.bytes.length);
      n.bytes.copy(this.buf, this.len);
      this.len += n.bytes.length;
      return at;
    }
    if (n.refs) {
      this.pad(4);
      const at = this.len;
      this.put_u32(n.refs.length);
      const slots = n.refs.map(() => this.slot());
      n.refs.forEach((r, i) => this.link(slots[i], r));
      return at;
    }
    return this.table(n.table);
  }
  table(fields) {
    // Inline layout: the soffset, then each present field at its own alignment.
    const layout = [];
    let size = 4;
    fields.forEach((f, i) => {
      if (!f) return;
      const width = f.u8 !== undefined ? 1 : 4;
      size = Math.ceil(size / width) * width;
      layout.push({ i, f, at: size });
      size += width;
    });
    size = Math.ceil(size / 4) * 4;
    this.pad(2);
    const vtable = this.len;
    this.put_u16(4 + 2 * fields.length);
    this.put_u16(size);
    for (let i = 0; i < fields.length; i++) this.put_u16(layout.find((l) => l.i === i)?.at ?? 0);
    this.pad(4);
    const table = this.len;
    this.room(size);
    this.buf.fill(0, this.len, this.len + size);
    this.len += size;
    this.buf.writeInt32LE(table - vtable, table);
    const refs = [];
    for (const { f, at } of layout) {
      if (f.u8 !== undefined) this.buf.writeUInt8(f.u8, table + at);
      else if (f.u32 !== undefined) this.buf.writeUInt32LE(f.u32, table + at);
      else refs.push([table + at, f.ref]);
    }
    for (const [slot, node] of refs) this.link(slot, node);
    return table;
  }
  // A whole buffer: root offset, file identifier, then the root table.
  root(identifier, node) {
    const slot = this.slot();
    for (const c of Buffer.from(identifier, 'latin1')) this.put_u8(c);
    this.link(slot, node);
    return this;
  }
  bytes() { return this.buf.subarray(0, this.len); }
}

// Reading just enough of a flatbuffer to find a table's fields.
const reader = (b) => ({
  field(table, i) {
    const vt = table - b.readInt32LE(table);
    const off = 4 + 2 * i < b.readUInt16LE(vt) ? b.readUInt16LE(vt + 4 + 2 * i) : 0;
    return off ? table + off : null;
  },
  deref(at) { return at + b.readUInt32LE(at); },
  vector(at) {
    const n = b.readUInt32LE(at);
    return Array.from({ length: n }, (_, k) => at + 4 + 4 * k + b.readUInt32LE(at + 4 + 4 * k));
  },
  string(at) { return b.toString('utf8', at + 4, at + 4 + b.readUInt32LE(at)); },
});

// The metadata the vision tasks read for an image model: one input image (RGB)
// whose float pixels are (value - mean) / std.
export function image_metadata(name, { mean = [0], std = [255] } = {}) {
  const input = {
    table: [
      { ref: { string: 'image' } }, null, null,
      { ref: { table: [{ u8: 2 }, { ref: { table: [{ u8: 1 }] } }] } }, // Content: ImageProperties, RGB
      { ref: { refs: [{ table: [{ u8: 1 }, { ref: { table: [{ ref: { floats: mean } }, { ref: { floats: std } }] } }] }] } }, // NormalizationOptions
      { ref: { table: [{ ref: { floats: [1] } }, { ref: { floats: [0] } }] } }, // Stats: max, min
    ],
  };
  const subgraph = { table: [null, null, { ref: { refs: [input] } }] };
  const model = { table: [{ ref: { string: name } }, null, null, { ref: { refs: [subgraph] } }, null, null, null, { ref: { string: '1.0.0' } }] };
  return Buffer.from(new Writer().root('M001', model).bytes());
}

// The model with one more buffer holding `metadata` and a "TFLITE_METADATA"
// entry naming it. The old bytes are kept whole after a new root table that
// refers into them; the prefix keeps their 16-byte alignment.
export function with_metadata(model, metadata) {
  if (model.toString('latin1', 4, 8) !== 'TFL3') throw new Error('not a TFLite model');
  const r = reader(model);
  const root = r.deref(0);
  const field = (i) => r.field(root, i);
  const buffers = field(4) === null ? [] : r.vector(r.deref(field(4)));
  const entries = field(6) === null ? [] : r.vector(r.deref(field(6)));
  for (const e of entries) {
    const name = r.field(e, 0);
    if (name !== null && r.string(r.deref(name)) === 'TFLITE_METADATA') throw new Error('the model already has metadata');
  }
  // Buffers addressed by file offset (models over 2 GiB) would move.
  for (const b of buffers) if (r.field(b, 1) !== null && model.readBigUInt64LE(r.field(b, 1)) !== 0n) throw new Error('the model has offset buffers');
  const kept = (i) => (field(i) === null ? null : { ref: { external: r.deref(field(i)) } });
  const version = field(0) === null ? null : { u32: model.readUInt32LE(field(0)) };
  const w = new Writer().root('TFL3', {
    table: [
      version, kept(1), kept(2), kept(3),
      { ref: { refs: [...buffers.map((b) => ({ external: b })), { table: [{ ref: { bytes: metadata, align: 16 } }] }] } },
      kept(5),
      { ref: { refs: [...entries.map((e) => ({ external: e })), { table: [{ ref: { string: 'TFLITE_METADATA' } }, { u32: buffers.length }] }] } },
      kept(7),
    ],
  });
  w.pad(16);
  const base = w.len;
  const out = Buffer.concat([w.bytes(), model]);
  for (const { slot, target } of w.externals) out.writeUInt32LE(base + target - slot, slot);
  return out;
}

// CRC-32 (IEEE) for the zip's entries.
const CRC = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
export function crc32(b) {
  let c = 0xffffffff;
  for (const x of b) c = CRC[(c ^ x) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

// A zip of stored (uncompressed) entries with a fixed date, so builds match.
// Each entry's data starts on a 64-byte boundary (an alignment extra field,
// as zipalign writes), so the models' buffers can be used in place.
export function stored_zip(files) {
  const parts = [];
  const central = [];
  let offset = 0;
  for (const [name, data] of files) {
    const n = Buffer.from(name, 'utf8');
    let pad = (64 - ((offset + 30 + n.length) % 64)) % 64;
    if (pad > 0 && pad < 6) pad += 64;
    const extra = Buffer.alloc(pad);
    if (pad) {
      extra.writeUInt16LE(0xd935, 0);
      extra.writeUInt16LE(pad - 4, 2);
      extra.writeUInt16LE(64, 4);
    }
    const head = Buffer.alloc(30);
    head.writeUInt32LE(0x04034b50, 0);
    head.writeUInt16LE(10, 4);
    head.writeUInt16LE(0, 6);
    head.writeUInt16LE(0, 8);
    head.writeUInt16LE(0, 10);
    head.writeUInt16LE(0x21, 12); // 1980-01-01
    head.writeUInt32LE(crc32(data), 14);
    head.writeUInt32LE(data.length, 18);
    head.writeUInt32LE(data.length, 22);
    head.writeUInt16LE(n.length, 26);
    head.writeUInt16LE(pad, 28);
    const dir = Buffer.alloc(46);
    dir.writeUInt32LE(0x02014b50, 0);
    dir.writeUInt16LE(10, 4);
    head.copy(dir, 6, 4, 28);
    dir.writeUInt32LE(offset, 42);
    parts.push(head, n, extra, data);
    central.push(dir, n);
    offset += 30 + n.length + pad + data.length;
  }
  const dir = Buffer.concat(central);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(files.length, 8);
  end.writeUInt16LE(files.length, 10);
  end.writeUInt32LE(dir.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...parts, dir, end]);
}

export function hand_landmarker_task(hands_dir) {
  const models = hand_models(hands_dir);
  return stored_zip([
    ['hand_detector.tflite', with_metadata(models.hand_detector, image_metadata('palm detector'))],
    ['hand_landmarks_detector.tflite', with_metadata(models.hand_landmarks_detector, image_metadata('hand landmarks detector'))],
  ]);
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const args = process.argv.slice(2);
  const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
  const out = args.includes('--out') ? args[args.indexOf('--out') + 1] : join(root, 'dist/hand-landmarker.task');
  writeFileSync(out, hand_landmarker_task(join(root, 'node_modules/@mediapipe/hands')));
}
