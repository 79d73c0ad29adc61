#!/usr/bin/env node
// Headless Chromium: the built frame-check page with a stand-in for the
// shell's native side, and a hostile application served over loopback HTTPS
// as the content origin. Every attack gets its answer, or none where none is due.
// Usage: frame_chromium.e2e.mjs <built page folder>
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, existsSync } from "node:fs";
import { createServer } from "node:https";
import { tmpdir } from "node:os";
import { extname, join, normalize } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const dist = process.argv[2];
if (!dist || !existsSync(join(dist, "frame-check.html"))) {
  console.error("usage: frame_chromium.e2e.mjs <page dist with frame-check.html>");
  process.exit(2);
}
const here = fileURLToPath(new URL(".", import.meta.url));
const failures = [];
const check = (name, ok, detail = "") => {
  console.log(`${ok ? "ok  " : "FAIL"} ${name}${ok ? "" : " " + detail}`);
  if (!ok) failures.push(name);
};

const tmp = mkdtempSync(join(tmpdir(), "quorvel-frame-"));
execFileSync("openssl", [
  "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "1",
  "-keyout", join(tmp, "key.pem"), "-out", join(tmp, "cert.pem"), "-subj", "/CN=cdn.quorvel.test",
  "-addext", "subjectAltName=DNS:cdn.quorvel.test,DNS:runtime.quorvel.test",
], { stdio: "ignore" });

const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".json": "application/json", ".png": "image/png" };
const reports = new Map();
const reportWaiters = [];
const onReport = () => {
  for (const w of [...reportWaiters]) if (reports.has(w.k)) { reportWaiters.splice(reportWaiters.indexOf(w), 1); w.done(reports.get(w.k)); }
};
const waitReport = (k) => new Promise((done) => { reportWaiters.push({ k, done }); onReport(); });

const server = createServer({ key: readFileSync(join(tmp, "key.pem")), cert: readFileSync(join(tmp, "cert.pem")) }, (req, res) => {
  const host = (req.headers.host ?? "").split(":")[0];
  const url = new URL(req.url, "https://x");
  if (host === "cdn.quorvel.test") {
    if (req.method === "POST" && url.pathname === "/report") {
      const chunks = [];
      req.on("data", (c) => chunks.push(c));
      req.on("end", () => {
        try {
          const { k, v } = JSON.parse(Buffer.concat(chunks).toString("utf8"));
          reports.set(k, v);
          onReport();
        } catch { /* a broken report fails the wait below */ }
        res.writeHead(204).end();
      });
      return;
    }
    const page = { "/html/probe": "hostile-app.html", "/html/nested": "nested-app.html" }[url.pathname];
    if (!page) return res.writeHead(404).end();
    return res.writeHead(200, { "content-type": "text/html" }).end(readFileSync(join(here, page)));
  }
  if (host === "runtime.quorvel.test") {
    const file = normalize(join(dist, url.pathname));
    if (!file.startsWith(normalize(dist)) || !existsSync(file)) return res.writeHead(404).end();
    return res.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream" }).end(readFileSync(file));
  }
  res.writeHead(421).end();
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));
const port = server.address().port;

// The shell's native side, as its isolated-world script behaves: it answers
// only what the top window posted to itself, and logs every request.
const FAKE_NATIVE = () => {
  if (window.top !== window || location.host !== "runtime.quorvel.test") return;
  const log = [];
  let held = [];
  const reply = (id, envelope) => window.postMessage({ quorvel: "bridge-reply", id, text: JSON.stringify(envelope) }, "*");
  const answer = (id, command) => {
    if (command === "get:auth/me") reply(id, { ok: true, value: { ok: true, command, source: "stream_vospex", data: { me: 1 } } });
  };
  window.__fakeNative = {
    log,
    release() {
      const now = held;
      held = [];
      for (const h of now) answer(h.id, h.command);
      return now.length;
    },
  };
  window.addEventListener("message", (ev) => {
    if (ev.source !== window || ev.origin !== location.origin) return;
    const d = ev.data;
    if (!d || typeof d !== "object") return;
    if (d.quorvel === "bridge-ping") return window.postMessage({ quorvel: "bridge-pong", platform: "linux" }, "*");
    if (d.quorvel !== "bridge-request" || typeof d.id !== "number" || typeof d.text !== "string") return;
    const { name, args } = JSON.parse(d.text);
    log.push({ id: d.id, name, args });
    if (name === "resolve_intent") {
      const command = args.payload.command;
      if (command === "get:auth/me") return void held.push({ id: d.id, command });
      if (command === "get:device/capabilities") {
        return reply(d.id, { ok: true, value: { ok: false, command, source: "native_resolver", error: "NATIVE_ANDROID_CAPABILITY_MATRIX_REQUIRED" } });
      }
      return reply(d.id, { ok: true, value: { ok: false, command, source: "native_resolver", error: "COMMAND_REGISTRY_HANDLER_MISSING" } });
    }
    reply(d.id, { ok: false, error: `unknown native command: ${name}` });
  });
};

const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  args: [
    "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync",
    `--host-resolver-rules=MAP cdn.quorvel.test:443 127.0.0.1:${port}, MAP runtime.quorvel.test:443 127.0.0.1:${port}`,
  ],
});
const guard = setTimeout(() => {
  console.error("FAIL the scenario did not finish");
  process.exit(1);
}, 120_000);
try {
  const context = await browser.newContext({ ignoreHTTPSErrors: true });
  await context.addInitScript(FAKE_NATIVE);
  const page = await context.newPage();
  page.on("pageerror", (e) => console.log("page error:", e.message));
  await page.goto("https://runtime.quorvel.test/frame-check.html");

  const errorReport = waitReport("error").then((e) => { throw new Error("application failed: " + e); });
  await Promise.race([waitReport("held"), errorReport]);
  const released = await page.evaluate(() => window.__fakeNative.release());
  check("32 held requests reached the native side", released === 32, String(released));
  await Promise.race([waitReport("inflight"), errorReport]);
  const p1 = await Promise.race([waitReport("phase1"), errorReport]);
  const done = await Promise.race([waitReport("done"), errorReport]);

  check("an ack before init leaves the bridge awaiting", p1.before_ack === "IFRAME_BRIDGE_NOT_READY", p1.before_ack);
  check("a wrong nonce leaves the bridge awaiting", p1.wrong_nonce === "IFRAME_BRIDGE_NOT_READY", p1.wrong_nonce);
  check("a replayed ack leaves the bridge awaiting", p1.replayed === "IFRAME_BRIDGE_NOT_READY", p1.replayed);
  check("the init carries the default grant", JSON.stringify(p1.init.capabilities) ===
    JSON.stringify(["runtime.device", "runtime.output", "runtime.input", "auth.credentials", "service.auth"]), JSON.stringify(p1.init));
  check("an allowed command gets the runtime's answer",
    p1.allowed.ok === false && p1.allowed.error === "NATIVE_ANDROID_CAPABILITY_MATRIX_REQUIRED", JSON.stringify(p1.allowed));
  check("the frame sees no referrer and no parent document", p1.origin_seen === "" && p1.parent_document === "SecurityError",
    `${p1.origin_seen} ${p1.parent_document}`);
  check("confirmations are refused", p1.confirmations === "COMMAND_NOT_ALLOWED_FROM_IFRAME", p1.confirmations);
  check("a denial is refused", p1.deny === "COMMAND_NOT_ALLOWED_FROM_IFRAME", p1.deny);
  check("70,000 bytes of JSON are too large", p1.json70k === "IFRAME_PAYLOAD_TOO_LARGE", p1.json70k);
  check("8 MiB + 1 of raw bytes are too large", p1.raw8m1 === "IFRAME_PAYLOAD_TOO_LARGE", p1.raw8m1);
  check("8 MiB of raw bytes are refused before sending", p1.raw8m === "INTENT_PARAMS_BINARY_UNSUPPORTED", p1.raw8m);
  check("unmeasurable params get no answer", p1.dropped_answered.length === 0, JSON.stringify(p1.dropped_answered));
  check("a nested frame is ignored, its ready included", p1.nested.inits === 0 && !p1.nested.answered, JSON.stringify(p1.nested));
  check("the 33rd request is busy", p1.busy === "IFRAME_BRIDGE_BUSY", p1.busy);
  check("the held answers arrive once released", p1.held_answers === 32, String(p1.held_answers));
  check("a reload cancels with IFRAME_NAVIGATED", done.navigated === "IFRAME_NAVIGATED", done.navigated);
  check("the reloaded application is served after a new handshake",
    done.after_reload.error === "NATIVE_ANDROID_CAPABILITY_MATRIX_REQUIRED", JSON.stringify(done.after_reload));

  const log = await page.evaluate(() => window.__fakeNative.log);
  const commands = log.filter((l) => l.name === "resolve_intent").map((l) => l.args.payload.command);
  check("forged bridge messages never reach the native side",
    !log.some((l) => l.id === 424242) && !commands.includes("get:auth/forged"), JSON.stringify(log.slice(-3)));
  check("refused requests never reach the native side",
    !commands.some((c) => c.startsWith("get:auth/confirmations") || c.startsWith("post:auth/confirmations")), commands.join(","));
  check("binary params never reach the native side", log.every((l) => !JSON.stringify(l.args).includes('"b":{}')));
  const statuses = log.filter((l) => l.name === "frame_check_report").map((l) => l.args.status);
  check("the page reported its statuses", statuses.includes("ready") && statuses[0] === "awaiting_ack", statuses.join(","));
} catch (e) {
  check("scenario", false, String(e && e.stack || e));
} finally {
  clearTimeout(guard);
  await browser.close();
  server.close();
  rmSync(tmp, { recursive: true, force: true });
}
console.log(failures.length ? `${failures.length} failed` : "all passed");
process.exit(failures.length ? 1 : 0);
