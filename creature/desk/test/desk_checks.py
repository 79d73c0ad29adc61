"""What the desk's end-to-end scripts share: checks that are counted, a
bounded wait for a condition, and a quiet command."""
import subprocess
import time

failures = []


def check(ok, what):
    print(("ok " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)
    return ok


def run(*cmd):
    return subprocess.run(cmd, capture_output=True, text=True).stdout


def until(fn, seconds=30):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        v = fn()
        if v:
            return v
        time.sleep(0.02)
    return None
