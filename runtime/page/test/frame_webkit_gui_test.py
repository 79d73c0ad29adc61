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
import subprocess
import sys
import time

from runtime_gui import Runtime, Session

EXE, NODE = sys.argv[1], sys.argv[2]
HERE = os.path.dirname(os.path.abspath(__file__))
failures = []


def check(name, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + name + ("" if ok else " " + str(detail)), flush=True)
    if not ok:
        failures.append(name)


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
    session = Session()
    runtime = None
    done = None
    trace = ""
    try:
        first = read_line(server.stdout, time.time() + 30)
        info = json.loads(first)
        runtime = Runtime(EXE, session.env("/frame-check.html", QUORVEL_TEST_CONTENT_PROXY=info["proxy"],
                                           QUORVEL_TEST_CONTENT_CERT=info["cert"]))
        deadline = time.time() + 90
        while done is None and runtime.alive():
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
        if runtime:
            runtime.stop()
            trace = runtime.text
        server.stdin.close()
        try:
            server.wait(10)
        except subprocess.TimeoutExpired:
            server.kill()
        session.close()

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
    check("the trace leaves every command's parameters out",
          all(json.loads(a)["payload"].get("params", "[omitted]") == "[omitted]" for a in intents), intents)
    statuses = [json.loads(a).get("status") for n, a in calls if n == "frame_check_report"]
    check("the page reported awaiting_ack, then ready", statuses[:1] == ["awaiting_ack"] and "ready" in statuses, statuses)
    return 1 if failures else 0


sys.exit(main())
