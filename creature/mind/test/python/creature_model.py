#!/usr/bin/python3
"""An independent model of a creature's birth and newborn senses.

Input (stdin): {"conceive": [seed, ...], "nerve": [need, ...], "cord": [need, ...],
"fnv": [text, ...], "mulberry": [[state, count], ...]}. Output (stdout): the
same lists answered in order."""
import json
import math
import sys
from datetime import datetime, timezone

N = 12
BASE = [(34, 214), (190, 38), (274, 226), (151, 321), (352, 178), (52, 12), (42, 333)]
GENES = ["memory_gene", "pulse_gene", "form_gene", "curiosity_gene"]
CURVES = ["classic", "sigmoid", "wave", "loop"]


def fnv1a(text):
    h = 0x811C9DC5
    units = text.encode("utf-16-le")
    for i in range(0, len(units), 2):
        h ^= units[i] | (units[i + 1] << 8)
        h = (h * 16777619) & 0xFFFFFFFF
    return h


def imul(a, b):
    r = (a * b) & 0xFFFFFFFF
    return r - 0x100000000 if r & 0x80000000 else r


def mulberry(state):
    a = state & 0xFFFFFFFF
    while True:
        a = (a + 0x6D2B79F5) & 0xFFFFFFFF
        t = imul(a ^ (a >> 15), 1 | a) & 0xFFFFFFFF
        t = ((t + (imul(t ^ (t >> 7), 61 | t) & 0xFFFFFFFF)) & 0xFFFFFFFF) ^ t
        yield ((t ^ (t >> 14)) & 0xFFFFFFFF) / 4294967296


def truthy(v):
    """A value read as a flag the way the page's language reads one."""
    if v is None or v is False or v == "":
        return False
    if isinstance(v, (int, float)) and not isinstance(v, bool):
        return v != 0 and not math.isnan(v)
    return True


def iso(ms):
    return datetime.fromtimestamp(ms / 1000, tz=timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (ms % 1000)


def num(v):
    return v if isinstance(v, (int, float)) and not isinstance(v, bool) and math.isfinite(v) else 0


def conceive(seed):
    b = seed["bytes"]
    pos = [0]

    def nxt():
        v = b[pos[0]]
        pos[0] += 1
        return v

    def matrix(rows, cols, scale):
        return [[(nxt() / 127.5 - 1) * scale for _ in range(cols)] for _ in range(rows)]

    field = [(nxt() / 255 - 0.5) * 0.08 for _ in range(N)]
    coupling = matrix(N, N, 0.17)
    inputs = matrix(N, 5, 0.22)
    attention = matrix(N, N, 0.14)
    association = matrix(N, N, 0.12)
    output = matrix(5, N, 0.16)
    nodes = []
    for _ in range(N):
        x = (nxt() / 255 - 0.5) * 0.2
        y = (nxt() / 255 - 0.5) * 0.2
        nodes.append({"x": x, "y": y, "vx": 0, "vy": 0})
    biases = [(nxt() / 127.5 - 1) * 0.05 for _ in range(N)]
    assert pos[0] == 600
    for i in range(N):
        coupling[i][i] += 0.18
    pena = seed.get("pena")
    birth = seed.get("birth")
    body = {"saturation": 98, "thickness": 1, "bend": 1, "speed": 1, "shine": 0, "density": 1, "grain": 1, "gaps": 0,
            "curve": "classic", "tones": [list(p) for p in BASE], "pena": None}
    if pena is not None:
        t = pena.get("traits") or {}

        def jit(j, width):
            return (b[600 + j] / 255 - 0.5) * width

        stops = [{"offset": num(s.get("offset")), "hue": num(s.get("hue")), "saturation": num(s.get("saturation")),
                  "lightness": num(s.get("lightness"))} for s in t.get("colors", []) if isinstance(s, dict)]

        def hue_at(place, fallback):
            if not stops:
                return fallback
            if len(stops) == 1:
                return stops[0]["hue"]
            k = 0
            while k < len(stops) - 2 and stops[k + 1]["offset"] < place:
                k += 1
            a, c = stops[k], stops[k + 1]
            span = c["offset"] - a["offset"]
            if span == 0:
                return a["hue"]
            return a["hue"] + (c["hue"] - a["hue"]) * ((place - a["offset"]) / span)

        def wrap(h):
            return math.fmod(math.fmod(h, 360) + 360, 360)

        tones = [[wrap(hue_at(u / 360, u) + jit(2 * p, 18)), wrap(hue_at(d / 360, d) + jit(2 * p + 1, 18))]
                 for p, (u, d) in enumerate(BASE)]
        sat = sum(s["saturation"] for s in stops) / len(stops) if stops else 0
        lit = sum(s["lightness"] for s in stops) / len(stops) if stops else 0
        spine = num(t.get("spine_bend"))
        speed = num(t.get("animation_speed"))
        speed = speed if speed > 0 else 0.25
        gaps = t.get("gaps")
        gaps = int(gaps) if isinstance(gaps, (int, float)) and math.isfinite(gaps) else 0
        body = {
            "saturation": min(100, max(50, 60 + sat * 38 + jit(14, 6))),
            "thickness": (0.7 + (num(t.get("width_base")) - 60) / 160 * 0.6) * (1 + jit(15, 0.12)),
            "bend": (-1 if spine < 0 else 1) * (0.6 + abs(spine) / 90 * 0.8) * (1 + jit(16, 0.12)),
            "speed": (0.75 + 0.5 * math.log(speed / 0.25) / math.log(24)) * (1 + jit(17, 0.12)),
            "shine": min(10, max(-10, (lit - 0.5) * 14 + (num(t.get("metalness")) - 0.5) * 6 + jit(18, 3))),
            "density": (0.8 + (num(t.get("density")) - 100) / 300 * 0.4) * (1 + jit(19, 0.12)),
            "grain": (0.7 + num(t.get("roughness")) * 0.6) * (1 + jit(20, 0.12)),
            "gaps": min(6, max(0, gaps)),
            "curve": t.get("curve") if t.get("curve") in CURVES else "classic",
            "tones": tones,
            "pena": {"dna": pena["dna"] if isinstance(pena.get("dna"), str) else None, "token_id": pena.get("token_id"),
                     "wild": truthy(pena.get("wild"))},
        }
    stage = "egg" if pena is not None else "being"
    hatched = None if pena is not None else iso(seed["now"])
    out = {}
    if birth is not None:
        g = birth["genome"]
        out["genetics"] = g
        body = dict(g.get("expressed") or {})
        pd = g.get("pena_dna")
        body["pena"] = pd.get("dna") if isinstance(pd, dict) else None
        stage, hatched = "egg", None
        out["simulation"] = {"simulation_hash": birth["simulation_hash"], "care_hatch_ms": birth["care_hatch_ms"], "care_ms": 0,
                             "active_ms": 0, "sequence": 0, "applied_sequence": 0, "permit": False, "server_at": seed["now"]}
    tones = body.get("tones") or [list(p) for p in BASE]
    neurons = [{"id": i, "parents": [GENES[i % 4]], "hue": tones[i % 7][0 if (i // 7) % 2 == 0 else 1]} for i in range(N)]
    out.update({
        "stage": stage, "hatched_at": hatched, "created_at": iso(seed["now"]), "field": field, "biases": biases,
        "geometry": {"nodes": nodes}, "neurons": neurons, "body": body, "colored": 0,
        "coupling": coupling, "input_weights": inputs, "attention_weights": attention,
        "consolidation_weights": association, "output_weights": output, "motor": [[0, 0, 0] for _ in range(N)],
    })
    return out


def nerve(need):
    units, count = need["units"], need["count"]
    out = {"in": [[0] * count for _ in range(units)], "out": [[0] * units for _ in range(count)]}
    if need.get("expect"):
        g = mulberry(fnv1a(need["identity"] + ":" + need["name"]))
        out["in"] = [[(next(g) * 2 - 1) * 2 for _ in range(count)] for _ in range(units)]
        out["next"] = [[0] * units for _ in range(count)]
        out["arrival"] = [0] * units
    return out


def cord(need):
    g = mulberry(fnv1a(need["identity"] + ":corda:" + str(need["number"])))
    return [[(next(g) * 2 - 1) * 0.8 for _ in range(10)] for _ in range(7)]


def self_test():
    """The published FNV-1a vectors and Mulberry32's first draws."""
    assert [fnv1a(t) for t in ["", "a", "foobar"]] == [0x811C9DC5, 0xE40C292C, 0xBF9CF968]
    g = mulberry(0x4A8BE9C6)
    assert fnv1a("b1:prey") == 0x4A8BE9C6
    assert [next(g) for _ in range(3)] == [0.5910550090484321, 0.8437960294540972, 0.39483040873892605]
    print("ok")


def main():
    if sys.argv[1:] == ["--self-test"]:
        self_test()
        return
    q = json.load(sys.stdin)
    answer = {
        "conceive": [conceive(s) for s in q.get("conceive", [])],
        "nerve": [nerve(n) for n in q.get("nerve", [])],
        "cord": [cord(n) for n in q.get("cord", [])],
        "fnv": [fnv1a(t) for t in q.get("fnv", [])],
        "mulberry": [[next(g) for _ in range(c)] for g, c in ((mulberry(s), c) for s, c in q.get("mulberry", []))],
    }
    json.dump(answer, sys.stdout)


if __name__ == "__main__":
    main()
