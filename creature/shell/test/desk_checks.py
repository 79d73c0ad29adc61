"""Helpers of the companion's end-to-end tests: checks, bounded waits, the
client started on a fixture page and ended by PID, X11 and screen reads, and
a desktop window that reports its clicks."""
import atexit
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

failures = []


def check(ok, what):
    print(("ok " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)
    return ok


def scratch(prefix):
    """A folder of the test's own, removed when it exits; kept after a failure with QUORVEL_KEEP_TEST_FILES=1."""
    d = tempfile.mkdtemp(prefix=prefix)
    atexit.register(lambda: (failures and os.environ.get("QUORVEL_KEEP_TEST_FILES") == "1") or shutil.rmtree(d, ignore_errors=True))
    return d


def run(*cmd):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=20).stdout


def until(fn, seconds=30):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        v = fn()
        if v:
            return v
        time.sleep(0.05)
    return None


def title(win):
    m = re.search(r'= "(.*)"$', run("xprop", "-id", win, "WM_NAME").strip())
    return m.group(1) if m else ""


def geometry(win):
    """(x, y, width, height) of a viewable window, else None."""
    out = run("xwininfo", "-id", win)
    g = dict(re.findall(r"(Absolute upper-left X|Absolute upper-left Y|Width|Height|Map State):\s+(\S+)", out))
    if g.get("Map State") != "IsViewable":
        return None
    return tuple(int(g[k]) for k in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"))


def width(win):
    return box(win)[2]


def box(win):
    """The geometry, zeros while unmapped."""
    return geometry(win) or (0, 0, 0, 0)


def creature_window(seconds=60):
    return until(lambda: (run("xdotool", "search", "--onlyvisible", "--class", "quorvel-brindlow").split()
                          or [None])[0], seconds)


class Client:
    """The client on a fixture page with a private store; stderr kept."""

    def __init__(self, client, entry, **env):
        self.root = scratch("brindlow-desk-")
        full = dict(os.environ, QUORVEL_LOCAL_STORAGE=self.root + "/store", QUORVEL_TEST_ENTRY=entry,
                    ASAN_OPTIONS="detect_leaks=0")
        full.update(env)
        self.err = open(self.root + "/err", "w")
        self.proc = subprocess.Popen([client], env=full, stderr=self.err, stdout=subprocess.DEVNULL)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.err.close()
        if failures:
            print(open(self.root + "/err", errors="replace").read()[-4000:])


# A core the home accepts: the stains' owner is derived from its being.
CORE = {"schema": "quorvel.brindlow.core.v3", "being": "being-stains-e2e", "identifier": "i" * 128,
        "code": "c" * 128, "source": "module.exports = {}", "key": "qvk_e2e", "lineage": {"chain": [{}]}}


def stains_store():
    """A fresh store holding that core, and the client's environment for it."""
    store = scratch("brindlow-stains-") + "/store"
    for d in ("/data", "/data/brindlow", "/data/brindlow/being"):
        os.makedirs(store + d, mode=0o700, exist_ok=True)
    with open(store + "/data/brindlow/being/core.json", "w") as f:
        json.dump(CORE, f)
    return store, dict(QUORVEL_LOCAL_STORAGE=store, QUORVEL_TEST_RESIDENCE="active")


def stains_file(store):
    try:
        with open(store + "/data/brindlow/machine/stains.json") as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


GREEN = (0x2E, 0x7D, 0x32)

DESKTOP = r'''
import gi
gi.require_version("Gtk", "3.0")
from gi.repository import Gtk, Gdk
w = Gtk.Window()
w.set_type_hint(Gdk.WindowTypeHint.DESKTOP)
w.set_title("test-desktop")
w.move(0, 0)
w.set_default_size(1920, 1080)
w.override_background_color(Gtk.StateFlags.NORMAL, Gdk.RGBA(0x2e / 255, 0x7d / 255, 0x32 / 255, 1))
def down(_w, e):
    print("click %d %d" % (e.x_root, e.y_root), flush=True)
w.add_events(Gdk.EventMask.BUTTON_PRESS_MASK)
w.connect("button-press-event", down)
w.connect("map-event", lambda *a: print("mapped", flush=True))
w.show_all()
Gtk.main()
'''


class Desktop:
    """A green desktop-type window under everything; `clicks()` lists the
    presses it has taken ("click X Y")."""

    def __init__(self):
        self.proc = subprocess.Popen(["/usr/bin/python3", "-c", DESKTOP], stdout=subprocess.PIPE, text=True)
        self.up = self.proc.stdout.readline().strip() == "mapped"
        os.set_blocking(self.proc.stdout.fileno(), False)
        self.seen = []

    def clicks(self):
        while True:
            line = self.proc.stdout.readline()
            if not line:
                break
            self.seen.append(line.strip())
        return self.seen

    def close(self):
        self.proc.terminate()
        self.proc.wait()


def egg_windows():
    """(window, geometry) of each egg window on screen."""
    out = []
    for w in run("xdotool", "search", "--classname", "BrindlowEgg").split():
        g = geometry(w)
        if g:
            out.append((w, g))
    return out


def resting_eggs(count, side, bottom):
    """The egg windows once `count` of them lie still on the bottom edge, else None."""
    found = egg_windows()
    if len(found) != count:
        return None
    first = [g for _, g in found]
    # Still for two reads 0.2 s apart: the bounce is over.
    time.sleep(0.2)
    again = [g for _, g in egg_windows()]
    return found if first == again and all(g[1] + side <= bottom and g[1] >= bottom - side - 8 for g in first) else None


def pixel(x, y):
    """The composited screen's colour at one point (ImageMagick reads the root)."""
    out = run("import", "-window", "root", "-crop", f"1x1+{x}+{y}", "-depth", "8", "txt:-")
    m = re.search(r"\((\d+),(\d+),(\d+)", out.splitlines()[-1] if out else "")
    return tuple(int(v) for v in m.groups()) if m else None


def near(a, b, tol=6):
    return a is not None and all(abs(p - q) <= tol for p, q in zip(a, b))


def not_desktop(x, y, w, h):
    """How many pixels of a box of the composited screen differ from the desktop's green."""
    out = run("import", "-window", "root", "-crop", f"{w}x{h}+{x}+{y}", "-depth", "8", "txt:-")
    # One line a pixel, "x,y: (r,g,b)  #hex  srgb(r,g,b)": the colour is read once.
    seen = [tuple(int(v) for v in m) for m in re.findall(r"^\d+,\d+: \((\d+),(\d+),(\d+)", out, re.M)]
    return sum(1 for p in seen if not near(p, GREEN, 24)) if seen else -1


def finish():
    print("FAIL" if failures else "PASS", len(failures))
    sys.exit(1 if failures else 0)
