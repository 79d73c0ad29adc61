#!/usr/bin/env python3
"""Compares our JSON writers with Python's json module.

Python writes a random corpus in assorted forms (ASCII escapes or raw UTF-8,
spaced or compact, members in random order); core_xcheck_tool reads each text
and writes it canonical and ordered, which must equal
json.dumps(v, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
and the same without sort_keys. Floats go through float.__repr__, so the
float layout is checked too. Member names are compared in byte order by us and
in code-point order by Python; for UTF-8 the two orders agree.

Usage: json_xcheck.py <core_xcheck_tool> [count]
"""
import json
import math
import random
import struct
import subprocess
import sys

FIXED = [
    1e-5, 1e15, 1e16, 5e-324, -0.0, 0.0, 0.1, 123456789.123, 1e-7, 1.5e300, 0.0001,
    1e22, 9007199254740993.0, 2.2250738585072014e-308, 1.7976931348623157e308, 100.0,
    2**63 - 1, -2**63, 2**63, 2**64 - 1, -1, 0,
    "", "\u0000\u001f\u007f\u0085\u2028\u2029\ufeff", "\"\\/", "caf\u00e9 \U0001F600",
    {"\u00e9": 1, "e": 2, "\U0001F600": 3, "\uff21": 4, "": 5, "a": {"b": [1, 2.5, None, True]}},
    [[[[]]], {}, {"": {}}],
]

POOLS = [
    (0x20, 0x7E), (0x00, 0x1F), (0x7F, 0x9F), (0xA0, 0x7FF), (0x800, 0xD7FF),
    (0xE000, 0xFFFF), (0x2028, 0x2029), (0x10000, 0x10FFFF),
]


def rand_text(rng, max_len=12):
    out = []
    for _ in range(rng.randint(0, max_len)):
        lo, hi = rng.choice(POOLS)
        out.append(chr(rng.randint(lo, hi)))
    return "".join(out)


def rand_float(rng):
    while True:
        r = rng.random()
        if r < 0.5:
            f = struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))[0]
        elif r < 0.8:
            f = round(rng.uniform(-1e6, 1e6), rng.randint(0, 6))
        else:
            f = rng.choice([1.0, -1.0]) * 10.0 ** rng.randint(-330, 308) * rng.randint(1, 9)
        if math.isfinite(f):
            return f


def rand_int(rng):
    r = rng.random()
    if r < 0.3:
        return rng.randint(-100, 100)
    if r < 0.6:
        return rng.randint(-2**63, 2**64 - 1)
    edge = rng.choice([2**63, -2**63, 2**64 - 1, 2**53, -2**53, 2**32, 0])
    return max(-2**63, min(2**64 - 1, edge + rng.randint(-2, 2)))


def rand_value(rng, depth=0):
    kinds = ["null", "bool", "int", "float", "str"]
    if depth < 4:
        kinds += ["list", "dict", "dict"]
    k = rng.choice(kinds)
    if k == "null":
        return None
    if k == "bool":
        return rng.random() < 0.5
    if k == "int":
        return rand_int(rng)
    if k == "float":
        return rand_float(rng)
    if k == "str":
        return rand_text(rng)
    if k == "list":
        return [rand_value(rng, depth + 1) for _ in range(rng.randint(0, 5))]
    d = {}
    for _ in range(rng.randint(0, 6)):
        d[rand_text(rng, 5) if rng.random() < 0.7 else rng.choice(["a", "b", "ab", "B", "\u00e9"])] = rand_value(rng, depth + 1)
    return d


def text_of(v, rng):
    seps = rng.choice([(",", ":"), (", ", ": "), (" ,\t", " :\r ")])
    return json.dumps(v, ensure_ascii=rng.random() < 0.5, separators=seps)


def main():
    tool = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 3000
    rng = random.Random(20240917)
    values = list(FIXED)
    values += [rand_value(rng) for _ in range(count)]
    values += [[rand_float(rng) for _ in range(50)] for _ in range(400)]
    values += [[rand_int(rng) for _ in range(20)] for _ in range(50)]
    texts = [text_of(v, rng) for v in values]
    assert all("\n" not in t for t in texts)
    data = ("\n".join(texts) + "\n").encode("utf-8")
    res = subprocess.run([tool, "json"], input=data, capture_output=True, check=True)
    lines = res.stdout.split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    if len(lines) != len(values):
        print(f"expected {len(values)} lines, got {len(lines)}")
        return 1
    bad = 0
    for v, t, line in zip(values, texts, lines):
        want_c = json.dumps(v, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode("utf-8")
        want_o = json.dumps(v, separators=(",", ":"), ensure_ascii=False).encode("utf-8")
        got = line.split(b"\t")
        if got[0] == b"ERR" or got != [want_c, want_o]:
            bad += 1
            if bad <= 5:
                print(f"input:    {t!r}\nexpected: {want_c!r}\n          {want_o!r}\ngot:      {line!r}")
    print(f"{len(values)} values, {bad} mismatches")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
