#!/usr/bin/python3
"""Cold start to the page's first native message, against a bare WebKitGTK
view on an empty page, in the same run; and the page's resolve_intent round
trip. Run under Xvfb: shell_bench.py RUNTIME_EXE BARE_TOOL [ROUNDS]"""
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

EXE, BARE = sys.argv[1], sys.argv[2]
ROUNDS = int(sys.argv[3]) if len(sys.argv) > 3 else 5
session = tempfile.mkdtemp()
rt_dir = os.path.join(session, "rt")
os.makedirs(rt_dir, mode=0o700)
bus = subprocess.run(["dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"],
                     capture_output=True, text=True).stdout.split("\n")
base = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
base.update(XDG_RUNTIME_DIR=rt_dir, DBUS_SESSION_BUS_ADDRESS=bus[0], ASAN_OPTIONS="detect_leaks=0")


def timed(cmd, env, pattern, stream):
    t0 = time.monotonic()
    p = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE if stream == "out" else subprocess.DEVNULL,
                         stderr=subprocess.PIPE if stream == "err" else subprocess.DEVNULL, text=True)
    pipe = p.stdout if stream == "out" else p.stderr
    found, line = None, ""
    for line in pipe:
        m = re.search(pattern, line)
        if m:
            found = (time.monotonic() - t0, m)
            break
    p.kill()
    p.wait()
    return found


bare, ours, trips = [], [], []
for i in range(ROUNDS):
    home = tempfile.mkdtemp(dir=session)
    env = dict(base, HOME=home)
    r = timed([BARE], env, r"first-message", "out")
    if r:
        bare.append(r[0])
    env = dict(base, HOME=home, QUORVEL_TEST_TRACE="1")
    r = timed([EXE, "--hidden"], env, r"trace native opening_quiet", "err")
    if r:
        ours.append(r[0])
    env["QUORVEL_TEST_ENTRY"] = "/bench.html"
    r = timed([EXE, "--hidden"], env, r"trace native bench_report (.*)", "err")
    if r:
        trips.append(r[1].group(1))

if bare and ours:
    b, o = statistics.median(bare), statistics.median(ours)
    print("cold start to first native message: runtime %.3f s, bare view %.3f s, ratio %.2f (goal <= 1.2)"
          % (o, b, o / b))
for t in trips:
    print("resolve_intent round trip from the page:", t, "(goal p50 < 1 ms)")
if len(bus) > 1 and bus[1].strip().isdigit():
    os.kill(int(bus[1]), 15)
shutil.rmtree(session, ignore_errors=True)
