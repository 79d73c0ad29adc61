#!/usr/bin/python3
"""The creature window's web engine (WebKitGTK) on a secure, CORS-enabled custom
scheme like the window's: module workers, eval in workers, Web Crypto, the
origin-private file system, and the built engine bearing a child in a worker.

    tools/xsession/xvfb-free.sh /usr/bin/python3 test/webkit_capabilities.py DIST_DIR

Prints one line per check; exits 1 when one fails."""
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from webkit_page import run_page  # noqa: E402

DIST = sys.argv[1]
DEV = json.load(open(os.path.join(os.path.dirname(__file__), "..", "tools", "development-identity.json")))
DIGESTS = json.load(open(os.path.join(os.path.dirname(__file__), "..", "generated", "digests.json")))

WORKER = r"""
const digest = async (t) => Array.from(new Uint8Array(await crypto.subtle.digest('SHA-512', new TextEncoder().encode(t))), (b) => b.toString(16).padStart(2, '0')).join('');
self.onmessage = async (event) => {
  const out = { worker: true };
  try { out.eval = new Function('return 6 * 7')() === 42; } catch (e) { out.eval = false; }
  try {
    const base = await crypto.subtle.importKey('raw', new Uint8Array(32), 'HKDF', false, ['deriveBits']);
    const bits = await crypto.subtle.deriveBits({ name: 'HKDF', hash: 'SHA-512', salt: new Uint8Array(1), info: new Uint8Array(1) }, base, 256);
    const key = await crypto.subtle.importKey('raw', bits, 'AES-GCM', false, ['encrypt']);
    await crypto.subtle.encrypt({ name: 'AES-GCM', iv: new Uint8Array(12) }, key, new Uint8Array(4));
    out.subtle = (await digest('abc')).length === 128;
  } catch (e) { out.subtle = 'failed: ' + e; }
  out.storage = typeof navigator.storage;
  if (navigator.storage && navigator.storage.getDirectory) {
    try {
      const dir = await navigator.storage.getDirectory();
      const file = await dir.getFileHandle('probe', { create: true });
      await file.createSyncAccessHandle();
      out.sync_handle = 'works';
    } catch (e) { out.sync_handle = String(e.name); }
  }
  try {
    Object.defineProperty(self, 'localStorage', { value: null, configurable: true });
    const { text, lineage, code, key, seed } = event.data;
    const module_of = (t) => { const module = { exports: {} }; new Function('module', 'exports', t)(module, module.exports); return module.exports; };
    const tag = (k) => Object.assign([k], { raw: [k] });
    const start = (create, c, options) => new Promise((res) => create(c, self.crypto, null, false, options)(res));
    const ancestor = (await start(module_of(text), code, { seed, lineage, keys: { BRINDLOW_API_KEY: key } }))(tag(key));
    const p = ancestor.passport('egg_webkit');
    const born = ancestor.reproduce(p.identifier, p.code, false, null, { being: 'egg_webkit', born_at: new Date().toISOString() });
    const again = ancestor.reproduce(p.identifier, p.code, false, born.seed, null, born.key);
    await start(module_of(again.source), p.code, { seed: born.seed, lineage: born.lineage, keys: { BRINDLOW_API_KEY: born.key } });
    out.child = { source: born.source, lineage: born.lineage, recreated_sha: await digest(again.source) };
  } catch (e) { out.engine_error = String((e && (e.__message || e.message)) || e); }
  self.postMessage(out);
};
"""

PAGE = """<!doctype html><meta charset="utf-8"><script type="module">
import * as kit from '/vendor/artifact.js';
const report = (v) => window.webkit.messageHandlers.result.postMessage(JSON.stringify(v));
(async () => {
  try {
    const text = (await (await fetch('/vendor/quorvel.js')).text()).trimEnd();
    const file = await (await fetch('/vendor/quorvel.lineage.json')).json();
    const anchor = file.lineage.anchor;
    const verified = kit.verify_artifact(text, file.lineage, anchor, null);
    const worker = new Worker('/worker.js', { type: 'module' });
    const out = await new Promise((res) => { worker.onmessage = (e) => res(e.data); worker.onerror = (e) => res({ worker: false, error: e.message });
      worker.postMessage({ text, lineage: file.lineage, ...IDENTITY }); });
    out.page_storage = typeof navigator.storage;
    out.verified = verified;
    if (out.child) {
      const device = kit.device_public(IDENTITY.seed);
      out.accepted = kit.verify_artifact(out.child.source, out.child.lineage, anchor, device);
      const i = Math.floor(out.child.source.length / 2);
      out.refused = !kit.verify_artifact(out.child.source.slice(0, i) + '#' + out.child.source.slice(i + 1), out.child.lineage, anchor, device);
      out.recreated_sha = out.child.recreated_sha;
      delete out.child;
    }
    report(out);
  } catch (e) { report({ page_error: String(e && e.message || e) }); }
})();
</script>"""


def main():
    identity = {"code": DEV["code"], "key": DEV["key"], "seed": os.urandom(32).hex()}
    files = {
        "/index.html": ("text/html", PAGE.replace("IDENTITY", json.dumps(identity)).encode()),
        "/worker.js": ("text/javascript", WORKER.encode()),
    }
    for name in ("quorvel.js", "quorvel.lineage.json", "artifact.js", "quorvel.child.js"):
        kind = "application/json" if name.endswith(".json") else "text/javascript"
        files["/vendor/" + name] = (kind, open(os.path.join(DIST, "vendor", name), "rb").read())

    result = run_page(files, "brindlow://app/index.html", 120) or {}

    failures = 0

    def check(name, ok, detail=""):
        nonlocal failures
        print(("ok   " if ok else "FAIL ") + name + ("" if ok else " " + str(detail)))
        failures += 0 if ok else 1

    check("the page reported", bool(result), "no answer within 120 s")
    check("module workers start", result.get("worker") is True, result)
    check("new Function runs in a worker", result.get("eval") is True, result)
    check("Web Crypto SHA-512, HKDF and AES-GCM work", result.get("subtle") is True, result.get("subtle"))
    check("no synchronous mirror file (navigator.storage absent or the handle refused)",
          result.get("storage") == "undefined" or result.get("sync_handle") not in (None, "works"), result)
    check("the engine verifies against the built-in lineage", result.get("verified") is True, result)
    check("the engine bears a child in a worker", "engine_error" not in result, result.get("engine_error"))
    check("verify_artifact accepts the child", result.get("accepted") is True)
    check("and refuses it after one changed byte", result.get("refused") is True)
    check("re-creation gives the committed child text", result.get("recreated_sha") == DIGESTS["child_sha512"], result.get("recreated_sha"))
    print("capabilities:", json.dumps({k: result.get(k) for k in ("storage", "page_storage", "sync_handle")}))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
