#!/usr/bin/python3
"""The stain layer in the real creature window on a composited desktop (run
inside tools/xsession/window-session.sh --picom): the client's CPU with 48
landed stains at rest against the same client with no stain, in alternating
rounds, beside the X server's and the compositor's over the same spans; and
the wall time of a drawn frame with its swap while a press holds the vacuum
on a stain (the layer's exit log).
usage: stain_desktop_bench.py CLIENT FIXTURE_HTML
  QUORVEL_STAIN_IDLE_SECONDS (default 20) a span, QUORVEL_STAIN_ROUNDS (default 3)"""
import json
import os
import re
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "../../shell/test"))
from desk_checks import GREEN, Client, Desktop, creature_window, near, pixel, run, scratch, until  # noqa: E402

CLIENT, FIXTURE = sys.argv[1], sys.argv[2]
IDLE_S = float(os.environ.get("QUORVEL_STAIN_IDLE_SECONDS", "20"))
ROUNDS = int(os.environ.get("QUORVEL_STAIN_ROUNDS", "3"))
TICK = os.sysconf("SC_CLK_TCK")
MONITOR = "0" * 64  # unknown ids show on the primary monitor
CORE = {"schema": "quorvel.brindlow.core.v3", "being": "being-stain-bench", "identifier": "i" * 128,
        "code": "c" * 128, "source": "module.exports = {}", "key": "qvk_bench", "lineage": {"chain": [{}]}}


def place(i):
    return 0.08 + 0.12 * (i % 8), 0.1 + 0.15 * (i // 8)


def stains_file(n, mass):
    beings = ["a" * 128, "b" * 128, "c" * 128]
    stains = []
    for i in range(n):
        x, y = place(i)
        stains.append({"id": "%032x" % (i + 1), "being": beings[i % 3], "mass": mass, "seed": 7919 * i + 1,
                       "phase": ["solid", "liquid", "gas"][i % 3], "place": {"monitor": MONITOR, "x": x, "y": y},
                       "cleaned": 0, "dropped_at": 1})
    return json.dumps({"revision": n, "stains": stains}, separators=(",", ":"))


def store_with(stains):
    store = scratch("stain-bench-") + "/store"
    for d in ("/data/brindlow/being", "/data/brindlow/machine"):
        os.makedirs(store + d, mode=0o700, exist_ok=True)
    with open(store + "/data/brindlow/being/core.json", "w") as f:
        json.dump(CORE, f)
    if stains:
        with open(store + "/data/brindlow/machine/stains.json", "w") as f:
            f.write(stains)
    return store


def cpu_s(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICK
    except (OSError, TypeError):
        return None


def sibling(name):
    """The session's own server or compositor: started by the same session script as this one."""
    parent = os.getppid()
    for p in os.listdir("/proc"):
        if not p.isdigit():
            continue
        try:
            comm = open(f"/proc/{p}/comm").read().strip()
            stat = open(f"/proc/{p}/stat").read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if comm == name and int(stat[1]) == parent:
            return int(p)
    return None


def work_area():
    out = run("xprop", "-root", "_NET_WORKAREA")
    v = [int(n) for n in re.findall(r"\d+", out.split("=", 1)[-1])][:4]
    return v if len(v) == 4 else [0, 0, 1920, 1080]


def on_screen(i):
    wx, wy, ww, wh = work_area()
    x, y = place(i)
    return int(wx + x * ww), int(wy + y * wh)


def start(store, drawn_at=None):
    """The client up and, with stains, drawn; None when it did not come up."""
    client = Client(CLIENT, FIXTURE, QUORVEL_LOCAL_STORAGE=store, QUORVEL_TEST_RESIDENCE="active")
    if creature_window() is None or (drawn_at and until(lambda: not near(pixel(*drawn_at), GREEN, 20), 60) is None):
        client.stop()
        return None
    return client


def idle_span(stains, procs):
    """Percent of a core over IDLE_S seconds at rest: the client, then each of `procs`."""
    client = start(store_with(stains), on_screen(0) if stains else None)
    if client is None:
        return None
    try:
        time.sleep(3)  # the page's load and the stains' first frames are over
        pids = [client.proc.pid] + procs
        before = [cpu_s(p) for p in pids]
        t0 = time.monotonic()
        time.sleep(IDLE_S)
        span = time.monotonic() - t0
        after = [cpu_s(p) for p in pids]
    finally:
        client.stop()
    return [None if a is None or b is None else 100 * (a - b) / span for a, b in zip(after, before)]


def row(what, ours, ref, ratio, goal, met):
    print(f"ROW|{what}|{ours}|{ref}|{ratio}|{goal}|{'yes' if met else 'NO'}")


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def pct(v):
    return "unseen" if v is None else f"{v:.2f} %"


def close(client):
    """Closes the creature window as its close button does (the exit log is written then), else stops it."""
    ids = [line.split()[0] for line in run("wmctrl", "-l", "-x").splitlines() if "quorvel-brindlow" in line]
    for win in ids:
        run("wmctrl", "-i", "-c", win)
    try:
        client.proc.wait(30)
    except subprocess.TimeoutExpired:
        pass
    client.stop()


def vacuum_frame(whole):
    """The layer's average frame cost while a press holds the vacuum: (ms, backend, frames), or (why,)."""
    store = store_with(stains_file(3, 1))
    sx, sy = on_screen(0)
    extra = {"QUORVEL_STAIN_WHOLE_FRAMES": "1"} if whole else {}
    client = Client(CLIENT, FIXTURE, QUORVEL_LOCAL_STORAGE=store, QUORVEL_TEST_RESIDENCE="active", **extra)
    try:
        if creature_window() is None or until(lambda: not near(pixel(sx, sy), GREEN, 20), 60) is None:
            return ("the client did not come up",)
        time.sleep(1)
        run("xdotool", "mousemove", str(sx), str(sy), "mousedown", "1")
        time.sleep(2)  # the span held; the frames it draws are what is measured
        run("xdotool", "mouseup", "1")
    finally:
        close(client)
    log = open(store + "/data/brindlow/machine/brindlow.log", errors="replace").read()
    m = re.findall(r"residuos: backend=(\w+) quadros=(\d+) custo_medio_ms=([0-9.]+)", log)
    if not m:
        return ("no exit log: " + log[-500:],)
    return float(m[-1][2]), m[-1][0], int(m[-1][1])


def main():
    desk = Desktop()
    try:
        if not desk.up:
            print("the desktop window did not come up")
            return
        server, comp = sibling("Xvfb"), sibling("picom")
        rest = stains_file(48, 0.05)
        spans = {"stains": [], "none": []}
        for r in range(ROUNDS):
            for kind in (("stains", "none") if r % 2 == 0 else ("none", "stains")):
                got = idle_span(rest if kind == "stains" else None, [server, comp])
                print(f"round {r + 1} {kind}: " + ("did not start" if got is None else
                      f"client {pct(got[0])}, Xvfb {pct(got[1])}, picom {pct(got[2])}"), flush=True)
                if got:
                    spans[kind].append(got)
        med = {k: [median([s[i] for s in v]) for i in range(3)] for k, v in spans.items() if v}
        if "stains" not in med or "none" not in med:
            print("the client did not come up in every form")
            return
        added = med["stains"][0] - med["none"][0]
        row(f"client CPU added by 48 stains at rest under picom (median of {ROUNDS} x {IDLE_S:.0f} s)",
            f"{added:+.2f} % of a core", f"client without stains {pct(med['none'][0])}", "-", "<1 %", added < 1)
        row("client CPU with 48 stains at rest (whole process)", pct(med["stains"][0]),
            f"Xvfb {pct(med['stains'][1])} (without {pct(med['none'][1])}), picom {pct(med['stains'][2])} "
            f"(without {pct(med['none'][2])})", "-", "<1 % added", added < 1)

        # Three stains; the press holds the vacuum on a mass-1 stain, so every frame draws and presents.
        # The reference presents every frame whole.
        costs = {"parts": [], "whole": []}
        for r in range(ROUNDS):
            for kind in (("parts", "whole") if r % 2 == 0 else ("whole", "parts")):
                got = vacuum_frame(kind == "whole")
                print(f"round {r + 1} vacuum, {kind} frames: " + (got[0] if isinstance(got[0], str) else
                      f"{got[0]:.2f} ms ({got[1]}, {got[2]} frames)"), flush=True)
                if not isinstance(got[0], str):
                    costs[kind].append(got)
        if not costs["parts"] or not costs["whole"]:
            return
        ms, whole = median([c[0] for c in costs["parts"]]), median([c[0] for c in costs["whole"]])
        backend = costs["parts"][0][1]
        row(f"stain frame with present under picom, 3 stains, vacuum ({backend}, median of {ROUNDS})",
            f"{ms:.2f} ms", "16.67 ms (60 Hz)", f"{ms / 16.67:.2f}x", "<=1.0x", ms <= 16.67)
        row("the same frame against presenting it whole", f"{ms:.2f} ms", f"{whole:.2f} ms", f"{ms / whole:.2f}x",
            "<1.0x", ms < whole)
    finally:
        desk.close()


main()
