#!/usr/bin/python3
# Independent particle seeding and link curves, written from the description
# of the body field. stdin: a job; stdout: its answer as JSON.
import json, math, sys

M32 = 0xFFFFFFFF

def imul(a, b):
    return (a * b) & M32

def fnv1a(text):
    h = 2166136261
    units = text.encode("utf-16-le")
    for i in range(0, len(units), 2):
        h ^= units[i] | (units[i + 1] << 8)
        h = imul(h, 16777619)
    return h

def r(seed, pid, salt):
    v = imul(seed ^ imul(pid + 1, 0x9e3779b1) ^ salt, 0x85ebca6b)
    v ^= v >> 13
    v = imul(v, 0xc2b2ae35)
    v ^= v >> 16
    return v / 2**32

def particle(seed, pid, gaps):
    place = r(seed, pid, 0x51ed270b)
    if gaps > 0:
        packet = math.floor(r(seed, pid, 0x3c6ef372) * gaps)
        u = (packet + 0.6 * place) / gaps
    else:
        u = place
    return [u, 2 * r(seed, pid, 0x68bc21eb) - 1, r(seed, pid, 0x02e5be93)]

def casteljau(points, t):
    pts = [list(p) for p in points]
    while len(pts) > 1:
        pts = [[(1 - t) * a[0] + t * b[0], (1 - t) * a[1] + t * b[1]] for a, b in zip(pts, pts[1:])]
    return pts[0]

def curve(kind, a, b, bend, t):
    chord = [b[0] - a[0], b[1] - a[1]]
    length = max(1.0, math.hypot(*chord))
    n = [-chord[1] / length, chord[0] / length]
    add = lambda p, q, k=1.0: [p[0] + k * q[0], p[1] + k * q[1]]
    if kind in ("classic", "wave"):
        mid = [(a[0] + b[0]) / 2, (a[1] + b[1]) / 2]
        p = casteljau([a, add(mid, n, bend), b], t)
        if kind == "wave":
            p = add(p, n, 0.45 * bend * math.sin(4 * math.pi * t))
        return p
    if kind == "sigmoid":
        c1 = add(add(a, chord, 1 / 3), n, 1.5 * bend)
        c2 = add(add(a, chord, 2 / 3), n, -1.5 * bend)
        return casteljau([a, c1, c2, b], t)
    return casteljau([a, add(b, n, 2.2 * bend), add(a, n, 2.2 * bend), b], t)

job = json.load(sys.stdin)
if job["kind"] == "seed":
    seed = fnv1a(job["identity"])
    print(json.dumps({"seed": seed, "particles": [particle(seed, i, job["gaps"]) for i in range(job["count"])],
                      "hashes": [fnv1a(t) for t in job["texts"]]}))
else:
    print(json.dumps([curve(c["kind"], c["a"], c["b"], c["bend"], c["t"]) for c in job["cases"]]))
