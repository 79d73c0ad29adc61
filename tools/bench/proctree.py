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


ARENA = 64 << 20  # glibc's thread arenas: 64 MiB aligned, the unused rest mapped without access


def pss_kinds_kib(pid):
    """PSS of one process by kind of mapping: "files" (libraries, the program,
    shared memory), "malloc" (glibc's heap and thread arenas), "jit" (writable
    and executable), "reserved" (anonymous spans over 1 GiB: JavaScriptCore's
    typed-array cage) and "anon" (the rest: JavaScript heaps among it)."""
    kinds = dict.fromkeys(("files", "malloc", "jit", "reserved", "anon"), 0)
    maps, cur = [], None
    try:
        for line in open(f"/proc/{pid}/smaps"):
            head = line.split()
            if "-" in head[0] and len(head) >= 5 and not head[0].endswith(":"):
                a, b = (int(x, 16) for x in head[0].split("-"))
                cur = [a, b, head[1], head[5] if len(head) > 5 else "", 0]
                maps.append(cur)
            elif head[0] == "Pss:" and cur:
                cur[4] = int(head[1])
    except OSError:
        return kinds
    for i, (a, b, perm, name, pss) in enumerate(maps):
        nxt = maps[i + 1] if i + 1 < len(maps) else None
        if name == "[heap]":
            kind = "malloc"
        elif name and not name.startswith("["):
            kind = "files"
        elif name:
            kind = "anon"
        elif a % ARENA == 0 and perm == "rw-p" and nxt and nxt[2] == "---p" and nxt[1] - a == ARENA:
            kind = "malloc"
        elif "x" in perm:
            kind = "jit"
        elif b - a > 1 << 30:
            kind = "reserved"
        else:
            kind = "anon"
        kinds[kind] += pss
    return kinds


def _name(pid):
    try:
        return open(f"/proc/{pid}/comm").read().strip()
    except OSError:
        return "?"


if __name__ == "__main__":
    # For benches in other languages:
    #   proctree.py cpu PID SECONDS   per cent of a core of the tree
    #   proctree.py pss PID           MiB of the tree, then each process's
    import sys

    what, pid = sys.argv[1], int(sys.argv[2])
    #   proctree.py kinds PID         MiB of each process by kind of mapping
    if what == "cpu":
        print("%.3f" % tree_cpu_percent(pid, float(sys.argv[3])))
    elif what == "kinds":
        for p in tree(pid):
            k = pss_kinds_kib(p)
            print("%d %s %s" % (p, _name(p), " ".join("%s=%.1f" % (n, v / 1024) for n, v in k.items())))
    else:
        print("%.1f" % tree_pss_mib(pid))
        for p in tree(pid):
            print("%d %s %.1f" % (p, _name(p), pss_kib(p) / 1024))
