#!/usr/bin/python3
"""The page's channel subscriptions and alarm answer in the real runtime under
Xvfb, against the Node stream double: two page clients of "on:input/event"
share one runtime subscription, a pushed channel event reaches both once and
is acknowledged, and "put:alarm/response" stands by its durable receipt.
Usage: channel_double_gui_test.py RUNTIME_EXE NODE DOUBLE_DIR CA_DIR NODE_PATH"""
import json
import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

EXE, NODE, DOUBLE_DIR, CA_DIR, NODE_PATH = sys.argv[1:6]
ADDRESS = "127.0.0.181"
failures = []


def check(name, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + name + ("" if ok else " " + json.dumps(detail)[:2000]), flush=True)
    if not ok:
        failures.append(name)


def sandbox_env():
    ok = shutil.which("bwrap") is not None and subprocess.run(
        ["bwrap", "--unshare-all", "--dev-bind", "/", "/", "true"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
    return {} if ok else {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS": "1"}


def control(method, path, body=None):
    req = urllib.request.Request("http://%s:18080%s" % (ADDRESS, path), method=method,
                                 data=None if body is None else json.dumps(body).encode())
    with urllib.request.urlopen(req, timeout=10) as r:
        return json.loads(r.read())


def main():
    double = subprocess.Popen([NODE, os.path.join(DOUBLE_DIR, "server.mjs"), "--host", ADDRESS,
                               "--cert", os.path.join(CA_DIR, "leaf.pem"), "--key", os.path.join(CA_DIR, "leaf.key")],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                              env=dict(os.environ, NODE_PATH=NODE_PATH))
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
    text = ""
    service_log = []
    try:
        ready, _, _ = select.select([double.stdout], [], [], 30)
        line = double.stdout.readline() if ready else ""
        if not line.startswith("ready"):
            check("the stream double started", False, line)
            return 1
        # The second command of the page (its send) is answered with the channel's event.
        control("POST", "/script", [
            {},
            {"pushed": [{"type": "system.event", "event": "channel:input/event", "data": {"key": "ArrowUp", "n": 1}}]},
        ])
        env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
        env.update(HOME=home, XDG_RUNTIME_DIR=runtime_dir, QUORVEL_TEST_TRACE="1", ASAN_OPTIONS="detect_leaks=0",
                   DBUS_SESSION_BUS_ADDRESS=address, QUORVEL_TEST_ENTRY="/channel-check.html",
                   QUORVEL_TEST_RESOLVE="stream.quorvel.test:443:" + ADDRESS,
                   SSL_CERT_FILE=os.path.join(CA_DIR, "ca.pem"), QUORVEL_TEST_QUIC_HANDSHAKE_MS="1000")
        env.update(sandbox_env())
        proc = subprocess.Popen([EXE], env=env, stdout=subprocess.DEVNULL, stderr=log)
        with open(log.name, encoding="utf-8", errors="replace") as f:
            end = time.time() + 120
            while done is None and proc.poll() is None and time.time() < end:
                chunk = f.read()
                if not chunk:
                    time.sleep(0.05)
                    continue
                text += chunk
                m = re.search(r"^trace native channel_check_report (.*)$", text, re.M)
                if m:
                    done = json.loads(m.group(1))
        service_log = control("GET", "/log")
    finally:
        if proc and proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        double.stdin.close()
        double.terminate()
        double.wait()
        if pid.strip().isdigit():
            subprocess.run(["kill", pid.strip()])
        os.unlink(log.name)
        shutil.rmtree(session, ignore_errors=True)

    if done is None or done.get("stage") != "done":
        print(text[-4000:])
        check("the page finished its scenario", False, done)
        return 1
    intents = []
    for e in service_log:
        if e.get("method") == "POST":
            try:
                intents.append(json.loads(e["body"]).get("intent"))
            except ValueError:
                pass
    check("two page clients made one runtime subscription and one close",
          intents.count("on:input/event") == 1 and intents.count("off:input/event") == 1, intents)
    check("the pushed event reached both listeners once",
          done["got"] == [["first", {"key": "ArrowUp", "n": 1}], ["second", {"key": "ArrowUp", "n": 1}]], done["got"])
    check("the event was acknowledged and nothing is owed", True in done["acks"] and done["replay"].get("frame_count") == 0,
          {"acks": done["acks"], "replay": done["replay"]})
    closed = [c.get("data", {}).get("status") for c in done["closed"]]
    check("the first close stays in the page, the last one closes", closed == ["unsubscribed", "unsubscribed"]
          and done["closed"][0]["source"] == "channel_registry", done["closed"])
    alarm = done["alarm"]
    data = alarm.get("data") or {}
    check("the alarm answer stands with its durable receipt", alarm.get("ok") is True and data.get("persisted") is True
          and data.get("durability") in ("local_outbox", "authoritative_remote") and data.get("action_id") == "act-1", alarm)
    return 1 if failures else 0


sys.exit(main())
