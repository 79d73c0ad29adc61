#!/usr/bin/python3
"""The runtime under Xvfb: window and page, second launch, close, --hidden,
setup failure. Usage: shell_gui_test.py RUNTIME_EXE XCLOSE_TOOL"""
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

EXE, XCLOSE = sys.argv[1], sys.argv[2]
TITLE = "κορβελ"
failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        failures.append(what)


def sandbox_env():
    # Containers that refuse new namespaces make WebKit abort; only then is the
    # web-process sandbox switched off, and only for this test.
    ok = shutil.which("bwrap") is not None and subprocess.run(
        ["bwrap", "--unshare-all", "--dev-bind", "/", "/", "true"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
    return {} if ok else {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS": "1"}


# One session for the whole run: a private bus and runtime folder, so the
# accessibility bus that GTK starts (and WebKit binds into its sandbox) lives
# as long as every runtime started here.
SESSION = tempfile.mkdtemp()
RUNTIME_DIR = os.path.join(SESSION, "rt")
os.makedirs(RUNTIME_DIR, mode=0o700)
_bus = subprocess.run(["dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"],
                      capture_output=True, text=True, env=dict(os.environ, XDG_RUNTIME_DIR=RUNTIME_DIR))
BUS_ADDRESS, BUS_PID = (_bus.stdout.split("\n") + ["", ""])[:2]
SANDBOX = sandbox_env()


def profile(root):
    home = os.path.join(root, "home")
    os.makedirs(home)
    env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
    env.update(HOME=home, XDG_RUNTIME_DIR=RUNTIME_DIR, QUORVEL_TEST_TRACE="1",
               ASAN_OPTIONS="detect_leaks=0", DBUS_SESSION_BUS_ADDRESS=BUS_ADDRESS)
    env.update(SANDBOX)
    return env


class Runtime:
    def __init__(self, env, *args):
        self.log = tempfile.NamedTemporaryFile(mode="w+", delete=False)
        self.proc = subprocess.Popen([EXE, *args], env=env, stdout=subprocess.DEVNULL, stderr=self.log)

    def text(self):
        with open(self.log.name, encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait_for(self, pattern, timeout=40):
        end = time.time() + timeout
        while time.time() < end:
            if re.search(pattern, self.text()):
                return True
            if self.proc.poll() is not None:
                return False
            time.sleep(0.1)
        return False

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        os.unlink(self.log.name)


def windows(visible):
    cmd = ["xdotool", "search"] + (["--onlyvisible"] if visible else []) + ["--name", "^" + TITLE + "$"]
    out = subprocess.run(cmd, capture_output=True, text=True).stdout.split()
    return out


def wait_windows(visible, count, timeout=10):
    end = time.time() + timeout
    while time.time() < end:
        if len(windows(visible)) == count:
            return True
        time.sleep(0.1)
    return False


def geometry(win):
    out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", win], capture_output=True, text=True).stdout
    g = dict(line.split("=", 1) for line in out.split())
    return int(g["X"]), int(g["Y"]), int(g["WIDTH"]), int(g["HEIGHT"])


def screen_pixels():
    ppm = subprocess.run(["import", "-window", "root", "ppm:-"], capture_output=True).stdout
    # P6\n<w> <h>\n<max>\n<bytes>
    parts = ppm.split(b"\n", 3)
    w, h = map(int, parts[1].split())
    return w, h, parts[3]


def page_drawn(win):
    """The page's light wordmark on its dark background, inside the window."""
    x, y, w, h = geometry(win)
    sw, sh, px = screen_pixels()
    light = dark = 0
    for yy in range(max(0, y), min(sh, y + h), 4):
        row = yy * sw * 3
        for xx in range(max(0, x), min(sw, x + w), 4):
            r, g, b = px[row + xx * 3: row + xx * 3 + 3]
            if r > 180 and g > 170 and b > 150:
                light += 1
            elif r < 40 and g < 40 and b < 50:
                dark += 1
    total = max(1, (w // 4) * (h // 4))
    return light > 40 and dark > total // 2, light, dark


def test_window_launch_close_raise():
    root = tempfile.mkdtemp()
    env = profile(root)
    rt = Runtime(env)
    try:
        check(rt.wait_for(r"trace native opening_quiet", timeout=120), "the page reached the bridge (opening_quiet)")
        check(wait_windows(True, 1), "one visible window titled " + TITLE)
        wins = windows(True)
        if wins:
            x, y, w, h = geometry(wins[0])
            # 1920 x 1080 without a panel: 1486 x 929 at (217, 76).
            check((x, y, w, h) == (217, 76, 1486, 929), "window placed: %dx%d at %d,%d" % (w, h, x, y))
            drawn = (False, 0, 0)
            end = time.time() + 15
            while time.time() < end and not drawn[0]:
                time.sleep(0.5)
                drawn = page_drawn(wins[0])
            check(drawn[0], "screenshot shows the page (light %d, dark %d)" % drawn[1:])
            check(rt.wait_for(r"trace spatial "), "spatial reference traced")
            m = re.search(r"trace spatial (.*)", rt.text())
            if m:
                sp = json.loads(m.group(1)) if m.group(1).startswith("{") else {"error": m.group(1)}
                vp = sp.get("viewport", {})
                x, y, w, h = geometry(wins[0])
                t_id = "t_" + hashlib.sha256((sp.get("device_id", "") + ":" + sp.get("screen_id", "")).encode()).hexdigest()
                check(sp.get("schema") == "quorvel.spatial.v1" and sp.get("t_id") == t_id and
                      re.fullmatch(r"[0-9a-f-]{36}", sp.get("device_id", "")) is not None,
                      "spatial identities: %s / %s" % (sp.get("device_id"), sp.get("screen_id")))
                check((vp.get("width"), vp.get("height"), vp.get("origin_x"), vp.get("origin_y"), vp.get("scale")) ==
                      (w, h, x, y, 1.0), "spatial viewport is the window's client area: %r" % vp)
        m = re.search(r"trace idle (-?\d+)", rt.text()) if rt.wait_for(r"trace idle ") else None
        check(m is not None and 0 <= int(m.group(1)) < 600000, "user idle time from the X server: %s ms" %
              (m.group(1) if m else None))
        second = subprocess.run([EXE], env=env, capture_output=True, timeout=30)
        check(second.returncode == 0, "second launch exits 0")
        check(rt.proc.poll() is None and len(windows(False)) >= 1 and len(windows(True)) == 1,
              "still one runtime and one window")
        if wins:
            subprocess.run([XCLOSE, wins[0]])
            check(wait_windows(True, 0), "close button hides the window")
            time.sleep(0.3)
            check(rt.proc.poll() is None, "the process stays after close")
            second = subprocess.run([EXE, "--hidden"], env=env, capture_output=True, timeout=30)
            check(second.returncode == 0 and wait_windows(True, 1), "second launch shows the hidden window again")
        data = os.path.join(env["HOME"], ".local/share/com.quorvel.runtime")
        for f in ("windows.kek", "runtime.master-key.wrap", "runtime.sqlcipher", "device-keyring.bin"):
            check(os.path.isfile(os.path.join(data, f)), "data folder holds " + f)
        check(os.path.isdir(os.path.join(data, "webview")), "web view data under the data folder")
        check(not rt.wait_for(r"ERROR: AddressSanitizer", timeout=0.1), "no sanitizer report")
    finally:
        rt.stop()
        shutil.rmtree(root, ignore_errors=True)


def test_hidden_start_stays_hidden():
    root = tempfile.mkdtemp()
    env = profile(root)
    rt = Runtime(env, "--hidden")
    try:
        check(rt.wait_for(r"trace setup ok quiet=1"), "--hidden start: setup done, quiet")
        time.sleep(1.5)
        check(rt.proc.poll() is None and len(windows(True)) == 0, "--hidden keeps the window hidden")
    finally:
        rt.stop()
        shutil.rmtree(root, ignore_errors=True)


def test_setup_failure():
    root = tempfile.mkdtemp()
    env = profile(root)
    blocker = os.path.join(root, "not-a-folder")
    open(blocker, "w").close()
    env["XDG_DATA_HOME"] = blocker
    r = subprocess.run([EXE], env=env, capture_output=True, timeout=60)
    lines = r.stderr.decode(errors="replace").splitlines()
    check(r.returncode == 1 and lines == ["RUNTIME_APP_FAILED"],
          "unusable data folder: RUNTIME_APP_FAILED, status 1 (%d, %r)" % (r.returncode, lines[-3:]))
    check(len(windows(False)) == 0, "no window left behind")
    shutil.rmtree(root, ignore_errors=True)

    # A core that cannot be built, while the page already loads in the shown
    # window: the same one line and status, and the window goes with the process.
    root = tempfile.mkdtemp()
    env = profile(root)
    os.makedirs(os.path.join(env["HOME"], ".local/share/com.quorvel.runtime/runtime.sqlcipher"), mode=0o700)
    os.chmod(os.path.join(env["HOME"], ".local/share/com.quorvel.runtime"), 0o700)
    r = subprocess.run([EXE], env=env, capture_output=True, timeout=60)
    lines = [l for l in r.stderr.decode(errors="replace").splitlines() if not l.startswith("trace ")]
    check(r.returncode == 1 and lines == ["RUNTIME_APP_FAILED"],
          "unusable database: RUNTIME_APP_FAILED, status 1 (%d, %r)" % (r.returncode, lines[-3:]))
    check(wait_windows(False, 0), "no window left behind")
    shutil.rmtree(root, ignore_errors=True)


def test_capabilities():
    """What pages may rely on in this web view; findings print for the notes."""
    root = tempfile.mkdtemp()
    env = profile(root)
    env["QUORVEL_TEST_ENTRY"] = "/capability.html"
    reports = []
    for _ in range(2):
        rt = Runtime(env, "--hidden")
        try:
            found = rt.wait_for(r"trace native capability_report ")
            m = re.search(r"trace native capability_report (.*)", rt.text())
            reports.append(json.loads(m.group(1))["report"] if found and m else {})
        finally:
            rt.stop()
    first, second = reports
    print("     capabilities: " + json.dumps(first, sort_keys=True)[:1500])
    want = {"secure_context": True, "main_world_handler": False, "origin": "quorvel://localhost", "web_crypto": True, "random_uuid": True,
            "local_storage": True, "opfs_directory": True, "audio_worklet": "running",
            "fetch_network_blocked": True, "fetch_own_content_type": "text/html; charset=utf-8",
            "unknown_command": "Command no_such_command not found"}
    for k, v in want.items():
        check(first.get(k) == v, "capability %s = %r" % (k, first.get(k)))
    check(first.get("worker", {}).get("module_worker") is True, "capability module worker")
    check(isinstance(first.get("script_reply", {}).get("value"), bool), "capability script message with reply")
    check(second.get("local_storage_before") == "kept", "local storage survives a restart")
    check(first.get("event") == {"n": 1}, "a native event reaches the page's listener: %r" % first.get("event"))
    shutil.rmtree(root, ignore_errors=True)


try:
    test_window_launch_close_raise()
    test_capabilities()
    test_hidden_start_stays_hidden()
    test_setup_failure()
finally:
    if BUS_PID.strip().isdigit():
        os.kill(int(BUS_PID), 15)
    shutil.rmtree(SESSION, ignore_errors=True)
if failures:
    print("%d check(s) failed" % len(failures))
    sys.exit(1)
