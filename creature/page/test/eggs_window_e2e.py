#!/usr/bin/python3
"""The page's eggs in the real creature window (run inside
tools/xsession/window-session.sh --compositor): the eggs-on-screen module of
the client's own page build, over a nursery holding three freshly laid eggs,
lays them on a press: the window grows for the laying flash, three egg
windows drawn by the egg light fly to the bottom of the work area, a click on
one asks the page through brindlow_egg, its invitation reaches the clipboard
whole, and the egg leaves. The nursery card then opens beside the body in
the window the shell grows for it, and a click beside it closes it. The
eggs' strip, the flash and the card are kept as screenshots.
usage: eggs_window_e2e.py CLIENT [SHOT.png]"""
import os
import re
import subprocess
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../../shell/test"))
from desk_checks import (GREEN, Client, Desktop, box, check, creature_window, egg_windows, finish, near,  # noqa: E402
                         not_desktop, pixel, resting_eggs, run, title, until)
from tray_checks import NOTIFICATIONS  # noqa: E402

CLIENT = sys.argv[1]
SHOT = sys.argv[2] if len(sys.argv) > 2 else None
WORLD = "c" * 128
BOTTOM = 1040


def invitation(being):
    return "quorvel:brindlow:egg:v1:" + WORLD + ":" + being + ":" + "e" * 64


def beside_body(win):
    """The context menu opens the nursery card beside the body; a click outside it closes it."""
    x, y, w, h = box(win)
    cx, cy = x + w // 2, y + h // 2
    run("xdotool", "mousemove", str(cx), str(cy), "click", "3")
    grown = 251 + 2 * 448
    if not check(until(lambda: box(win)[2] == grown, 10), f"\"panel:open\" grows the window around the body ({box(win)})"):
        return
    card = until(lambda: (lambda m: tuple(int(v) for v in m.groups()) if m and int(m[5]) == grown else None)(
        re.fullmatch(r"card:(-?\d+),(-?\d+),(\d+),(\d+),(\d+)", title(win))), 10)
    if not check(card is not None, f"the card is placed once the window grew ({title(win)})"):
        return
    left, top, cw, ch, _ = card
    gx, gy, gw, gh = box(win)
    body_x, body_y = gx + gw / 2, gy + gh / 2
    at_x, at_y = gx + left, gy + top
    right = body_x + 125.5 + 16 + cw <= 1920 - 16
    want = body_x + 125.5 + 16 if right else body_x - 125.5 - 16 - cw
    check(abs(at_x - want) <= 1, f"the card lies {'right' if right else 'left'} of the body, 16 px from it ({at_x} for {want})")
    # Vertically the window manager may keep a grown window on the screen, so only the work area is checked.
    check(16 - 1 <= at_y and at_y + ch <= BOTTOM - 16 + 1, f"the card lies inside the work area ({at_y}..{at_y + ch})")
    sx, sy = int(max(0, at_x)), int(max(0, at_y))
    sw, sh = min(cw, 1920 - sx) - 8, min(ch, BOTTOM - sy) - 8
    shown = until(lambda: (lambda v: v if v > sw * sh // 2 else None)(not_desktop(sx + 4, sy + 4, sw, sh)), 10)
    check(shown is not None, f"the card shows on the desktop ({not_desktop(sx + 4, sy + 4, sw, sh)} of {sw * sh} pixels)")
    if SHOT:
        run("import", "-window", "root", "-crop", f"{cw + 2 * 140}x{max(ch, 260)}+{int(min(at_x, body_x - 140))}+{int(min(at_y, body_y - 130))}",
            SHOT.replace(".png", "-card.png"))
    away = int(body_x - 300) if right else int(body_x + 300)
    run("xdotool", "mousemove", str(away), str(int(body_y)), "click", "1")
    check(until(lambda: box(win)[2] == 251, 10), "a click beside the card closes it and the window fits the body again")


def main():
    notes = subprocess.Popen(["/usr/bin/python3", "-c", NOTIFICATIONS], stdout=subprocess.PIPE, text=True)
    desk = Desktop()
    try:
        check(notes.stdout.readline().strip() == "ready", "the notification stand-in owns its name")
        check(desk.up, "the desktop window is up")
        client = Client(CLIENT, os.path.join(HERE, "eggs-window/eggs.html"), LANG="pt_BR.UTF-8", LANGUAGE="", LC_ALL="")
        try:
            win = creature_window()
            if not check(win and until(lambda: title(win) == "opened", 60), "the page opened on the client's world module"):
                return
            until(lambda: box(win)[2] == 251, 20)
            x, y, w, h = box(win)
            # The window grows around the body, so the flash's centre is known before the press. The flash
            # lasts 2.3 s: it is looked for from the press on, beside the other checks, since on a loaded
            # machine noticing the growth and grabbing the screen take a good part of that.
            cx, cy = x + w // 2 - 60, y + h // 2 - 60
            lit = []

            def look():
                try:
                    lit.append(until(lambda: (lambda v: v if v > 1000 else None)(not_desktop(cx, cy, 120, 120)), 15))
                except Exception as e:
                    check(False, f"the screen could be read for the laying flash ({e})")
                    return
                if SHOT and lit[0]:
                    run("import", "-window", "root", "-crop", f"652x652+{cx + 60 - 326}+{cy + 60 - 326}",
                        SHOT.replace(".png", "-flash.png"))
            looking = threading.Thread(target=look)
            run("xdotool", "mousemove", str(x + w // 2), str(y + h // 2), "click", "1")
            looking.start()
            check(until(lambda: title(win) == "laying", 10), "a press hands the nursery's catalogue over")
            check(until(lambda: box(win)[2] == 652, 10), "\"egg:laying\" grows the window around the body for the flash")
            looking.join()
            # The fixture draws no body: whatever lights the grown window is the laying flash.
            flash = lit[0] if lit else None
            check(flash is not None, f"the laying flash lights the grown window around the body ({flash} pixels)")
            check(until(lambda: title(win) == "shown:3", 20), "the page shows three eggs and marks them landed")
            rest = until(lambda: resting_eggs(3, 96, BOTTOM), 30)
            if not check(rest is not None, f"three egg windows fly to the bottom edge and rest ({egg_windows()})"):
                return
            xs = sorted(g[0] for _, g in rest)
            check(all(b - a >= 76 for a, b in zip(xs, xs[1:])), f"at least four fifths of a side apart ({xs})")
            # Each egg window shows the egg's light over the desktop, and the desktop around its shell.
            for _, (ex, ey, ew, eh) in rest:
                n = until(lambda: (lambda v: v if v > ew * eh // 8 else None)(not_desktop(ex, ey, ew, eh)), 10)
                check(n is not None, f"the egg at {ex},{ey} is drawn ({not_desktop(ex, ey, ew, eh)} of {ew * eh} pixels lit)")
                check(near(pixel(ex + 1, ey + 1), GREEN, 40), f"the desktop shows in the egg window's corner ({ex},{ey})")
            if SHOT:
                left = max(0, xs[0] - 40)
                run("import", "-window", "root", "-crop", f"{xs[-1] + 136 - left}x{140}+{left}+{BOTTOM - 140}", SHOT)
            check(until(lambda: box(win)[2] == 251, 10), "the laying ends: the window fits the body again")
            egg, (ex, ey, ew, eh) = rest[0]
            run("xdotool", "mousemove", str(ex + ew // 2), str(ey + eh // 2), "click", "1")
            being = until(lambda: (lambda t: t[7:] if t.startswith("picked:") else None)(title(win)), 10)
            check(bool(being and re.fullmatch(r"egg_[0-9a-f]{64}", being)), f"the click reaches brindlow_egg and the nursery ({being})")
            if being:
                check(until(lambda: run("xclip", "-o", "-selection", "clipboard") == invitation(being), 10),
                      "the egg's invitation is on the clipboard whole")
            line = notes.stdout.readline().strip().split("|")
            check(line[:4] == ["notify", "Brindlow", "brindlow", "convite do ovo copiado. cole para quem vai cuidar dele."],
                  f"one notice says so ({line})")
            check(until(lambda: len(egg_windows()) == 2, 10), "the picked egg leaves")
            beside_body(win)
        finally:
            client.stop()
    finally:
        desk.close()
        notes.terminate()
        notes.wait()


main()
finish()
