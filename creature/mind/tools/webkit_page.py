#!/usr/bin/python3
"""Runs jobs in a module worker of WebKitGTK, the creature window's web engine, on a secure
custom scheme as the window serves its page. The job file names the files to serve
({path: [content type, text]}), the data every job shares and each job's own; every job
runs in a fresh worker, one after another. Prints one JSON line: the workers' answers.

    tools/xsession/xvfb-free.sh /usr/bin/python3 tools/webkit_page.py JOBS.json"""
import json
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import Gio, GLib, Gtk, WebKit2  # noqa: E402

PAGE = """<!doctype html><meta charset="utf-8"><script type="module">
const report = (v) => window.webkit.messageHandlers.result.postMessage(JSON.stringify(v));
const one = (data) => new Promise((res) => {
  const worker = new Worker('/worker.mjs', { type: 'module' });
  worker.onmessage = (e) => { worker.terminate(); res(e.data); };
  worker.onerror = (e) => { worker.terminate(); res({ error: e.message || 'worker failed' }); };
  worker.postMessage(data);
});
(async () => {
  try {
    const { common, jobs } = await (await fetch('/jobs.json')).json();
    const out = [];
    for (const job of jobs) out.push(await one({ ...common, ...job }));
    report(out);
  } catch (e) { report([{ error: String(e && e.message || e) }]); }
})();
</script>"""


def run_page(files, uri, timeout_s):
    """Serves files ({path: (content type, bytes)}) on the secure "brindlow" scheme, opens uri and
    answers the first message the page posts to its "result" handler, parsed, or None when
    none came within timeout_s (a bound, not a wait)."""
    context = WebKit2.WebContext.get_default()
    security = context.get_security_manager()
    security.register_uri_scheme_as_secure("brindlow")
    security.register_uri_scheme_as_cors_enabled("brindlow")

    def serve(request):
        path = request.get_path() or "/"
        if path not in files:
            request.finish_error(GLib.Error.new_literal(Gio.io_error_quark(), "not found", Gio.IOErrorEnum.NOT_FOUND))
            return
        kind, body = files[path]
        response = WebKit2.URISchemeResponse.new(Gio.MemoryInputStream.new_from_bytes(GLib.Bytes.new(body)), len(body))
        response.set_content_type(kind)
        request.finish_with_response(response)

    context.register_uri_scheme("brindlow", serve)
    manager = WebKit2.UserContentManager()
    result = []

    def on_result(_m, js_result):
        result.append(json.loads(js_result.get_js_value().to_string()))
        Gtk.main_quit()

    manager.connect("script-message-received::result", on_result)
    manager.register_script_message_handler("result")
    view = WebKit2.WebView.new_with_user_content_manager(manager)
    view.get_settings().set_enable_write_console_messages_to_stdout(True)
    window = Gtk.Window()
    window.add(view)
    window.show_all()
    GLib.timeout_add_seconds(int(timeout_s), Gtk.main_quit)
    view.load_uri(uri)
    Gtk.main()
    return result[0] if result else None


def main():
    spec = json.load(open(sys.argv[1]))
    files = {path: (kind, text.encode()) for path, (kind, text) in spec["files"].items()}
    files["/index.html"] = ("text/html", PAGE.encode())
    files["/jobs.json"] = ("application/json", json.dumps({"common": spec["common"], "jobs": spec["jobs"]}).encode())
    result = run_page(files, "brindlow://app/index.html", spec.get("timeout_s", 600))
    print(json.dumps(result if result is not None else [{"error": "no answer from the page"}]))
    sys.exit(0 if result is not None else 1)


if __name__ == "__main__":
    main()
