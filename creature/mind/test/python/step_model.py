#!/usr/bin/python3
"""An independent model of a few steps of a creature's life and of its body's form.

Input (stdin): {"memory": <a dump>, "plan": <a plan>}. Output (stdout): the
memory after the plan (the members the step writes), the felt record and the
form with its pair measures decoded. Only awake beings out of the egg with no
sight and no dream: what a short life from an adopted memory needs."""
import base64
import copy
import json
import math
import struct
import sys
from datetime import datetime, timezone

LR = 0.018
KEEP = 1 - 0.000001
MOODS = ["joy", "anger", "sadness", "fear"]
PW = [0.9, 1.05, 1.15, 1.05, 0.9, 1.25, 0.85]


def finite(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool) and math.isfinite(v)


def clamp(v, lo, hi):
    return min(hi, max(lo, v))


def rnd(x):
    """Nearest integer, halves toward plus infinity."""
    return math.floor(x + 0.5)


def wrap(x, m):
    return math.fmod(math.fmod(x, m) + m, m)


def short(a, b):
    return math.fmod(math.fmod(b - a, 360) + 540, 360) - 180


def shash(a, b):
    w = math.sin(a * 12.9898 + b * 78.233) * 43758.5453
    return (w - math.floor(w)) * 2 - 1


def smooth(lo, hi, v):
    t = clamp((v - lo) / (hi - lo), 0, 1)
    return t * t * (3 - 2 * t)


def follow(was, seen, rise, fall, dt):
    tau = rise if seen > was else fall
    return was + (1 - math.exp(-dt / tau)) * (seen - was)


def iso(ms):
    ms = int(ms)
    return datetime.fromtimestamp(ms // 1000, tz=timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (ms % 1000)


def parse_iso(t):
    d = datetime.strptime(t, "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=timezone.utc)
    return round(d.timestamp() * 1000)


def dot(a, b):
    s = 0.0
    for x, y in zip(a, b):
        s += x * y
    return s


def temper_of(identity):
    out = []
    for t in range(4):
        mix = t + 1
        for ch in identity:
            mix = (mix * 31 + ord(ch) + t * 7) % 9973
        out.append(0.85 + 0.3 * mix / 9973)
    return out


def live(m, plan):
    n = len(m["field"])
    p = m
    w = m
    senses = p["senses"]
    sw = p["sense_weights"]
    iw, att, mem, asc, ow, motor = w["input_weights"], w["attention_weights"], w["coupling"], w["consolidation_weights"], w["output_weights"], w["motor"]
    nodes = p["geometry"]["nodes"]
    tones = p["body"]["tones"]
    egg = p["stage"] == "egg"
    if finite(plan.get("took")) and plan["took"] >= 0:
        p["step_ms"] = plan["took"]
    for k, d in (("spark", 0.4), ("surprise_mean", 0), ("gait", 0), ("motor_base", 0), ("heading", 0)):
        if not finite(p.get(k)):
            p[k] = d
    if "emotion" not in p:
        p["emotion"] = {"v": 1, "comfort": 0, "startle": 0, "frustration": 0, "missing": 0, "arousal": 0.4, "agency": 0.5, "agency_seen": 0,
                        "intensity": 0, "state": "neutral", "candidate": "neutral", "candidate_s": 0, "temper": temper_of(p["identity"]), "loud_habit": 0}
    if "sleep" not in p:
        p["sleep"] = {"v": 1, "mode": "awake", "debt": 0, "since": 0, "woke": 0, "life_s": 0, "seq": 0, "dream_next": 90, "dream": None,
                      "episodes": [], "dreams": [], "keys": []}
    hood = {i: None for i in range(n)}
    by_id = {d["id"]: d for d in p["neurons"]}
    for i in range(n):
        hood[i] = by_id.get(p["units"][i])
    last_ms = parse_iso(p["last_tick_at"])
    out = {"lived": 0, "touched": 0, "error": 0.0, "voiced": [], "waited": []}
    felt = None
    for s, now in enumerate(plan["times"]):
        row = plan["noise"][s]

        def nz(i):
            if i < 0 or i >= len(row):
                return None
            v = row[i]
            return v if finite(v) and -1 <= v <= 1 else None

        sl = p["sleep"]
        e = p["emotion"]
        dt = clamp((now - last_ms) / 1000, 0, 15)
        sl["life_s"] += dt
        vigor = 1 - 0.85 * smooth(0.45, 0.97, sl["debt"])
        ritual = 0
        mood = {k: 0 for k in MOODS}
        if e["state"] in mood:
            mood[e["state"]] = e["intensity"]
        loud = None
        h = plan.get("heard", {}).get(str(s))
        if isinstance(h, dict):
            def rd(v, lo, hi):
                return clamp(v if finite(v) else 0, lo, hi)
            vals = [rd(h.get("loud"), 0, 1), rd(h.get("pitch"), 0, 1), rd(h.get("voiced"), 0, 1), rd(h.get("bright"), 0, 1),
                    rd(h.get("tonal_x"), -1, 1), rd(h.get("tonal_y"), -1, 1), rd(h.get("beat"), 0, 1)]
            loud = vals[0]
            at = h["at"] if finite(h.get("at")) else 0
            senses["hearing"] = {"at": at, "hold": 600, "values": vals, "point": None, "expect": False}
            if "hearing" not in sw:
                sw["hearing"] = {"in": [[0] * 7 for _ in range(n)], "out": [[0] * n for _ in range(7)]}
            note = h.get("note")
            if isinstance(note, list) and len(note) == 4:
                mel = [rd(note[0], -1, 1), rd(note[1], 0, 1), rd(note[2], 0, 1), rd(note[3], 0, 1)]
                own = rd(h.get("note_own"), 0, 1)
                op = 1 - 0.7 * own
                sung = [clamp(mel[0] / op, -1, 1), mel[1], mel[2], clamp(mel[3] / op, 0, 1)]
                try:
                    key = rnd(12 * math.atanh(sung[0]))
                except (ValueError, OverflowError):
                    key = None
                before = senses.get("melody", {})
                book = before.get("book", {})
                lh = before.get("last_heard")
                if lh is not None and key is not None and math.exp(-max(0, at - lh["at"]) / 600) > 0.02:
                    rate = 0.018 * ((1 - own) + own * math.exp(-max(0, at - p["last_contact"]["at"]) / 4200))
                    r = book.setdefault(str(lh["key"]), {})
                    for k in sorted(r, key=float):
                        r[k]["weight"] *= 1 - rate
                    ent = r.setdefault(str(key), {"weight": 0, "note": list(sung)})
                    ent["weight"] += rate
                    for v in range(4):
                        ent["note"][v] += (sung[v] - ent["note"][v]) * rate
                senses["melody"] = {"at": at, "hold": 600, "values": mel, "point": None, "expect": True, "fresh": True, "leap": 0, "own": own,
                                    "scale": 12, "key": key, "last_heard": {"key": key, "at": at} if key is not None else None, "book": book}
                assert "melody" in sw, "the model needs the melody's weights born"
        names = sorted(senses)
        prev = list(p["field"])
        lc = p["last_contact"]
        trace = math.exp(-max(0, now - lc["at"]) / 4200)
        cx, cy = lc.get("x", 0), lc.get("y", 0)
        novelty = lc["novelty"] if finite(lc.get("novelty")) else 1
        touching = finite(lc.get("fx"))

        def tr_of(se):
            return 0 if se["at"] == 0 else math.exp(-max(0, now - se["at"]) / se["hold"])

        def interest(name):
            hw = sw[name].get("heard", [0, 0])
            t = hw[0] + hw[1]
            return abs(hw[0] - hw[1]) / t if t > 0 else 0

        # imagined pieces
        leap = None
        k = 0
        for name in names:
            se = senses[name]
            kw = sw[name]
            if not (se.get("expect") is True and "next" in kw and "arrival" in kw):
                continue
            slot = k % n
            k += 1
            chance = math.tanh(dot(kw["arrival"], prev))
            d = nz(slot)
            cared = max(interest(name), ritual)
            urged = d is not None and (d + 1) / 2 < chance * cared
            own = se.get("own", 0)
            outside = 0 if se.get("dreamt") else tr_of(se)
            occupying = 0 if se.get("dreamt") else outside * (1 - own) * cared
            occupied = occupying > 0.02
            th = se.get("thought")
            held = isinstance(th, dict) and isinstance(th.get("values"), list) and len(th["values"]) == len(se["values"])
            if not urged and not (held and not occupied):
                continue
            assert not (held and not occupied), "the model does not hold thoughts"
            piece = [math.tanh(dot(r, prev)) for r in kw["next"]]
            assert "book" not in se or not se["book"].get(str(se.get("key"))), "the model does not choose from the book"
            li = se.get("leap", -1) if isinstance(se.get("leap"), int) else -1
            pk = None
            if "book" in se and li >= 0:
                try:
                    pk = rnd(se["scale"] * math.atanh(piece[li]))
                except (ValueError, OverflowError):
                    pk = None
            if occupied:
                se["thought"] = {"values": piece, "key": pk}
                continue
            se.pop("thought", None)
            if li >= 0 and leap is None:
                leap = piece[li]
            if not se.get("dreamt") and outside > 0.02:
                continue
            if "book" in se and li >= 0:
                se["key"] = pk
            se.update({"values": piece, "at": now, "fresh": True, "dreamt": True})
        # live senses
        lives = []
        for name in names:
            se = senses[name]
            t = tr_of(se)
            if t > 0.02:
                pt = se.get("point")
                lives.append({"name": name, "se": se, "kw": sw[name], "tr": t, "inp": [v * t for v in se["values"]], "pt": pt,
                              "fresh": se.get("expect") is True and se.get("fresh") is True, "imag": se.get("dreamt") is True})
        waits = []
        for l in lives:
            if not l["fresh"] or "next" not in l["kw"]:
                continue
            l["wait"] = [0 if l["imag"] else l["se"]["values"][v] - math.tanh(dot(r, prev)) for v, r in enumerate(l["kw"]["next"])]
            waits.append(l)
            if not l["imag"]:
                out["waited"].append([s, l["name"], l["wait"]])
        for name in names:
            se = senses[name]
            kw = sw[name]
            if not (se.get("expect") is True and "next" in kw and "arrival" in kw):
                continue
            hw = list(kw.get("heard", [0, 0]))
            got = [l for l in waits if l["name"] == name and not l["imag"]]
            if got:
                news = sum(abs(x) for x in got[0]["wait"]) / len(got[0]["wait"])
                outward = 1 - se.get("own", 0)
                hw[0] += (news - hw[0]) * 0.02 * outward
                hw[1] += (news - hw[1]) * 0.002 * outward
            elif not (not se.get("dreamt") and tr_of(se) > 0.02):
                hw[1] *= 1 - 0.002
            kw["heard"] = hw
        inp = [trace, cx * trace, cy * trace, sum(prev) / n, math.sqrt(sum(x * x for x in prev) / n)]
        sensory, attention, memory, association, touch, new = [], [], [], [], [], []
        for i in range(n):
            x = dot(iw[i], inp)
            for l in lives:
                x += dot(l["kw"]["in"][i], l["inp"])
            sensory.append(x)
            attention.append(math.tanh(dot(att[i], prev)))
            memory.append(math.tanh(dot(mem[i], prev)))
            nd = nodes[i]
            if touching:
                d2 = (nd["x"] - lc["fx"]) ** 2 + (nd["y"] - lc.get("fy", 0)) ** 2
                touch.append(0.9 * novelty * trace * math.exp(-d2 / 0.0036))
            else:
                touch.append(0)
        for i in range(n):
            association.append(math.tanh(sum(asc[i][j] * prev[j] * attention[j] for j in range(n))))
            nd = nodes[i]
            reach = 0
            for l in lives:
                pt = l["pt"]
                if pt:
                    reach += pt["strength"] * l["tr"] * math.exp(-((nd["x"] - pt["x"]) ** 2 + (nd["y"] - pt["y"]) ** 2) / (pt["reach"] * pt["reach"]))
            drive = sensory[i] + 0.26 * attention[i] + 0.48 * memory[i] + 0.26 * association[i] + touch[i] + reach
            if nz(i) is not None:
                drive += 0.08 * nz(i)
            new.append(math.tanh(p["gains"][i] * drive + p["biases"][i]))
        pred = [math.tanh(dot(ow[r], new)) for r in range(5)]
        terr = [inp[r] - pred[r] for r in range(5)]
        for l in lives:
            l["err"] = [l["inp"][v] - math.tanh(dot(r, new)) for v, r in enumerate(l["kw"]["out"])]
        blame = []
        for i in range(n):
            b = sum(ow[r][i] * terr[r] for r in range(5))
            for l in lives:
                for v, x in enumerate(l["err"]):
                    b += l["kw"]["out"][v][i] * x
            blame.append((1 - new[i] ** 2) * b)
        # learning
        moved = 0.0
        for r in range(5):
            for i in range(n):
                was = ow[r][i]
                ow[r][i] = was * KEEP + LR * terr[r] * new[i]
                moved += abs(ow[r][i] - was)
        for l in lives:
            for v, x in enumerate(l["err"]):
                rr = l["kw"]["out"][v]
                for i in range(n):
                    rr[i] = rr[i] * KEEP + LR * x * new[i]
        for l in waits:
            for v, x in enumerate(l["wait"]):
                rr = l["kw"]["next"][v]
                for i in range(n):
                    rr[i] = rr[i] * KEEP + LR * x * prev[i]
        for name in names:
            se = senses[name]
            kw = sw[name]
            if not (se.get("expect") is True and "next" in kw and "arrival" in kw):
                continue
            came = 1 - se.get("own", 0) if any(l["name"] == name and not l["imag"] for l in waits) else 0
            inner = tr_of(se) if se.get("dreamt") else 0
            miss = came - math.tanh(dot(kw["arrival"], prev))
            kw["arrival"] = [a * KEEP + LR * miss * (1 - inner) * prev[i] for i, a in enumerate(kw["arrival"])]
        turned_parts = []
        for i in range(n):
            for c in range(5):
                was = iw[i][c]
                iw[i][c] = was * KEEP + LR * 0.22 * blame[i] * inp[c]
                moved += abs(iw[i][c] - was)
            for l in lives:
                rr = l["kw"]["in"][i]
                for v in range(len(rr)):
                    rr[v] = rr[v] * KEEP + LR * 0.22 * blame[i] * l["inp"][v]
        delta = {}
        for name, mtx, rate, with_att in (("a", att, LR * 0.16, False), ("m", mem, LR * 0.34, False), ("c", asc, LR * 0.12, True)):
            dd = [[0.0] * n for _ in range(n)]
            for i in range(n):
                for j in range(n):
                    was = mtx[i][j]
                    mtx[i][j] = was * KEEP + rate * blame[i] * prev[j] * (attention[j] if with_att else 1)
                    dd[i][j] = mtx[i][j] - was
                    moved += abs(dd[i][j])
            delta[name] = dd
        # rhythm
        own_pace = math.sqrt(0.0625 * p["pace"])
        for i in range(n):
            p["activity"][i] += (new[i] ** 2 - p["activity"][i]) * 0.005
            p["gains"][i] = clamp(p["gains"][i] * math.exp(0.02 * (own_pace - p["activity"][i])), 0.6, 8)
            p["unit_surprise"][i] += (abs(blame[i]) - p["unit_surprise"][i]) * 0.02
            wo = sum(abs(ow[r][i]) for r in range(5))
            for name in sorted(sw):
                kw = sw[name]
                wo += sum(abs(r[i]) for r in kw.get("out", [])) + sum(abs(r[i]) for r in kw.get("next", []))
                if "arrival" in kw:
                    wo += abs(kw["arrival"][i])
            p["salience"][i] += (abs(new[i]) * wo - p["salience"][i]) * 0.001
        p["pace"] += (sum(p["activity"]) / n - p["pace"]) / (p["steps"] + 1)
        # information
        outside = any(not l["imag"] for l in lives)
        if trace > 0.02 or outside:
            errs = []
            if trace > 0.02:
                errs += [abs(x) for x in terr[:3]]
                out["touched"] += 1
                out["error"] += (abs(terr[0]) + abs(terr[1]) + abs(terr[2])) / 3
            for l in lives:
                if not l["imag"]:
                    errs += [abs(x) for x in l["err"]]
            for l in waits:
                if not l["imag"]:
                    errs += [abs(x) for x in l["wait"]]
            absorbed = sum(errs) / len(errs)
            p["information_fast"] += (absorbed - p["information_fast"]) * 0.02
            p["information_slow"] += (absorbed - p["information_slow"]) * 0.002
            slow = p["information_slow"]
            progress = (slow - p["information_fast"]) / slow if slow > 0 else 1
            if progress < 0.03:
                p["unprocessed"] += absorbed
                c = nz(p["steps"] % n)
                if c is not None:
                    p["colored"] = min(1, p["colored"] + (1 - p["colored"]) * absorbed * (c + 1) / 2 / (n * 75))
        p["field"] = list(new)
        for name in names:
            if senses[name].get("fresh") is True:
                senses[name]["fresh"] = False
        p["last_tick_at"] = iso(now)
        last_ms = parse_iso(p["last_tick_at"])
        p["steps"] += 1
        if p.get("movement_reference") is None and moved > 0:
            p["movement_reference"] = moved / (n * 5 + 3 * n * n + 5 * n)
        expression = [sum(ow[r][i] * new[i] for r in range(5)) for i in range(n)]
        learning = [blame[i] + (new[i] - prev[i]) * 0.35 for i in range(n)]
        care = [iw[i][0] * trace + iw[i][1] * inp[1] + iw[i][2] * inp[2] + touch[i] for i in range(n)]
        parts = [sensory, attention, memory, association, expression, learning, care]
        # hue walk
        rate = (0.5 + p["spark"]) / 135000
        for i in range(n):
            d = hood[i]
            vx = vy = tot = 0.0
            for k2 in range(7):
                sg = math.tanh(parts[k2][i] * 3.6)
                st = abs(sg) * PW[k2]
                tone = math.radians(tones[k2][0] if sg >= 0 else tones[k2][1])
                vx += math.cos(tone) * st
                vy += math.sin(tone) * st
                tot += st
            if tot > 0.001:
                agree = math.hypot(vx, vy) / tot
                mix = math.degrees(math.atan2(vy, vx))
                hue = rnd(wrap(d["hue"] + short(d["hue"], mix) * rate * agree, 360) * 1e6) / 1e6
                d["hue"] = 0 if hue >= 360 else hue
        surprise = sum(abs(b) for b in blame) / n
        usual = p["surprise_mean"]
        p["surprise_mean"] += (surprise - usual) * 0.01
        startled = clamp(math.log(surprise / usual), -1, 1) if surprise > 0 and usual > 0 else 0
        p["spark"] = clamp(p["spark"] + startled * 0.006 + shash(nz(0) or 0, 0.5) * 0.012 + (0.4 - p["spark"]) * 0.003 + trace * 0.003, 0, 1)
        L = len(row)
        for k2 in range(7):
            alive = sum(abs(x) for x in parts[k2]) / n
            chance = surprise * alive * 0.05 * (0.5 + p["spark"])
            for side in range(2):
                slot = (2 * k2 + side) % L
                a, b = nz(slot), nz(L - 1 - slot)
                if a is not None and b is not None and (a + 1) / 2 < chance:
                    tones[k2][side] = wrap(tones[k2][side] + b * 3, 360)
        flat = [t for pair in tones for t in pair]
        moved_t = list(flat)
        space = 360 / 14
        for t in range(14):
            best, bd, bg = -1, math.inf, 0
            for u in range(14):
                if u != t:
                    g = short(flat[t], flat[u])
                    if abs(g) < bd:
                        best, bd, bg = u, abs(g), g
            if bd < space:
                direction = -1 if bg > 0 else (1 if bg < 0 else (-1 if t < best else 1))
                moved_t[t] = wrap(flat[t] + direction * (1 - bd / space) * 0.06 * (0.3 + p["spark"]), 360)
        for k2 in range(7):
            tones[k2][0], tones[k2][1] = moved_t[2 * k2], moved_t[2 * k2 + 1]
        if nz(n - 1) is not None:
            p["heading"] = wrap(p["heading"] + nz(n - 1) * surprise * 1.2 * (0.5 + p["spark"]), 2 * math.pi)
        # walk
        mx = sum(nd["x"] for nd in nodes) / n
        my = sum(nd["y"] for nd in nodes) / n
        wx = math.tanh(dot(ow[1], new))
        wy = math.tanh(dot(ow[2], new))
        prey = senses.get("prey")
        if prey and "next" in sw.get("prey", {}):
            near = math.exp(-(now - prey["at"]) / prey["hold"])
            if near > 0:
                wx += near * math.tanh(dot(sw["prey"]["next"][1], new))
                wy += near * math.tanh(dot(sw["prey"]["next"][2], new))
        roam = p["spark"] ** 2 * 0.55
        wx += math.cos(p["heading"]) * roam
        wy += math.sin(p["heading"]) * roam
        wx *= vigor * (1 - ritual)
        wy *= vigor * (1 - ritual)
        explore = (0.12 + 0.45 * p["spark"]) * vigor
        gx = gy = effort = 0.0
        kicks = []
        for i in range(n):
            ox, oy = nodes[i]["x"] - mx, nodes[i]["y"] - my
            ln = math.sqrt(ox * ox + oy * oy)
            ox, oy = (ox / ln, oy / ln) if ln > 0 else (0, 0)
            kick = explore * shash(nz(i), i + 1) if nz(i) is not None else 0
            kicks.append(kick)
            st = math.tanh(motor[i][0] * wx + motor[i][1] * wy + motor[i][2] * new[i] + kick)
            p["stroke"][i] = st
            gx += st * ox
            gy += st * oy
            effort += st * st
        gx, gy, effort = gx / n, gy / n, effort / n
        missed = (gx - 0.6 * wx) ** 2 + (gy - 0.6 * wy) ** 2
        p["motor_want"] = math.sqrt(wx * wx + wy * wy)
        p["motor_missed"] = missed
        p["motor_effort"] = effort
        better = -missed * 10 - 0.02 * effort - p["motor_base"]
        p["motor_base"] += better * 0.05
        learn = 3 * math.sqrt(n / 12) * (0.5 if egg else 1) * better
        for i in range(n):
            credit = learn * kicks[i] * (1 - p["stroke"][i] ** 2)
            motor[i] = [motor[i][0] * KEEP + credit * wx, motor[i][1] * KEEP + credit * wy, motor[i][2] * KEEP + credit * new[i]]
        p["gait"] = wrap(p["gait"] + 2 * math.pi * (0.3 + 0.7 * p["spark"]) * 0.16, 2 * math.pi)
        # feelings
        ratio = surprise / usual if surprise > 0 and usual > 0 else 1
        jolt = 0
        if loud is not None:
            jump = clamp((loud - 2 * e["loud_habit"] - 0.1) / 0.4, 0, 1)
            jolt = jump * (0.5 + 0.5 * clamp(math.log(ratio), 0, 1))
            e["loud_habit"] = follow(e["loud_habit"], loud, 20, 20, dt)
        wanted = p["motor_want"]
        tried = min(1, wanted)
        mis = min(1, p["motor_missed"] / (wanted * wanted * 0.36 + 0.05))
        e["comfort"] = follow(e["comfort"], trace, 0.8, 12, dt)
        e["startle"] = follow(e["startle"], jolt, 0.3, 6, dt)
        e["frustration"] = follow(e["frustration"], tried * mis * vigor, 2.5, 15, dt)
        e["missing"] = follow(e["missing"], max(0, pred[0] - trace), 20, 30, dt)
        e["arousal"] = follow(e["arousal"], max(p["spark"], e["startle"]), 0.6, 10, dt)
        if tried > 0.2:
            e["agency"] = follow(e["agency"], 1 - mis, 30, 30, dt)
            e["agency_seen"] += dt * tried
        ag = 0.5 + (e["agency"] - 0.5) * min(1, e["agency_seen"] / 60)
        tp = e["temper"]
        lean = {"neutral": 0,
                "joy": e["comfort"] * (1 - e["startle"]) * (1 - e["frustration"]) * tp[0],
                "anger": e["frustration"] * e["arousal"] * ag * (1 - e["startle"]) * tp[1],
                "sadness": e["missing"] * (1 - e["arousal"]) * (1 - e["startle"]) * tp[2],
                "fear": e["startle"] * (0.5 + 0.5 * e["arousal"]) * (1 - 0.5 * ag) * tp[3]}
        cand, top = "neutral", 0.12
        for mname in MOODS:
            if lean[mname] > top:
                cand, top = mname, lean[mname]
        if cand == e["candidate"]:
            e["candidate_s"] += dt
        else:
            e["candidate"], e["candidate_s"] = cand, 0
        switched = False
        if cand != e["state"] and e["candidate_s"] >= (0.2 if cand == "fear" else 1) and (
                e["state"] == "neutral" or cand == "neutral" or lean[cand] - lean[e["state"]] > 0.06):
            e["state"] = cand
            switched = True
        e["intensity"] = clamp(follow(e["intensity"], min(1, lean[e["state"]]), 0.5, 8, dt), 0, 1)
        sl["debt"] = min(1, sl["debt"] + dt / 9000 * (1 + 0.4 * e["arousal"] + 0.4 * p["motor_effort"]))
        assert sl["debt"] < 0.78, "the model stays awake"
        mel = senses.get("melody")
        if mel and any(l["name"] == "melody" and not l["imag"] for l in waits) and finite(mel.get("key")) and mel.get("own", 0) <= 0.5:
            sl["keys"] = (sl["keys"] + [mel["key"]])[-6:]
        last = sl["episodes"][-1] if sl["episodes"] else None
        since = sl["life_s"] - last["life_s"] if last else math.inf
        worth = (switched and e["intensity"] > 0.3) or (trace > 0.6 and trace > e["comfort"] + 0.2) or (e["intensity"] > 0.5 and since > 120)
        if worth and not since < 10:
            assert len(sl["episodes"]) < 32 and "sight" not in senses, "the model keeps few episodes and sees nothing"
            sl["seq"] += 1
            sl["episodes"].append({"id": "e%d" % sl["seq"], "life_s": rnd(sl["life_s"]), "mood": {"state": e["state"], "intensity": rnd(e["intensity"] * 100) / 100},
                                   "keys": list(sl["keys"]), "hues": [], "touch": 1 if trace > 0.3 else 0})
        # voice
        mood = {k2: 0 for k2 in MOODS}
        if e["state"] in mood:
            mood[e["state"]] = e["intensity"]
        v = p["voice"]
        cords = v["cords"]
        wanted_c = 1 + (len(p["neurons"]) - 12) // 8
        assert len(cords) >= wanted_c or cords == [] and wanted_c == 1, "the model only gives the first cord"
        assert len(cords) >= 1, "the model needs a cord"
        vleap = leap if finite(leap) else None
        ins = [math.tanh(sum(pt) / n * 3) for pt in parts] + [math.tanh(sum(new) / n * 3)]
        warmth = math.exp(-max(0, now - lc["at"]) / 4200)
        ins += [warmth, 1]
        longing = max(0, pred[0] - warmth)
        opace = math.sqrt(0.0625 * p["pace"])
        v.setdefault("spent", [0] * len(cords))
        v.setdefault("breath", [1] * len(cords))
        v.setdefault("shaped", [[0] * 7 for _ in cords])
        lift = [0.06 * mood["joy"] - 0.08 * mood["sadness"] + 0.09 * mood["fear"], 0.1 * mood["joy"] + 0.15 * mood["anger"] - 0.12 * mood["sadness"],
                0.2 * mood["anger"] + 0.1 * mood["fear"], 0.15 * mood["joy"] + 0.1 * mood["anger"] - 0.15 * mood["sadness"] + 0.2 * mood["fear"],
                0, 0, 0.1 * mood["joy"] - 0.1 * mood["fear"]]
        sung = []
        for c, rows in enumerate(cords):
            outs, emit = [], []
            for r in range(7):
                x = dot(rows[r], ins)
                if r == 4:
                    x += warmth * 2.5 + (v["breath"][c] * 2.5 if vleap is not None else 0) + longing * 2.5 - 0.8
                y = 1 / (1 + math.exp(-x))
                outs.append(y)
                emit.append(clamp(y + lift[r], 0, 1))
            if emit[4] > 0.55:
                emit[4] = min(1, 0.55 + (emit[4] - 0.55) * (1 + 0.12 * mood["joy"] + 0.15 * mood["anger"] - 0.25 * mood["sadness"] - 0.1 * mood["fear"]) * vigor)
            aud = max(0, emit[4] - 0.55) / 0.45
            v["spent"][c] += (aud * aud - v["spent"][c]) * 0.005
            if opace + v["spent"][c] > 0:
                v["breath"][c] = min(1, v["breath"][c] * math.exp(0.02 * (opace - v["spent"][c]) / (opace + v["spent"][c])))
            for r in range(7):
                off = 1 - outs[r] if r == 4 else outs[r] - 0.5
                pull = warmth * off
                firm = 1 / (1 + v["shaped"][c][r])
                v["shaped"][c][r] += pull * pull
                rows[r] = [wt * (1 - 0.0005 * firm) + 0.02 * pull * firm * ins[k2] for k2, wt in enumerate(rows[r])]
            sung.append(emit)
        v["sung"], v["leap"] = sung, vleap
        out["voiced"].append([vleap, max(x[4] for x in sung)])
        out["lived"] = s + 1
        turned = []
        for l in range(n):
            for r in range(l + 1, n):
                turned.append(sum((delta[k2][l][r] + delta[k2][r][l]) / 2 for k2 in "amc"))
        felt = {"signals": dict(zip(["sensory", "attention", "memory", "association", "expression", "learning", "care"], parts)),
                "turned": turned, "surprise": surprise, "leap": leap, "expected": pred[:3]}
    return out, felt


def form(m, felt):
    """The body's form, its pair measures as plain numbers (before they become integers)."""
    n = len(m["field"])
    f = m["field"]
    A, M, C = m["attention_weights"], m["coupling"], m["consolidation_weights"]
    parts = [felt["signals"][k] for k in ["sensory", "attention", "memory", "association", "expression", "learning", "care"]]
    turned = felt["turned"]
    body = m["body"]
    tones = body["tones"]
    pt = [tones[k] for k in [0, 1, 2, 3, 4, 5, 6, 1, 2, 3, 6, 5]]
    tw = [0.9, 1.05, 1.15, 1.05, 0.9, 1.25, 0.85, 1.05, 1.15, 1.05, 0.85, 1.25]
    gait = m["gait"]
    power = (1 + math.cos(gait)) / 2
    shove, fold = 0.4 + 1.2 * power, (1 - power) * 0.6
    nodes = m["geometry"]["nodes"]
    mx, my = sum(d["x"] for d in nodes) / n, sum(d["y"] for d in nodes) / n
    sides = []
    for d in nodes:
        ox, oy = d["x"] - mx, d["y"] - my
        ln = math.hypot(ox, oy)
        sides.append((ox / ln, oy / ln) if ln > 0 else (0, 0))
    mood = {k: 0 for k in MOODS}
    e = m["emotion"]
    if e["state"] in mood:
        mood[e["state"]] = e["intensity"]
    joy, anger, sad, fear = mood["joy"], mood["anger"], mood["sadness"], mood["fear"]
    sleepy = smooth(0.45, 0.97, m["sleep"]["debt"])
    openness = 0.22 * joy - 0.12 * sad - 0.28 * fear + 0.04 * anger
    offs, pushes = [], []
    for i in range(n):
        o = sides[i]
        st = m["stroke"][i]
        swell = f[i] * 0.5 * (1 - 0.5 * sleepy) - abs(st) * fold + openness + math.sin(gait * 9 + i * 2.4) * 0.07 * fear
        offs.append((o[0] * swell, o[1] * swell))
        pushes.append((st * o[0] * shove * (1 + 0.5 * anger), st * o[1] * shove * (1 + 0.5 * anger)))
    ax, ay = sum(o[0] for o in offs) / n, sum(o[1] for o in offs) / n
    drive = []
    for i in range(n):
        drive += [rnd(math.tanh(pushes[i][0] + offs[i][0] - ax) * 10000) / 10000, rnd(math.tanh(pushes[i][1] + offs[i][1] - ay) * 10000) / 10000]
    peaks = [max(0.01, max(abs((A[l][r] + A[r][l]) * 4.4 + (M[l][r] + M[r][l]) * 5.6 + (C[l][r] + C[r][l]) * 4.8) / 2 for r in range(n) if r != l))
             for l in range(n)]
    # founders only: every neuron a root, the roots' closed circle by id
    order = sorted(range(n), key=lambda i: m["units"][i])
    pos = {u: k for k, u in enumerate(order)}

    def hops(l, r):
        d = abs(pos[l] - pos[r])
        return min(d, n - d)
    hue_of = {d["id"]: d["hue"] for d in m["neurons"]}
    out = {k: [] for k in ["rest", "stiffness", "flow", "bend", "spread", "activity", "pulse", "hue", "lightness", "opacity", "accent"]}
    idx = 0
    grown = clamp((len(m["neurons"]) - 24) / 96, 0, 1)
    for l in range(n):
        for r in range(l + 1, n):
            hop = max(1, hops(l, r))
            vals = [(pp[l] + pp[r]) / 2 for pp in parts]
            a = (A[l][r] + A[r][l]) / 2
            me = (M[l][r] + M[r][l]) / 2
            c = (C[l][r] + C[r][l]) / 2
            care, learning = vals[6], vals[5]
            bare = a * 4.4 + me * 5.6 + c * 4.8
            lean = bare + f[l] * f[r] * 1.6
            rel = min(1, abs(bare) / min(peaks[l], peaks[r]))
            structure = 0.01 + 0.99 * rel ** 6
            relation = math.tanh(lean)
            bond = abs(relation)
            moved = turned[idx]
            beat = math.tanh(abs(moved) * 180)
            live_ = math.tanh((abs(f[l]) + abs(f[r])) * 2.8 + abs(care) * 0.8 + abs(learning) * 0.6 + beat * 0.7)
            direction = (relation > 0) - (relation < 0) if relation != 0 else (moved > 0) - (moved < 0)
            strength = math.tanh(abs(a) * 2 + abs(me) * 2.2 + abs(c) * 2)
            body_open = clamp(1 + 0.35 * joy - 0.22 * sad - 0.3 * fear + 0.06 * anger, 0.55, 1.5)
            shiver = 0.08 * fear
            out["rest"].append((0.052 + (1 - relation) * 0.057) * hop * body_open * ((1 + shiver * math.sin(gait * 9 + idx * 2.4)) if shiver > 0 else 1))
            out["stiffness"].append((2.6 + bond * 3.8) * (0.3 + 0.7 * structure) / hop ** 2 * (1 + 0.8 * anger + 0.25 * fear))
            out["flow"].append(direction * live_ * (0.14 + bond * 0.72 + beat * 0.2) * body["speed"] * max(0.15, 1 + 0.6 * joy - 0.5 * sad - 0.65 * sleepy))
            out["bend"].append((a * 0.075 + me * 0.065 - c * 0.055) * body["bend"] * (1 - 0.5 * anger))
            out["spread"].append((0.0025 + live_ * 0.027 + strength * 0.012) * body["thickness"] * max(0.4, 1 + 0.25 * joy - 0.3 * sad - 0.2 * fear))
            out["activity"].append(live_)
            out["pulse"].append(min(1, beat + 0.6 * anger * live_))
            vals12 = vals + [a, me, c, care, learning + moved * 24]
            vx = vy = tot = 0.0
            for k in range(12):
                sg = math.tanh(vals12[k] * 3.6)
                st = abs(sg) * tw[k]
                t = math.radians(pt[k][0] if sg >= 0 else pt[k][1])
                vx += math.cos(t) * st
                vy += math.sin(t) * st
                tot += st
            hl, hr = math.radians(hue_of[m["units"][l]]), math.radians(hue_of[m["units"][r]])
            base = math.degrees(math.atan2(math.sin(hl) + math.sin(hr), math.cos(hl) + math.cos(hr)))
            pull = math.degrees(math.atan2(vy, vx)) if tot > 0.001 else base
            out["hue"].append(wrap(base + clamp(short(base, pull), -18, 18), 360))
            circle = hop == 1
            out["accent"].append(grown * 0.4 * (0.4 if circle else 1) * (0.5 + 0.5 * live_))
            out["lightness"].append(min(78, 49 + live_ * 17 + beat * 11 + body["shine"] + 10 * joy - 14 * sad + 5 * fear - 16 * sleepy))
            holds = max(0.6, math.sqrt(structure)) if hop == 1 else (0.35 * math.sqrt(structure) if hop == 2 else 0)
            out["opacity"].append(min(0.94, 0.12 + strength * 0.32 + live_ * 0.38 + beat * 0.2) * holds)
            idx += 1
    out["drive"] = drive
    return out


def main():
    if "--self-test" in sys.argv:
        assert rnd(2.5) == 3 and rnd(-2.5) == -2 and short(350, 10) == 20 and short(10, 350) == -20
        assert abs(shash(0, 0.5) - (2 * (math.sin(39.1165) * 43758.5453 % 1) - 1)) < 1e-9
        assert struct.unpack("<i", base64.b64decode("AQAAAA=="))[0] == 1
        print("ok")
        return
    given = json.load(sys.stdin)
    m = copy.deepcopy(given["memory"])
    out, felt = live(m, given["plan"])
    shaped = form(m, felt) if felt else None
    json.dump({"memory": m, "outcome": out, "felt": felt, "form": shaped}, sys.stdout)


if __name__ == "__main__":
    main()
