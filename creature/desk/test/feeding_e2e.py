#!/usr/bin/python3
"""Feeding through the real window (inside tools/xsession/window-session.sh):
files dragged from a GTK source with xdotool onto the creature's view reach
the feeding desk by the window's own drop, never through the page. With
"organ", the fixture carries the creature page's own feeding organ and a
stand-in mind, and the whole drop is eaten by them.
usage: feeding_e2e.py CLIENT DRAG_SOURCE FIXTURE_HTML [organ]"""
import json
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "shell", "test"))
from desk_checks import check, failures, run, until  # noqa: E402

CLIENT, SOURCE, FIXTURE = sys.argv[1:4]
ORGAN = sys.argv[4:5] == ["organ"]


root = tempfile.mkdtemp(prefix="brindlow-feeding-")
store = os.path.join(root, "store")
os.makedirs(os.path.join(store, "keep"))
food = os.path.join(root, "food.bin")
with open(food, "wb") as f:
    f.write(b"x" * 3000)
kept = os.path.join(store, "keep", "inside")
with open(kept, "wb") as f:
    f.write(b"y" * 10)
env = dict(os.environ, QUORVEL_LOCAL_STORAGE=store, QUORVEL_TEST_ENTRY=FIXTURE, QUORVEL_TEST_RESIDENCE="active",
           ASAN_OPTIONS="detect_leaks=0")
env.pop("CI", None)
env.pop("HEADLESS", None)
err = open(os.path.join(root, "err"), "w")
client = subprocess.Popen([CLIENT], env=env, stderr=err, stdout=subprocess.DEVNULL)
procs = [client]


def window():
    for w in run("xdotool", "search", "--onlyvisible", "--class", "quorvel-brindlow").split():
        return w
    return None


found = {}


def title():
    w = found.get("win")
    out = run("xprop", "-id", w, "WM_NAME") if w else ""
    m = re.search(r'= "(.*)"$', out.strip(), re.S)
    return m.group(1).replace('\\"', '"') if m else ""


def wait_title(prefix, seconds=30):
    return until(lambda: title().startswith(prefix) and title(), seconds)


def drag(*paths):
    src = subprocess.Popen([SOURCE, *paths], stdout=subprocess.PIPE, text=True)
    procs.append(src)
    line = src.stdout.readline().split()
    x, y = int(line[1]), int(line[2])
    run("xdotool", "mousemove", "--sync", str(x), str(y))
    run("xdotool", "mousedown", "1")
    # Past the drag threshold, then over the creature's view.
    for step in range(1, 21):
        run("xdotool", "mousemove", "--sync", str(x + step * 40), str(y + step * 25))
    run("xdotool", "mouseup", "1")
    return src


def one_byte(name):
    path = os.path.join(root, name)
    with open(path, "wb") as f:
        f.write(b"z")
    return path


def key(k):
    w = found["win"]
    run("xdotool", "windowactivate", "--sync", w)
    run("xdotool", "key", "--clearmodifiers", k)


def fixture_drops():
    """The fixture speaks the desk's texts itself and decides by key."""
    src = drag(food, kept, "trash:///old")
    begun = wait_title("begun:", 15)
    if not begun:
        print("title after the drag:", title(), flush=True)
    check(begun == "begun:announced,drop:eligible/,rejected/protected,rejected/virtual",
          "the drop is announced before the DOM drop and checked: " + str(begun))
    check(os.path.exists(food) and os.path.exists(kept), "nothing is deleted before the commit")
    key("e")
    receipts = wait_title("receipts:")
    got = json.loads(receipts[len("receipts:"):]) if receipts else {}
    hint = round(min(1, math.log2(1 + 3000) / 40) * 1000) / 1000
    check(got.get("receipts") == ["deleted/", "rejected/protected", "rejected/virtual"], "receipts: " + str(receipts))
    check(abs(got.get("mass_hint", 0) - hint) < 1e-9, "the mass hint of 3000 bytes")
    check(not os.path.exists(food), "the ordinary file is eaten")
    check(os.path.exists(kept), "the file inside the storage root stays")
    key("e")
    check(wait_title("again:", 10) is not None, "a repeated commit answers the same receipts")
    src.terminate()
    src.wait()

    # A cancelled drop deletes nothing.
    second = one_byte("second")
    src = drag(second)
    check(wait_title("begun:announced,drop:eligible/") is not None, "a second drop is held")
    key("x")
    check(wait_title("receipts:") is not None and "rejected/cancelled" in title(), "cancel answers cancelled")
    check(os.path.exists(second), "a cancelled file stays")


def organ_drops():
    """The page's feeding organ offers the drop, the stand-in mind decides."""
    hint = round(min(1, math.log2(1 + 3000) / 40) * 1000) / 1000
    src = drag(food, kept, "trash:///old")
    check(wait_title("deciding:", 15) == "deciding:1/2", "the organ asks the mind about one eligible and two rejected: " + title())
    check(os.path.exists(food) and os.path.exists(kept), "nothing is deleted while the mind decides")
    key("e")
    eaten = wait_title("eaten:")
    got = json.loads(eaten[len("eaten:"):]) if eaten else {}
    check({k: got.get(k) for k in ("deleted", "failed", "codes")} == {"deleted": 1, "failed": 0, "codes": []}
          and abs(got.get("mass_hint", 0) - hint) < 1e-9, "the mind hears what was eaten: " + str(eaten))
    check(not os.path.exists(food), "the ordinary file is eaten")
    check(os.path.exists(kept), "the file inside the storage root stays")
    src.terminate()
    src.wait()

    # The mind refusing gives the drop back.
    second = one_byte("second")
    src = drag(second)
    check(wait_title("deciding:", 15) == "deciding:1/0", "a second drop is offered")
    key("n")
    check(wait_title("shell:") == "shell:rejected/cancelled", "a refused drop is cancelled at the desk: " + title())
    check(os.path.exists(second), "a refused file stays")
    src.terminate()
    src.wait()


try:
    found["win"] = until(window, 60)
    check(found["win"] is not None, "the window shows")
    check(wait_title("ready:64") is not None, "the page hears feeding_ready")
    if ORGAN:
        organ_drops()
    else:
        fixture_drops()
    log = open(os.path.join(store, "local", "brindlow.log")).read() if os.path.exists(os.path.join(store, "local", "brindlow.log")) else ""
    check(root not in log and "food" not in log, "no path reaches the log")
finally:
    for p in reversed(procs):
        p.terminate()
        try:
            p.wait(timeout=20)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
    err.close()
    if failures:
        print(open(os.path.join(root, "err")).read()[-3000:])
    shutil.rmtree(root, ignore_errors=True)
sys.exit(1 if failures else 0)
