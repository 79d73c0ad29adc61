#!/usr/bin/env python3
"""Reads a hand landmarker task file with Python's own zip reader and the
flatbuffers runtime (both independent of the writer) and checks what the
vision tasks read in it: two stored, aligned models under their names, each
the package's model with all its buffers intact plus a "TFLITE_METADATA"
buffer giving one RGB image input normalised as (x - 0) / 255.

    task_check.py TASK HANDS_PACKAGE_DIR
"""
import json
import re
import struct
import sys
import zipfile

from flatbuffers.table import Table
from flatbuffers import number_types as N

task_path, hands = sys.argv[1], sys.argv[2]
failures = []


def check(name, ok, detail=''):
    print(('ok   ' if ok else 'FAIL ') + name + ('' if ok else ' ' + str(detail)))
    if not ok:
        failures.append(name)


def root(buf):
    return Table(buf, struct.unpack_from('<I', buf, 0)[0])


def field(t, i):
    return t.Offset(4 + 2 * i)


def sub(t, i):
    o = field(t, i)
    return Table(t.Bytes, t.Indirect(o + t.Pos)) if o else None


def vec(t, i):
    o = field(t, i)
    if not o:
        return []
    start = t.Vector(o)
    return [Table(t.Bytes, t.Indirect(start + 4 * k)) for k in range(t.VectorLen(o))]


def text(t, i):
    o = field(t, i)
    return t.String(o + t.Pos).decode() if o else None


def floats(t, i):
    o = field(t, i)
    return [t.Get(N.Float32Flags, t.Vector(o) + 4 * k) for k in range(t.VectorLen(o))] if o else None


def u8(t, i):
    o = field(t, i)
    return t.Get(N.Uint8Flags, o + t.Pos) if o else 0


def u32(t, i):
    o = field(t, i)
    return t.Get(N.Uint32Flags, o + t.Pos) if o else 0


def data(t):
    o = field(t, 0)
    if not o:
        return b''
    start = t.Vector(o)
    return bytes(t.Bytes[start:start + t.VectorLen(o)])


def model_parts(buf):
    m = root(buf)
    return m, [data(b) for b in vec(m, 4)], vec(m, 2), vec(m, 1)


# The package's own models, as the writer's input.
loader = open(hands + '/hands_solution_packed_assets_loader.js').read()
span = re.search(r'palm_detection_full\.tflite", "start": (\d+), "end": (\d+)', loader)
packed = open(hands + '/hands_solution_packed_assets.data', 'rb').read()
sources = {
    'hand_detector.tflite': packed[int(span.group(1)):int(span.group(2))],
    'hand_landmarks_detector.tflite': open(hands + '/hand_landmark_full.tflite', 'rb').read(),
}

raw = open(task_path, 'rb').read()
with zipfile.ZipFile(task_path) as z:
    infos = z.infolist()
    check('the task holds the two models by name', sorted(i.filename for i in infos) == sorted(sources), [i.filename for i in infos])
    check('the zip reads back whole', z.testzip() is None)
    for info in infos:
        name_len, extra_len = struct.unpack_from('<HH', raw, info.header_offset + 26)
        at = info.header_offset + 30 + name_len + extra_len
        check(f'{info.filename}: stored, its data on a 64-byte boundary', info.compress_type == zipfile.ZIP_STORED and at % 64 == 0, (info.compress_type, at))
        model = bytearray(z.read(info.filename))
        check(f'{info.filename}: a TFLite model', model[4:8] == b'TFL3')
        m, buffers, subgraphs, opcodes = model_parts(model)
        om, obuffers, osubgraphs, oopcodes = model_parts(bytearray(sources[info.filename]))
        check(f'{info.filename}: the source\'s buffers are all there, byte for byte, and one more',
              buffers[:-1] == obuffers and len(buffers) == len(obuffers) + 1)
        check(f'{info.filename}: the same subgraphs, operators and description',
              len(subgraphs) == len(osubgraphs) and len(opcodes) == len(oopcodes) and text(m, 3) == text(om, 3)
              and u32(m, 0) == u32(om, 0))
        entries = {text(e, 0): u32(e, 1) for e in vec(m, 6)}
        old = {text(e, 0): u32(e, 1) for e in vec(om, 6)}
        check(f'{info.filename}: the source\'s metadata entries are kept', all(entries.get(k) == v for k, v in old.items()), entries)
        index = entries.get('TFLITE_METADATA')
        check(f'{info.filename}: "TFLITE_METADATA" names the new buffer', index == len(obuffers), entries)
        meta = bytearray(buffers[index]) if index is not None else bytearray(8)
        check(f'{info.filename}: the metadata is a "M001" buffer', meta[4:8] == b'M001')
        if meta[4:8] != b'M001':
            continue
        mm = root(meta)
        graphs = vec(mm, 3)
        inputs = vec(graphs[0], 2) if graphs else []
        check(f'{info.filename}: one subgraph with one input tensor', len(graphs) == 1 and len(inputs) == 1)
        tensor = inputs[0]
        content = sub(tensor, 3)
        image = sub(content, 1) if content else None
        check(f'{info.filename}: the input is an RGB image', content is not None and u8(content, 0) == 2 and image is not None and u8(image, 0) == 1)
        units = vec(tensor, 4)
        norm = sub(units[0], 1) if units else None
        check(f'{info.filename}: its pixels normalise as (x - 0) / 255',
              len(units) == 1 and u8(units[0], 0) == 1 and floats(norm, 0) == [0.0] and floats(norm, 1) == [255.0],
              (floats(norm, 0), floats(norm, 1)) if norm else None)
        stats = sub(tensor, 5)
        check(f'{info.filename}: its values run 0..1', stats is not None and floats(stats, 0) == [1.0] and floats(stats, 1) == [0.0])
        check(f'{info.filename}: the metadata names its parser version', text(mm, 7) == '1.0.0')

print(json.dumps({'failures': len(failures)}))
sys.exit(1 if failures else 0)
