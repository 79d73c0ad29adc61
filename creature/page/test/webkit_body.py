#!/usr/bin/python3
"""The creature window's web engine (WebKitGTK) runs the body's harness pages
on a secure custom scheme with autoplay allowed, one job per page.

    tools/xsession/xvfb-free.sh /usr/bin/python3 test/webkit_body.py FILES_DIR JOBS.json OUT.json

FILES_DIR is served as brindlow://app/; each job is {"url", "script"}, where
the script is an async function body whose value is the job's answer."""
import json
import mimetypes
import os
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import Gdk, Gio, GLib, Gtk, WebKit2  # noqa: E402
import subprocess  # noqa: E402

FILES, JOBS, OUT = sys.argv[1], sys.argv[2], sys.argv[3]
KINDS = {".js": "text/javascript", ".mjs": "text/javascript", ".json": "application/json", ".ogg": "audio/ogg", ".html": "text/html"}


def serve(request):
    path = os.path.normpath((request.get_path() or "/").lstrip("/"))
    full = os.path.join(FILES, path)
    if path.startswith("..") or not os.path.isfile(full):
        request.finish_error(GLib.Error.new_literal(Gio.io_error_quark(), "not found", Gio.IOErrorEnum.NOT_FOUND))
        return
    body = open(full, "rb").read()
    stream = Gio.MemoryInputStream.new_from_bytes(GLib.Bytes.new(body))
    response = WebKit2.URISchemeResponse.new(stream, len(body))
    response.set_content_type(KINDS.get(os.path.splitext(full)[1], mimetypes.guess_type(full)[0] or "application/octet-stream"))
    request.finish_with_response(response)


def main():
    jobs = json.load(open(JOBS))
    context = WebKit2.WebContext.get_default()
    security = context.get_security_manager()
    security.register_uri_scheme_as_secure("brindlow")
    security.register_uri_scheme_as_cors_enabled("brindlow")
    context.register_uri_scheme("brindlow", serve)
    answers = []
    window = Gtk.Window()
    window.set_default_size(450, 350)
    window.set_decorated(False)
    # A window with an alpha channel, as the creature's companion window has,
    # so a compositor shows the desktop through what the page leaves clear.
    visual = window.get_screen().get_rgba_visual()
    if visual is not None:
        window.set_visual(visual)
    window.set_app_paintable(True)
    state = {"view": None, "index": -1}

    def next_job():
        state["index"] += 1
        if state["view"] is not None:
            window.remove(state["view"])
            state["view"].destroy()
        if state["index"] >= len(jobs):
            Gtk.main_quit()
            return False
        job = jobs[state["index"]]
        manager = WebKit2.UserContentManager()
        manager.register_script_message_handler("answer")
        manager.connect("script-message-received::answer", on_answer)
        code = ("(async () => { while (window.__ready === undefined) await new Promise((r) => setTimeout(r, 20));"
                " let v; try { v = await (async () => {" + job["script"] + "})(); } catch (e) { v = { error: String(e && e.stack || e) }; }"
                " window.webkit.messageHandlers.answer.postMessage(JSON.stringify(v)); })();")
        manager.add_script(WebKit2.UserScript.new(code, WebKit2.UserContentInjectedFrames.TOP_FRAME,
                                                  WebKit2.UserScriptInjectionTime.END, None, None))
        view = WebKit2.WebView.new_with_user_content_manager(manager)
        if job.get("transparent"):
            view.set_background_color(Gdk.RGBA(0, 0, 0, 0))
        settings = view.get_settings()
        settings.set_enable_write_console_messages_to_stdout(True)
        settings.set_media_playback_requires_user_gesture(False)
        settings.set_enable_webgl(True)
        settings.set_hardware_acceleration_policy(WebKit2.HardwareAccelerationPolicy.ALWAYS)
        window.resize(job.get("width", 450), job.get("height", 350))
        window.add(view)
        window.show_all()
        state["view"] = view
        view.load_uri("brindlow://app/" + job["url"])
        return False

    def on_answer(_m, js_result):
        answer = json.loads(js_result.get_js_value().to_string())
        job = jobs[state["index"]]
        if job.get("screenshot"):
            # Let the frame reach the screen, then take the whole root.
            def take():
                window.move(0, 0)
                subprocess.run(["import", "-window", "root", job["screenshot"]], check=False)
                answers.append(answer)
                GLib.idle_add(next_job)
                return False
            GLib.timeout_add(1500, take)
            return
        answers.append(answer)
        GLib.idle_add(next_job)

    GLib.timeout_add_seconds(240, Gtk.main_quit)
    GLib.idle_add(next_job)
    Gtk.main()
    json.dump(answers, open(OUT, "w"))
    sys.exit(0 if len(answers) == len(jobs) else 1)


if __name__ == "__main__":
    main()
