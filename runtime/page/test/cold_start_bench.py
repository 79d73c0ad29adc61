#!/usr/bin/python3
"""Cold start of the runtime page under Xvfb, against the bare WebKitGTK view
of shell_bench_bare_tool on an empty page, in the same run:
- to the page's first contentful paint: the real boot started quietly in the
  shown window (the page's "paint" entry, page origin plus its start, minus
  the spawn time);
- to the shell's mount in a hidden quiet start (--hidden never paints): the
  mount's first command, "get:diagnostics/matrix", in the runtime's trace.
Prints "ROW|..." lines for tools/bench/run.sh.
Usage (under Xvfb): cold_start_bench.py RUNTIME_EXE BARE_TOOL [ROUNDS] [--smoke]"""
import os
import re
import statistics
import subprocess
import sys
import time

from runtime_gui import Runtime, Session

EXE, BARE = sys.argv[1], sys.argv[2]
ARGS = sys.argv[3:]
SMOKE = "--smoke" in ARGS
ROUNDS = next((int(a) for a in ARGS if a.isdigit()), 1 if SMOKE else 5)
GOAL = 1.3


def bare_start(env):
    """Seconds from spawn to the bare view's first script message."""
    t0 = time.monotonic()
    p = subprocess.Popen([BARE], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    found = None
    for line in p.stdout:
        if "first-message" in line:
            found = time.monotonic() - t0
            break
    p.kill()
    p.wait()
    return found


def painted_start(env):
    """Seconds from spawn to the quiet page's first contentful paint (page clock)."""
    spawned = time.time()
    runtime = Runtime(EXE, env)
    try:
        report = runtime.report("cold_start_report", 120)
    finally:
        runtime.stop(15)
    if not report:
        return None
    return (report["time_origin_ms"] + report["fcp_ms"]) / 1000 - spawned


def hidden_mount(env):
    """Seconds from spawn to the hidden quiet start's mount (its first command)."""
    t0 = time.monotonic()
    p = subprocess.Popen([EXE, "--hidden"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    found = None
    for line in p.stderr:
        if line.startswith("trace native resolve_intent") and "get:diagnostics/matrix" in line:
            found = time.monotonic() - t0
            break
    p.terminate()
    try:
        p.wait(15)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
    return found


def main():
    bare, painted, hidden = [], [], []
    with Session() as session:
        for i in range(ROUNDS):
            # A fresh home each round: nothing cached from the run before.
            for fn, out, entry in ((bare_start, bare, None), (painted_start, painted, "/cold-start.html"),
                                   (hidden_mount, hidden, "/")):
                home = os.path.join(session.root, "home-%d-%s" % (i, fn.__name__))
                os.makedirs(home)
                env = session.env(entry or "/", HOME=home)
                if entry == "/":
                    env.pop("QUORVEL_TEST_ENTRY", None)
                v = fn(env)
                if v is not None:
                    out.append(v)
    if not bare:
        print("FAIL the bare view never reported")
        return 1
    b = statistics.median(bare)
    print("bare view to its first script message: %.3f s (%d rounds)" % (b, len(bare)))
    if painted:
        o = statistics.median(painted)
        print("quiet page to first contentful paint: %.3f s, %.2fx the bare view (goal <= %.1f)" % (o, o / b, GOAL))
        print("ROW|cold start to first contentful paint (quiet page) vs bare view|%.3f s|%.3f s|%.2fx|<=%.1fx|%s"
              % (o, b, o / b, GOAL, "yes" if o / b <= GOAL else "NO"))
    if hidden:
        h = statistics.median(hidden)
        print("hidden quiet start to the shell's mount: %.3f s, %.2fx the bare view" % (h, h / b))
        print("ROW|cold start to the shell's mount (--hidden, never painted) vs bare view|%.3f s|%.3f s|%.2fx|-|-"
              % (h, b, h / b))
    if SMOKE:
        ok = len(painted) == ROUNDS and len(hidden) == ROUNDS and all(v > 0 for v in painted + hidden)
        print(("ok   " if ok else "FAIL ") + "the paint and the mount measured")
        return 0 if ok else 1
    return 0


sys.exit(main())
