"""The real runtime under Xvfb for the page's tests: a private session (home,
runtime folder, session bus), the environment a test build reads, and one run
of the runtime whose trace (its stderr) is read as it grows."""
import json
import os
import re
import shutil
import subprocess
import tempfile
import time


def test_address(address):
    """A test's loopback address written 127.0.X.Y as 127.N.X.Y, N the build tree's
    QUORVEL_TEST_NET (CTest sets it), so the tests of two trees never meet; as
    written when it is unset."""
    net = os.environ.get("QUORVEL_TEST_NET")
    return "127.%s.%s" % (net, address[len("127.0."):]) if net and address.startswith("127.0.") else address


def sandbox_env():
    """WebKit's sandbox needs user namespaces; where bwrap cannot make them it is switched off."""
    ok = shutil.which("bwrap") is not None and subprocess.run(
        ["bwrap", "--unshare-all", "--dev-bind", "/", "/", "true"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
    return {} if ok else {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS": "1"}


class Session:
    """A home, a runtime folder and a session bus of their own, removed by close()."""

    def __init__(self):
        self.root = tempfile.mkdtemp()
        self.runtime_dir = os.path.join(self.root, "rt")
        os.makedirs(self.runtime_dir, mode=0o700)
        self.home = os.path.join(self.root, "home")
        os.makedirs(self.home)
        bus = subprocess.run(["dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"],
                             capture_output=True, text=True, env=dict(os.environ, XDG_RUNTIME_DIR=self.runtime_dir))
        address, pid = (bus.stdout.split("\n") + ["", ""])[:2]
        self.bus_address = address
        self._bus_pid = pid.strip()

    def env(self, entry, **extra):
        """The runtime's environment: this session, the trace on, the test page `entry`."""
        env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
        env.update(HOME=self.home, XDG_RUNTIME_DIR=self.runtime_dir, QUORVEL_TEST_TRACE="1",
                   ASAN_OPTIONS="detect_leaks=0", DBUS_SESSION_BUS_ADDRESS=self.bus_address, QUORVEL_TEST_ENTRY=entry)
        env.update(extra)
        env.update(sandbox_env())
        return env

    def close(self):
        if self._bus_pid.isdigit():
            subprocess.run(["kill", self._bus_pid])
        shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()


class Runtime:
    """One run of the runtime; stop() ends it and removes its trace file."""

    def __init__(self, exe, env):
        self._log = tempfile.NamedTemporaryFile(mode="w+", delete=False)
        self.proc = subprocess.Popen([exe], env=env, stdout=subprocess.DEVNULL, stderr=self._log)
        self._reader = open(self._log.name, encoding="utf-8", errors="replace")
        self.text = ""

    def alive(self):
        return self.proc.poll() is None

    def report(self, name, seconds, poll=0.05):
        """The JSON of the first "trace native NAME ..." line, or None once the
        runtime ended or `seconds` passed."""
        pattern = re.compile(r"^trace native %s (.*)$" % re.escape(name), re.M)
        end = time.time() + seconds
        while self.alive() and time.time() < end:
            chunk = self._reader.read()
            if not chunk:
                time.sleep(poll)
                continue
            self.text += chunk
            m = pattern.search(self.text)
            if m:
                return json.loads(m.group(1))
        return None

    def trace(self):
        """Everything the runtime has written so far."""
        self.text += self._reader.read()
        return self.text

    def stop(self, grace=10):
        if self.alive():
            self.proc.terminate()
            try:
                self.proc.wait(grace)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.trace()
        self._reader.close()
        os.unlink(self._log.name)
