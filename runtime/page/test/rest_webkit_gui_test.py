#!/usr/bin/python3
"""The real runtime window at rest, under Xvfb, on its own page: once nobody
uses it the screen stops changing (the aurora keeps its last frame); a pointer
moved over the window wakes the aurora, which moves on and then rests again.
When a check fails, the window's last picture is kept in a folder named with
the runtime's trace.
Usage (under Xvfb): rest_webkit_gui_test.py RUNTIME_EXE"""
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import time
import traceback

from runtime_gui import Runtime, Session

EXE = sys.argv[1]


def window_of(pid):
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid)], capture_output=True, text=True)
    ids = out.stdout.split()
    return ids[-1] if ids else None


def geometry(win):
    out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", win], capture_output=True, text=True).stdout
    g = dict(line.split("=", 1) for line in out.split())
    return int(g["X"]), int(g["Y"]), int(g["WIDTH"]), int(g["HEIGHT"])


def shot(box, keep=None):
    """The digest of the window's pixels (kept as PNG when `keep` names a file)."""
    x, y, w, h = box
    crop = "%dx%d+%d+%d" % (w, h, x, y)
    rgb = subprocess.run(["import", "-window", "root", "-crop", crop, "rgb:-"], capture_output=True).stdout
    if keep:
        subprocess.run(["import", "-window", "root", "-crop", crop, keep])
    return hashlib.sha256(rgb).hexdigest()


def wait_until(what, fn, seconds, every=0.5):
    end = time.time() + seconds
    while time.time() < end:
        v = fn()
        if v:
            return v
        time.sleep(every)
    raise AssertionError("timed out waiting for " + what)


def still(box, frames=4, every=0.5, seconds=60):
    """Waits for `frames` equal shots in a row; answers their digest."""
    def settled():
        first = shot(box)
        for _ in range(frames - 1):
            time.sleep(every)
            if shot(box) != first:
                return None
        return first
    return wait_until("a still window", settled, seconds, every=0)


def main():
    failures = []
    keep = tempfile.mkdtemp(prefix="rest-shots-")
    box = (0, 0, 1920, 1080)
    with Session() as session:
        env = session.env("/")
        env.pop("QUORVEL_TEST_ENTRY", None)
        rt = Runtime(EXE, env)
        try:
            win = wait_until("the runtime's window", lambda: window_of(rt.proc.pid), 60)
            wait_until("the page's mount", lambda: "get:diagnostics/matrix" in rt.trace(), 60)
            box = geometry(win)
            # The opening plays, clears and leaves; then the page comes to rest.
            rested = still(box, seconds=90)
            print("ok   the window at rest keeps one frame")

            # Over an empty part of the stage, away from the buttons' hover.
            x, y, w, h = box
            subprocess.run(["xdotool", "mousemove", str(x + w // 8), str(y + h // 2)])
            subprocess.run(["xdotool", "mousemove_relative", "--", "5", "5"])
            wait_until("the aurora moving again", lambda: shot(box) != rested, 20, every=0.2)
            print("ok   a pointer over the window wakes the aurora")

            if still(box, seconds=60) == rested:
                failures.append("the aurora rested again on the frame it had before it woke")
            else:
                print("ok   left alone, it rests again on a later frame")
        except AssertionError as e:
            failures.append(str(e))
        except Exception:
            failures.append(traceback.format_exc())
        finally:
            if failures:
                shot(box, os.path.join(keep, "failed.png"))
            rt.stop(15)
    for f in failures:
        print("FAIL " + f)
    if failures:
        print(rt.text[-3000:])
        print("the screen when it failed: " + keep)
    else:
        shutil.rmtree(keep, ignore_errors=True)
    return 1 if failures else 0


sys.exit(main())
