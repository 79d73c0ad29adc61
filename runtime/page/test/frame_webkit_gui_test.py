#!/usr/bin/python3
"""The frame bridge in the real runtime under Xvfb: the test build's
frame-check page frames the hostile application from a loopback HTTPS server
reached through the test content proxy, and the application reports what it
sees to its own server.
Usage: frame_webkit_gui_test.py RUNTIME_EXE NODE"""
import json
import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time

EXE, NODE = sys.argv[1], sys.argv[2]
HERE = os.path.dirname(os.path.abspath(__file__))
failures = []


def check(name, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + name + ("" if ok else " " + str(detail)), flush=True)
    if not ok:
        failures.append(name)


def sandbox_env():
    ok = shutil.which("bwrap") is not None and subprocess.run(
        ["bwrap", "--unshare-all", "--dev-bind", "/", "/", "true"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
    return {} if ok else {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS": "1"}


def read_line(stream, deadline):
    """One line of the content server, or None once the deadline passed."""
    while time.time() < deadline:
        ready, _, _ = select.select([stream], [], [], max(0.0, deadline - time.time()))
        if ready:
            return stream.readline()
    return None


def main():
    server = subprocess.Popen([NODE, os.path.join(HERE, "content-server.mjs"), "--short"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    session = tempfile.mkdtemp()
    runtime_dir = os.path.join(session, "rt")
    os.makedirs(runtime_dir, mode=0o700)
    home = os.path.join(session, "home")
    os.makedirs(home)
    bus = subprocess.run(["dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"],
                         capture_output=True, text=True, env=dict(os.environ, XDG_RUNTIME_DIR=runtime_dir))
    address, pid = (bus.stdout.split("\n") + ["", ""])[:2]
    log = tempfile.NamedTemporaryFile(mode="w+", delete=False)
    proc = None
    done = None
    try:
        first = read_line(server.stdout, time.time() + 30)
        info = json.loads(first)
        env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
        env.update(HOME=home, XDG_RUNTIME_DIR=runtime_dir, QUORVEL_TEST_TRACE="1", ASAN_OPTIONS="detect_leaks=0",
                   DBUS_SESSION_BUS_ADDRESS=address, QUORVEL_TEST_ENTRY="/frame-check.html",
                   QUORVEL_TEST_CONTENT_PROXY=info["proxy"], QUORVEL_TEST_CONTENT_CERT=info["cert"])
        env.update(sandbox_env())
        proc = subprocess.Popen([EXE], env=env, stdout=subprocess.DEVNULL, stderr=log)
        deadline = time.time() + 90
        while done is None and proc.poll() is None:
            line = read_line(server.stdout, deadline)
            if not line:
                break
            m = re.match(r"report (\S+) (.*)$", line.strip())
            if m and m.group(1) == "done":
                done = json.loads(m.group(2))
            elif m and m.group(1) == "error":
                print("application error: " + m.group(2), flush=True)
                break
    finally:
        if proc and proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        server.stdin.close()
        try:
            server.wait(10)
        except subprocess.TimeoutExpired:
            server.kill()
        if pid.strip().isdigit():
            subprocess.run(["kill", pid.strip()])
        with open(log.name, encoding="utf-8", errors="replace") as f:
            trace = f.read()
        os.unlink(log.name)
        shutil.rmtree(session, ignore_errors=True)

    if done is None:
        print(trace[-3000:])
        check("the application finished its scenario", False)
        return 1
    check("an ack before init leaves the bridge awaiting", done.get("before_ack") == "IFRAME_BRIDGE_NOT_READY", done.get("before_ack"))
    check("a wrong nonce leaves the bridge awaiting", done.get("wrong_nonce") == "IFRAME_BRIDGE_NOT_READY", done.get("wrong_nonce"))
    check("a replayed ack leaves the bridge awaiting", done.get("replayed") == "IFRAME_BRIDGE_NOT_READY", done.get("replayed"))
    allowed = done.get("allowed") or {}
    check("get:device/capabilities gets the runtime's own answer",
          allowed.get("ok") is False and allowed.get("error") == "NATIVE_ANDROID_CAPABILITY_MATRIX_REQUIRED", allowed)
    check("confirmations are refused", done.get("confirmations") == "COMMAND_NOT_ALLOWED_FROM_IFRAME", done.get("confirmations"))
    check("a denial is refused", done.get("deny") == "COMMAND_NOT_ALLOWED_FROM_IFRAME", done.get("deny"))
    check("70,000 bytes of JSON are too large", done.get("json70k") == "IFRAME_PAYLOAD_TOO_LARGE", done.get("json70k"))
    check("the frame sees no referrer and no parent document",
          done.get("origin_seen") == "" and done.get("parent_document") == "SecurityError",
          (done.get("origin_seen"), done.get("parent_document")))
    check("a nested frame is ignored", done.get("nested") == {"inits": 0, "answered": False}, done.get("nested"))
    calls = re.findall(r"^trace native (\S+) (.*)$", trace, re.M)
    intents = [a for n, a in calls if n == "resolve_intent"]
    check("the forged bridge request made no native call", not any("get:auth/forged" in a for a in intents), intents)
    check("refused commands made no native call", not any("confirmations" in a for a in intents), intents)
    statuses = [json.loads(a).get("status") for n, a in calls if n == "frame_check_report"]
    check("the page reported awaiting_ack, then ready", statuses[:1] == ["awaiting_ack"] and "ready" in statuses, statuses)
    return 1 if failures else 0


sys.exit(main())
