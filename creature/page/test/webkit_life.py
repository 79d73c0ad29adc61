#!/usr/bin/python3
"""The creature page in WebKitGTK, served like the window serves it: the built
page on brindlow://app (secure, CORS-enabled), every request forwarded with
its body to the real client's door with the key, a chrome.webview shim that
hands texts to a script message handler, and the fixture units and scripted
world served here.

    tools/xsession/xvfb-free.sh /usr/bin/python3 test/webkit_life.py DOOR_URL [--road EDITION_FILE | --sound]

Prints one line per check; exits 1 when one fails. With --road the page runs
on the real world client (the edition served from the file), every text the
page gives the shell is printed as "said <text>", and the run ends when
standard input closes. With --sound the view may play and capture sound as
the window's does (microphones allowed, autoplay), "sound" is answered with
sound on, the scripted mind sings loud cords, every text is printed as
"said <text>" and every console line as "line <text>", and the run ends when
standard input closes."""
import json
import os
import sys
import threading
import urllib.error
import urllib.request

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
gi.require_version("Soup", "3.0")
from gi.repository import Gio, GLib, Gtk, Soup, WebKit2  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
URL = sys.argv[1]
ROAD = sys.argv[sys.argv.index("--road") + 1] if "--road" in sys.argv else None
SOUND = "--sound" in sys.argv
DRIVEN = bool(ROAD) or SOUND
# The scripted mind's cords (pitch, brightness, noise, motion, volume, where, follow): one well above the threshold.
SUNG = [[0.45, 0.5, 0.2, 0.3, 0.97, 0.5, 0]] if SOUND else None
BASE = URL[: URL.index("/#k=")]
KEY = URL[URL.index("#k=") + 3:]
with open(os.path.join(HERE, "genome.json"), encoding="utf-8") as f:
    GENOME = json.load(f)
SPATIAL = {"anchor": {"status": "pending"}, "device_id": "d" * 64, "scene": {"height": 2, "width": 2},
           "schema": "quorvel.spatial.v1", "screen_id": "s" * 64, "t_id": "t_" + "e" * 64,
           "viewport": {"height": 600, "orientation": 0, "origin_x": 0, "origin_y": 0, "scale": 1, "width": 800}}

SHIM = """
globalThis.__scripted = { genome: %s, born_at: 1767225600000, step_gap_max_ms: 480, sung: %s };
globalThis.chrome = { webview: { postMessage(t) { window.webkit.messageHandlers.shell.postMessage(String(t)); } } };
const said = console.log.bind(console);
console.log = (...a) => { try { window.webkit.messageHandlers.console.postMessage(a.map(String).join(' ')); } catch (e) {} said(...a); };
""" % (json.dumps(GENOME), json.dumps(SUNG))


def local_file(path):
    if path.startswith("/creature/") and path.endswith(".qvl"):
        name = path[len("/creature/"):]
        if "/" not in name:
            full = os.path.join(HERE, "units", name)
            if os.path.exists(full):
                return "text/plain; charset=utf-8", open(full, "rb").read()
    if ROAD and path == "/simulation/edition.json":
        return "application/json", open(ROAD, "rb").read()
    if path == "/simulation/world.mjs" and not ROAD:
        return "text/javascript; charset=utf-8", open(os.path.join(HERE, "scripted-world.mjs"), "rb").read()
    return None


def read_body(request):
    stream = request.get_http_body()
    if stream is None:
        return None
    chunks = []
    while True:
        b = stream.read_bytes(65536, None)
        if b.get_size() == 0:
            break
        chunks.append(b.get_data())
    return b"".join(chunks)


def forward(method, path, body):
    req = urllib.request.Request(BASE + path, data=body, method=method)
    req.add_header("X-Brindlow-Key", KEY)
    if body is not None:
        req.add_header("Content-Type", "application/json")
    try:
        with urllib.request.urlopen(req, timeout=60) as r:
            return r.status, r.headers.get("Content-Type"), r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers.get("Content-Type"), e.read()
    except Exception as e:  # noqa: BLE001 - the door is gone
        return 502, "text/plain", str(e).encode()


def finish(request, status, kind, body):
    stream = Gio.MemoryInputStream.new_from_bytes(GLib.Bytes.new(body))
    response = WebKit2.URISchemeResponse.new(stream, len(body))
    response.set_status(status, None)
    headers = Soup.MessageHeaders.new(Soup.MessageHeadersType.RESPONSE)
    if kind:
        headers.append("Content-Type", kind)
        response.set_content_type(kind)
    headers.append("Cache-Control", "no-store")
    response.set_http_headers(headers)
    request.finish_with_response(response)
    return False


def serve(request):
    path = request.get_path() or "/"
    local = local_file(path)
    if local:
        finish(request, 200, local[0], local[1])
        return
    method = request.get_http_method() or "GET"
    body = read_body(request)

    def work():
        status, kind, data = forward(method, path, body)
        GLib.idle_add(finish, request, status, kind, data)

    threading.Thread(target=work, daemon=True).start()


def main():
    context = WebKit2.WebContext.get_default()
    security = context.get_security_manager()
    security.register_uri_scheme_as_secure("brindlow")
    security.register_uri_scheme_as_cors_enabled("brindlow")
    context.register_uri_scheme("brindlow", serve)

    manager = WebKit2.UserContentManager()
    manager.add_script(WebKit2.UserScript.new(SHIM, WebKit2.UserContentInjectedFrames.TOP_FRAME,
                                              WebKit2.UserScriptInjectionTime.START, None, None))
    said, lines = [], []
    if SOUND:
        # As the window's view: sound plays without a gesture and the microphones may be asked for.
        view = WebKit2.WebView(user_content_manager=manager,
                               website_policies=WebKit2.WebsitePolicies(autoplay=WebKit2.AutoplayPolicy.ALLOW))
        settings = view.get_settings()
        settings.set_enable_media_stream(True)
        settings.set_enable_media(True)
        settings.set_enable_webaudio(True)
        settings.set_media_playback_requires_user_gesture(False)

        def on_permission(_v, request):
            audio = isinstance(request, WebKit2.UserMediaPermissionRequest) and \
                WebKit2.user_media_permission_is_for_audio_device(request) and \
                not WebKit2.user_media_permission_is_for_video_device(request)
            if audio or isinstance(request, WebKit2.DeviceInfoPermissionRequest):
                request.allow()
            else:
                request.deny()
            return True

        view.connect("permission-request", on_permission)
    else:
        view = WebKit2.WebView.new_with_user_content_manager(manager)
    state = {"hidden": False, "done": False}
    # The body field's diagnostics: while alive, when resting, and a second later.
    bodies = {}

    def read_body(name, then=None):
        def done(v, result):
            try:
                bodies[name] = json.loads(v.evaluate_javascript_finish(result).to_string())
            except Exception as e:  # noqa: BLE001 - told by the checks
                bodies[name] = {"error": str(e)}
            if then:
                then()
        view.evaluate_javascript("JSON.stringify(globalThis.brindlow_body ? globalThis.brindlow_body() : null)",
                                 -1, None, None, None, done)

    def on_shell(_m, js):
        text = js.get_js_value().to_string()
        said.append(text)
        if DRIVEN:
            print("said " + text, flush=True)
        if text == "sound" and SOUND:
            # The window answers with its sound choice and starts its capture.
            view.evaluate_javascript("globalThis.brindlow_sound && globalThis.brindlow_sound(true)", -1, None, None, None, None, None)
        if text == "spatial":
            view.evaluate_javascript("globalThis.brindlow_spatial && globalThis.brindlow_spatial(%s)" % json.dumps(json.dumps(SPATIAL)),
                                     -1, None, None, None, None, None)
        if text == "resting":
            read_body("resting", lambda: GLib.timeout_add(1000, lambda: read_body("rested", stop) and False))

    def on_console(_m, js):
        lines.append(js.get_js_value().to_string())
        if SOUND:
            print("line " + lines[-1], flush=True)
        lived = [l for l in lines if l.startswith("[brindlow] lived ")]
        if len(lived) >= 5 and not state["hidden"] and not DRIVEN:
            state["hidden"] = True
            read_body("alive", hide)

    def hide():
        # Hiding the view makes the page hidden, as the window does at rest.
        view.hide()
        return False

    def stop():
        state["done"] = True
        Gtk.main_quit()
        return False

    manager.connect("script-message-received::shell", on_shell)
    manager.register_script_message_handler("shell")
    manager.connect("script-message-received::console", on_console)
    manager.register_script_message_handler("console")
    view.get_settings().set_enable_write_console_messages_to_stdout(True)
    window = Gtk.Window()
    window.set_default_size(800, 600)
    window.add(view)
    window.show_all()
    if DRIVEN:
        # The road's driver decides when it has seen enough: it closes our stdin.
        GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT,
                          GLib.IOCondition.IN | GLib.IOCondition.HUP, lambda *_: stop() or False)
    GLib.timeout_add_seconds(330 if DRIVEN else 150, stop)
    view.load_uri("brindlow://app/")
    Gtk.main()

    failures = 0

    def check(name, ok, detail=""):
        nonlocal failures
        print(("ok   " if ok else "FAIL ") + name + ("" if ok else " " + str(detail)))
        failures += 0 if ok else 1

    lived = [l for l in lines if l.startswith("[brindlow] lived ")]
    check("the page reaches the active phase", "state:active:BRINDLOW_OK" in said, said)
    if DRIVEN:
        check("no door key in a text or console line", all(KEY not in t for t in said + lines))
        sys.exit(1 if failures else 0)
    check("five frames lived", len(lived) >= 5, lived)
    check("frames kept in the memory store (no mirror here)", "[brindlow] storage memory" in lines, [l for l in lines if "storage" in l])
    check("hiding the view gives one \"resting\"", said.count("resting") == 1, said)
    alive, resting, rested = bodies.get("alive") or {}, bodies.get("resting") or {}, bodies.get("rested") or {}
    check("the body field paints the egg with WebGL 2", alive.get("renderer") == "webgl" and alive.get("links") == 6 + 18
          and alive.get("particles", 0) >= 800 and alive.get("drawn", 0) > 10 and not alive.get("render_paused"), alive)
    sizes = [int(t[5:]) for t in said if t.startswith("body:")]
    check("\"body:\" follows the field's reach", sizes and abs(sizes[-1] - round(2 * alive.get("reach", 0))) <= 0.1 * sizes[-1] + 1,
          (sizes, alive.get("reach")))
    check("resting, the body draws nothing more", resting.get("render_paused") and rested.get("drawn") == resting.get("drawn"),
          (resting, rested))
    check("no door key in a text or console line", all(KEY not in t for t in said + lines))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
