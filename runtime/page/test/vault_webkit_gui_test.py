#!/usr/bin/python3
"""The error vault across a restart of the real runtime under Xvfb: an error
recorded in one run is read back by the next, from the same profile.
Usage: vault_webkit_gui_test.py RUNTIME_EXE"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

EXE = sys.argv[1]


def sandbox_env():
    ok = shutil.which("bwrap") is not None and subprocess.run(
        ["bwrap", "--unshare-all", "--dev-bind", "/", "/", "true"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
    return {} if ok else {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS": "1"}


MARK = "VAULT_CHECK_RECORDED"


def stored(home):
    """Whether the web view's storage under the profile already holds the record."""
    needles = (MARK.encode("utf-8"), MARK.encode("utf-16-le"))
    for root, _, files in os.walk(home):
        for name in files:
            try:
                with open(os.path.join(root, name), "rb") as f:
                    data = f.read()
            except OSError:
                continue
            if any(n in data for n in needles):
                return True
    return False


def run_once(home, runtime_dir, address):
    env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
    env.update(HOME=home, XDG_RUNTIME_DIR=runtime_dir, QUORVEL_TEST_TRACE="1", ASAN_OPTIONS="detect_leaks=0",
               DBUS_SESSION_BUS_ADDRESS=address, QUORVEL_TEST_ENTRY="/vault-check.html")
    env.update(sandbox_env())
    log = tempfile.NamedTemporaryFile(mode="w+", delete=False)
    proc = subprocess.Popen([EXE], env=env, stdout=subprocess.DEVNULL, stderr=log)
    report = None
    try:
        with open(log.name, encoding="utf-8", errors="replace") as f:
            text = ""
            end = time.time() + 60
            while report is None and proc.poll() is None and time.time() < end:
                chunk = f.read()
                if not chunk:
                    time.sleep(0.05)
                    continue
                text += chunk
                m = re.search(r"^trace native vault_check_report (.*)$", text, re.M)
                if m:
                    report = json.loads(m.group(1))
            # The web view writes local storage out on its own schedule: wait for it.
            while report is not None and proc.poll() is None and time.time() < end and not stored(home):
                time.sleep(0.1)
    finally:
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(15)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        os.unlink(log.name)
    return report


def main():
    session = tempfile.mkdtemp()
    runtime_dir = os.path.join(session, "rt")
    os.makedirs(runtime_dir, mode=0o700)
    home = os.path.join(session, "home")
    os.makedirs(home)
    bus = subprocess.run(["dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"],
                         capture_output=True, text=True, env=dict(os.environ, XDG_RUNTIME_DIR=runtime_dir))
    address, pid = (bus.stdout.split("\n") + ["", ""])[:2]
    try:
        first = run_once(home, runtime_dir, address)
        second = run_once(home, runtime_dir, address)
    finally:
        if pid.strip().isdigit():
            subprocess.run(["kill", pid.strip()])
        shutil.rmtree(session, ignore_errors=True)
    failures = 0
    for name, ok, detail in [
        ("the first run starts with an empty vault and records one error",
         first is not None and first["read_back"]["total"] == 0 and first["after"]["codes"] == ["VAULT_CHECK_RECORDED"], first),
        ("the second run reads that error back",
         second is not None and second["read_back"]["codes"] == ["VAULT_CHECK_RECORDED"]
         and second["read_back"]["origins"] == ["vault.check"] and second["after"]["total"] == 2, second),
    ]:
        print(("ok   " if ok else "FAIL ") + name + ("" if ok else " " + json.dumps(detail)), flush=True)
        failures += 0 if ok else 1
    return 1 if failures else 0


sys.exit(main())
