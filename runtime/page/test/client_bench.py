#!/usr/bin/python3
"""Benchmark in one WebKitGTK run of the real runtime (test build): the page
side of `resolve` against a bare bridge round trip of the same command, and
measuring a 64 KiB params object against one JSON.stringify of it.
Usage: client_bench.py RUNTIME_EXE [--smoke]"""
import sys

from runtime_gui import Runtime, Session

EXE = sys.argv[1]
SMOKE = "--smoke" in sys.argv


def main():
    with Session() as session:
        runtime = Runtime(EXE, session.env("/client-bench.html"))
        try:
            report = runtime.report("client_bench_report", 120)
        finally:
            runtime.stop()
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
