#!/usr/bin/python3
"""Eggs on the desktop (run inside tools/xsession/window-session.sh
--compositor): a laying grows the window, three eggs fly to the bottom of the
work area and rest apart, a click asks the page, the invitation reaches the
clipboard marked for managers to skip, one notice is shown, and the egg
leaves. A stand-in notification service on the session bus records notices.
usage: eggs_e2e.py CLIENT FIXTURE_HTML LANG"""
import subprocess
import sys

from desk_checks import Client, box, check, creature_window, egg_windows, finish, resting_eggs, run, title, until
from tray_checks import NOTIFICATIONS

CLIENT, FIXTURE, LANG = sys.argv[1], sys.argv[2], sys.argv[3]
TEXT = {"en": "egg invitation copied. paste it to whoever will care for it.",
        "pt": "convite do ovo copiado. cole para quem vai cuidar dele."}


def main():
    notes = subprocess.Popen(["/usr/bin/python3", "-c", NOTIFICATIONS], stdout=subprocess.PIPE, text=True)
    try:
        check(notes.stdout.readline().strip() == "ready", "the notification stand-in owns its name")
        client = Client(CLIENT, FIXTURE + "?eggs=1", LANG=LANG, LANGUAGE="", LC_ALL="", LC_MESSAGES="")
        try:
            win = creature_window()
            if not check(win and until(lambda: title(win) == "opened", 60), "the page opened"):
                return
            until(lambda: box(win)[2] == 251, 20)
            x, y, w, h = box(win)
            run("xdotool", "mousemove", str(x + w // 2), str(y + h // 2), "click", "1")
            check(until(lambda: title(win) == "laid", 20), "the page laid three eggs")
            check(until(lambda: box(win)[2] == 652, 10), "the laying grows the window to 652")

            rest = until(lambda: resting_eggs(3, 96, 1040), 30)
            if not check(rest is not None, f"three egg windows rest on the bottom edge ({egg_windows()})"):
                return
            xs = sorted(g[0] for _, g in rest)
            check(all(b - a >= 76 for a, b in zip(xs, xs[1:])), f"at least 76 px apart ({xs})")
            check(until(lambda: box(win)[2] == 251, 10), "the laying ends: fitted to the body")
            egg, (ex, ey, ew, eh) = rest[0]
            check("Override Redirect State: yes" in run("xwininfo", "-id", egg), "eggs are override-redirect")
            run("xdotool", "mousemove", str(ex + ew // 2), str(ey + eh // 2), "click", "1")
            key = until(lambda: (lambda t: t[4:] if t.startswith("egg:") else None)(title(win)), 10)
            check(key in ("e1", "e2", "e3"), f"the click reaches brindlow_egg ({key})")
            check(until(lambda: run("xclip", "-o", "-selection", "clipboard") == "INV:with:colons", 10),
                  "the invitation is on the clipboard whole")
            targets = run("xclip", "-o", "-selection", "clipboard", "-t", "TARGETS")
            check("x-kde-passwordManagerHint" in targets, f"marked for managers to skip ({targets.split()})")
            line = notes.stdout.readline().strip().split("|")
            want = TEXT["pt" if LANG.startswith("pt") else "en"]
            check(line[:4] == ["notify", "Brindlow", "brindlow", want] and line[4] == "True",
                  f"one silent notice in the user's language ({line})")
            check(until(lambda: len(egg_windows()) == 2, 10), "the picked egg leaves")
            x, y, w, h = box(win)
            run("xdotool", "mousemove", str(x + w // 2), str(y + h // 2), "click", "1")
            check(until(lambda: box(win)[2] > 251 and not egg_windows(), 20), "window mode hides the eggs")
            x, y, w, h = box(win)
            run("xdotool", "mousemove", str(x + w // 2), str(y + h // 2), "click", "1")
            check(until(lambda: box(win)[2] == 251 and len(egg_windows()) == 2, 20), "back in companion mode they show again")
        finally:
            client.stop()
    finally:
        notes.terminate()
        notes.wait()


main()
finish()
