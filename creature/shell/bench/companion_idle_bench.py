#!/usr/bin/python3
"""CPU of the client at rest: a collapsed companion over a static page with
its pacing thread running, against an idle GTK window and a bare thread
sleeping to 60 Hz deadlines, measured in the same run (median of 3 each).
Prints "ROW|..." lines for tools/bench/run.sh. Run inside
tools/xsession/window-session.sh --compositor.
usage: companion_idle_bench.py CLIENT TOOL FIXTURE_HTML [SECONDS]"""
import os
import signal
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "test"))
from desk_checks import Client, creature_window, until, width  # noqa: E402

CLIENT, TOOL, FIXTURE = sys.argv[1:4]
SECONDS = float(sys.argv[4]) if len(sys.argv) > 4 else 60
TICK = os.sysconf("SC_CLK_TCK")


def cpu(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def wakes(pid):
    """Voluntary context switches of the process's threads alive now, by
    kind: the main thread, a named thread by its name, "other" for the rest."""
    n = {}
    own = open(f"/proc/{pid}/comm").read().strip()
    for t in os.listdir(f"/proc/{pid}/task"):
        try:
            name = open(f"/proc/{pid}/task/{t}/comm").read().strip()
            kind = "main" if t == str(pid) else ("other" if name == own else name)
            for line in open(f"/proc/{pid}/task/{t}/status"):
                if line.startswith("voluntary_ctxt_switches:"):
                    n[kind] = n.get(kind, 0) + int(line.split()[1])
        except OSError:
            pass
    return n


def measure(pid, woken=None):
    time.sleep(2)  # past the start
    c0, w0, t0 = cpu(pid), wakes(pid), time.monotonic()
    time.sleep(SECONDS)
    c1, w1, t1 = cpu(pid), wakes(pid), time.monotonic()
    if woken is not None:
        woken.append({k: (w1[k] - w0.get(k, 0)) / (t1 - t0) for k in w1})
    return 100 * (c1 - c0) / (t1 - t0)


def client_at_rest(woken):
    c = Client(CLIENT, FIXTURE)
    try:
        win = creature_window()
        until(lambda: win and width(win) == 251, 60)
        return measure(c.proc.pid, woken)
    finally:
        c.stop()


def reference(kind):
    proc = subprocess.Popen([TOOL, kind], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        return measure(proc.pid)
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.wait()


def main():
    ours, gtk, bare, woken = [], [], [], []
    for _ in range(3):
        ours.append(client_at_rest(woken))
        gtk.append(reference("gtk"))
        bare.append(reference("sleeper"))
    o, g, b = statistics.median(ours), statistics.median(gtk), statistics.median(bare)
    ratio = o / b if b > 0 else float("inf")
    met = "yes" if o <= 1.0 and ratio <= 3 else "NO"
    print("ROW|collapsed companion at rest, %% of a core vs a bare 60 Hz sleeper|%.3f %%|%.3f %%|%.2fx|<=1%%, <=3x|%s"
          % (o, b, ratio, met))
    print("NOTE|idle GTK window in the same run: %.3f %% of a core" % g)
    kinds = sorted({k for w in woken for k in w}, key=lambda k: -statistics.median(w.get(k, 0) for w in woken))
    rates = [(k, statistics.median(w.get(k, 0) for w in woken)) for k in kinds]
    split = ", ".join("%s %.1f" % (k, r) for k, r in rates if r >= 0.5)
    print("NOTE|the client at rest woke %.1f times a second (all its threads, median): %s"
          % (statistics.median(sum(w.values()) for w in woken), split))


main()
