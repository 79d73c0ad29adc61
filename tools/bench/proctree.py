"""CPU and memory of a program with every process it started (web processes
included), read from /proc: the figures a user's task manager would add up."""
import os
import time

TICK = os.sysconf("SC_CLK_TCK")


def _children():
    kids = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            ppid = int(open(f"/proc/{name}/stat").read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        kids.setdefault(ppid, []).append(int(name))
    return kids


def tree(pid):
    """pid and all its descendants alive now."""
    kids, out, todo = _children(), [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(kids.get(p, []))
    return out


def cpu_seconds(pid):
    """User and system time of one process, its reaped children's included."""
    try:
        f = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return sum(int(x) for x in f[11:15]) / TICK


def pss_kib(pid):
    try:
        for line in open(f"/proc/{pid}/smaps_rollup"):
            if line.startswith("Pss:"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


def tree_cpu_percent(pid, seconds):
    """Per cent of one core used by pid's tree over the next `seconds`
    (processes that start or end meanwhile count for the time they ran)."""
    before = {p: cpu_seconds(p) for p in tree(pid)}
    t0 = time.monotonic()
    time.sleep(seconds)
    after = {p: cpu_seconds(p) for p in tree(pid)}
    # A process that ended meanwhile is counted in its parent's once reaped.
    used = sum(after[p] - before.get(p, 0.0) for p in after)
    return 100 * used / (time.monotonic() - t0)


def tree_pss_mib(pid):
    return sum(pss_kib(p) for p in tree(pid)) / 1024
