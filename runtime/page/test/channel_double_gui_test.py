#!/usr/bin/python3
"""The page's channel subscriptions and alarm answer in the real runtime under
Xvfb, against the Node stream double: two page clients of "on:input/event"
share one runtime subscription, a pushed channel event reaches both once and
is acknowledged, and "put:alarm/response" stands by its durable receipt.
Usage: channel_double_gui_test.py RUNTIME_EXE NODE DOUBLE_DIR CA_DIR NODE_PATH"""
import json
import os
import select
import subprocess
import sys
import urllib.request

from runtime_gui import Runtime, Session, test_address

EXE, NODE, DOUBLE_DIR, CA_DIR, NODE_PATH = sys.argv[1:6]
ADDRESS = test_address("127.0.0.181")
failures = []


def check(name, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + name + ("" if ok else " " + json.dumps(detail)[:2000]), flush=True)
    if not ok:
        failures.append(name)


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
    session = Session()
    runtime = None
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
        runtime = Runtime(EXE, session.env("/channel-check.html",
                                           QUORVEL_TEST_RESOLVE="stream.quorvel.test:443:" + ADDRESS,
                                           SSL_CERT_FILE=os.path.join(CA_DIR, "ca.pem"),
                                           QUORVEL_TEST_QUIC_HANDSHAKE_MS="1000"))
        done = runtime.report("channel_check_report", 120)
        service_log = control("GET", "/log")
    finally:
        if runtime:
            runtime.stop()
            text = runtime.text
        double.stdin.close()
        double.terminate()
        double.wait()
        session.close()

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
