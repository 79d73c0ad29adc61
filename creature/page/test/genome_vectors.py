#!/usr/bin/env python3
"""Genome vectors written from the genome rules alone, apart from the page:
a founder's body drawn from 160 bytes, an offspring's choices from 32 bytes,
and UTF-8 cut points.  Prints one JSON object.

    genome_vectors.py DRAWN_HEX OFFSPRING_HEX TEXT LIMIT
"""
import json
import sys

PLACES = [(34, 214), (190, 38), (274, 226), (151, 321), (352, 178), (52, 12), (42, 333)]
CURVES = ["classic", "sigmoid", "wave", "loop"]
SHAPE = ["saturation", "thickness", "bend", "speed", "shine", "density", "grain"]


def drawn(entropy):
    pos = [0]

    def draw():
        if pos[0] + 2 > len(entropy):
            raise ValueError("BRINDLOW_GENOME_ENTROPY")
        v = (entropy[pos[0]] * 256 + entropy[pos[0] + 1]) / 65536
        pos[0] += 2
        return v

    def jitter(w):
        return (draw() - 0.5) * w

    def body():
        s = [draw() * 360, draw() * 360, draw() * 360]

        def hue(p):
            if p <= 0.5:
                return s[0] + (s[1] - s[0]) * (p / 0.5)
            return s[1] + (s[2] - s[1]) * ((p - 0.5) / 0.5)

        tones = []
        for up, down in PLACES:
            a = (hue(up / 360) + jitter(18)) % 360
            b = (hue(down / 360) + jitter(18)) % 360
            tones.append([a, b])
        sign = -1 if draw() < 0.5 else 1
        out = {"tones": tones}
        out["saturation"] = min(100, max(50, 60 + draw() * 38 + jitter(6)))
        out["thickness"] = (0.7 + draw() * 0.6) * (1 + jitter(0.12))
        out["bend"] = sign * (0.6 + draw() * 0.8) * (1 + jitter(0.12))
        out["speed"] = (0.75 + draw() * 0.5) * (1 + jitter(0.12))
        a = (draw() - 0.5) * 14
        b = (draw() - 0.5) * 6
        out["shine"] = min(10, max(-10, a + b + jitter(3)))
        curve = CURVES[int(draw() * 4)]
        out["density"] = (0.8 + draw() * 0.4) * (1 + jitter(0.12))
        out["grain"] = (0.7 + draw() * 0.6) * (1 + jitter(0.12))
        out["curve"] = curve
        out["gaps"] = int(draw() * 7)
        return out

    expressed = body()
    recessive = body()
    return {"schema": "quorvel.brindlow.genome.v1", "expressed": expressed, "recessive": recessive, "pena_dna": None}


def offspring(parent, entropy):
    i = [0]

    def pick(e, r):
        byte = entropy[i[0] % 32]
        i[0] += 1
        return e if byte < 128 else r

    E, R = parent["expressed"], parent["recessive"]
    tones = []
    for k in range(7):
        up = pick(E["tones"][k][0], R["tones"][k][0])
        down = pick(E["tones"][k][1], R["tones"][k][1])
        tones.append([up, down])
    child = {"tones": tones}
    for f in SHAPE:
        child[f] = pick(E[f], R[f])
    child["curve"] = pick(E["curve"], R["curve"])
    child["gaps"] = pick(E["gaps"], R["gaps"])
    return {"schema": parent["schema"], "expressed": child, "recessive": E, "pena_dna": parent["pena_dna"]}


def cuts(data, limit):
    out, at = [], 0
    while len(data) - at > limit:
        c = at + limit
        while c > at and (data[c] & 0xC0) == 0x80:
            c -= 1
        out.append(c)
        at = c
    return out


def main():
    d = bytes.fromhex(sys.argv[1])
    o = bytes.fromhex(sys.argv[2])
    parent = drawn(d)
    print(json.dumps({"drawn": parent, "offspring": offspring(parent, o),
                      "cuts": cuts(sys.argv[3].encode("utf-8"), int(sys.argv[4]))}))


if __name__ == "__main__":
    main()
