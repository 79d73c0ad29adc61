#!/usr/bin/python3
"""The collapsed companion under openbox and a compositor (run inside
tools/xsession/window-session.sh --compositor): the elliptic shape, the look
through it onto a desktop window, clicks through and into it, its hints and
its drift. Every wait is for an event, bounded by a deadline.
usage: companion_e2e.py CLIENT FIXTURE_HTML [--opaque]
--opaque: no compositor runs, so the opaque field shows inside the shape."""
import re
import sys
import time

from desk_checks import GREEN, Client, Desktop, box, check, creature_window, finish, geometry, near, pixel, run, \
    title, until

CLIENT, FIXTURE = sys.argv[1], sys.argv[2]
OPAQUE = "--opaque" in sys.argv[3:]
FIELD = (5, 5, 10)


def shape(win):
    out = run("xwininfo", "-id", win, "-shape")
    m = re.search(r"(?:Window|Bounding) shape extents:\s+(\d+)\s*x\s*(\d+)\s*\+\s*(-?\d+)\s*\+\s*(-?\d+)", out)
    return tuple(int(v) for v in m.groups()) if m else None


def main():
    desk = Desktop()
    try:
        check(desk.up, "the desktop window is up")
        desk_clicks = desk.clicks

        client = Client(CLIENT, FIXTURE)
        try:
            win = creature_window()
            if not check(win is not None, "the companion window appears"):
                return
            check(until(lambda: title(win) == "opened", 60), "the page opened")
            check(until(lambda: shape(win) == (179, 179, 36, 36) and box(win)[2:] == (251, 251), 30),
                  f"collapsed: 179x179+36+36 in a 251 box ({shape(win)}, {box(win)})")
            props = run("xprop", "-id", win)
            check("_NET_WM_STATE_ABOVE" in props and "_NET_WM_STATE_SKIP_TASKBAR" in props, "above, no taskbar")
            check("_NET_WM_WINDOW_TYPE_UTILITY" in props, "a utility window")
            x, y, w, h = box(win)
            cx, cy = x + w // 2, y + h // 2
            check(until(lambda: near(pixel(cx, cy), (255, 0, 255))), f"the disc shows at the centre {pixel(cx, cy)}")
            inside = FIELD if OPAQUE else GREEN
            check(until(lambda: near(pixel(cx + 70, cy), inside), 10),
                  f"inside the ellipse off the disc: {inside} {pixel(cx + 70, cy)}")
            check(near(pixel(x + 10, y + 10), GREEN), f"outside the ellipse: the desktop {pixel(x + 10, y + 10)}")
            run("xdotool", "mousemove", str(x + 5), str(y + 5), "click", "1")
            check(until(lambda: any(c.startswith("click") for c in desk_clicks()), 10), "a click outside reaches the desktop")
            run("xdotool", "mousemove", str(cx), str(cy), "click", "1")
            check(until(lambda: title(win).startswith("down:"), 10), "a click inside reaches the page")
            check(until(lambda: shape(win) == (336, 336, 67, 67) and box(win)[2:] == (470, 470), 30),
                  f"body:300 gives 336x336+67+67 in 470 ({shape(win)})")
            x, y, w, h = box(win)
            run("xdotool", "mousemove", str(x + w // 2), str(y + h // 2), "click", "1")
            check(until(lambda: title(win) == "down:2", 10), "the push step was taken")
            x0 = box(win)[0]
            x1 = until(lambda: (lambda g: g[0] if g[0] > x0 + 10 else None)(box(win)), 20)
            t1 = time.monotonic()
            check(x1 is not None, f"pushed right, the body drifts right ({x0} -> {x1})")
            x2 = until(lambda: (lambda g: g[0] if x1 and g[0] > x1 + 10 else None)(box(win)), 20)
            t2 = time.monotonic()
            check(x2 is not None and x2 + 470 <= 1920, f"and further right inside the work area ({x2})")
            # The panel grows a square of box + 896 around the body; closed, it fits back.
            x, y, w, h = box(win)
            t_read = time.monotonic()
            body = (x + w // 2, y + h // 2)
            run("xdotool", "mousemove", str(body[0]), str(body[1]), "click", "1")
            check(until(lambda: box(win)[2:] == (470 + 896, 470 + 896), 10), f"panel:open grows to 1366 ({box(win)})")
            t_open = time.monotonic()
            g = box(win)
            # The body still drifts between the read and the click: allow twice what
            # it travels at the speed seen from x1 to x2, over the time the click took.
            speed = abs((x2 or 0) - (x1 or 0)) / max(t2 - t1, 1e-3) if x1 and x2 else 0
            slack = 3 + 2 * speed * (t_open - t_read)
            check(abs(g[0] + g[2] // 2 - body[0]) <= slack, f"centred on the body ({g}, {body}, slack {slack:.1f})")
            run("xdotool", "mousemove", str(g[0] + g[2] // 2), str(g[1] + g[3] // 2), "click", "1")
            check(until(lambda: box(win)[2:] == (470, 470), 30), "panel:close fits back")
            # The screen saver puts the companion aside; back, it drifts again.
            run("xset", "s", "activate")
            check(until(lambda: geometry(win) is None, 5),
                  "the screen saver unmaps the companion")
            run("xset", "s", "reset")
            check(until(lambda: geometry(win) is not None, 5), "back when the saver ends")
            run("xset", "s", "off")
            # Focus given to the desktop stays there while the body drifts.
            run("xdotool", "mousemove", "60", "60", "click", "1")
            gone = until(lambda: hex(int(win)) not in run("xprop", "-root", "_NET_ACTIVE_WINDOW"), 10)
            x3 = box(win)[0]
            until(lambda: box(win)[0] > x3 + 5, 20)
            active = run("xprop", "-root", "_NET_ACTIVE_WINDOW")
            check(gone and hex(int(win)) not in active, f"the drifting creature does not take the focus ({active.strip()})")
        finally:
            client.stop()
    finally:
        desk.close()


main()
finish()
