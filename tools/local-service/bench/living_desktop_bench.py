#!/usr/bin/python3
"""The living product at rest (run inside tools/pulse/private-pulse.sh and
tools/xsession/window-session.sh --compositor): the local service, the real
runtime signed up through its window, the real creature living against the
service with its sound off. CPU of each program with all its processes over
SECONDS once the creature lives, and their PSS, each beside the same program
idle on a still page in the same run: the runtime on its surface before the
creature starts, the creature client on a still fixture page.
Prints "ROW|..." lines for tools/bench/run.sh.
usage: living_desktop_bench.py RUNTIME CLIENT NODE [SECONDS]"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "test"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "bench"))
from desktop import SOURCE, Creature, Runtime, Service, in_surface, programs_env, sign_up  # noqa: E402
from proctree import tree_cpu_percent, tree_pss_mib  # noqa: E402

RUNTIME, CLIENT, NODE = sys.argv[1:4]
SECONDS = float(sys.argv[4]) if len(sys.argv) > 4 else 60
SETTLE = 10
STILL = os.path.join(SOURCE, "creature/shell/test/window/fixture.html")


def both_cpu(a, b, seconds):
    """Two process trees measured over the same seconds."""
    out = {}
    threads = [threading.Thread(target=lambda k, p: out.__setitem__(k, tree_cpu_percent(p, seconds)), args=(k, p))
               for k, p in (("a", a), ("b", b))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return out["a"], out["b"]


def silent(store):
    """Sound off, as the tray's switch leaves it."""
    machine = os.path.join(store, "data", "brindlow", "machine")
    os.makedirs(machine, exist_ok=True)
    with open(os.path.join(machine, "silence.on"), "w") as f:
        f.write("on\n")


def row(what, ours, ref, unit):
    ratio = "%.2fx" % (ours / ref) if ref > 0 else "-"
    print("ROW|%s|%.1f %s|%.1f %s|%s|-|-" % (what, ours, unit, ref, unit, ratio), flush=True)


def main():
    root = tempfile.mkdtemp(prefix="living-desktop-bench-")
    shots = os.path.join(root, "logs")
    os.makedirs(shots)
    service = Service(NODE, os.path.join(root, "service"), "127.0.0.209", 18089, shots)
    runtime = still = creature = None
    try:
        service.start()
        env = programs_env(service, os.path.join(root, "home"))
        # The creature client on a still page, with no runtime to reach.
        still_store = os.path.join(root, "still")
        silent(still_store)
        still = Creature(CLIENT, dict(env, QUORVEL_LOCAL_STORAGE=still_store, QUORVEL_TEST_ENTRY=STILL), still_store, shots)
        still.start()
        time.sleep(SETTLE)
        still_cpu = tree_cpu_percent(still.proc.pid, SECONDS)
        still_pss = tree_pss_mib(still.proc.pid)
        still.stop()

        runtime = Runtime(RUNTIME, dict(env, QUORVEL_TEST_AUTOMATION="1"), shots)
        s = runtime.start()
        s.wait("//p[text()='a chave é sua']", 120)
        s.wait_gone("//*[contains(@class,'studio-intro')]", 60)
        sign_up(s, service)
        in_surface(s)
        pid = runtime.driver.children()[0]
        time.sleep(SETTLE)
        idle_runtime_cpu = tree_cpu_percent(pid, SECONDS)
        idle_runtime_pss = tree_pss_mib(pid)

        store = os.path.join(root, "creature")
        silent(store)
        creature = Creature(CLIENT, dict(env, QUORVEL_LOCAL_STORAGE=store), store, shots)
        creature.start()
        if not creature.wait_state("active", code="BRINDLOW_OK", timeout=600):
            raise SystemExit("the creature never lived: %s" % creature.states()[-4:])
        time.sleep(SETTLE)
        runtime_cpu, creature_cpu = both_cpu(pid, creature.proc.pid, SECONDS)
        steps = [st for st in service.world()["steps"]]
        if creature.states()[-1][0] != "active":
            raise SystemExit("the creature paused while measured: %s" % creature.states()[-4:])
        row("runtime serving a living creature at rest, %% of a core over %.0f s, all its processes, vs the runtime idle "
            "on its surface" % SECONDS, runtime_cpu, idle_runtime_cpu, "%")
        row("living creature at rest, sound off, %% of a core over %.0f s, all its processes, vs the client on a still page"
            % SECONDS, creature_cpu, still_cpu, "%")
        row("runtime PSS with a living creature, all its processes, vs the runtime idle on its surface",
            tree_pss_mib(pid), idle_runtime_pss, "MB")
        row("living creature PSS, all its processes, vs the client on a still page", tree_pss_mib(creature.proc.pid),
            still_pss, "MB")
        print("NOTE|the world confirmed %d steps by the end of the measurement" % len(steps), flush=True)
    finally:
        for c in (creature, still):
            if c:
                c.stop()
        if runtime:
            runtime.close()
        service.stop(signal.SIGTERM)
        shutil.rmtree(root, ignore_errors=True)


main()
