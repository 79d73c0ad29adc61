#!/usr/bin/python3
"""The creature window as the nest (run by tools/netns/veth-pair.sh inside the
nest's network namespace, under tools/xsession/window-session.sh): the tray's
mesh switch starts the nest, a member in the other namespace finds it by
browsing and asks to pair, one notice names the code both sides show, the
owner accepts from the tray, the page answers the member-core request, the
cord's parts pass both ways, forgetting from the tray ends the member, and
closing from the tray while another member's pairing waits ends that pairing
with nothing kept and the client with 0.
usage: nest_window_e2e.py CLIENT WATCHER FIXTURE_HTML MEMBER_TOOL (PEER_NS: the member namespace's pid)"""
import json
import os
import re
import subprocess
import sys
import threading

from desk_checks import Client, check, creature_window, finish, title, until
from tray_checks import NOTIFICATIONS, Watcher, click, layout

CLIENT, WATCHER, FIXTURE, MEMBER_TOOL = sys.argv[1:5]
MEMBER_NS = os.environ["PEER_NS"]


class Lines:
    """A child's stdout lines, read on a thread of their own."""

    def __init__(self, proc, parse=lambda l: l):
        self.proc, self.seen, self.lock = proc, [], threading.Lock()
        self.parse = parse
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for line in self.proc.stdout:
            with self.lock:
                self.seen.append(self.parse(line.strip()))

    def find(self, pred, seconds=60, after=None):
        """The first line matching pred (after the line `after`, when given)."""
        def hit():
            with self.lock:
                start = next(i + 1 for i, x in enumerate(self.seen) if x is after) if after is not None else 0
                return next((x for x in self.seen[start:] if pred(x)), None)
        return until(hit, seconds)


def member_state(state):
    return lambda m: m.get("op") == "state" and m.get("state") == state


def main():
    notes = subprocess.Popen(["/usr/bin/python3", "-c", NOTIFICATIONS], stdout=subprocess.PIPE, text=True)
    watcher = Watcher(WATCHER)
    procs = []
    try:
        check(notes.stdout.readline().strip() == "ready", "the notification stand-in owns its name")
        notices = Lines(notes)
        check(watcher.ready, "the watcher owns its name")
        c = Client(CLIENT, FIXTURE, LANG="en_US.UTF-8", LANGUAGE="", LC_ALL="", LC_MESSAGES="",
                   QUORVEL_TEST_RESIDENCE="active")
        procs.append(c)
        found = watcher.item()
        if not check(found is not None, "the client registers its tray item"):
            return
        name, item = found
        win = creature_window()
        if not check(win and until(lambda: title(win) == "opened", 60), "the page opened"):
            return

        def entry(label_start):
            return next((e for e in layout(name, item)[1] if e["label"].startswith(label_start)), None)

        mesh = entry("Mesh (devices on the network)")
        if not check(mesh is not None and mesh["kind"] == "check" and mesh["on"] == 0, f"the mesh switch, off: {mesh}"):
            return
        path = layout(name, item)[0]
        click(name, path, mesh["id"])
        check(until(lambda: "on" in title(win).split(","), 30), f"the page hears the nest start ({title(win)})")
        check(until(lambda: any(f == "mesh.on" for _, _, fs in os.walk(c.root) for f in fs), 10),
              "the choice is stored as mesh.on")
        check(until(lambda: (entry("Mesh") or {}).get("on") == 1, 10), "the mesh check turns on")

        def start_member(pin, name):
            p = subprocess.Popen(["nsenter", "-t", MEMBER_NS, "-n", MEMBER_TOOL, "", pin, name],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            procs.append(p)
            return p, Lines(p, json.loads)

        pin = os.path.join(c.root, "member-nest.txt")
        member, seen = start_member(pin, "Quarto")

        def tell_member(line):
            member.stdin.write(line + "\n")
            member.stdin.flush()

        pairing = seen.find(member_state("pairing"))
        if not check(pairing is not None, "the member finds the nest by browsing and pairs"):
            return
        code = pairing["detail"]
        check(re.fullmatch(r"\d{6}", code) is not None, f"a six-digit code {code}")
        check(until(lambda: f"pending={code}" in title(win), 30), "the page's state names the same code")
        asking = f"Asking to join: Quarto, code {code}"
        check(until(lambda: entry(asking), 20) is not None, "the tray shows the pending line")
        check(notices.find(lambda l: f"Quarto wants to join the mesh. Check code {code} on both screens." in l, 20)
              is not None, "one notice names the device and the code")
        accept = entry("Accept as my device")
        if not check(accept is not None, "the tray offers to accept"):
            return
        click(name, path, accept["id"])
        check(seen.find(member_state("welcome"), 30) is not None, "the member is welcomed")
        kept = until(lambda: next((os.path.join(d, "nest-devices.json") for d, _, fs in os.walk(c.root)
                                   if "nest-devices.json" in fs), None), 10)
        check(os.path.exists(pin), "the member keeps its pin")
        devices = json.load(open(kept)) if kept else []
        check([(d["name"], d["class"]) for d in devices] == [("Quarto", "owner")], f"the device is kept {devices}")
        check(until(lambda: entry(asking) is None and entry("Forget Quarto"), 20) is not None,
              "the tray drops the pending line and offers to forget the device")
        check(len([l for l in notices.seen if "wants to join" in l]) == 1, "the notice was shown once")

        wu = seen.find(lambda m: m.get("op") == "wu", 30)
        check(wu is not None and json.loads(wu["pair"])["fingerprint"] == "a" * 128,
              "the page's member core reaches the member")
        check(until(lambda: "cord=core" in title(win), 30), f"the page gets a cord for that core ({title(win)})")
        check(seen.find(lambda m: m.get("op") == "part" and m.get("data") == "WFla", 30) is not None,
              "the page's part reaches the member")
        tell_member("part QUJD")
        check(until(lambda: "part=QUJD" in title(win), 30), f"the member's part reaches the page ({title(win)})")

        forget = entry("Forget Quarto")
        if check(forget is not None, "the forget item is there"):
            click(name, path, forget["id"])
            check(seen.find(member_state("forgotten"), 30) is not None, "forgetting ends the member as forgotten")
            check(until(lambda: not os.path.exists(pin), 10), "the member's pin is removed")
            check(until(lambda: entry("Forget Quarto") is None, 20), "the tray no longer lists the device")
            check(until(lambda: json.load(open(kept)) == [], 10) if kept else False, "the device list is empty")
        tell_member("stop")
        try:
            member.wait(30)
        except subprocess.TimeoutExpired:
            pass
        check(member.returncode == 0, f"the member ends ({member.returncode})")

        other, other_seen = start_member(os.path.join(c.root, "other-nest.txt"), "Sala")
        waiting = other_seen.find(member_state("pairing"))
        check(waiting is not None and until(lambda: entry(f"Asking to join: Sala, code {waiting['detail']}"), 20),
              "a second member's pairing waits in the tray")
        close = entry("Close Brindlow")
        if check(close is not None, "the close item is there"):
            click(name, path, close["id"])
            try:
                rc = c.proc.wait(30)
            except subprocess.TimeoutExpired:
                rc = None
            check(rc == 0, f"closing from the tray ends the client with 0 ({rc})")
            if waiting is not None:
                check(other_seen.find(lambda m: m.get("op") == "state" and m.get("state") in ("searching", "connecting"),
                                      30, after=waiting) is not None, "the waiting member's session ends with the nest")
            check(not any(member_state("welcome")(m) for m in other_seen.seen) and kept is not None
                  and json.load(open(kept)) == [], "nothing is welcomed or kept for the abandoned pairing")
    finally:
        for p in reversed(procs):
            if isinstance(p, Client):
                p.stop()
            elif p.poll() is None:
                p.kill()
                p.wait()
        watcher.stop()
        notes.kill()
        notes.wait()


main()
finish()
