#!/usr/bin/python3
"""The aurora's cost in the real window under Xvfb: for each quality step, its
draw (plus a 1-pixel readback, batched) and the frame interval while it runs,
against the same view's frame interval with the stage off.
Usage (under Xvfb): stage_bench.py RUNTIME_EXE [--smoke]"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

EXE = sys.argv[1]
SMOKE = "--smoke" in sys.argv[2:]


def sandbox_env():
    ok = shutil.which("bwrap") is not None and subprocess.run(
        ["bwrap", "--unshare-all", "--dev-bind", "/", "/", "true"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
    return {} if ok else {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS": "1"}


def main():
    session = tempfile.mkdtemp()
    rt = os.path.join(session, "rt")
    os.makedirs(rt, mode=0o700)
    bus = subprocess.run(["dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"],
                         capture_output=True, text=True, env=dict(os.environ, XDG_RUNTIME_DIR=rt))
    address, pid = (bus.stdout.split("\n") + ["", ""])[:2]
    env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
    env.update(HOME=os.path.join(session, "home"), XDG_RUNTIME_DIR=rt, DBUS_SESSION_BUS_ADDRESS=address,
               QUORVEL_TEST_TRACE="1", ASAN_OPTIONS="detect_leaks=0", QUORVEL_TEST_ENTRY="/stage-bench.html")
    env.update(sandbox_env())
    log = tempfile.NamedTemporaryFile(mode="w+", delete=False)
    proc = subprocess.Popen([EXE], env=env, stdout=subprocess.DEVNULL, stderr=log)
    report = None
    try:
        with open(log.name, encoding="utf-8", errors="replace") as f:
            text = ""
            end = time.time() + 240
            while report is None and proc.poll() is None and time.time() < end:
                chunk = f.read()
                if not chunk:
                    time.sleep(0.1)
                    continue
                text += chunk
                m = re.search(r"^trace native stage_bench_report (.*)$", text, re.M)
                if m:
                    report = json.loads(m.group(1))
    finally:
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(15)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        os.unlink(log.name)
        if pid.strip().isdigit():
            subprocess.run(["kill", pid.strip()])
        shutil.rmtree(session, ignore_errors=True)
    if report is None:
        print("FAIL no report from the stage bench page")
        return 1
    print("frame interval with the stage off: %.1f ms" % report["off_ms"])
    if not report.get("webgl2"):
        print("no WebGL 2: the stage is \"ausente\"")
        return 0
    print("%-9s %10s %14s %10s %12s" % ("step", "canvas", "draw+read ms", "frame ms", "vs off"))
    for s in report["steps"]:
        print("%-9s %10s %14.2f %10.1f %11.2fx" % (s["name"], "%dx%d" % (s["width"], s["height"]), s["draw_ms"],
                                                 s["frame_ms"], s["frame_ms"] / max(report["off_ms"], 0.001)))
    last = report["steps"][-1]
    print("at \"quieto\" (where software GL settles): %.2fx the stage-off interval (goal <= 1.5)"
          % (last["frame_ms"] / max(report["off_ms"], 0.001)))
    if SMOKE:
        ok = len(report["steps"]) == 6 and all(s["draw_ms"] > 0 for s in report["steps"])
        print(("ok   " if ok else "FAIL ") + "every step measured")
        return 0 if ok else 1
    return 0


sys.exit(main())
