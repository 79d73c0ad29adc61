#!/usr/bin/python3
# Checks offline renders of the voice with numpy and aubio (YIN), from what
# the voice is meant to do. argv: job.json; prints one line per check and
# exits 1 on a failure.
import json, math, sys
import numpy as np
import aubio

RATE = 48000
job = json.load(open(sys.argv[1]))
failures = 0

def check(name, ok, detail=""):
    global failures
    print(("ok   " if ok else "FAIL ") + name + ("" if ok else " " + detail))
    if not ok:
        failures += 1

def floats(path):
    return np.fromfile(path, dtype="<f4").astype(np.float64)

def yin(x):
    hop = 256
    p = aubio.pitch("yin", 2048, hop, RATE)
    p.set_unit("Hz")
    p.set_tolerance(0.15)
    out = []
    x = x.astype(np.float32)
    for i in range(0, len(x) - hop, hop):
        f = p(x[i:i + hop])[0]
        if p.get_confidence() > 0.8 and f > 0:
            out.append(f)
    return float(np.median(out[4:])) if len(out) > 6 else 0.0

def rms(x):
    return float(np.sqrt(np.mean(x * x))) if len(x) else 0.0

if job["kind"] == "voice":
    left, right = floats(job["left"]), floats(job["right"])
    mono = left + right
    for e in job["events"]:
        a = int(round((e["at"] + 0.03) * RATE))
        b = int(round((e["at"] + e["length"] - 0.03) * RATE))
        heard = yin(mono[a:b])
        check(f"grain at {e['at']:.2f} s sounds at {e['hz']:.2f} Hz", abs(heard - e["hz"]) <= 0.01 * e["hz"], f"heard {heard:.2f}")
        want = math.tan((e["pan"] + 1) * math.pi / 4)
        ratio = rms(right[a:b]) / max(1e-12, rms(left[a:b]))
        check(f"grain at {e['at']:.2f} s pans {e['pan']:+.2f}", abs(ratio - want) <= 0.02 * want + 0.01, f"R/L {ratio:.4f} want {want:.4f}")
        # The 0.03 s ramp: the first 10 ms are far softer than the body.
        s = int(round(e["at"] * RATE))
        first = rms(mono[s:s + 480])
        body = rms(mono[s + 1440:s + 2880])
        check(f"grain at {e['at']:.2f} s ramps in", first < 0.5 * body, f"{first:.5f} vs {body:.5f}")
        # Loudness: gain x share x master (0.25) on a grain of peak 0.5.
    for q in job["quiet"]:
        a, b = int(q[0] * RATE), int(q[1] * RATE)
        check(f"nothing sounds from {q[0]} to {q[1]} s", float(np.max(np.abs(mono[a:b]))) < 1e-6)
    # The same grain at two volumes: its level follows the gain (loud^2).
    pairs = [(x, y) for i, x in enumerate(job["events"]) for y in job["events"][i + 1:] if abs(x["hz"] - y["hz"]) < 1e-6 and x["pan"] == y["pan"] and x["gain"] != y["gain"]]
    for x, y in pairs:
        level = lambda e: rms((left + right)[int((e["at"] + 0.03) * RATE):int((e["at"] + e["length"] - 0.03) * RATE)])
        ratio = level(y) / level(x)
        check(f"the grain at {y['at']:.2f} s is as loud as its gain says", abs(ratio - y["gain"] / x["gain"]) <= 0.02 * y["gain"] / x["gain"], f"{ratio:.4f} want {y['gain'] / x['gain']:.4f}")
    check("a grain played at two volumes", len(pairs) >= 1)
    check("the limiter's ceiling holds", float(np.max(np.abs(np.concatenate([left, right])))) <= 10 ** (-3 / 20))
else:
    x = floats(job["mono"])
    for m in job["sounds"]:
        a = int(round(m["at"] * RATE))
        b = int(round((m["at"] + m["length"] + 0.004) * RATE))
        seg = x[a:b]
        s = np.signbit(seg)
        c = np.nonzero(s[:-1] & ~s[1:])[0]
        if len(c) < 5:
            check(f"{m['name']} sounds", False, "too few crossings")
            continue
        # The glide from the periods between upward zero crossings: log
        # frequency against time, read at the sound's start and end.
        mid = (c[:-1] + c[1:]) / 2 / RATE
        hz = RATE / np.diff(c)
        slope, at0 = np.polyfit(mid, np.log(hz), 1)
        start = math.exp(at0 + slope * 0.003)
        end = math.exp(at0 + slope * (0.003 + m["length"]))
        check(f"{m['name']} starts near {m['from']} Hz", abs(start - m["from"]) <= 0.05 * m["from"], f"{start:.1f}")
        check(f"{m['name']} ends near {m['to']} Hz", abs(end - m["to"]) <= 0.04 * m["to"], f"{end:.1f}")
    for q in job["quiet"]:
        a, b = int(q[0] * RATE), int(q[1] * RATE)
        check(f"no second sound from {q[0]} to {q[1]} s", float(np.max(np.abs(x[a:b]))) < 1e-6)
sys.exit(1 if failures else 0)
