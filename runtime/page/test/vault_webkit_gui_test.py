#!/usr/bin/python3
"""The error vault across a restart of the real runtime under Xvfb: an error
recorded in one run is read back by the next, from the same profile.
Usage: vault_webkit_gui_test.py RUNTIME_EXE"""
import json
import os
import sys
import time

from runtime_gui import Runtime, Session

EXE = sys.argv[1]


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


def run_once(session):
    runtime = Runtime(EXE, session.env("/vault-check.html"))
    try:
        end = time.time() + 60
        report = runtime.report("vault_check_report", 60)
        # The web view writes local storage out on its own schedule: wait for it.
        while report is not None and runtime.alive() and time.time() < end and not stored(session.home):
            time.sleep(0.1)
    finally:
        runtime.stop(15)
    return report


def main():
    with Session() as session:
        first = run_once(session)
        second = run_once(session)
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
