#!/usr/bin/env python3
"""Independent model of neuron division and pruning, of the FNV-1a lanes and of the coverage payload.

Reads a JSON request on stdin and answers JSON; --self-test checks the published FNV-1a vectors.
"""
import base64
import json
import math
import struct
import sys


def fnv1a(text, offset=2166136261, prime=16777619):
    raw = text.encode('utf-16-le', 'surrogatepass')
    h = offset
    for i in range(0, len(raw), 2):
        h = ((h ^ int.from_bytes(raw[i:i + 2], 'little')) * prime) % 2 ** 32
    return h


def mulberry32(seed):
    a = seed
    while True:
        a = (a + 1831565813) % 2 ** 32
        t = ((a ^ (a >> 15)) * (1 | a)) % 2 ** 32
        t = ((t + (((t ^ (t >> 7)) * (61 | t)) % 2 ** 32)) % 2 ** 32) ^ t
        yield ((t ^ (t >> 14)) % 2 ** 32) / 4294967296


def grow(identity, pulse, weights):
    units = pulse['units']
    n = len(units)
    surprise = list(pulse['unit_surprise'])
    parent = max(range(n), key=lambda i: (surprise[i], -i))
    c = weights['coupling']
    bond = lambda u: abs(c[parent][u]) + abs(c[u][parent])
    partner = 1 if parent == 0 else 0
    for u in range(n):
        if u not in (parent, partner) and bond(u) > bond(partner):
            partner = u
    child, steps = pulse['next_unit'], pulse['steps']
    gen = mulberry32(fnv1a(f'{identity}:{child}:{steps}'))
    draws = [next(gen) for _ in range(3 * (2 * n + 1) + 15)]
    it = iter(draws)
    jit = lambda: (next(it) * 2 - 1) * 0.03
    out = dict(weights)
    for k in ('attention_weights', 'coupling', 'consolidation_weights'):
        m = [row[:] for row in weights[k]]
        for r in range(n):
            m[r].append(m[r][parent] + jit())
        m.append([v + jit() for v in m[parent]])
        if k == 'coupling':
            m[n][n] = m[parent][parent]
        out[k] = m
    out['input_weights'] = [row[:] for row in weights['input_weights']] + [[v + jit() for v in weights['input_weights'][parent]]]
    out['output_weights'] = [row + [row[parent] / 2 + jit()] for row in weights['output_weights']]
    q = dict(pulse)
    q['field'] = pulse['field'] + [pulse['field'][parent] + jit()]
    q['biases'] = pulse['biases'] + [pulse['biases'][parent] + jit()]
    q['gains'] = pulse['gains'] + [pulse['gains'][parent]]
    dx, dy = (next(it) - 0.5) * 0.02, (next(it) - 0.5) * 0.02
    node = pulse['geometry']['nodes'][parent]
    q['nodes'] = pulse['geometry']['nodes'] + [{'x': node['x'] + dx, 'y': node['y'] + dy, 'vx': 0, 'vy': 0}]
    hue = next(d['hue'] for d in pulse['neurons'] if d['id'] == units[parent])
    q['child'] = {'id': child, 'parents': [units[parent], units[partner]], 'step': steps, 'hue': (hue + (draws[-1] * 2 - 1) * 6) % 360}
    q['draws'] = len(draws)
    return {'pulse': q, 'weights': out}


def prune(pulse):
    s = pulse['salience']
    m = sum(s) / len(s)
    low = min(range(len(s)), key=lambda i: (s[i], i))
    return str(pulse['units'][low]) if m > 0 and s[low] < m * 0.08 else ''


def coverage(text):
    raw = base64.b64decode(text)
    nums = [struct.unpack('<d', raw[i:i + 8])[0] for i in range(0, len(raw), 8)]
    return [[nums[i], nums[i + 1]] for i in range(0, len(nums), 2)]


def main():
    if '--self-test' in sys.argv:
        assert fnv1a('') == 0x811c9dc5 and fnv1a('a') == 0xe40c292c and fnv1a('foobar') == 0xbf9cf968
        # 'ç' is one code unit, 0x00e7; '😀' two, 0xd83d 0xde00.
        h = 2166136261
        for unit in (0x00e7, 0xd83d, 0xde00):
            h = ((h ^ unit) * 16777619) % 2 ** 32
        assert fnv1a('ç😀') == h
        print('growth model self-test ok')
        return
    q = json.load(sys.stdin)
    out = {}
    if 'grow' in q:
        out['grow'] = grow(q['grow']['identity'], q['grow']['pulse'], q['grow']['weights'])
    if 'prune' in q:
        out['prune'] = [prune(p) for p in q['prune']]
    if 'lanes' in q:
        out['lanes'] = [f'{fnv1a(k):08x}{fnv1a(k, 2246822507, 3266489909):08x}' for k in q['lanes']]
    if 'coverage' in q:
        out['coverage'] = coverage(q['coverage'])
    json.dump(out, sys.stdout)


main()
