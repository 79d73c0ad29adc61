#!/usr/bin/python3
"""The stain layer on a composited desktop (run inside
tools/xsession/window-session.sh --picom): the overlay demo's CPU with 48
landed stains at rest under its 60 Hz frames, beside the X server's and the
compositor's over the same span, and the wall time of a drawn frame with its
swap while a press holds the vacuum on a stain.
usage: stain_desktop_bench.py DEMO   (QUORVEL_STAIN_IDLE_SECONDS, default 60)"""
import json
import os
import re
import subprocess
import sys
import tempfile
import time

DEMO = sys.argv[1]
IDLE_S = float(os.environ.get("QUORVEL_STAIN_IDLE_SECONDS", "60"))
TICK = os.sysconf("SC_CLK_TCK")
MONITOR = "0" * 64  # unknown ids show on the primary monitor


def stains_file(n, mass):
    beings = ["a" * 128, "b" * 128, "c" * 128]
    stains = []
    for i in range(n):
        stains.append({"id": "%032x" % (i + 1), "being": beings[i % 3], "mass": mass, "seed": 7919 * i + 1,
                       "phase": ["solid", "liquid", "gas"][i % 3],
                       "place": {"monitor": MONITOR, "x": 0.08 + 0.12 * (i % 8), "y": 0.1 + 0.15 * (i // 8)},
                       "cleaned": 0, "dropped_at": 1})
    return json.dumps({"revision": n, "stains": stains}, separators=(",", ":"))


def cpu_s(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICK
    except OSError:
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


def start(path):
    err = open(path + ".err", "w")
    proc = subprocess.Popen([DEMO, path], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=err, text=True)
    # The demo names its host once the layer is open.
    end = time.monotonic() + 60
    while time.monotonic() < end and proc.poll() is None:
        if "host " in open(path + ".err").read():
            break
        time.sleep(0.05)
    return proc, err


def stop(proc, err, path):
    proc.stdin.close()
    proc.wait(30)
    err.close()
    return open(path + ".err").read()


def row(what, ours, ref, ratio, goal, met):
    print(f"ROW|{what}|{ours}|{ref}|{ratio}|{goal}|{'yes' if met else 'NO'}")


def main():
    work = tempfile.mkdtemp(prefix="stain-bench-")
    # 48 stains at rest: after their corrosion nothing is drawn.
    idle = work + "/idle.json"
    open(idle, "w").write(stains_file(48, 0.05))
    proc, err = start(idle)
    time.sleep(1)  # landed long ago: the first frames draw them once
    server, comp = sibling("Xvfb"), sibling("picom")
    before = [cpu_s(proc.pid), cpu_s(server) if server else None, cpu_s(comp) if comp else None]
    t0 = time.monotonic()
    time.sleep(IDLE_S)
    span = time.monotonic() - t0
    after = [cpu_s(proc.pid), cpu_s(server) if server else None, cpu_s(comp) if comp else None]
    stop(proc, err, idle)
    pct = [None if a is None or b is None else 100 * (a - b) / span for a, b in zip(after, before)]
    ref = ", ".join(f"{n} " + (f"{v:.2f} %" if v is not None else "unseen") for n, v in (("Xvfb", pct[1]), ("picom", pct[2])))
    row(f"stain demo CPU, 48 stains at rest, 60 Hz frames, {span:.0f} s", f"{pct[0]:.2f} % of a core", ref, "-",
        "<1 %", pct[0] < 1)
    print("NOTE|the demo's 60 Hz timer wakes its main loop by itself; in the client the stain frames ride on the "
          "companion's drift ticks")

    # Three stains; the press holds the vacuum on a mass-1 stain, so every frame draws and swaps.
    drawn = work + "/drawn.json"
    open(drawn, "w").write(stains_file(3, 1))
    proc, err = start(drawn)
    geo = subprocess.run(["xdotool", "getdisplaygeometry"], capture_output=True, text=True).stdout.split()
    w, h = int(geo[0]), int(geo[1])
    subprocess.run(["xdotool", "mousemove", str(int(0.08 * w)), str(int(0.1 * (h - 40))), "mousedown", "1"])
    time.sleep(2)
    subprocess.run(["xdotool", "mouseup", "1"])
    log = stop(proc, err, drawn)
    m = re.search(r"residuos: backend=(\w+) quadros=(\d+) custo_medio_ms=([0-9.]+)", log)
    if not m:
        print("no exit log from the demo:\n" + log[-2000:])
        return
    ms = float(m.group(3))
    row(f"stain frame with swap under picom, 3 stains, vacuum ({m.group(1)}, {m.group(2)} frames)", f"{ms:.2f} ms",
        "16.67 ms (60 Hz)", f"{ms / 16.67:.2f}x", "<=1.0x", ms <= 16.67)


main()
