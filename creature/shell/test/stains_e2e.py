#!/usr/bin/python3
"""Stains through the real creature window (run inside
tools/xsession/window-session.sh --picom): the page drops a stain, it lands
on the desktop and is kept in stains.json; after a restart it shows again
over a desktop window, clicks beside it reach that window, a click on the
creature over a stain reaches the page, a held press cleans the stain and the
page hears of it, and stains.json holds it as gone. Every wait is for an event,
bounded by a deadline.
With "without-seed" last, it checks instead a window whose device seed cannot
be read: the stored stain still shows, the probe is answered with an empty
host and a drop is refused "other_host".
usage: stains_e2e.py CLIENT FIXTURE_HTML ARTEFACT_DIR [without-seed]"""
import os
import re
import sys

from desk_checks import GREEN, Client, Desktop, check, creature_window, finish, geometry, near, pixel, run, \
    stains_file, stains_store, title, until

CLIENT, FIXTURE, ARTEFACTS = sys.argv[1], sys.argv[2], sys.argv[3]
WITHOUT_SEED = sys.argv[4:] == ["without-seed"]
CLEAR, UNDER = "5" * 32, "6" * 32  # one lands below the body, one under it (seed 8 falls short)

def work_area():
    out = run("xprop", "-root", "_NET_WORKAREA")
    v = [int(n) for n in re.findall(r"\d+", out.split("=", 1)[-1])][:4]
    return v if len(v) == 4 else [0, 0, 1920, 1080]


def main():
    store, env = stains_store()

    desk = Desktop()
    try:
        check(desk.up, "the desktop window is up")
        desk_clicks = desk.clicks

        # First run: the page drops two stains; they fall, land and are kept.
        client = Client(CLIENT, FIXTURE + f"?drops={CLEAR}:0:bottom,{UNDER}:8:top", **env)
        try:
            win = creature_window()
            if not check(win is not None, "the companion window appears"):
                return
            check(until(lambda: title(win).count("receipt:true:") == 2, 60), f"the drops are taken ({title(win)!r})")
            check(until(lambda: title(win).count("impact") == 2, 30), f"the stains land ({title(win)!r})")
            kept = stains_file(store)
            ids = [s["id"] for s in (kept or {}).get("stains", [])]
            check(ids == [CLEAR, UNDER], f"stains.json holds them ({kept})")
        finally:
            client.stop()
        if len(ids) != 2:
            return
        wx, wy, ww, wh = work_area()
        at = {s["id"]: (int(wx + s["place"]["x"] * ww), int(wy + s["place"]["y"] * wh)) for s in kept["stains"]}
        sx, sy = at[CLEAR]

        # Second run: the stored stain is back on the desktop.
        client = Client(CLIENT, FIXTURE, **env)
        try:
            win = creature_window()
            if not check(win is not None, "the companion window appears again"):
                return
            check(until(lambda: "state:2" in title(win), 60), f"the page hears of two stains ({title(win)!r})")
            body = until(lambda: geometry(win), 30)
            far = (sx + 400, sy) if sx < 1200 else (sx - 400, sy)
            shot = ARTEFACTS + "/stains_e2e.png"
            drawn = until(lambda: not near(pixel(sx, sy), GREEN, 20) and pixel(sx, sy), 30)
            run("import", "-window", "root", shot)
            check(drawn is not None, f"the stain shows at {sx},{sy} ({pixel(sx, sy)}; body {body}; {shot})")
            check(near(pixel(*far), GREEN), f"the desktop shows 400 px beside it ({pixel(*far)})")
            # Beside the stain the desktop window takes the click.
            run("xdotool", "mousemove", str(far[0]), str(far[1]), "click", "1")
            check(until(lambda: f"click {far[0]} {far[1]}" in desk_clicks(), 10),
                  f"a click beside the stain reaches the desktop ({desk.seen})")
            # On the creature the page takes the click, though a stain lies under it.
            ux, uy = at[UNDER]
            g = geometry(win)
            inside = g and abs(ux - (g[0] + g[2] / 2)) < g[2] / 4 and abs(uy - (g[1] + g[3] / 2)) < g[3] / 4
            check(inside, f"the second stain lies under the body ({ux},{uy} in {g})")
            run("xdotool", "mousemove", str(ux), str(uy), "click", "1")
            check(until(lambda: "down:1" in title(win), 10), f"a click on the creature reaches the page ({title(win)!r})")
            # A held press on the stain cleans it.
            n = len(desk_clicks())
            run("xdotool", "mousemove", str(sx), str(sy), "mousedown", "1")
            ok = until(lambda: f"cleaned:{CLEAR}" in title(win), 30)
            run("xdotool", "mouseup", "1")
            check(ok, f"a held press cleans the stain ({title(win)!r})")
            check(len(desk_clicks()) == n, "the press on the stain is not the desktop's")
            check(until(lambda: near(pixel(sx, sy), GREEN), 10), f"the desktop shows where it lay ({pixel(sx, sy)})")
        finally:
            client.stop()
        kept = stains_file(store)
        check(kept is not None and [s["id"] for s in kept.get("stains", [])] == [UNDER] and kept.get("gone") == [CLEAR],
              f"after the window closed stains.json holds it as gone ({kept})")
        log = open(store + "/data/brindlow/machine/brindlow.log", errors="replace").read()
        check(re.search(r"residuos: backend=(warp|gpu) quadros=\d+ custo_medio_ms=[0-9.]+", log) is not None,
              "the exit log names the backend, frames and cost")
    finally:
        desk.close()


def without_seed():
    store, env = stains_store()
    desk = Desktop()
    try:
        check(desk.up, "the desktop window is up")
        client = Client(CLIENT, FIXTURE + f"?drops={CLEAR}:0:bottom", **env)
        try:
            win = creature_window()
            if not check(win is not None, "the companion window appears"):
                return
            check(until(lambda: "impact" in title(win), 60), f"the stain lands ({title(win)!r})")
        finally:
            client.stop()
        kept = stains_file(store)
        if not check([s["id"] for s in (kept or {}).get("stains", [])] == [CLEAR], f"stains.json holds it ({kept})"):
            return
        wx, wy, ww, wh = work_area()
        place = kept["stains"][0]["place"]
        sx, sy = int(wx + place["x"] * ww), int(wy + place["y"] * wh)
        # The seed can no longer be read: a folder stands where its file was.
        seed = store + "/data/brindlow/machine/device.seed"
        os.replace(seed, seed + ".kept")
        os.mkdir(seed)
        client = Client(CLIENT, FIXTURE + f"?drops={UNDER}:8:top", **env)
        try:
            win = creature_window()
            if not check(win is not None, "the companion window appears without a seed"):
                return
            check(until(lambda: "receipt:false:other_host" in title(win), 60),
                  f"the probe is answered and the drop refused other_host ({title(win)!r})")
            check("state:1" in title(win), f"the page hears of the stored stain ({title(win)!r})")
            shot = ARTEFACTS + "/stains_without_seed_e2e.png"
            drawn = until(lambda: not near(pixel(sx, sy), GREEN, 20) and pixel(sx, sy), 30)
            run("import", "-window", "root", shot)
            check(drawn is not None, f"the stored stain shows at {sx},{sy} ({pixel(sx, sy)}; {shot})")
        finally:
            client.stop()
        check([s["id"] for s in (stains_file(store) or {}).get("stains", [])] == [CLEAR], "nothing else was stored")
    finally:
        desk.close()


without_seed() if WITHOUT_SEED else main()
finish()
