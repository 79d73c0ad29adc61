#!/usr/bin/python3
"""The creature's tray item through the stand-in StatusNotifier watcher (run
inside tools/xsession/window-session.sh, which gives a private session bus):
the menu's labels and checks in English and Portuguese, the sound switch, the
item coming back after the watcher restarts, and closing.
usage: tray_e2e.py CLIENT WATCHER FIXTURE_HTML"""
import os
import subprocess
import sys

from desk_checks import Client, check, creature_window, finish, title, until
from tray_checks import Watcher, gdbus, layout

CLIENT, WATCHER, FIXTURE = sys.argv[1], sys.argv[2], sys.argv[3]


def main():
    watcher = Watcher(WATCHER)
    check(watcher.ready, "the watcher owns its name")
    procs = []
    try:
        c = Client(CLIENT, FIXTURE, LANG="pt_BR.UTF-8", LANGUAGE="", LC_ALL="", LC_MESSAGES="")
        procs.append(c)
        found = watcher.item()
        if check(found is not None, "the Portuguese client registers its item"):
            _, entries = layout(*found)
            check([e["label"] for e in entries] == ["Absorver a tela", "Som", "Malha (aparelhos da rede)", "", "Fechar o Brindlow"],
                  f"Portuguese labels {[e['label'] for e in entries]}")
        c.stop()

        c = Client(CLIENT, FIXTURE, LANG="en_US.UTF-8", LANGUAGE="", LC_ALL="", LC_MESSAGES="")
        procs.append(c)
        root, proc = c.root, c.proc
        found = watcher.item()
        if not check(found is not None, "the English client registers its item"):
            return
        name, item = found
        check("Brindlow" in gdbus("--dest", name, "--object-path", item, "--method",
                                  "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", "Title"),
              "item title Brindlow")
        path, entries = layout(name, item)
        by = {e["label"]: e for e in entries}
        check([e["label"] for e in entries] == ["Absorb the screen", "Sound", "Mesh (devices on the network)", "", "Close Brindlow"],
              f"English labels {[e['label'] for e in entries]}")
        check(by.get("Absorb the screen", {}).get("on") == 0 and by.get("Sound", {}).get("on") == 1,
              "absorbing off, sound on")
        check(len(entries) > 3 and entries[3]["kind"] == "separator", "a separator before closing")
        win = creature_window()
        check(win and until(lambda: title(win) == "opened", 60), "the page opened")
        if "Sound" in by:
            gdbus("--dest", name, "--object-path", path, "--method", "com.canonical.dbusmenu.Event", "--",
                  str(by["Sound"]["id"]), "clicked", "<0>", "0")
            check(until(lambda: title(win) == "sound:false", 20), "the page hears brindlow_sound(false)")
            silence = lambda: any("silence.on" in f for _, _, fs in os.walk(root) for f in fs)
            check(until(silence, 10), "the choice is stored as silence.on")
            check(until(lambda: {e["label"]: e for e in layout(name, item)[1]}.get("Sound", {}).get("on") == 0, 10),
                  "the Sound check turns off")
        watcher.stop()
        watcher = Watcher(WATCHER)
        again = watcher.item() if watcher.ready else None
        check(again is not None, "a restarted watcher gets the item back")
        if again:
            name, item = again
            path, entries = layout(name, item)
            close = {e["label"]: e for e in entries}.get("Close Brindlow")
            if check(close is not None, "the menu is there again"):
                gdbus("--dest", name, "--object-path", path, "--method", "com.canonical.dbusmenu.Event", "--",
                      str(close["id"]), "clicked", "<0>", "0")
                try:
                    rc = proc.wait(30)
                except subprocess.TimeoutExpired:
                    rc = None
                check(rc == 0, f"closing from the tray ends the client with 0 ({rc})")
    finally:
        for p in procs:
            p.stop()
        watcher.stop()


main()
finish()
