"""The tray item as a desktop reads it: the stand-in StatusNotifier watcher,
the item's menu over the session bus, and a stand-in notification service
(run as `python3 -c NOTIFICATIONS`) that prints each notice."""
import re
import subprocess

from desk_checks import run


def gdbus(*args):
    return run("gdbus", "call", "--session", *args)


class Watcher:
    def __init__(self, watcher):
        self.proc = subprocess.Popen([watcher], stdout=subprocess.PIPE, text=True)
        self.ready = self.proc.stdout.readline().strip() == "ready"

    def item(self):
        line = self.proc.stdout.readline().split()
        return (line[1], line[2]) if len(line) == 3 and line[0] == "item" else None

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def layout(name, item):
    m = re.search(r"objectpath '([^']+)'", gdbus("--dest", name, "--object-path", item, "--method",
                                                  "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem",
                                                  "Menu"))
    path = m.group(1) if m else "/"
    text = gdbus("--dest", name, "--object-path", path, "--method", "com.canonical.dbusmenu.GetLayout", "--", "0",
                 "-1", "@as []")
    entries = []
    for e in re.finditer(r"\((\d+), \{([^{}]*)\}, @av \[\]\)", text):
        props = e.group(2)
        label = re.search(r"'label': <'([^']*)'>", props)
        toggle = re.search(r"'toggle-state': <(-?\d+)>", props)
        kind = "separator" if "'separator'" in props else ("check" if "'checkmark'" in props else "item")
        entries.append({"id": int(e.group(1)), "label": label.group(1) if label else "", "kind": kind,
                        "on": int(toggle.group(1)) if toggle else None})
    return path, entries


def click(name, path, item_id):
    gdbus("--dest", name, "--object-path", path, "--method", "com.canonical.dbusmenu.Event", "--", str(item_id),
          "clicked", "<0>", "0")


NOTIFICATIONS = r'''
import sys
from gi.repository import Gio, GLib
XML = """<node><interface name="org.freedesktop.Notifications">
<method name="Notify"><arg type="s"/><arg type="u"/><arg type="s"/><arg type="s"/><arg type="s"/>
<arg type="as"/><arg type="a{sv}"/><arg type="i"/><arg type="u" direction="out"/></method>
<method name="GetCapabilities"><arg type="as" direction="out"/></method>
<method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/>
<arg type="s" direction="out"/><arg type="s" direction="out"/></method>
</interface></node>"""
node = Gio.DBusNodeInfo.new_for_xml(XML)
count = [0]
def call(conn, sender, path, iface, method, params, inv):
    if method == "Notify":
        app, replaces, icon, summary, body, actions, hints, timeout = params.unpack()
        count[0] += 1
        print("notify|%s|%s|%s|%s" % (app, summary, body, hints.get("suppress-sound")), flush=True)
        inv.return_value(GLib.Variant("(u)", (count[0],)))
    elif method == "GetCapabilities":
        inv.return_value(GLib.Variant("(as)", (["body"],)))
    else:
        inv.return_value(GLib.Variant("(ssss)", ("fake", "test", "1", "1.2")))
def acquired(conn, name):
    conn.register_object("/org/freedesktop/Notifications", node.interfaces[0], call, None, None)
def owned(conn, name):
    print("ready", flush=True)
Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.Notifications", Gio.BusNameOwnerFlags.NONE,
                 acquired, owned, lambda *a: sys.exit(1))
GLib.MainLoop().run()
'''
