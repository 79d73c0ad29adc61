#!/usr/bin/python3
"""The creature window under a real window manager (run inside
tools/xsession/window-session.sh, with a private sound server): its look,
page channel, spatial reference, visibility, closing, full screen, page
requests and microphone. Every wait is for an event, bounded by a deadline.
usage: window_e2e.py CLIENT FIXTURE_HTML"""
import hashlib
import json
import os
import re
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desk_checks import check, failures, run, scratch, until  # noqa: E402

CLIENT, FIXTURE = sys.argv[1], sys.argv[2]


class Client:
    def __init__(self, query="", extra=None):
        self.root = scratch("brindlow-window-")
        env = dict(os.environ)
        env.update(QUORVEL_LOCAL_STORAGE=self.root + "/store", QUORVEL_TEST_ENTRY=FIXTURE + query,
                   ASAN_OPTIONS="detect_leaks=0")
        env.update(extra or {})
        env.pop("CI", None)
        env.pop("HEADLESS", None)
        self.err = open(self.root + "/err", "w")
        self.proc = subprocess.Popen([CLIENT], env=env, stderr=self.err, stdout=subprocess.DEVNULL)
        self.win = until(self.find, 60)

    def find(self):
        for w in run("xdotool", "search", "--onlyvisible", "--class", "quorvel-brindlow").split():
            return w
        return None

    def title(self):
        out = run("xprop", "-id", self.win, "WM_NAME")
        m = re.search(r'= "(.*)"$', out.strip(), re.S)
        return m.group(1).encode("latin-1", "replace").decode("unicode_escape") if m else ""

    def wait_title(self, pattern, seconds=30):
        return until(lambda: re.match(pattern, self.title()) and self.title(), seconds)

    def prop(self, name):
        return run("xprop", "-id", self.win, name)

    def geometry(self):
        out = run("xwininfo", "-id", self.win)
        g = {k: int(v) for k, v in re.findall(r"(Absolute upper-left X|Absolute upper-left Y|Width|Height):\s+(-?\d+)", out)}
        return (g.get("Absolute upper-left X"), g.get("Absolute upper-left Y"), g.get("Width"), g.get("Height"))

    def key(self, *keys):
        run("xdotool", "windowactivate", "--sync", self.win)
        run("xdotool", "key", "--clearmodifiers", *keys)

    def wait_exit(self, seconds=30):
        try:
            return self.proc.wait(seconds)
        except subprocess.TimeoutExpired:
            return None

    def log(self):
        self.err.flush()
        return open(self.root + "/err", errors="replace").read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            if self.wait_exit(20) is None:
                self.proc.kill()
                self.proc.wait()


def descendants(pid):
    kids = {}
    for p in os.listdir("/proc"):
        if p.isdigit():
            try:
                stat = open(f"/proc/{p}/stat").read()
                kids.setdefault(int(stat.rsplit(")", 1)[1].split()[1]), []).append(int(p))
            except OSError:
                pass
    out, todo = [], [pid]
    while todo:
        for k in kids.get(todo.pop(), []):
            out.append(k)
            todo.append(k)
    return out


def web_process(pid):
    for p in descendants(pid):
        try:
            if open(f"/proc/{p}/comm").read().startswith("WebKitWebProces"):
                return p
        except OSError:
            pass
    return None


def look_and_spatial():
    c = Client()
    try:
        check(c.win is not None and c.wait_title(r"^ready$") is not None, "the fixture loads and says ready")
        check(run("xdotool", "search", "--name", "^ready$").split() == [c.win], "one window, found by its title")
        check('"quorvel-brindlow", "quorvel-brindlow"' in c.prop("WM_CLASS"), "WM_CLASS quorvel-brindlow")
        state = c.prop("_NET_WM_STATE")
        check("_NET_WM_STATE_ABOVE" in state and "_NET_WM_STATE_SKIP_TASKBAR" in state, "keep-above, no taskbar: " + state.strip())
        check("_NET_WM_WINDOW_TYPE_UTILITY" in c.prop("_NET_WM_WINDOW_TYPE"), "utility window")
        check(until(lambda: c.geometry() == (0, 0, 1920, 1079), 10) is not None, "covers the monitor less one row: %s" % (c.geometry(),))
        shot = c.root + "/shot.png"

        def drawn():
            run("import", "-window", "root", shot)
            return run("convert", shot, "-format", "%[pixel:p{960,540}]", "info:").strip() in (
                "srgb(51,102,204)", "rgb(51,102,204)")
        check(until(drawn, 20) is not None, "the page is drawn on screen")

        c.key("s")
        t = c.wait_title(r"^spatial:")
        if check(t is not None, "the page is told its spatial reference"):
            seed, record = t[len("spatial:"):].split(":", 1)
            r = json.loads(record)
            device = hashlib.sha256(seed.encode()).hexdigest()
            screen = hashlib.sha256(b"screen").hexdigest()
            want = {"anchor": {"status": "pending"}, "device_id": device, "scene": {"height": 2, "width": 2},
                    "schema": "quorvel.spatial.v1", "screen_id": screen,
                    "t_id": "t_" + hashlib.sha256((device + ":" + screen).encode()).hexdigest(),
                    "viewport": {"height": 1079, "orientation": 0, "origin_x": 0, "origin_y": 0, "scale": 1, "width": 1920}}
            check(len(seed) > 0 and record == json.dumps(want, sort_keys=True, separators=(",", ":")),
                  "spatial record bytes: " + record)

        run("xdotool", "windowminimize", c.win)
        t = c.wait_title(r"^hidden:")
        check(t == "hidden:0", "minimised: the page is hidden and told nothing: %s" % t)
        run("wmctrl", "-i", "-a", c.win)
        t = c.wait_title(r"^visible:")
        check(t is not None and re.match(r"^visible:[1-9]", t) is not None, "restored: a fresh record: %s" % t)

        c.key("F11")
        check(c.wait_title(r"^saw-f11$", 10) is not None, "companion mode: F11 reaches the page")
        run("wmctrl", "-i", "-c", c.win)
        check(c.wait_exit(30) == 0, "closing through the window manager ends with status 0")
        check("a pagina nao abriu" not in c.log(), "no page failure in the log")
    finally:
        c.stop()


def scaled():
    c = Client(extra={"GDK_SCALE": "2"})
    try:
        c.wait_title(r"^ready$")
        c.key("s")
        t = c.wait_title(r"^spatial:")
        if check(t is not None, "GDK_SCALE=2: the page is told its spatial reference"):
            v = json.loads(t[len("spatial:"):].split(":", 1)[1])["viewport"]
            # 960 x 540 logical, the height one physical pixel less rounds to 539.
            check(v == {"height": 1078, "orientation": 0, "origin_x": 0, "origin_y": 0, "scale": 2, "width": 1920},
                  "GDK_SCALE=2: sizes in physical pixels, scale 2: %s" % v)
    finally:
        c.stop()


def window_mode():
    c = Client()
    try:
        c.wait_title(r"^ready$")
        c.key("g")
        check(c.wait_title(r"^mode:window$") is not None, "game:open enters window mode")
        check("_NET_WM_STATE_ABOVE" not in c.prop("_NET_WM_STATE"), "window mode is not kept above")
        check("_NET_WM_WINDOW_TYPE_NORMAL" in c.prop("_NET_WM_WINDOW_TYPE"), "window mode is a normal window")
        full = lambda: "_NET_WM_STATE_FULLSCREEN" in c.prop("_NET_WM_STATE")
        c.key("F11")
        check(until(full, 10) is not None, "F11 sets full screen")
        c.key("F11")
        check(until(lambda: not full(), 10) is not None, "F11 again clears it")
        c.key("alt+Return")
        check(until(full, 10) is not None, "Alt+Return sets full screen")
        c.key("alt+Return")
        check(until(lambda: not full(), 10) is not None, "Alt+Return clears it")
        run("xdotool", "windowactivate", "--sync", c.win)
        # A held key: presses the server repeats before the one release.
        for _ in range(4):
            run("xdotool", "keydown", "F11")
        run("xdotool", "keyup", "F11")
        check(until(full, 10) is not None, "a held F11 toggles once")
        c.key("F11")
        until(lambda: not full(), 10)
        check(c.title() != "saw-f11", "the page never sees F11 in window mode")
        run("xdotool", "windowsize", c.win, "300", "200")
        check(until(lambda: c.geometry()[2:] == (480, 320), 10) is not None, "window mode keeps 480 x 320: %s" % (c.geometry(),))
        c.key("c")
        check(c.wait_title(r"^mode:companion$") is not None, "game:close returns to companion mode")
        # The drift keeps the collapsed window at its box: the hints tell the minimum.
        check(until(lambda: re.search(r"minimum size: 1 by 1", c.prop("WM_NORMAL_HINTS")), 10) is not None,
              "companion mode has no minimum")
    finally:
        c.stop()


def closing():
    for query, what in (("?close=none", "a page without brindlow_close closes through the fallback script"),
                        ("?close=silent", "a silent page is destroyed 3 s later")):
        c = Client(query)
        try:
            c.wait_title(r"^ready$")
            start = time.monotonic()
            run("wmctrl", "-i", "-c", c.win)
            status = c.wait_exit(30)
            took = time.monotonic() - start
            silent = query.endswith("silent")
            check(status == 0 and ((took >= 2.5) if silent else (took < 2.5)), "%s (%.1f s)" % (what, took))
        finally:
            c.stop()
    c = Client()
    try:
        c.wait_title(r"^ready$", 120)
        web = until(lambda: web_process(c.proc.pid), 60)
        if check(web is not None, "the web process is found"):
            os.kill(web, signal.SIGKILL)
            check(c.wait_exit(30) == 1, "a killed web process ends the client with status 1")
            check("o motor da pagina parou" in c.log(), "and its log line")
        else:
            print("client %s, log:\n%s" % ("running" if c.proc.poll() is None else "exited %s" % c.proc.poll(), c.log()[-3000:]))
    finally:
        c.stop()


def bridge():
    c = Client("?scenario=bridge")
    try:
        t = c.wait_title(r"^bridge:", 180)
        if check(t is not None, "the bridge scenario finishes"):
            r = json.loads(t[len("bridge:"):])
            check(r["exact"] != "400 unreadable request", "a 192 MiB database PUT is read: " + r["exact"])
            check(r["over"] == "400 unreadable request", "one byte more is unreadable: " + r["over"])
            check(r["post"] == "400 unreadable request", "a 16 MiB + 1 POST is unreadable: " + r["post"])
    finally:
        c.stop()


class PipePeer:
    """The runtime's pipe, scripted: every exchange is held until released."""

    def __init__(self):
        import socket
        import struct
        import threading
        self.struct = struct
        self.path = os.path.join(os.environ["XDG_RUNTIME_DIR"], "quorvel-runtime.brindlow.%d" % os.geteuid())
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(self.path)
        os.chmod(self.path, 0o1600)
        self.sock.listen(128)
        self.lock = threading.Condition()
        self.held = []
        self.seen = 0
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            n = self.struct.unpack("<I", self.read(c, 4))[0]
            self.read(c, n)
            with self.lock:
                self.held.append(c)
                self.seen += 1
                self.lock.notify_all()

    @staticmethod
    def read(c, n):
        buf = b""
        while len(buf) < n:
            part = c.recv(n - len(buf))
            if not part:
                break
            buf += part
        return buf

    def wait_seen(self, n, seconds=60):
        with self.lock:
            return self.lock.wait_for(lambda: self.seen >= n, seconds)

    def release(self, count=None):
        with self.lock:
            take, self.held = (self.held, []) if count is None else (self.held[:count], self.held[count:])
        answer = b'{"ok":true,"data":{}}'
        for c in take:
            c.sendall(self.struct.pack("<I", len(answer)) + answer)
            self.read(c, 1)
            c.close()

    def close(self):
        self.sock.close()
        self.release()
        os.unlink(self.path)


def resource_queue():
    peer = PipePeer()
    c = Client("?scenario=queue")
    try:
        check(peer.wait_seen(64), "64 world requests reach the runtime and stay open")
        t = c.wait_title(r"^queue:refused:")
        check(t == "queue:refused:503 resource queue unavailable", "the 65th is refused at once: %s" % t)
        peer.release(1)
        check(peer.wait_seen(65), "one more is admitted after a release")
        check(c.wait_title(r"^queue:released:200$") is not None, "the released request is answered")
        peer.release()
        t = c.wait_title(r"^queue:done:", 60)
        check(t is not None, "every held request ends: %s" % t)
        peer.release()
    finally:
        c.stop()
        peer.close()


def microphone():
    if not os.environ.get("PULSE_SERVER"):
        print("skip microphone: no private sound server")
        return
    run("pactl", "load-module", "module-null-source", "source_name=mic")
    run("pactl", "set-default-source", "mic")
    c = Client("?scenario=mic")
    try:
        t = c.wait_title(r"^mic:", 120)
        if check(t is not None, "the microphone scenario finishes"):
            steps, denied = t[len("mic:"):].split("|")
            check(steps == "live,ended,not-live,live", "live, ended on suspension, not live while suspended, live again: " + steps)
            check(not denied.startswith("allowed") and "geo-allowed" not in denied and "notify-granted" not in denied,
                  "video, geolocation and notifications denied: " + denied)
    finally:
        c.stop()


def output_while_suspended():
    if not os.environ.get("PULSE_SERVER"):
        print("skip output: no private sound server")
        return
    # Something plays all along: the capture hears other programs' streams.
    player = subprocess.Popen(["pacat", "--playback", "--format=s16le", "--rate=48000", "--channels=2"],
                              stdin=open("/dev/zero", "rb"), stderr=subprocess.DEVNULL)
    c = Client("?scenario=output")
    try:
        t = c.wait_title(r"^output:", 120)
        if check(t is not None, "the output scenario finishes"):
            if not check(t == "output:captured,quiet,captured",
                         "the first capture heard, nothing while the residence is suspended, captured again once active: " + t):
                print(c.log()[-3000:])
    finally:
        c.stop()
        player.kill()
        player.wait()


def residence_unlogged():
    c = Client("?scenario=residence")
    try:
        t = c.wait_title(r"^residence:", 60)
        if check(t is not None, "the residence scenario finishes"):
            codes = t[len("residence:"):].split("|")
            check(len(codes) == 3 and all(x.startswith("503 BRINDLOW_RUNTIME_UNAVAILABLE") for x in codes),
                  "without a runtime each world request fails: " + t)
            check("residence:" not in c.log(), "and the log says nothing of it")
    finally:
        c.stop()


def without_sound_server():
    c = Client(extra={"PULSE_SERVER": "unix:/nonexistent/quorvel-window-e2e/pa.sock"})
    try:
        check(c.wait_title(r"^ready$") is not None, "the window opens without a sound server")
        line = "referencia de saida interrompida: "
        check(until(lambda: line in c.log(), 30) is not None, "the capture says once that it has no output")
        # Retried every second: a repeated line would come within a few.
        check(until(lambda: c.log().count(line) > 1, 5) is None, "and says it no more: " + repr(c.log()[-500:]))
    finally:
        c.stop()


SCENARIOS = (look_and_spatial, scaled, window_mode, closing, bridge, resource_queue, microphone, output_while_suspended,
             residence_unlogged, without_sound_server)
only = os.environ.get("QUORVEL_WINDOW_SCENARIOS")
for scenario in SCENARIOS:
    if only and scenario.__name__ not in only.split(","):
        continue
    try:
        scenario()
    except Exception as e:  # a scenario that breaks is a failure, the rest still run
        check(False, "%s raised %r" % (scenario.__name__, e))
print("%d failed" % len(failures))
sys.exit(1 if failures else 0)
