#!/usr/bin/python3
"""Cold start to the page's first native message, against a bare WebKitGTK
view on an empty page, in the same run; and the page's resolve_intent round
trip; and the memory at rest (the proportional set size of all of a program's
processes: UI, web and network) of the runtime beside the bare view. Prints
"ROW|..." lines for tools/bench/run.sh. Run under Xvfb:
shell_bench.py RUNTIME_EXE BARE_TOOL [ROUNDS]"""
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



def tree_pss_kb(pid):
    """PSS of the process and all its descendants, in KiB."""
    pids, todo = [], [pid]
    while todo:
        p = todo.pop()
        pids.append(p)
        try:
            with open("/proc/%d/task/%d/children" % (p, p)) as f:
                todo += [int(c) for c in f.read().split()]
        except OSError:
            pass
    total = 0
    for p in pids:
        try:
            with open("/proc/%d/smaps_rollup" % p) as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def at_rest_kb(cmd, env, pattern, stream, settle=5.0):
    p = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE if stream == "out" else subprocess.DEVNULL,
                         stderr=subprocess.PIPE if stream == "err" else subprocess.DEVNULL, text=True)
    pipe = p.stdout if stream == "out" else p.stderr
    kb = None
    for line in pipe:
        if re.search(pattern, line):
            time.sleep(settle)  # let the start-up work end: "at rest"
            kb = tree_pss_kb(p.pid)
            break
    p.kill()
    p.wait()
    return kb


home = tempfile.mkdtemp(dir=session)
mem_bare = at_rest_kb([BARE, "--stay"], dict(base, HOME=home), r"first-message", "out")
mem_ours = at_rest_kb([EXE, "--hidden"], dict(base, HOME=home, QUORVEL_TEST_TRACE="1"), r"trace native opening_quiet", "err")

if bare and ours:
    b, o = statistics.median(bare), statistics.median(ours)
    print("cold start to first native message: runtime %.3f s, bare view %.3f s, ratio %.2f (goal <= 1.2)"
          % (o, b, o / b))
    print("ROW|cold start to first native message vs bare view|%.3f s|%.3f s|%.2fx|<=1.2x|%s"
          % (o, b, o / b, "yes" if o / b <= 1.2 else "NO"))
if mem_bare and mem_ours:
    print("ROW|memory at rest, PSS of all processes vs bare view|%.1f MB|%.1f MB|%.2fx|-|-"
          % (mem_ours / 1024, mem_bare / 1024, mem_ours / mem_bare))
for t in trips:
    print("resolve_intent round trip from the page:", t, "(goal p50 < 1 ms)")
    m = re.search(r'"p50_ms":\s*([0-9.]+)', t)
    if m:
        print("ROW|resolve_intent p50 from the page|%s ms|-|-|<1 ms|%s" % (m.group(1), "yes" if float(m.group(1)) < 1 else "NO"))
if len(bus) > 1 and bus[1].strip().isdigit():
    os.kill(int(bus[1]), 15)
shutil.rmtree(session, ignore_errors=True)
