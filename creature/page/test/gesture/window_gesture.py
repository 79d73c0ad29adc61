#!/usr/bin/python3
"""Gesture play in the real creature window (run inside
tools/xsession/window-session.sh): the client's own WebKitGTK view, its
embedded vision files and model, the test page served as the window serves
fixtures. The page reports into its title. Three runs: the rendered hand's
pictures as the camera (calibrated, then pressed toward each side); WebKit's
mock camera allowed at the window's camera prompt (frames read, no hand); the
same prompt refused (play suspends, the camera released). Every wait is for
an event, bounded by a deadline.

usage: window_gesture.py CLIENT FIXTURE_DIR SHOT_DIR"""
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../shell/test"))
import desk_checks  # noqa: E402
from desk_checks import check, creature_window, failures, run, title, until  # noqa: E402

CLIENT, FIXTURES, SHOTS = sys.argv[1], sys.argv[2], sys.argv[3]


class Client(desk_checks.Client):
    """The client in window mode (an empty CI or HEADLESS is no headless run)."""

    def __init__(self, query, **extra):
        super().__init__(CLIENT, os.path.join(FIXTURES, "gesture.html") + query, CI="", HEADLESS="", **extra)
        self.win = creature_window()

    def report(self):
        # xprop escapes the title's quotes and backslashes.
        t = title(self.win).encode("latin-1", "replace").decode("unicode_escape") if self.win else ""
        try:
            return json.loads(t[len("gesture "):]) if t.startswith("gesture ") else None
        except ValueError:
            return None

    def wait(self, done, seconds):
        return until(lambda: (lambda g: g if g and done(g) else None)(self.report()), seconds)


def prompt():
    return (run("xdotool", "search", "--onlyvisible", "--name", "^brindlow: c").split() or [None])[0]


def answer(key):
    d = until(prompt, 60)
    if not check(d is not None, "the window asks for the camera"):
        return False
    run("import", "-window", "root", os.path.join(SHOTS, "window-camera-prompt.png"))
    run("xdotool", "windowactivate", "--sync", d)
    run("xdotool", "key", "--clearmodifiers", key)
    return True


c = Client("?camera=frames")
try:
    g = c.wait(lambda g: len(g["downs"]) >= 4 or g["logged"], 240) or {}
    check(g.get("opened") == 1 and not g.get("logged"), "window: the real window loads the recogniser from its embedded files %r" % g)
    check(g.get("landmarks21") is True, "window: one hand with 21 landmarks")
    check(g.get("prompts") == ["si", "ps", "ga", "om", None], "window: calibration completes %r" % g.get("prompts"))
    check(g.get("downs", [])[:4] == ["si", "ps", "ga", "om"], "window: the open hand toward each side presses si, ps, ga, om %r" % g.get("downs"))
    run("import", "-window", "root", os.path.join(SHOTS, "window-playing.png"))
finally:
    c.stop()

c = Client("?camera=real", QUORVEL_TEST_MOCK_CAMERA="1")
try:
    if answer("alt+p"):
        g = c.wait(lambda g: g["frames"] >= 30 or g["logged"], 120) or {}
        check(g.get("frames", 0) >= 30 and g.get("hands") == 0 and not g.get("logged") and g.get("live") == 1,
              "window: the camera allowed at the prompt, frames are read and no hand is found %r" % g)
        check(prompt() is None, "window: the prompt goes once answered")
finally:
    c.stop()

c = Client("?camera=real", QUORVEL_TEST_MOCK_CAMERA="1")
try:
    if answer("alt+b"):
        g = c.wait(lambda g: g["logged"], 60) or {}
        check(any(l.startswith("[Brindlow] play suspended:") for l in g.get("logged", [])) and g.get("live") == 0,
              "window: the camera refused at the prompt suspends play %r" % g)
finally:
    c.stop()

print("%d failed" % len(failures) if failures else "all checks passed")
sys.exit(1 if failures else 0)
