#!/usr/bin/python3
"""Run by tools/netns/veth-pair.sh on the avahi side (the peer
namespace is the nest's side, 169.254.77.1): a private system bus and
avahi-daemon, our announcers beside it (one started before the daemon, one
after), another across the veth; avahi-browse must resolve ours, and our
browse must find avahi-publish's services and leave out a short fingerprint
and a port 0.
usage: avahi_xcheck.py MDNS_TOOL (PEER_NS: the other namespace's pid)
Exit 77 (skipped) when avahi is missing or cannot start."""
import os
import re
import shutil
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "shell", "test"))
from desk_checks import check, failures, scratch, until  # noqa: E402

TOOL = sys.argv[1]
NEST_NS = os.environ["PEER_NS"]
procs = []


def start(cmd, **kw):
    p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, **kw)
    procs.append(p)
    return p


def announce(port, fp, other_side=False):
    pre = ["nsenter", "-t", NEST_NS, "-n"] if other_side else []
    p = start(pre + [TOOL, "announce", str(port), fp])
    return p, p.stdout.readline().strip() == "ready"


def skip(why):
    print("skipped: " + why, flush=True)
    stop_all()
    sys.exit(77)


def stop_all():
    for p in reversed(procs):
        if p.poll() is None:
            p.terminate()
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


def browse_ours():
    out = subprocess.run(["nsenter", "-t", NEST_NS, "-n", TOOL, "browse", "1500"], capture_output=True, text=True,
                         timeout=30).stdout
    return {tuple(l.split()) for l in out.splitlines()}


def main():
    for tool in ("avahi-daemon", "avahi-browse", "avahi-publish", "dbus-daemon"):
        if not shutil.which(tool):
            skip(tool + " is not installed")
    os.makedirs("/run/avahi-daemon", exist_ok=True)
    work = scratch("nest-avahi-")
    bus_conf = os.path.join(work, "bus.conf")
    with open(bus_conf, "w") as f:
        f.write(f"""<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>system</type><listen>unix:path={work}/bus</listen><auth>EXTERNAL</auth>
<policy context="default"><allow user="*"/><allow own="*"/><allow send_destination="*"/>
<allow receive_sender="*"/></policy></busconfig>
""")
    bus = subprocess.run(["dbus-daemon", "--config-file", bus_conf, "--fork", "--print-address=1", "--print-pid=1",
                          "--nopidfile"], capture_output=True, text=True, timeout=20)
    lines = bus.stdout.split()
    if bus.returncode != 0 or len(lines) < 2:
        skip("the private system bus did not start: " + bus.stderr)
    bus_pid = int(lines[1])
    env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=lines[0])
    try:
        avahi_conf = os.path.join(work, "avahi-daemon.conf")
        with open(avahi_conf, "w") as f:
            f.write("[server]\nhost-name=avahi-side\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=nesta\n"
                    "enable-dbus=yes\n[wide-area]\nenable-wide-area=no\n"
                    "[publish]\npublish-hinfo=no\npublish-workstation=no\n")

        _, before = announce(4244, "0404040404040404")
        check(before, "our announcer binds 5353 before avahi-daemon starts")
        # Its pid file and socket paths are fixed: a mount namespace gives it its own.
        daemon = subprocess.Popen(["unshare", "-m", "--propagation", "private", "sh", "-c",
                                   'mount -t tmpfs tmpfs /run/avahi-daemon && exec avahi-daemon "$@"', "avahi-daemon",
                                   "-f", avahi_conf, "--no-drop-root", "--no-chroot", "--no-rlimits"],
                                  stderr=subprocess.PIPE, stdout=subprocess.DEVNULL, text=True, env=env)
        procs.append(daemon)
        started = threading.Event()
        log = []

        def read_log():
            for line in daemon.stderr:
                log.append(line)
                if "Server startup complete" in line:
                    started.set()
            started.set()
        threading.Thread(target=read_log, daemon=True).start()
        if not started.wait(30) or daemon.poll() is not None or not any("startup complete" in l for l in log):
            skip("avahi-daemon did not start: " + "".join(log[-10:]))
        _, after = announce(4243, "0303030303030303")
        check(after, "our announcer binds 5353 beside a running avahi-daemon")
        _, across = announce(4242, "0101010101010101", other_side=True)
        check(across, "our announcer starts on the other side")

        published = []
        for name, port, txt in [("brindlow-05050505", 4245, ["fp=0505050505050505", "v=1"]),
                                ("brindlow-short", 4246, ["fp=060606060606060", "v=1"]),
                                ("brindlow-zero", 0, ["fp=0707070707070707", "v=1"])]:
            p = start(["avahi-publish", "-s", name, "_quorvel-brindlow._tcp", str(port)] + txt,
                      stderr=subprocess.STDOUT, env=env)
            published.append((name, p))
        for name, p in published:
            line = p.stdout.readline()
            check("Established" in line, f"avahi publishes {name}: {line.strip()}")

        def avahi_sees():
            out = subprocess.run(["avahi-browse", "-rpt", "_quorvel-brindlow._tcp"], capture_output=True, text=True,
                                 timeout=30, env=env).stdout
            return next((l for l in out.splitlines() if l.startswith("=") and ";169.254.77.1;" in l), None)
        line = until(avahi_sees, 60)
        if check(line is not None, "avahi-browse lists our announcement from the other side"):
            f = line.split(";")
            check(f[2:9] == ["IPv4", "brindlow-01010101", "_quorvel-brindlow._tcp", "local",
                             "brindlow-01010101.local", "169.254.77.1", "4242"], f"its fields {f[2:9]}")
            txt = re.findall(r'"([^"]*)"', f[9] if len(f) > 9 else "")
            check(sorted(txt) == ["fp=0101010101010101", "v=1"], f"its texts {txt}")

        want = {("169.254.77.2", "4245", "0505050505050505"), ("169.254.77.2", "4244", "0404040404040404"),
                ("169.254.77.2", "4243", "0303030303030303")}
        seen = set()

        def found_all():
            seen.update(browse_ours())
            return want <= seen
        check(until(found_all, 60), f"our browse finds avahi's service and both announcers beside avahi: {sorted(seen)}")
        check(not any(p == "4246" or fp.startswith("06") or fp == "0707070707070707" for _, p, fp in seen),
              "a 15-character fingerprint and a port 0 give no result")
        check(daemon.poll() is None, "avahi-daemon is still running")
    finally:
        stop_all()
        try:
            os.kill(bus_pid, 15)
        except ProcessLookupError:
            pass
        shutil.rmtree(work, ignore_errors=True)
    print("FAIL" if failures else "PASS", len(failures))
    sys.exit(1 if failures else 0)


main()
