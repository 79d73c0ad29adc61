#!/usr/bin/python3
"""The tray menu through a stand-in StatusNotifier watcher on a private
session bus: dbusmenu layout, then a click on each entry.
Usage: shell_tray_test.py RUNTIME_EXE WATCHER_TOOL XCLOSE_TOOL"""
import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time

EXE, WATCHER, XCLOSE = sys.argv[1], sys.argv[2], sys.argv[3]
failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        failures.append(what)


def wait(pred, timeout=10):
    end = time.time() + timeout
    while time.time() < end:
        if pred():
            return True
        time.sleep(0.1)
    return False


session = tempfile.mkdtemp()
rt_dir = os.path.join(session, "rt")
home = os.path.join(session, "home")
os.makedirs(rt_dir, mode=0o700)
os.makedirs(home)
bus = subprocess.run(["dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"],
                     capture_output=True, text=True, env=dict(os.environ, XDG_RUNTIME_DIR=rt_dir)).stdout.split("\n")
env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
env.update(HOME=home, XDG_RUNTIME_DIR=rt_dir, DBUS_SESSION_BUS_ADDRESS=bus[0], ASAN_OPTIONS="detect_leaks=0",
           QUORVEL_TEST_TRACE="1")
if shutil.which("bwrap") is None or subprocess.run(
        ["bwrap", "--unshare-all", "--dev-bind", "/", "/", "true"], stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL).returncode != 0:
    env["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1"


def gdbus(*args):
    return subprocess.run(["gdbus", "call", "--session", *args], env=env, capture_output=True, text=True,
                          timeout=10).stdout


def visible_windows():
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^κορβελ$"], capture_output=True,
                         text=True).stdout
    return out.split()


watcher = subprocess.Popen([WATCHER], env=env, stdout=subprocess.PIPE, text=True)
runtime = None
try:
    check(watcher.stdout.readline().strip() == "ready", "watcher owns its name")
    runtime_log = open(os.path.join(session, "runtime.log"), "w+")
    runtime = subprocess.Popen([EXE, "--hidden"], env=env, stdout=subprocess.DEVNULL, stderr=runtime_log)
    # Bounded: a runtime that never registers fails here with its own words.
    ready, _, _ = select.select([watcher.stdout], [], [], 60)
    line = watcher.stdout.readline().split() if ready else []
    registered = len(line) == 3 and line[0] == "item"
    check(registered, "the runtime registered its tray item")
    if not registered:
        runtime_log.seek(0)
        print("runtime %s, its log:\n%s" % ("running" if runtime.poll() is None else "exited %s" % runtime.poll(),
                                            runtime_log.read()[-3000:]))
        raise SystemExit(1)
    name, item = line[1], line[2]
    title = gdbus("--dest", name, "--object-path", item, "--method", "org.freedesktop.DBus.Properties.Get",
                  "org.kde.StatusNotifierItem", "Title")
    check("κορβελ" in title, "item title κορβελ")
    menu = re.search(r"objectpath '([^']+)'", gdbus("--dest", name, "--object-path", item, "--method",
                                                     "org.freedesktop.DBus.Properties.Get",
                                                     "org.kde.StatusNotifierItem", "Menu"))
    layout = gdbus("--dest", name, "--object-path", menu.group(1) if menu else "/", "--method",
                   "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "@as []")
    # Each child: (<id>, {props}, [])
    entries = []
    for m in re.finditer(r"\((\d+), \{([^{}]*)\}, @av \[\]\)", layout):
        props = m.group(2)
        label = re.search(r"'label': <'([^']*)'>", props)
        kind = "separator" if "'separator'" in props else ("check" if "'checkmark'" in props else "item")
        entries.append((int(m.group(1)), label.group(1) if label else "", kind,
                        "'enabled': <false>" not in props, "'toggle-state': <1>" in props))
    labels = [e[1] for e in entries]
    check(labels == ["abrir quorvel", "abrir brindlow", "", "abrir com o sistema", "", "sair"],
          "menu entries in order: %r" % labels)
    ids = {e[1]: e[0] for e in entries}
    by_label = {e[1]: e for e in entries}
    if len(entries) == 6:
        check(not by_label["abrir brindlow"][3], "abrir brindlow disabled without the client beside the runtime")
        check(by_label["abrir com o sistema"][2] == "check" and not by_label["abrir com o sistema"][4],
              "start-at-login is a check entry, off")
        check([e[2] for e in entries].count("separator") == 2, "two separators")

    def click(label):
        gdbus("--dest", name, "--object-path", menu.group(1), "--method", "com.canonical.dbusmenu.Event", "--",
              str(ids[label]), "clicked", "<0>", "0")

    entry = os.path.join(home, ".config/autostart/com.quorvel.runtime.desktop")
    if menu and len(entries) == 6:
        check(len(visible_windows()) == 0, "started hidden")
        # Hosts open the menu on any click; the middle click opens the window.
        gdbus("--dest", name, "--object-path", item, "--method", "org.kde.StatusNotifierItem.SecondaryActivate",
              "--", "0", "0")
        check(wait(lambda: len(visible_windows()) == 1), "a middle click on the icon shows the window")
        for w in visible_windows():
            subprocess.run([XCLOSE, w])
        check(wait(lambda: len(visible_windows()) == 0), "closed to the tray again")
        click("abrir quorvel")
        check(wait(lambda: len(visible_windows()) == 1), "abrir quorvel shows the window")
        click("abrir com o sistema")
        check(wait(lambda: os.path.exists(entry)), "abrir com o sistema writes the autostart entry")
        if os.path.exists(entry):
            text = open(entry).read()
            check(re.search(r"^Exec=\S*quorvel-runtime --hidden$", text, re.M) is not None, "entry runs --hidden")
        layout = gdbus("--dest", name, "--object-path", menu.group(1), "--method",
                       "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "@as []")
        check(re.search(r"'abrir com o sistema'[^}]*'toggle-state': <1>|'toggle-state': <1>[^}]*'abrir com o sistema'",
                        layout) is not None, "the check mark follows the entry")
        click("abrir com o sistema")
        check(wait(lambda: not os.path.exists(entry)), "a second click removes it")
        click("sair")
        try:
            rc = runtime.wait(timeout=10)
        except subprocess.TimeoutExpired:
            rc = None
        check(rc == 0, "sair ends the runtime with status 0 (%r)" % rc)
finally:
    if runtime and runtime.poll() is None:
        runtime.kill()
        runtime.wait()
    watcher.kill()
    watcher.wait()
    if len(bus) > 1 and bus[1].strip().isdigit():
        os.kill(int(bus[1]), 15)
    shutil.rmtree(session, ignore_errors=True)
if failures:
    print("%d check(s) failed" % len(failures))
    sys.exit(1)
