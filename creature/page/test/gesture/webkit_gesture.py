#!/usr/bin/python3
"""The creature window's web engine (WebKitGTK) runs the gesture harness page
on a secure custom scheme, its files answered with the client's policy, the
camera enabled (WebKit's mock device where the page asks for the real one)
and allowed. One job per page: load it, then read `window.__gesture` until
the job's condition holds.

    window-session.sh -- /usr/bin/python3 webkit_gesture.py FILES_DIR CSP JOBS.json OUT.json

Each job is {"url", "until"} where `until` is a script expression over `g`
(the page's record); the answer is {g, stats, rvfc} when it holds."""
import json
import os
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
gi.require_version("Soup", "3.0")
from gi.repository import Gio, GLib, Gtk, Soup, WebKit2  # noqa: E402

FILES, CSP, JOBS, OUT = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
KINDS = {".mjs": "text/javascript; charset=utf-8", ".js": "text/javascript; charset=utf-8", ".html": "text/html; charset=utf-8",
         ".wasm": "application/wasm", ".task": "application/octet-stream", ".png": "image/png"}
KEPT = []


def serve(request):
    path = os.path.normpath((request.get_path() or "/").lstrip("/"))
    full = os.path.join(FILES, path)
    if path.startswith("..") or not os.path.isfile(full):
        request.finish_error(GLib.Error.new_literal(Gio.io_error_quark(), "not found", Gio.IOErrorEnum.NOT_FOUND))
        return
    body = open(full, "rb").read()
    response = WebKit2.URISchemeResponse.new(Gio.MemoryInputStream.new_from_bytes(GLib.Bytes.new(body)), len(body))
    kind = KINDS.get(os.path.splitext(full)[1], "application/octet-stream")
    response.set_content_type(kind)
    # Headers given replace the content type set above, so it goes with them.
    headers = Soup.MessageHeaders.new(Soup.MessageHeadersType.RESPONSE)
    headers.append("Content-Type", kind)
    headers.append("Content-Security-Policy", CSP)
    headers.append("X-Content-Type-Options", "nosniff")
    response.set_http_headers(headers)
    # The response takes the headers over; Python must not free them too.
    KEPT.append(headers)
    request.finish_with_response(response)


def main():
    jobs = json.load(open(JOBS))
    camera = open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "camera.js")).read()
    context = WebKit2.WebContext.get_default()
    security = context.get_security_manager()
    security.register_uri_scheme_as_secure("brindlow")
    security.register_uri_scheme_as_cors_enabled("brindlow")
    context.register_uri_scheme("brindlow", serve)
    window = Gtk.Window()
    window.set_default_size(800, 600)
    answers = []
    state = {"view": None, "index": -1, "polls": 0}

    def next_job():
        state["index"] += 1
        state["polls"] = 0
        if state["view"] is not None:
            window.remove(state["view"])
            state["view"].destroy()
        if state["index"] >= len(jobs):
            Gtk.main_quit()
            return False
        manager = WebKit2.UserContentManager()
        manager.add_script(WebKit2.UserScript.new(camera, WebKit2.UserContentInjectedFrames.TOP_FRAME,
                                                  WebKit2.UserScriptInjectionTime.START, None, None))
        view = WebKit2.WebView.new_with_user_content_manager(manager)
        settings = view.get_settings()
        settings.set_enable_write_console_messages_to_stdout(True)
        settings.set_enable_media_stream(True)
        settings.set_enable_mock_capture_devices(True)
        settings.set_media_playback_requires_user_gesture(False)
        view.connect("permission-request", lambda _v, req: (req.allow(), True)[1])
        window.add(view)
        window.show_all()
        state["view"] = view
        view.load_uri("brindlow://app/" + jobs[state["index"]]["url"])
        GLib.timeout_add(500, poll)
        return False

    def poll():
        view = state["view"]
        job = jobs[state["index"]]
        state["polls"] += 1
        code = ("(() => { const g = window.__gesture; if (!g) return 'null';"
                " if (!(" + job["until"] + ")) return 'null';"
                " return JSON.stringify({ g, stats: window.__stats(), rvfc: 'requestVideoFrameCallback' in HTMLVideoElement.prototype }); })()")

        def done(v, result):
            text = "null"
            try:
                text = v.evaluate_javascript_finish(result).to_string()
            except GLib.Error as e:
                print("poll:", e.message, flush=True)
            if text != "null":
                answers.append(json.loads(text))
                GLib.idle_add(next_job)
            elif state["polls"] > job.get("polls", 300):
                answers.append({"timed_out": True})
                GLib.idle_add(next_job)
            else:
                GLib.timeout_add(500, poll)
        view.evaluate_javascript(code, -1, None, None, None, done)
        return False

    GLib.idle_add(next_job)
    Gtk.main()
    with open(OUT, "w") as out:
        json.dump(answers, out)
    # Leave without tearing the engine down (the kept headers would be freed twice).
    os._exit(0 if len(answers) == len(jobs) else 1)


if __name__ == "__main__":
    main()
