#!/usr/bin/python3
"""CPU of the creature client on its studio opening at rest: the client's own
page, with no runtime to reach, so its opening waits (and, in a build without
a world, fails); measured over 20 s once 10 s have passed, with every process
of the client, against an idle GTK window in the same run (median of 3).
Prints "ROW|..." lines for tools/bench/run.sh. Run inside
tools/xsession/window-session.sh --compositor.
usage: opening_rest_bench.py CLIENT TOOL"""
import os
import signal
import statistics
import subprocess
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "test"))
sys.path.insert(0, os.path.join(here, "..", "..", "..", "tools", "bench"))
from desk_checks import creature_window, scratch  # noqa: E402
from proctree import tree_cpu_percent, tree_pss_mib  # noqa: E402

CLIENT, TOOL = sys.argv[1:3]
SETTLE, SECONDS = 10, 20


def opening():
    root = scratch("brindlow-opening-")
    env = dict(os.environ, QUORVEL_LOCAL_STORAGE=root + "/store", ASAN_OPTIONS="detect_leaks=0",
               XDG_DATA_HOME=root + "/data", XDG_CONFIG_HOME=root + "/config", XDG_RUNTIME_DIR=root + "/run")
    os.makedirs(root + "/run", mode=0o700)
    proc = subprocess.Popen([CLIENT], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        if not creature_window(60):
            raise SystemExit("the creature window never appeared")
        t0 = time.monotonic()
        time.sleep(SETTLE)
        first = tree_cpu_percent(proc.pid, 3)
        rest = tree_cpu_percent(proc.pid, SECONDS)
        return rest, first, tree_pss_mib(proc.pid), time.monotonic() - t0
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def idle_gtk():
    proc = subprocess.Popen([TOOL, "gtk"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(2)
        return tree_cpu_percent(proc.pid, SECONDS)
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.wait()


def main():
    ours, gtk, pss = [], [], []
    for _ in range(3):
        rest, _first, mib, _ = opening()
        ours.append(rest)
        pss.append(mib)
        gtk.append(idle_gtk())
    o, g = statistics.median(ours), statistics.median(gtk)
    print("ROW|creature on its opening at rest (after 10 s), %% of a core, all its processes, vs an idle GTK window"
          "|%.2f %%|%.2f %%|%s|<=3%%|%s" % (o, g, "%.1fx" % (o / g) if g > 0 else "-", "yes" if o <= 3 else "NO"))
    print("NOTE|the creature on its opening held %.0f MB PSS with all its processes (median)" % statistics.median(pss))


main()
