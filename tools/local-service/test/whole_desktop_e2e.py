#!/usr/bin/python3
"""The whole product on one desktop (run inside tools/pulse/private-pulse.sh
and tools/xsession/window-session.sh --compositor): the local service on a
test address and a fresh folder, the real runtime window signed up through
WebDriver with the code the service printed, the real creature window with
its own page and units living against the service's world; the body drawn
over a marker window that shows through the rest of the window; the service
killed and started again while the creature lives; the egg hatching under
fast test rules, a brood laid and an egg window's invitation on the
clipboard; both programs and the service stopped and started on the same
folders; and tools/run.sh once, twice at the same time, then ended.
Screenshots and logs go to SHOTS.
usage: whole_desktop_e2e.py RUNTIME CLIENT NODE SOURCE_DIR SHOTS WT_SERVER"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback

RUNTIME, CLIENT, NODE, SOURCE, SHOTS, WT_SERVER = sys.argv[1:7]
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop import Creature, Runtime, Service, in_surface, programs_env, screen_words, sign_up  # noqa: E402
from desk_checks import Desktop, check, egg_windows, failures, geometry, near, pixel, run, until  # noqa: E402
from runtime_gui import test_address  # noqa: E402
from webdriver import WebDriverError, running, xshot  # noqa: E402

ADDRESS = os.environ.get("QUORVEL_DESKTOP_ADDRESS", test_address("127.0.0.208"))
CONTROL = 18088
# Fast test rules: a hatch after 20 s of presence, a first brood after 30 to 40 s of active life.
RULES = {"incubation": "presence", "care_hatch_ms": 20000, "brood_earliest_active_ms": 30000,
         "brood_latest_active_ms": 40000, "eggs_per_brood": 3}
MAGENTA = (0xC2, 0x18, 0x5B)
BUILD = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(RUNTIME))))


MARKER = r'''
import gi, sys
gi.require_version("Gtk", "3.0")
from gi.repository import Gtk, Gdk, GLib
w = Gtk.Window()
w.set_title("desktop-marker")
w.set_decorated(False)
w.override_background_color(Gtk.StateFlags.NORMAL, Gdk.RGBA(0xc2 / 255, 0x18 / 255, 0x5b / 255, 1))
w.connect("map-event", lambda *a: print("mapped", flush=True))
def command(source, _cond):
    x, y, width, height = (int(v) for v in source.readline().split())
    w.move(x, y)
    w.resize(width, height)
    return True
GLib.io_add_watch(sys.stdin, GLib.IO_IN, command)
w.show_all()
Gtk.main()
'''


class Marker:
    """An ordinary window of one colour, moved and sized on request: what the creature window must let show through."""

    def __init__(self):
        self.proc = subprocess.Popen(["/usr/bin/python3", "-c", MARKER], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.up = self.proc.stdout.readline().strip() == "mapped"

    def cover(self, x, y, w, h):
        self.proc.stdin.write("%d %d %d %d\n" % (x, y, w, h))
        self.proc.stdin.flush()
        win = until(lambda: (run("xdotool", "search", "--name", "^desktop-marker$").split() or [None])[0], 10)
        placed = until(lambda: geometry(win) == (x, y, w, h), 10) if win else None
        # Above the runtime's window, below the creature's (kept above).
        if win:
            run("xdotool", "windowraise", win)
        return placed

    def close(self):
        self.proc.terminate()
        self.proc.wait()


def creature_window(seconds=60):
    return until(lambda: (run("xdotool", "search", "--onlyvisible", "--class", "quorvel-brindlow").split() or [None])[0], seconds)


def shape(win):
    m = re.search(r"(?:Window|Bounding) shape extents:\s+(\d+)\s*x\s*(\d+)\s*\+\s*(-?\d+)\s*\+\s*(-?\d+)",
                  run("xwininfo", "-id", win, "-shape"))
    return tuple(int(v) for v in m.groups()) if m else None


def pixels(png, x, y, w, h):
    out = subprocess.run(["convert", png, "-crop", "%dx%d+%d+%d" % (w, h, x, y), "-depth", "8", "txt:-"],
                         capture_output=True, text=True).stdout
    return [tuple(int(v) for v in m) for m in re.findall(r"\((\d+),(\d+),(\d+)", out)]


def founder(w, owner=None):
    lives = [l for l in w["lives"] if l["origin"] == "founder" and (owner is None or l["owner_id"] == owner)]
    return lives


def body_over_marker(marker):
    """One screenshot with the marker under the creature window: the body's pixels differ from
    the marker's inside the shape, the marker shows in the window's corners outside it."""
    for attempt in range(10):
        win = creature_window()
        g = geometry(win) if win else None
        sh = shape(win) if win else None
        if not g or not sh:
            continue
        x, y, w, h = g
        marker.cover(max(0, x - 60), max(0, y - 60), w + 120, h + 120)
        shot = os.path.join(SHOTS, "desktop.png")
        # The marker painted beside the window before the shot counts.
        until(lambda: near(pixel(max(0, x - 40), max(0, y - 40)), MAGENTA, 24), 10)
        xshot(shot)
        if geometry(win) != g:
            continue  # the companion drifted while the shot was taken
        sw, shh, sx, sy = sh
        cut = sw < w or shh < h
        centre = pixels(shot, x + sx + sw // 4, y + sy + shh // 4, sw // 2, shh // 2)
        drawn = sum(1 for p in centre if not near(p, MAGENTA, 24))
        corner = pixels(shot, x + 2, y + 2, 12, 12)
        through = corner and all(near(p, MAGENTA, 24) for p in corner)
        outside = pixels(shot, max(0, x - 40), max(0, y - 40), 10, 10)
        check(cut, "the companion window is cut to the body (shape %s in a %dx%d window)" % (sh, w, h))
        check(drawn > 50, "the body is drawn: %d pixels of the body's box differ from the marker behind it" % drawn)
        check(through, "the marker window behind shows through the rest of the creature window (%s)" % (corner[:2],))
        check(outside and all(near(p, MAGENTA, 24) for p in outside), "the marker stays visible beside the window")
        subprocess.run(["cp", shot, os.path.join(SHOTS, "desktop-body-%d.png" % attempt)])
        return
    check(False, "a still screenshot of the creature window over the marker")


def run_sh(env, folder):
    """tools/run.sh in this desktop: its ready line and both windows, a second run handing over, then Ctrl+C."""
    log_path = os.path.join(SHOTS, "run-sh.log")
    log = open(log_path, "w")
    first = subprocess.Popen(["bash", os.path.join(SOURCE, "tools/run.sh"), "--build-dir", BUILD, "--no-build",
                              "--service-dir", folder, "--address", ADDRESS], cwd=SOURCE, env=env, stdin=subprocess.DEVNULL, stdout=log,
                             stderr=subprocess.STDOUT, start_new_session=True)
    text = lambda: open(log_path, errors="replace").read()  # noqa: E731
    try:
        check(until(lambda: re.search(r"^ready %s:443 " % re.escape(ADDRESS), text(), re.M), 600),
              "run.sh: the local service's ready line")
        check(until(lambda: "sign-up codes are printed by the local service and kept in" in text(), 60),
              "run.sh says where the sign-up code appears")
        runtime_pid = int(until(lambda: (re.findall(r"the runtime is process (\d+)", text()) or [None])[0], 60) or 0)
        check(until(lambda: run("xdotool", "search", "--onlyvisible", "--pid", str(runtime_pid)).split(), 120),
              "run.sh: the runtime's window appears")
        check(creature_window(120) is not None, "run.sh: the creature window appears")
        xshot(os.path.join(SHOTS, "run-sh.png"))
        second_log = os.path.join(SHOTS, "run-sh-second.log")
        second = subprocess.run(["bash", os.path.join(SOURCE, "tools/run.sh"), "--build-dir", BUILD, "--no-build",
                                 "--service-dir", folder],
                                cwd=SOURCE, env=env, stdin=subprocess.DEVNULL, stdout=open(second_log, "w"),
                                stderr=subprocess.STDOUT, timeout=600)
        said = open(second_log, errors="replace").read()
        check("already runs (process" in said and "the creature client already runs" in said and second.returncode == 0,
              "a second run.sh starts no second service or client and ends after the hand-over (%s)" % said[-300:])
        check(runtime_pid > 0 and running(runtime_pid), "the first runtime still runs")
        os.killpg(first.pid, signal.SIGINT)
        first.wait(120)
        gone = {"service": lambda: not os.path.exists(os.path.join(folder, "running.json")),
                "runtime": lambda: not running(runtime_pid), "creature": lambda: creature_window(1) is None}
        for name, test in gone.items():
            check(until(test, 60), "Ctrl+C ends the %s run.sh started" % name)
        # A development run writes no start-at-login entry.
        entries = [os.path.join(d, "autostart") for d in (env.get("XDG_CONFIG_HOME", ""), os.path.join(env["HOME"], ".config")) if d]
        written = [n for d in entries if os.path.isdir(d) for n in os.listdir(d)]
        check(not written, "no start-at-login entry was written (%s)" % written)
    finally:
        if first.poll() is None:
            os.killpg(first.pid, signal.SIGKILL)
            first.wait()


def main():
    # Ended by ctest or the session, it still stops what it started (the creature and the service outlive it otherwise).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    os.makedirs(SHOTS, exist_ok=True)
    root = tempfile.mkdtemp(prefix="whole-desktop-")
    folder = os.path.join(root, "service")
    edition = os.path.join(root, "edition.json")
    with open(edition, "w") as f:
        subprocess.run([NODE, os.path.join(SOURCE, "tools/world-double/edition.mjs"), "--rules", json.dumps(RULES)], stdout=f, check=True)
    service = Service(NODE, folder, ADDRESS, CONTROL, SHOTS, RULES, WT_SERVER)
    world = service.world
    desk = Desktop()
    marker = Marker()
    runtime = creature = None
    try:
        check(desk.up and marker.up, "the desktop and the marker window are up")
        ready = service.start()
        check(ready.startswith("ready %s:443 " % ADDRESS), "the local service's ready line: " + ready)
        base = programs_env(service, os.path.join(root, "home"))
        client_env = dict(base, QUORVEL_LOCAL_STORAGE=os.path.join(root, "creature"), QUORVEL_TEST_EDITION=edition)
        runtime = Runtime(RUNTIME, dict(base, QUORVEL_TEST_AUTOMATION="1"), SHOTS)
        s = runtime.start()
        s.wait("//p[text()='a chave é sua']", 120)
        s.wait_gone("//*[contains(@class,'studio-intro')]", 60)
        screen_words(s, SHOTS, "home", ["a chave é sua", "entrar"])
        sign_up(s, service)
        in_surface(s)
        check(True, "signed up through the runtime window with the code the service printed")
        screen_words(s, SHOTS, "surface", ["app de teste", "ponte pronta"])

        creature = Creature(CLIENT, client_env, os.path.join(root, "creature"), SHOTS)
        creature.start()
        active = creature.wait_state("active", code="BRINDLOW_OK", timeout=600)
        check(active, "the creature window reaches state:active:BRINDLOW_OK (%s)" % creature.states()[-6:])
        if not active:
            return
        until(lambda: len(world()["steps"]) >= 5, 120)
        w = world()
        accepted = [v["operation"] for v in w["verdicts"] if v["verdict"] == "accepted"]
        first_step = accepted.index("step") if "step" in accepted else -1
        for op in ("founder", "prepare", "residence.register", "project"):
            check(0 <= accepted.index(op) < first_step if op in accepted else False, "the service saw %s before the first step" % op)
        check(len(w["proofs"]) == 1 and w["proofs"][0]["verified"], "a verified proof")
        seqs = [st["sequence"] for st in w["steps"]]
        check(len(seqs) >= 5 and seqs == list(range(1, len(seqs) + 1)), "confirmed steps, each applied once (%s)" % seqs[:12])
        carried = {e["method"] for e in service.read("/log")}
        check(carried & {"DATAGRAM", "STREAM"}, "the runtime reaches the service over its realtime session too (%s)" % sorted(carried))
        being = founder(w)[0]["being_id"] if founder(w) else None

        body_over_marker(marker)

        # The service killed while the creature lives, then started again on its folder.
        seen = len(creature.states())
        service.stop(signal.SIGKILL)
        check(creature.wait_state("paused", after=seen, timeout=300), "with the service gone the creature pauses (%s)" % creature.states()[-3:])
        steps_before = len(world_safe(service, restart=True)["steps"])
        seen = len(creature.states())
        check(creature.wait_state("active", after=seen, timeout=300, code="BRINDLOW_OK"), "once it is back the creature lives again")
        check(until(lambda: len(world()["steps"]) > steps_before, 120), "steps continue after the service's restart")
        seqs = [st["sequence"] for st in world()["steps"] if st["being_id"] == being]
        check(seqs == list(range(1, len(seqs) + 1)), "no step lost or applied twice across the service's restart")

        # Fast rules: the hatch, a brood, an egg window and its invitation on the clipboard.
        hatched = until(lambda: any(l["stage"] == "being" and l["being_id"] == being for l in world()["lives"]), 300)
        check(hatched, "the egg hatches under the test rules")
        brood = until(lambda: [l for l in world()["lives"] if l.get("parent_being_id") == being], 400)
        check(brood, "a brood is laid")
        # The brood's eggs are born in the nursery (each proved and delivered) before they are shown;
        # an egg in flight or bouncing takes no click: the same boxes on two reads.
        def resting():
            seen = egg_windows()
            time.sleep(0.3)
            return seen if seen and seen == egg_windows() else None
        eggs = until(resting, 480)
        if not check(eggs, "an egg window appears on the desktop and comes to rest"):
            print("  world counts: %s\n  nursery: %s" % (world()["counts"], re.findall(r"nursery=.*", creature.log())[-6:]), flush=True)
        else:
            xshot(os.path.join(SHOTS, "eggs.png"))
            egg, (ex, ey, ew, eh) = eggs[0]
            run("xdotool", "mousemove", str(ex + ew // 2), str(ey + eh // 2), "click", "1")
            pasted = until(lambda: (lambda t: t if t.startswith("quorvel:brindlow:egg:v1:") else None)(
                subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True, text=True, timeout=10).stdout.strip()), 30)
            brood_ids = {l["being_id"] for l in world()["lives"] if l.get("parent_being_id") == being}
            check(pasted and pasted.split(":")[5] in brood_ids,
                  "a click on the egg puts the invitation to one of its brood on the clipboard (%s)" % (pasted or "")[:90])

        # Both programs and the service stopped and started again on the same folders.
        creature.stop()
        runtime.stop()
        service.stop()
        before = world_safe(service, restart=True)
        last = max([st["sequence"] for st in before["steps"] if st["being_id"] == being] or [0])
        s = runtime.start()
        in_surface(s)
        check(True, "the runtime enters by itself after the restart")
        seen = len(creature.states())
        creature.start()
        check(creature.wait_state("active", after=seen, timeout=600, code="BRINDLOW_OK"), "the restarted creature lives again")
        check(until(lambda: max([st["sequence"] for st in world()["steps"] if st["being_id"] == being] or [0]) > last, 180),
              "its steps continue from the world's last sequence %d" % last)
        w = world()
        check([l["being_id"] for l in founder(w)] == [being], "the same being id came back (%s)" % [l["being_id"][:16] for l in founder(w)])
        seqs = [st["sequence"] for st in w["steps"] if st["being_id"] == being]
        check(seqs == list(range(1, len(seqs) + 1)), "nothing applied twice over the restart")
        xshot(os.path.join(SHOTS, "restarted.png"))

        creature.stop()
        runtime.stop()
        service.stop()
        run_sh(dict(client_env, QUORVEL_TEST_EDITION=edition), folder)
    except (WebDriverError, OSError, RuntimeError, subprocess.SubprocessError, ValueError, KeyError) as e:
        traceback.print_exc()
        xshot(os.path.join(SHOTS, "failure.png"))
        check(False, "scenario: %s" % e)
    finally:
        if creature:
            creature.stop()
            print("--- creature log (last lines)\n" + "\n".join(creature.log().splitlines()[-40:]), flush=True)
        if runtime:
            runtime.close()
        service.stop()
        marker.close()
        desk.close()
        shutil.rmtree(root, ignore_errors=True)
    print("screenshots and logs in " + SHOTS)
    print("FAIL" if failures else "PASS", len(failures))
    sys.exit(1 if failures else 0)


def world_safe(service, restart=False):
    """The world's summary once the service is (started) up again."""
    if restart:
        service.start()
    return service.world()


if __name__ == "__main__":
    main()
