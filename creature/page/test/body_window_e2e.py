#!/usr/bin/python3
"""The living page's body in the real creature window (run inside
tools/xsession/window-session.sh --compositor): the body field painted with
WebGL 2 on software GL, its quality governor settling, the collapsed
companion sized by the body with the desktop seen around it, and no frame
drawn while the window is iconified. Every wait is for an event, bounded by
a deadline; the figures are printed, not judged.
usage: body_window_e2e.py CLIENT NODE [SHOT.png]"""
import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../../shell/test"))
from desk_checks import GREEN, Client, Desktop, box, check, creature_window, finish, near, not_desktop, pixel, run, scratch, title, until  # noqa: E402

CLIENT, NODE = sys.argv[1], sys.argv[2]
SHOT = sys.argv[3] if len(sys.argv) > 3 else None


def report(win):
    """The page's title: renderer, particles, cost, drawn frames, paused, the body size told."""
    m = re.match(r"^body:(\w+):(\d+):([\d.]+):(\d+):(true|false):(\d+)$", title(win))
    return {"renderer": m[1], "particles": int(m[2]), "cost": float(m[3]), "drawn": int(m[4]), "paused": m[5] == "true",
            "size": int(m[6])} if m else None


def cpu_seconds(pid):
    """User and system time of a process and its descendants that still run (the web engine's processes)."""
    total = 0.0
    pids, i = [str(pid)], 0
    while i < len(pids):
        pids += run("pgrep", "-P", pids[i]).split()
        i += 1
    for p in pids:
        try:
            fields = open(f"/proc/{p}/stat").read().rsplit(")", 1)[1].split()
            total += (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        except OSError:
            pass
    return total


def settle(win, seconds=90):
    """The particles once three quality rounds (1.5 s each) left them unchanged."""
    end = time.monotonic() + seconds
    seen = []
    while time.monotonic() < end:
        r = report(win)
        if r:
            seen.append((time.monotonic(), r["particles"], r["cost"]))
            recent = [n for t, n, _ in seen if t >= seen[-1][0] - 4.6]
            if seen[-1][0] - seen[0][0] > 5 and len(set(recent)) == 1:
                return seen
        time.sleep(0.25)
    return None


def main():
    fixture = scratch("brindlow-body-window-")
    subprocess.run([NODE, os.path.join(HERE, "body-window/bundle.mjs"), fixture], check=True)
    desk = Desktop()
    try:
        check(desk.up, "the desktop window is up")
        client = Client(CLIENT, os.path.join(fixture, "body.html"))
        try:
            win = creature_window()
            if not check(win is not None, "the companion window appears"):
                return
            first = until(lambda: report(win), 60)
            check(first is not None and first["renderer"] == "webgl", f"the body field paints with WebGL 2 ({first})")
            seen = settle(win)
            if check(seen is not None, "the quality governor settles"):
                start = seen[0]
                print(f"  governor: {start[1]} particles at first, {seen[-1][1]} after {seen[-1][0] - start[0]:.1f} s, "
                      f"cost {seen[-1][2]} ms", flush=True)
            x, y, w, h = box(win)
            size = report(win)["size"]
            check(size > 60 and size <= w < 3 * size, f"the companion collapses around the body ({x},{y} {w}x{h}; body:{size})")
            cx, cy = x + w // 2, y + h // 2
            if SHOT:
                run("import", "-window", "root", "-crop", f"{w}x{h}+{x}+{y}", SHOT)
            # Particles over the desktop around the centre; the desktop alone through the see-through corners.
            body_px = until(lambda: (lambda n: n if n > 50 else None)(not_desktop(cx - 80, cy - 80, 160, 160)), 10)
            check(body_px is not None, f"the body's particles show in the window ({body_px} pixels off the desktop's green)")
            check(not_desktop(x + 2, y + 2, 40, 40) == 0, "nothing is drawn in the window's corner")
            check(near(pixel(x + 3, y + 3), GREEN), f"the desktop shows around the body {pixel(x + 3, y + 3)}")

            # The cost of drawing and of resting, over a few seconds each: figures for people, not checks.
            a, t = cpu_seconds(client.proc.pid), time.monotonic()
            time.sleep(3)
            drawing = (cpu_seconds(client.proc.pid) - a) / (time.monotonic() - t) * 100
            run("xdotool", "windowminimize", win)
            rest = until(lambda: (lambda r: r if r and r["paused"] else None)(report(win)), 30)
            if not check(rest is not None, "iconified, the page pauses the body"):
                return
            a, t = cpu_seconds(client.proc.pid), time.monotonic()
            # Nothing to wait for: a drawn frame would show in the count within these seconds.
            time.sleep(3)
            resting = (cpu_seconds(client.proc.pid) - a) / (time.monotonic() - t) * 100
            after = report(win)
            check(after is not None and after["drawn"] <= rest["drawn"] + 1, f"iconified, no frame is drawn ({rest} then {after})")
            print(f"  client and web engine: {drawing:.0f} % of a core drawing, {resting:.0f} % iconified", flush=True)
        finally:
            client.stop()
    finally:
        desk.close()
    finish()


if __name__ == "__main__":
    main()
