"""Shared by the whole-desktop test and the living product's benchmark: the
local service as a process, the runtime launched by WebKitWebDriver, the
creature client started as the runtime starts an installed copy, the sign-up
through the runtime's window, and the environment the programs get."""
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time
import urllib.request

SOURCE = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../.."))
sys.path.insert(0, os.path.join(SOURCE, "runtime/page/test"))
sys.path.insert(0, os.path.join(SOURCE, "creature/shell/test"))
from runtime_gui import sandbox_env  # noqa: E402
from webdriver import Driver, WebDriverError, button, read_screen  # noqa: E402
from desk_checks import check, until  # noqa: E402

EMAIL = "ana@example.test"
PASSWORD = "senha1234"


def programs_env(service, home):
    """This session's environment with the service's, a private home and the test build's quiet switches."""
    env = dict(os.environ)
    env.update(service.env())
    env.update(HOME=home, LANG="pt_BR.UTF-8", ASAN_OPTIONS="detect_leaks=0", UBSAN_OPTIONS="print_stacktrace=1",
               GTK_USE_PORTAL="0", QUORVEL_TEST_QUIC_HANDSHAKE_MS="1000")
    env.update(sandbox_env())
    os.makedirs(home, exist_ok=True)
    return env


class Service:
    """The local service as a process; its printed lines kept."""

    def __init__(self, node, folder, address, control, shots, rules=None, realtime=None):
        self.node, self.folder, self.address, self.control, self.rules = node, folder, address, control, rules
        self.realtime = realtime
        self.proc = None
        self.lines = []
        self.log = open(os.path.join(shots, "service.log"), "a")

    def start(self):
        rules = ["--rules", json.dumps(self.rules)] if self.rules else []
        rules += ["--realtime", self.realtime] if self.realtime else []
        self.proc = subprocess.Popen([self.node, os.path.join(SOURCE, "tools/local-service/service.mjs"), "--dir", self.folder,
                                      "--address", self.address, "--control-port", str(self.control)] + rules,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=self.log, text=True)
        ready = threading.Event()

        def read(out):
            for line in out:
                self.lines.append(line.rstrip("\n"))
                self.log.write(line)
                self.log.flush()
                if line.startswith("ready "):
                    ready.set()
        threading.Thread(target=read, args=(self.proc.stdout,), daemon=True).start()
        if not ready.wait(120):
            raise RuntimeError("the local service printed no ready line")
        return next(line for line in reversed(self.lines) if line.startswith("ready "))

    def stop(self, sig=signal.SIGTERM):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(sig)
            self.proc.wait(60)

    def code(self, timeout=60):
        found = until(lambda: [l for l in self.lines if l.startswith("e-mail code for %s: " % EMAIL)], timeout)
        if not found:
            raise WebDriverError("the local service printed no code")
        return found[-1].rsplit(" ", 1)[1]

    def env(self):
        with open(os.path.join(self.folder, "programs.env")) as f:
            return dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)

    def read(self, path):
        """A GET of the control side (/world, /log)."""
        with urllib.request.urlopen("http://%s:%d%s" % (self.address, self.control, path), timeout=30) as r:
            return json.loads(r.read())

    def world(self):
        return self.read("/world")



class Creature:
    """The creature client started as the runtime starts an installed copy: detached, in its folder, this environment."""

    def __init__(self, exe, env, store, shots):
        self.exe, self.env, self.store, self.shots, self.proc = os.path.abspath(exe), env, store, shots, None
        # The home keeps its log in its machine folder under the storage root.
        self.log_path = os.path.join(store, "data", "brindlow", "machine", "brindlow.log")

    def start(self):
        err = open(os.path.join(self.shots, "creature-stderr.log"), "a")
        self.proc = subprocess.Popen([self.exe], cwd=os.path.dirname(self.exe), env=self.env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=err, start_new_session=True)

    def log(self):
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def states(self):
        return re.findall(r"\[Brindlow\] state=(\w+) code=(\S+)", self.log())

    def wait_state(self, phase, after=0, timeout=600, code=None):
        def seen():
            later = self.states()[after:]
            return any(p == phase and (code is None or c.startswith(code)) for p, c in later)
        return until(seen, timeout)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Runtime:
    """The runtime launched by WebKitWebDriver with its own home."""

    def __init__(self, exe, env, shots):
        self.exe = exe
        self.driver = Driver(env, os.path.join(shots, "runtime.log"))
        self.session = None

    def start(self):
        self.session = self.driver.session(self.exe)
        return self.session

    def stop(self):
        kids = self.driver.children()
        if self.session:
            self.session.delete()
        for pid in kids:
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        until(lambda: not any(os.path.exists("/proc/%d" % p) and open("/proc/%d/stat" % p).read().split(")")[1].split()[0] != "Z"
                              for p in kids), 60)
        self.session = None

    def close(self):
        self.stop()
        self.driver.close()


def screen_words(s, shots, name, words, timeout=120):
    missing, text = read_screen(os.path.join(shots, name + ".png"), words, timeout)
    check(not missing, "%s reads %s on screen%s" % (name, ", ".join(words), "" if not missing else " (missing %s in %s)" % (missing, text[:300])))


def in_surface(s, timeout=120):
    """The surface with the default application, its bridge ready."""
    s.wait("//iframe[@title='quorvel-cdn-runtime']", timeout)
    s.frame("//iframe[@title='quorvel-cdn-runtime']")
    s.wait("//*[@id='state' and text()='ponte pronta']", timeout)
    s.top()


def sign_up(s, service):
    s.click(button("entrar"))
    s.click(button("ainda não tenho conta"))
    s.type("//input[@name='email']", EMAIL)
    s.type("//input[@name='full_name']", "Ana Lima")
    s.click("//button[@name='submit']")
    s.wait("//input[@name='code']", 60)
    s.type("//input[@name='code']", service.code())
    s.type("//input[@name='password']", PASSWORD)
    s.type("//input[@name='confirmation']", PASSWORD)
    s.click("//button[@name='submit']")
