#!/usr/bin/python3
"""Stains through the real creature window on an X server without GLX (run
inside tools/xsession/window-session.sh --no-glx): the page's drop is still
taken and kept, the layer says once that the stains stay undrawn, and it tries
no further overlay. Every wait is for an event, bounded by a deadline.
usage: stains_no_gl_e2e.py CLIENT FIXTURE_HTML"""
import sys

from desk_checks import Client, check, creature_window, finish, run, stains_file, stains_store, title, until

CLIENT, FIXTURE = sys.argv[1], sys.argv[2]
STAIN = "7" * 32
UNDRAWN = "os residuos ficam sem desenho: "
RETRY = "uma camada de residuos nao abriu"


def main():
    check("GLX" not in run("xdpyinfo"), "the X server offers no GLX")
    store, env = stains_store()
    log_file = store + "/data/brindlow/machine/brindlow.log"

    def log():
        try:
            return open(log_file, errors="replace").read()
        except OSError:
            return ""

    client = Client(CLIENT, FIXTURE + f"?drops={STAIN}:0:bottom", **env)
    try:
        win = creature_window()
        if not check(win is not None, "the companion window appears"):
            return
        check(until(lambda: "receipt:true:" in title(win), 60), f"the drop is taken ({title(win)!r})")
        check(until(lambda: UNDRAWN in log(), 30), "the layer says the stains stay undrawn")
        # Reconciled every second while stains exist: a retry would show within a few.
        check(until(lambda: RETRY in log() or log().count(UNDRAWN) > 1, 5) is None,
              "it says so once and opens no further overlay")
        kept = stains_file(store)
        check([s["id"] for s in (kept or {}).get("stains", [])] == [STAIN], f"stains.json keeps the stain ({kept})")
    finally:
        client.stop()
    lines = [l for l in log().splitlines() if "residuos" in l]
    print("\n".join(lines[-5:]))
    check(len([l for l in lines if RETRY in l]) == 0 and len([l for l in lines if UNDRAWN in l]) == 1,
          "one line in the whole run")


main()
finish()
