#!/usr/bin/env node
// Headless Chromium: the built frame-check page with a stand-in for the
// shell's native side, and a hostile application served over loopback HTTPS
// as the content origin. Every attack gets its answer, or none where none is due.
// Usage: frame_chromium.e2e.mjs <built page folder>
import { existsSync } from "node:fs";
import { join } from "node:path";
import { chromium } from "playwright-core";
import { startContentServer } from "./content-server.mjs";

const dist = process.argv[2];
if (!dist || !existsSync(join(dist, "frame-check.html"))) {
  console.error("usage: frame_chromium.e2e.mjs <page dist with frame-check.html>");
  process.exit(2);
}
const failures = [];
const check = (name, ok, detail = "") => {
  console.log(`${ok ? "ok  " : "FAIL"} ${name}${ok ? "" : " " + detail}`);
  if (!ok) failures.push(name);
};

const content = await startContentServer({ dist });
const port = content.httpsPort;
const waitReport = content.waitReport;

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
const guard = setTimeout(async () => {
  console.error("FAIL the scenario did not finish");
  // Closed rather than killed at the exit, which leaves Chromium's folders behind (bounded).
  const closed = Promise.all([browser.close(), content.close()]).catch(() => undefined);
  await Promise.race([closed, new Promise((r) => setTimeout(r, 10_000))]);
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
  await content.close();
}
console.log(failures.length ? `${failures.length} failed` : "all passed");
process.exit(failures.length ? 1 : 0);
