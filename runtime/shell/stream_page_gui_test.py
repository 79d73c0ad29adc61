#!/usr/bin/python3
"""The page's stream delivery in the real runtime under Xvfb: once the shell
mounts, the page declares itself ready and only then asks for a replay.
Usage: stream_page_gui_test.py RUNTIME_EXE"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

EXE = sys.argv[1]


def sandbox_env():
    # Containers that refuse new namespaces make WebKit abort; only then is the
    # web-process sandbox switched off, and only for this test.
    ok = shutil.which("bwrap") is not None and subprocess.run(
        ["bwrap", "--unshare-all", "--dev-bind", "/", "/", "true"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
    return {} if ok else {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS": "1"}


def main():
    session = tempfile.mkdtemp()
    runtime_dir = os.path.join(session, "rt")
    os.makedirs(runtime_dir, mode=0o700)
    home = os.path.join(session, "home")
    os.makedirs(home)
    bus = subprocess.run(["dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"],
                         capture_output=True, text=True, env=dict(os.environ, XDG_RUNTIME_DIR=runtime_dir))
    address, pid = (bus.stdout.split("\n") + ["", ""])[:2]
    env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
    env.update(HOME=home, XDG_RUNTIME_DIR=runtime_dir, QUORVEL_TEST_TRACE="1",
               ASAN_OPTIONS="detect_leaks=0", DBUS_SESSION_BUS_ADDRESS=address)
    env.update(sandbox_env())
    log = tempfile.NamedTemporaryFile(mode="w+", delete=False)
    proc = subprocess.Popen([EXE], env=env, stdout=subprocess.DEVNULL, stderr=log)

    def calls():
        with open(log.name, encoding="utf-8", errors="replace") as f:
            return re.findall(r"^trace native (\S+) (.*)$", f.read(), re.M)

    try:
        end = time.time() + 40
        while time.time() < end and proc.poll() is None:
            if any(name == "replay_stream_frames" for name, _ in calls()):
                break
            time.sleep(0.1)
        # A moment more: nothing else of the delivery may follow unasked.
        time.sleep(1.0)
        seen = [(n, a) for n, a in calls() if n in ("set_stream_delivery_ready", "replay_stream_frames")]
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        if pid.strip().isdigit():
            subprocess.run(["kill", pid.strip()])
        os.unlink(log.name)
        shutil.rmtree(session, ignore_errors=True)

    want = [("set_stream_delivery_ready", '{"ready":true}'), ("replay_stream_frames", "{}")]
    if seen != want:
        print("FAIL the page's delivery calls: %r (want %r)" % (seen, want), flush=True)
        return 1
    print("ok   the mounted page declared itself ready, then asked for one replay", flush=True)
    return 0


sys.exit(main())
