#!/usr/bin/python3
"""The aurora's cost in the real window under Xvfb: for each quality step, its
draw (plus a 1-pixel readback, batched) and the frame interval while it runs,
against the same view's frame interval with the stage off.
Usage (under Xvfb): stage_bench.py RUNTIME_EXE [--smoke]"""
import sys

from runtime_gui import Runtime, Session

EXE = sys.argv[1]
SMOKE = "--smoke" in sys.argv[2:]


def main():
    with Session() as session:
        runtime = Runtime(EXE, session.env("/stage-bench.html"))
        try:
            report = runtime.report("stage_bench_report", 240, poll=0.1)
        finally:
            runtime.stop(15)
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
    ratio = last["frame_ms"] / max(report["off_ms"], 0.001)
    print("at \"quieto\", every frame drawn: %.2fx the stage-off interval" % ratio)
    if "clear_ms" in report:
        print("a changed frame without drawing (the canvas only cleared): %.1f ms, %.2fx the stage-off interval"
              % (report["clear_ms"], report["clear_ms"] / max(report["off_ms"], 0.001)))
    settled = report.get("settled")
    if settled:
        ratio = settled["frame_ms"] / max(report["off_ms"], 0.001)
        print("the stage as it runs, settled at \"%s\": %.1f ms, %.2fx the stage-off interval (goal <= 1.5)"
              % (settled["name"], settled["frame_ms"], ratio))
        print("ROW|frame interval, the settled stage (%s) vs stage off|%.1f ms|%.1f ms|%.2fx|<=1.5x|%s"
              % (settled["name"], settled["frame_ms"], report["off_ms"], ratio, "yes" if ratio <= 1.5 else "NO"))
    if "thin_ms" in report:
        print("\"quieto\" drawn on every other frame: %.1f ms, %.2fx the stage-off interval"
              % (report["thin_ms"], report["thin_ms"] / max(report["off_ms"], 0.001)))
    if SMOKE:
        ok = len(report["steps"]) == 6 and all(s["draw_ms"] > 0 for s in report["steps"]) and bool(settled)
        print(("ok   " if ok else "FAIL ") + "every step measured")
        return 0 if ok else 1
    return 0


sys.exit(main())
