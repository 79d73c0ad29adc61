#!/usr/bin/python3
"""Benchmark in one WebKitGTK run of the real runtime (test build): the page
side of `resolve` against a bare bridge round trip of the same command, and
measuring a 64 KiB params object against one JSON.stringify of it.
Usage: client_bench.py RUNTIME_EXE [--smoke]"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

EXE = sys.argv[1]
SMOKE = "--smoke" in sys.argv


def sandbox_env():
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
    env.update(HOME=home, XDG_RUNTIME_DIR=runtime_dir, QUORVEL_TEST_TRACE="1", ASAN_OPTIONS="detect_leaks=0",
               DBUS_SESSION_BUS_ADDRESS=address, QUORVEL_TEST_ENTRY="/client-bench.html")
    env.update(sandbox_env())
    log = tempfile.NamedTemporaryFile(mode="w+", delete=False)
    proc = subprocess.Popen([EXE], env=env, stdout=subprocess.DEVNULL, stderr=log)
    report = None
    try:
        # The runtime writes its trace as the page reports; the file is read as it grows.
        with open(log.name, encoding="utf-8", errors="replace") as f:
            end = time.time() + 120
            text = ""
            while report is None and proc.poll() is None and time.time() < end:
                chunk = f.read()
                if not chunk:
                    time.sleep(0.05)
                    continue
                text += chunk
                m = re.search(r"^trace native client_bench_report (.*)$", text, re.M)
                if m:
                    report = json.loads(m.group(1))
    finally:
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        if pid.strip().isdigit():
            subprocess.run(["kill", pid.strip()])
        os.unlink(log.name)
        shutil.rmtree(session, ignore_errors=True)
    if report is None:
        print("FAIL no report from the benchmark page", flush=True)
        return 1
    print("resolve of %s: %.4f ms per call against %.4f ms for a bare bridge round trip: %.3fx (goal <= 1.1x)"
          % (report["command"], report["resolve_ms"], report["bare_ms"], report["resolve_ratio"]))
    print("measuring %d bytes of params: %.4f ms against %.4f ms for JSON.stringify: %.3fx (goal <= 2x)"
          % (report["params_bytes"], report["measure_ms"], report["stringify_ms"], report["measure_ratio"]))
    print("  of which: the walk for raw bytes %.4f ms, the UTF-8 length %.4f ms"
          % (report.get("walk_ms", -1), report.get("utf8_ms", -1)))
    if SMOKE:
        ok = all(isinstance(report[k], (int, float)) and report[k] >= 0 for k in ("bare_ms", "resolve_ms", "stringify_ms", "measure_ms"))
        print(("ok   " if ok else "FAIL ") + "the benchmark page reported its figures", flush=True)
        return 0 if ok else 1
    return 0


sys.exit(main())
