#!/usr/bin/python3
"""CPU of the client at rest: a collapsed companion over a static page with
its pacing thread running, against an idle GTK window and a bare thread
sleeping to 60 Hz deadlines, measured in the same run (median of 3 each).
Prints "ROW|..." lines for tools/bench/run.sh. Run inside
tools/xsession/window-session.sh --compositor.
usage: companion_idle_bench.py CLIENT TOOL FIXTURE_HTML [SECONDS]"""
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import time

CLIENT, TOOL, FIXTURE = sys.argv[1:4]
SECONDS = float(sys.argv[4]) if len(sys.argv) > 4 else 60
TICK = os.sysconf("SC_CLK_TCK")


def cpu(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def until(fn, seconds=60):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        v = fn()
        if v:
            return v
        time.sleep(0.1)
    return None


def measure(cmd, env=None, ready=None):
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        if ready:
            ready()
        time.sleep(2)  # past the start
        c0, t0 = cpu(proc.pid), time.monotonic()
        time.sleep(SECONDS)
        return 100 * (cpu(proc.pid) - c0) / (time.monotonic() - t0)
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def client_ready():
    def collapsed():
        for w in subprocess.run(["xdotool", "search", "--onlyvisible", "--class", "quorvel-brindlow"],
                                capture_output=True, text=True).stdout.split():
            out = subprocess.run(["xwininfo", "-id", w], capture_output=True, text=True).stdout
            if re.search(r"Width:\s+251\b", out):
                return True
        return False
    until(collapsed)


def main():
    root = tempfile.mkdtemp(prefix="brindlow-idle-")
    env = dict(os.environ, QUORVEL_LOCAL_STORAGE=root + "/store", QUORVEL_TEST_ENTRY=FIXTURE,
               ASAN_OPTIONS="detect_leaks=0")
    ours, gtk, bare = [], [], []
    for _ in range(3):
        ours.append(measure([CLIENT], env, client_ready))
        gtk.append(measure([TOOL, "gtk"]))
        bare.append(measure([TOOL, "sleeper"]))
    o, g, b = statistics.median(ours), statistics.median(gtk), statistics.median(bare)
    ratio = o / b if b > 0 else float("inf")
    met = "yes" if o <= 1.0 and ratio <= 3 else "NO"
    print("ROW|collapsed companion at rest, %% of a core vs a bare 60 Hz sleeper|%.3f %%|%.3f %%|%.2fx|<=1%%, <=3x|%s"
          % (o, b, ratio, met))
    print("NOTE|idle GTK window in the same run: %.3f %% of a core" % g)


main()
